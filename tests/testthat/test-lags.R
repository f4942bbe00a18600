# Lags, leads, differences and growth rates, against a plain-R reading of
# the partner rule applied row by row.

# Row i's partner for step s: the row of its group whose period minus |s|
# equals its own period (s < 0) or its own period minus s (s > 0); without
# periods, the row s places away among its group's rows in input order.
ref_partner <- function(g, t, s) {
  key <- if (is.list(g)) {
    do.call(paste, c(lapply(g, function(v) ifelse(is.na(v), "<NA>",
                                                   as.character(v))),
                     sep = "\r"))
  } else {
    ifelse(is.na(g), "<NA>", as.character(g))
  }
  n <- length(key)
  out <- rep(NA_integer_, n)
  for (i in seq_len(n)) {
    group <- which(key == key[i])
    if (is.null(t)) {
      at <- match(i, group) - s
      if (at >= 1 && at <= length(group)) out[i] <- group[at]
      next
    }
    if (is.na(t[i])) next
    group <- group[!is.na(t[group]) & group != i]
    hit <- if (s > 0) group[t[group] == t[i] - s] else
      group[t[group] + s == t[i]]
    if (length(hit)) out[i] <- hit
  }
  out
}

ref_diff <- function(x, j) {
  d <- as.double(x) - as.double(x)[j]
  d[is.na(d)] <- NA_real_
  d
}

ref_growth <- function(x, j, scale = 1) {
  d <- ref_diff(x, j)
  out <- (d / as.double(x)[j]) * scale
  out[is.na(d)] <- NA_real_
  out
}

lag_panels <- function() {
  set.seed(42)
  sorted <- list(g = rep(1:3, each = 4), t = rep(c(1, 2, 3, 4), 3))
  gaps <- list(g = rep(c(5L, 2L, 9L), each = 5),
               t = c(1, 2, 4, 5, 8, 3, 4, 5, 6, 7, 10, 12, 13, 14, 20))
  perm <- sample(15)
  list(
    sorted = sorted,
    shuffled = list(g = gaps$g[perm], t = gaps$t[perm]),
    negative_periods = list(g = c(1L, 1L, 1L, 2L, 2L, 2L),
                            t = c(-7, -6, -4, -5, -3, -2)),
    # Ids in order, periods not.
    periods_shuffled = list(g = c(1L, 1L, 1L, 2L, 2L, 2L),
                            t = c(3, 1, 2, 5, 7, 6)),
    gaps = gaps,
    missing = list(g = c(1, 1, NA, NA, 1, NaN, 2, 2, 1),
                   t = c(1, 2, 1, 2, NA, 3, NA, 2, 3)),
    string = list(g = c("b", "a", "b", "a", "b", NA, "a"),
                  t = c(2, 1, 1, 2, 3, 1, 4)),
    factor = list(g = factor(c("x", "y", "x", "y", "x"), levels = c("y", "x")),
                  t = c(3L, 1L, 1L, 2L, 2L)),
    fractional_ids = list(g = c(0.5, 0.5, 1.25, 1.25, 0.5, 3e10, 3e10),
                          t = c(1, 2, 1, 2, 3, 1, 2)),
    composite = list(g = list(firm = c(1, 1, 1, 2, 2, 1), plant = c("a", "a",
                     "b", "a", "a", "b")), t = c(1, 2, 1, 1, 2, 2)),
    fractional_periods = list(g = c(1, 1, 1, 2, 2, 2, 2),
                              t = c(0.5, 1.5, 2.5, 0.1, 1.1, 3.25, 4.25)),
    large_periods = list(g = c(1, 1, 1, 2, 2),
                         t = c(2^53 - 2, 2^53 - 1, 2^53, Inf, -Inf)),
    one_row = list(g = 1L, t = 7),
    zero_rows = list(g = integer(), t = double())
  )
}

test_that("partners follow the period rule on every kind of panel", {
  steps <- list(1, -1, 2, c(-1, 1, 3), c(-5, 6), c(3, -2, 1, 2, -1))
  for (name in names(lag_panels())) {
    panel <- lag_panels()[[name]]
    g <- panel$g
    t <- panel$t
    rows <- length(t)
    x <- round(rnorm(rows), 2)
    if (rows > 2) {
      x[2] <- NA
      x[3] <- NaN
    }
    for (n in steps) {
      label <- paste(name, deparse(n))
      lags <- lapply(n, function(s) ref_partner(g, t, s))
      lags_no_t <- lapply(n, function(s) ref_partner(g, NULL, s))
      want <- function(f, j) {
        cols <- lapply(j, f, x = x)
        if (length(n) == 1L) cols[[1L]] else cols
      }
      got <- list(lag = panel_lag(x, g, t, n), diff = panel_diff(x, g, t, n),
                  growth = panel_growth(x, g, t, n, scale = 100),
                  no_t = panel_lag(x, g, n = n))
      if (length(n) > 1L) got <- lapply(got, unclass)
      strip <- function(v) if (is.list(v)) unname(unclass(v)[seq_along(v)]) else v
      got <- lapply(got, strip)
      expect_identical(got$lag, want(function(x, j) x[j], lags), label = label)
      expect_identical(got$diff, want(ref_diff, lags), label = label)
      expect_identical(got$growth,
                       want(function(x, j) ref_growth(x, j, 100), lags),
                       label = label)
      expect_identical(got$no_t, want(function(x, j) x[j], lags_no_t),
                       label = label)
    }
  }
})

test_that("several steps and columns come as a named data frame", {
  d <- data.frame(y = c(1, 2, 4, 8), z = c(3L, 5L, 7L, 9L))
  g <- c(1, 1, 1, 2)
  t <- c(1, 2, 3, 1)
  out <- panel_lag(d, g, t, n = c(1, -2))
  expect_s3_class(out, "data.frame")
  expect_identical(names(out), c("L1.y", "F2.y", "L1.z", "F2.z"))
  expect_identical(out$L1.y, c(NA, 1, 2, NA))
  expect_identical(out$F2.z, c(7L, NA, NA, NA))
  # Steps beyond one are named as a lag or lead, then a first difference
  # or rate.
  expect_identical(names(panel_diff(d$y, g, t, n = c(1, 2, -1, -3))),
                   c("D1", "L2D1", "FD1", "F3D1"))
  expect_identical(names(panel_growth(d$y, g, t, n = c(12, -1, -2, 1))),
                   c("L12G1", "FG1", "F2G1", "G1"))
  expect_identical(names(panel_growth(list(y = d$y), g, t, n = -1)), "FG1.y")
  expect_identical(names(panel_diff(d, g, t)), c("D1.y", "D1.z"))
  expect_identical(attr(panel_lag(d[0, ], integer(), double(), 1:2),
                        "row.names"), integer())
})

test_that("a huge step needs no memory beyond the data", {
  x <- c(1, 2, 3, 4)
  g <- c(1L, 1L, 2L, 2L)
  t <- c(1, 2, 1, 2)
  out <- panel_lag(x, g, t, n = c(1, 2147483647))
  expect_identical(names(out), c("L1", "L2147483647"))
  expect_identical(out$L1, c(NA, 1, NA, 3))
  expect_identical(out$L2147483647, rep(NA_real_, 4))
  expect_identical(panel_lag(x, g, n = -2147483647), rep(NA_real_, 4))
  expect_identical(panel_diff(x, prepare_panel(g, t, parts = 1e15),
                              n = c(-1, 1e9))$FD1, c(-1, NA, -1, NA))
  # A step just short of the rows, on many runs: counted without overflow.
  g <- rep(1:50000, each = 2)
  expect_identical(panel_lag(as.double(1:1e5), g, rep(1:2, 50000), n = 99999),
                   rep(NA_real_, 1e5))
  # More periods than rows away is still reachable over a gap.
  out <- panel_lag(c(5, 6, 7), c(1, 1, 2), c(1, 2147483648, 3),
                   n = c(2147483647, -2147483647, 3))
  expect_identical(unname(as.list(out)),
                   list(c(NA, 5, NA), c(6, NA, NA), rep(NA_real_, 3)))
})

test_that("partners over gaps of any length follow the rule", {
  set.seed(7)
  for (k in 1:24) {
    rows <- sample(c(3, 40, 150), 1)
    g <- sample(c(1:6, if (k %% 3 == 0) NA), rows, replace = TRUE)
    # Periods rising by steps of 1 to 14 from near zero or far from it, so
    # that gaps of every size, periods of 0 and -1 and missing ones occur.
    t <- ave(sample(c(1, 1, 1, 2, 3, 6, 14), rows, replace = TRUE),
             ifelse(is.na(g), 0L, g), FUN = cumsum) + sample(c(-3, 2000), 1)
    if (k %% 4 == 0) t[sample(rows, 2)] <- NA
    if (k %% 2 == 0) {
      o <- order(g, t)
      g <- g[o]
      t <- t[o]
    }
    x <- seq_len(rows) + 0.5
    # Short steps are found together, long ones one by one, and steps with
    # every shorter step of their sign from the lags one step shorter.
    for (steps in list(c(1, -1, 2, -3, 5, 13, -14), c(2, 33, -40),
                       c(1:15, -(1:4)))) {
      got <- panel_lag(x, g, t, n = steps)
      for (s in seq_along(steps)) {
        expect_identical(got[[s]], x[ref_partner(g, t, steps[[s]])],
                         label = sprintf("panel %d, step %d", k, steps[[s]]))
      }
    }
  }
})

test_that("panel_diff at step 1 is the difference of first_differences()", {
  for (name in setdiff(names(lag_panels()), "large_periods")) {
    panel <- lag_panels()[[name]]
    x <- c(1, 4, NA, 9, Inf, Inf, -2, 0, 5, 7, 1, NaN, 2, 3, 8)[seq_along(panel$t)]
    expect_identical(
      panel_diff(x, panel$g, panel$t),
      first_differences(x, panel$g, panel$t, rep(1, length(x)))$delta_D,
      label = name)
  }
  # Only where a period lies between a period and that period minus one do
  # the two part: first_differences() compares neighbours only.
  expect_identical(panel_diff(c(1, 5, 11), rep(1, 3), c(1, 1.5, 2)), c(NA, NA, 10))
  expect_identical(first_differences(c(1, 5, 11), rep(1, 3), c(1, 1.5, 2), rep(1, 3))$delta_D,
                   c(NA_real_, NA_real_, NA_real_))
})

test_that("differences and growth keep their bits at the edges", {
  x <- c(0, neg_zero(), 0, 5, Inf, Inf, -3, 0, 2)
  g <- rep(1, 9)
  t <- 1:9
  d <- panel_diff(x, g, t)
  expect_identical(1 / d[2:3], c(-Inf, Inf))
  expect_true(is.na(d[6]) && !is.nan(d[6]))
  gr <- panel_growth(x, g, t)
  # A zero lag gives what the division gives.
  expect_true(is.nan(gr[3]))
  expect_identical(gr[4], Inf)
  expect_identical(gr[8:9], c(-1, Inf))
  lg <- panel_growth(c(2, 2, -1, 4, 0, 2), rep(1, 6), 1:6, log = TRUE, scale = 100)
  expect_identical(lg, c(NA, 0, NA, NA, -Inf, Inf))
  # Beside chained steps, the growth rate of step 1 comes from the lags that
  # the longer steps start from rather than from the difference routine
  # (the difference still comes from the routine): the same bits.
  expect_bits(panel_diff(x, g, t, n = 1:2)$D1, d)
  expect_bits(panel_growth(x, g, t, n = 1:2)$G1, gr)
  expect_bits(panel_growth(x, g, t, n = 1:2, scale = -3)$G1,
              panel_growth(x, g, t, scale = -3))
})

test_that("lags keep the type, class and attributes of x", {
  g <- c(1, 1, 2, 2)
  t <- c(1, 2, 1, 2)
  values <- list(
    integer = c(a = 1L, b = 2L, c = 3L, d = 4L),
    logical = c(TRUE, FALSE, NA, TRUE),
    character = c("p", "q", "r", "s"),
    factor = factor(c("lo", "hi", "lo", "mid"), levels = c("lo", "mid", "hi")),
    date = as.Date("2024-01-01") + 0:3,
    time = as.POSIXct(c(0, 60, 120, 180), origin = "1970-01-01",
                      tz = "Asia/Tokyo")
  )
  if (requireNamespace("bit64", quietly = TRUE)) {
    values$integer64 <- bit64::as.integer64(c("9007199254740993", "1", "2", "3"))
  }
  for (name in names(values)) {
    v <- values[[name]]
    lag <- panel_lag(v, g, t)
    lead <- panel_lag(v, g, t, n = -1)
    want <- v[c(NA, 1, NA, 3)]
    attributes(want) <- attributes(v)
    expect_identical(lag, want, label = name)
    want <- v[c(2, NA, 4, NA)]
    attributes(want) <- attributes(v)
    expect_identical(lead, want, label = name)
    # Several steps, over a gap: periods 1, 2, 4, 5.
    steps <- panel_lag(v, rep(1, 4), c(1, 2, 4, 5), n = c(1:3, -(1:3)))
    rows <- list(c(NA, 1, NA, 3), c(NA, NA, 2, NA), c(NA, NA, 1, 2),
                 c(2, NA, 4, NA), c(NA, 3, NA, NA), c(3, 4, NA, NA))
    for (k in seq_along(rows)) {
      want <- v[rows[[k]]]
      attributes(want) <- attributes(v)
      expect_identical(steps[[k]], want, label = paste(name, k))
    }
  }
  expect_identical(attr(panel_lag(values$time, g, t), "tzone"), "Asia/Tokyo")
  expect_identical(levels(panel_lag(values$factor, g, t)), c("lo", "mid", "hi"))
})

test_that("prepared and parted panels give the bits of g and t", {
  set.seed(7)
  rows <- 400
  g <- sample(c(1:40, NA), rows, TRUE)
  t <- sample(c(1:30, NA), rows, TRUE)
  keep <- !duplicated(cbind(g, t)) | is.na(t)
  g <- g[keep]
  t <- t[keep]
  x <- rnorm(length(g))
  d <- data.frame(x = x, y = round(x * 10))
  for (parts in c(1, 3)) {
    p <- prepare_panel(g, t, parts = parts)
    q <- prepare_panel(g, parts = parts)
    for (n in list(1, c(2, -1))) {
      expect_identical(panel_lag(d, p, n = n), panel_lag(d, g, t, n))
      expect_identical(panel_diff(x, p, n = n), panel_diff(x, g, t, n))
      expect_identical(panel_growth(d, p, n = n, log = TRUE),
                       panel_growth(d, g, t, n, log = TRUE))
      expect_identical(panel_lag(x, q, n = n), panel_lag(x, g, n = n))
    }
  }
  o <- order(g, t, na.last = TRUE)
  want <- lapply(panel_diff(x, g, t, n = 1:2), `[`, o)
  expect_identical(as.list(panel_diff(x[o], g[o], t[o], n = 1:2,
                                      sorted = TRUE)), want)
})

test_that("sorted = TRUE takes each run of ids as a group", {
  x <- c(1, 2, 3, 4, 5)
  g <- c(1, 1, 2, 1, 1)
  expect_identical(panel_lag(x, g, sorted = TRUE), c(NA, 1, NA, NA, 4))
  expect_identical(panel_lag(x, g, c(1, 2, 1, 3, 4), sorted = TRUE),
                   c(NA, 1, NA, NA, 4))
  # Rows taken as sorted whose periods do not rise still find their partner.
  expect_identical(panel_lag(x, g, c(2, 1, 1, 4, 3), sorted = TRUE),
                   c(2, NA, NA, 5, NA))
})

test_that("inputs are never modified", {
  x <- c(3, 1, 2)
  g <- c(2L, 1L, 2L)
  t <- c(2, 1, 1)
  copies <- lapply(list(x, g, t), deep_copy)
  panel_lag(x, g, t)
  panel_diff(x, g, t, n = -1)
  panel_growth(x, g, t, log = TRUE)
  expect_identical(list(x, g, t), copies)
})

test_that("bad calls are refused with the user's call", {
  x <- c(1, 2, 3)
  g <- c(1, 1, 2)
  t <- c(1, 1, 1)
  p <- prepare_panel(g, c(1, 2, 1))
  n_msg <- paste("`n` must be whole numbers of at most 2^53 in size",
                 "(positive for lags, negative for leads, 0 for the column",
                 "itself), not %s.")
  expect_user_errors(list(
    list(quote(panel_lag(x, g, t)),
         paste("1 row repeats a period of its group, so it has no single",
               "partner row (the first: rows 1 and 2, group 1, period 1).",
               "Aggregate the rows that share a group and a period, or drop",
               "them, first; panel_repeated() flags them all.")),
    list(quote(panel_diff(c(x, 4), c("a", "a", "a", "a"), c(5, 5, 6, 6))),
         paste("2 rows repeat a period of their group, so they have no",
               "single partner row (the first: rows 1 and 2, group \"a\",",
               "period 5). Aggregate the rows that share a group and a",
               "period, or drop them, first; panel_repeated() flags them",
               "all.")),
    list(quote(panel_lag(x, prepare_panel(g, t))),
         paste("1 row repeats a period of its group, so it has no single",
               "partner row (the first: rows 1 and 2, period 1). Aggregate",
               "the rows that share a group and a period, or drop them,",
               "first; panel_repeated() flags them all.")),
    # Steps whose result could not be held are refused before reading them.
    list(quote(panel_lag(x, g, n = 1:3000000000)),
         paste("`n` gives 3,000,000,000 steps, which with 1 value column",
               "would make 3,000,000,000 columns, more than the 2^31 - 1",
               "that R holds.")),
    list(quote(panel_diff(data.frame(a = x, b = x), g, n = -2^30:2^30)),
         paste("`n` gives 2,147,483,649 steps, which with 2 value columns",
               "would make 4,294,967,298 columns, more than the 2^31 - 1",
               "that R holds.")),
    list(quote(panel_lag(x, g, n = c(0, -0))),
         "`n` must not repeat a step: 0 is given more than once."),
    list(quote(panel_lag(x, g, n = NA)), sprintf(n_msg, "a logical vector")),
    list(quote(panel_lag(x, g, n = 1.5)), sprintf(n_msg, "1.5")),
    list(quote(panel_lag(x, g, n = c(1, Inf))), sprintf(n_msg, "1, Inf")),
    list(quote(panel_lag(x, g, n = "1")), sprintf(n_msg, "a character vector")),
    list(quote(panel_lag(x, g, n = integer())), sprintf(n_msg, "an empty vector")),
    list(quote(panel_lag(x, g, n = c(1, 2^53 + 2))),
         sprintf(n_msg, "1, 9007199254740994")),
    list(quote(panel_lag(x, g, n = c(1, -1, 1))),
         "`n` must not repeat a step: 1 is given more than once."),
    list(quote(panel_diff(letters[1:3], g)),
         "`x` must be a numeric vector, not a character vector."),
    list(quote(panel_lag(NULL, g)),
         paste("`x` must be an atomic vector, not NULL. A misspelt column",
               "of a data frame is NULL: check its name.")),
    list(quote(panel_lag(matrix(1:4, 2), 1:2)),
         paste("`x` must be an atomic vector, not a matrix. Pass a data frame",
               "or a named list of its columns.")),
    list(quote(panel_lag(list(1, 2), 1)),
         paste("`x` must be an atomic vector, or a data frame or named list",
               "of at least one column, each with a name.")),
    list(quote(panel_lag(list(a = 1:2, b = 1:3), 1:2)),
         "Column `b` of `x` has 3 rows, not 2 as the first column."),
    list(quote(panel_growth(x, g, scale = NA)),
         "`scale` must be one finite number, not NA."),
    list(quote(panel_growth(x, g, log = NA)), "`log` must be TRUE or FALSE."),
    list(quote(panel_lag(x, p, t)),
         paste("`t` must not be given with a prepared panel: `g` holds the",
               "periods already (pass `n` by name).")),
    list(quote(panel_lag(x, g[-1])),
         "`g` must have the same length as `x` (3), not 2."),
    list(quote(panel_lag(g = g)), "`x` is missing: give one value per row.")
  ))
})

test_that("the quick path's refusals read as the general path's", {
  # One step of one plain column takes the compiled quick path; ten steps
  # take the general path. Both must raise the same error.
  x <- c(1, 2, 3, 4, 5)
  cases <- list(
    in_order = list(g = c(1L, 1L, 2L, 2L, 2L), t = c(1, 1, 4, 5, 5)),
    shuffled = list(g = c(2L, 1L, 2L, 1L, 2L), t = c(5, 1, 4, 1, 5)),
    missing_id = list(g = c(NA, 1L, NA, 1L, 2L), t = c(3, 2, 3, 1, 1)))
  for (name in names(cases)) {
    g <- cases[[name]]$g
    t <- cases[[name]]$t
    for (by in list(list(g, t), list(prepare_panel(g, t)))) {
      quick <- catch_condition(do.call(panel_lag, c(list(x), by)))
      general <- catch_condition(do.call(panel_lag, c(list(x), by,
                                                      list(n = 1:10))))
      expect_s3_class(quick, "corvalen_error")
      expect_identical(conditionMessage(quick), conditionMessage(general),
                       label = name)
    }
  }
  # A prepared panel changed in place since: the stale error, either way.
  skip_if_not_installed("data.table")
  # (Rows in order: checked in the engine's pass; shuffled: before it.)
  for (rows in list(1:3, 3:1)) {
    dt <- data.table::data.table(g = c(1L, 1L, 2L)[rows], t = c(1, 2, 1)[rows])
    p <- prepare_panel(dt$g, dt$t)
    data.table::set(dt, 1L, "t", 5)
    expect_error(panel_diff(c(1, 2, 3), p), class = "corvalen_stale_panel")
  }
})

test_that("step 0 is each row itself, as its own partner", {
  x <- c(a = 2, b = 0, c = NA, d = -4, e = Inf, f = NaN, g = 3, h = 5)
  g <- c(1, 1, 1, 1, 1, 1, 2, 2)
  t <- c(1, 2, 3, 4, 6, 7, NA, 1)
  # The engine's own answer for a partner of equal value: each row doubled,
  # the copy one period earlier, and the step 1 of the copy.
  twice <- rep(seq_along(x), each = 2)
  tt <- 2 * rep(seq_along(x), each = 2) - c(1, 0)
  at <- seq(2, 2 * length(x), by = 2)
  for (kind in list(list(panel_diff), list(panel_growth),
                    list(panel_growth, log = TRUE),
                    list(panel_growth, scale = -100))) {
    f <- kind[[1L]]
    args <- kind[-1L]
    want <- unname(do.call(f, c(list(unname(x[twice]), twice, tt), args))[at])
    got <- do.call(f, c(list(x, g, t, n = 0), args))
    expect_identical(unname(got), want)
    expect_identical(names(got), names(x))
    expect_identical(1 / got[["d"]], 1 / want[[4L]])
  }
  # Lags of step 0 are the column, with its class, whatever the periods.
  f <- factor(c("u", "v", NA, "u", "v", "u", "v", "u"))
  expect_identical(panel_lag(f, g, t, n = 0), f)
  got <- panel_lag(x, g, t, n = -1:1)
  expect_named(got, c("F1", "--", "L1"))
  expect_identical(got[["--"]], x)
  expect_identical(got, panel_lag(x, prepare_panel(g, t), n = -1:1))
  expect_identical(got, panel_lag(x, prepare_panel(g, t, parts = 2), n = -1:1))
  d <- data.frame(y = c(1, 2, 4), z = c("p", "q", "r"))
  out <- panel_diff(d["y"], c(1, 1, 1), 1:3, n = 0:1)
  expect_identical(out, data.frame(y = c(0, 0, 0), D1.y = c(NA, 1, 2)))
  expect_named(panel_lag(d, c(1, 1, 1), 1:3, n = c(1, 0)),
               c("L1.y", "y", "L1.z", "z"))
  # Step 0 alone checks the panel as any step does.
  expect_error(panel_lag(1:2, c(1, 1), c(5, 5), n = 0), "repeats a period")
})

test_that("differences and growth keep x's names, and steps reach 2^53", {
  x <- c(a = 1, b = 3, c = 7)
  g <- c(1L, 1L, 1L)
  t <- c(1, 2, 3)
  expect_identical(panel_diff(x, g, t), c(a = NA, b = 2, c = 4))
  expect_identical(names(panel_growth(x, g, t, n = -1)), names(x))
  expect_identical(names(panel_diff(x, g, t, n = 1:2)$L2D1), names(x))
  # Periods near 2^53 find partners 2^53 - 2 periods away; a step longer
  # than any span finds none.
  out <- panel_lag(c(5, 6), c(1, 1), c(1, 2^53 - 1), n = c(2^53 - 2, 2^53))
  expect_identical(unname(as.list(out)), list(c(NA, 5), c(NA_real_, NA)))
})

test_that("a failing `[` of a class reaches the user as a classed error", {
  bad <- structure(c(1, 2, 3), class = "unliftable")
  registerS3method("[", "unliftable", function(x, i) stop("no rows here"))
  call <- quote(panel_lag(bad, c(1, 1, 2), c(1, 2, 1)))
  cnd <- catch_condition(eval(call))
  expect_s3_class(cnd, "corvalen_error")
  expect_identical(conditionCall(cnd), call)
  expect_identical(conditionMessage(cnd), paste(
    "Taking the lags of an object of class <unliftable> failed: no rows here"))
})

test_that("parted panels run part by part, in sequence and under plans", {
  set.seed(11)
  g <- sample(1:30, 300, TRUE)
  t <- sample(1:25, 300, TRUE)
  keep <- !duplicated(cbind(g, t))
  d <- data.frame(g = g[keep], t = t[keep])
  d$x <- round(rnorm(nrow(d)), 3)
  d$i <- sample(c(1:5, NA), nrow(d), TRUE)
  d$f <- factor(sample(letters, nrow(d), TRUE))
  calls <- function(p) {
    list(lag = panel_lag(d[c("x", "i", "f")], p, n = c(1, -2, 3)),
         diff = panel_diff(d[c("x", "i")], p, n = 1:3),
         growth = panel_growth(d$x, p, n = -1, log = TRUE))
  }
  want <- calls(prepare_panel(d$g, d$t))
  plans <- "sequential"
  if (requireNamespace("future", quietly = TRUE) &&
      !nzchar(Sys.getenv("CORVALEN_EMULATED_FPU")) &&
      identical(Sys.getenv("NOT_CRAN"), "true")) {
    plans <- c(plans, "multisession", if (.Platform$OS.type == "unix") "multicore")
    oplan <- future::plan()
    on.exit(future::plan(oplan), add = TRUE)
  }
  o <- order(d$g, d$t)
  for (plan in plans) {
    if (plan != "sequential") future::plan(plan, workers = 2)
    expect_identical(calls(prepare_panel(d$g, d$t, parts = 4)), want,
                     label = plan)
    # Rows in order: parts are ranges of rows.
    p <- prepare_panel(d$g[o], d$t[o], parts = 3)
    got <- panel_diff(d$x[o], p, n = c(2, -1))
    expect_identical(got, panel_diff(d$x[o], d$g[o], d$t[o], n = c(2, -1)),
                     label = plan)
    # A part that fails stops the call once, naming it.
    bad <- unclass(prepare_panel(d$g, d$t, parts = 4))
    bad$code[[2]] <- as.double(bad$code[[2]])
    class(bad) <- "corvalen_panel"
    call <- quote(panel_lag(d$x, bad))
    cnd <- catch_condition(eval(call))
    expect_s3_class(cnd, "corvalen_error")
    expect_identical(conditionCall(cnd), call)
    expect_identical(conditionMessage(cnd), paste(
      "Part 2 of 4 failed: `code` must be an integer vector"), label = plan)
  }
  # Periods repeated in two parts are refused as in one call.
  rep_t <- d$t
  rep_t[d$g %in% c(3, 27)] <- 1
  msg <- function(p) conditionMessage(catch_condition(panel_lag(d$x, p)))
  expect_identical(msg(prepare_panel(d$g, rep_t, parts = 4)),
                   msg(prepare_panel(d$g, rep_t)))
})
