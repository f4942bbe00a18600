# Rolling windows, running sums and filling against references written
# from their rules, row by row in plain R.

# Each row's group as a string key: equal ids one key, every missing id
# one key; for a list of id columns, the combination.
ref_key <- function(g) {
  one <- function(v) {
    k <- as.character(if (is.double(v)) v + 0 else v)
    k[is.na(v)] <- "<missing>"
    k
  }
  if (is.list(g)) do.call(paste, c(lapply(g, one), sep = "\r")) else one(g)
}

# The rows of row i's group whose period lies in (t[i] - width, t[i]], in
# order of period; without periods, places in the group's input order.
ref_window <- function(i, key, t, width) {
  rows <- which(key == key[[i]])
  if (is.na(t[[i]])) {
    return(integer())
  }
  rows <- rows[!is.na(t[rows]) & t[rows] > t[[i]] - width & t[rows] <= t[[i]]]
  rows[order(t[rows])]
}

ref_places <- function(key) {
  ave(seq_along(key), key, FUN = seq_along)
}

ref_roll <- function(x, g, t, width, stat, w = NULL, min_obs = width) {
  key <- ref_key(g)
  t <- if (is.null(t)) as.double(ref_places(key)) else as.double(unclass(t))
  x <- as.double(x)
  vapply(seq_along(x), function(i) {
    rows <- ref_window(i, key, t, width)
    rows <- rows[!is.na(x[rows])]
    if (!is.null(w)) rows <- rows[!is.na(w[rows])]
    if (length(rows) < min_obs) {
      return(NA_real_)
    }
    v <- x[rows]
    switch(stat,
      # Products of the weighted fixtures are exact in double, so R's long
      # double sum of them is the weighted sum.
      sum = if (is.null(w)) sum(v) else sum(w[rows] * v),
      mean = weighted_mean(v, if (is.null(w)) rep(1, length(v)) else w[rows]),
      count = as.double(length(v)),
      min = min(v), max = max(v), sd = sd(v), var = var(v))
  }, 0)
}

ref_cumsum <- function(x, g, t) {
  key <- ref_key(g)
  x <- as.double(x)
  out <- rep(NA_real_, length(x))
  for (rows in split(seq_along(x), factor(key, unique(key)))) {
    if (!is.null(t)) {
      rows <- rows[order(as.double(unclass(t))[rows], na.last = TRUE,
                         method = "radix")]
    }
    rows <- rows[!is.na(x[rows])]
    out[rows] <- cumsum(x[rows])
  }
  out
}

ref_fill <- function(x, g, t, down = TRUE, max_gap = Inf) {
  key <- ref_key(g)
  t <- if (is.null(t)) as.double(ref_places(key)) else as.double(unclass(t))
  out <- x
  for (i in which(is.na(x) & !is.na(t))) {
    rows <- which(key == key[[i]] & !is.na(t) & !is.na(x))
    rows <- rows[if (down) t[rows] < t[[i]] else t[rows] > t[[i]]]
    if (!length(rows)) next
    j <- rows[[if (down) which.max(t[rows]) else which.min(t[rows])]]
    if (max_gap == Inf || abs(t[[i]] - t[[j]]) <= max_gap) out[i] <- x[j]
  }
  out
}

# Periods for the ids `g` that never repeat within a group: each group
# takes distinct periods from `pool`, and some rows a missing period
# (missing periods have no place in the timeline, so they may repeat).
window_periods <- function(g, pool, missing = 0.05) {
  key <- ref_key(g)
  t <- double(length(key))
  for (rows in split(seq_along(t), key)) {
    t[rows] <- sample(pool, length(rows))
  }
  t[runif(length(t)) < missing] <- NA
  t
}

window_panel <- function(n, ids, pool, missing = 0.05) {
  g <- sample(ids, n, replace = TRUE)
  list(g = g, t = window_periods(g, pool, missing))
}

id_kinds <- function(n) {
  list(
    integer = sample(c(1:6, NA), n, TRUE),
    double = sample(c(0, neg_zero(), 2.5, NaN, NA, 1e300), n, TRUE),
    character = sample(c("a", "b", "\u00e9", NA), n, TRUE),
    factor = factor(sample(c("x", "y", NA), n, TRUE), levels = c("y", "x")),
    date = as.Date("2020-01-01") + sample(c(0:3, NA), n, TRUE),
    pair = list(a = sample(1:3, n, TRUE), b = sample(c("u", "v"), n, TRUE)))
}

test_that("rolling statistics follow their rule on every kind of id", {
  set.seed(71)
  n <- 90
  kinds <- id_kinds(n)
  for (kind in names(kinds)) {
    ids <- kinds[[kind]]
    # Whole, fractional and huge periods; messy values.
    for (pool in list(2001:2060, seq(0.1, 6, by = 0.1), 2^53 - (0:59))) {
      g <- ids
      t <- window_periods(g, pool)
      x <- sample(messy_values(), n, TRUE)
      for (stat in c("sum", "mean", "count", "min", "max", "sd", "var")) {
        for (width in c(1, 3, 7)) {
          for (min_obs in unique(c(1, width))) {
            label <- paste(kind, pool[[1L]], stat, width, min_obs)
            expect_bits(panel_roll(x, g, t, width, stat, min_obs = min_obs),
                        ref_roll(x, g, t, width, stat, min_obs = min_obs),
                        label = label)
          }
        }
      }
    }
  }
})

test_that("weighted rolling sums and means follow weighted_mean()", {
  set.seed(72)
  n <- 120
  p <- window_panel(n, c(1:5, NA), 1:30)
  dyadic <- c(-2, -0.5, 0, 0.25, 1, 3, 8, NA, NaN)
  x <- sample(dyadic, n, TRUE)
  w <- sample(c(0, 0.5, 1, 2, NA), n, TRUE)
  for (stat in c("sum", "mean")) {
    for (width in c(2, 5)) {
      expect_bits(panel_roll(x, p$g, p$t, width, stat, w = w, min_obs = 1),
                  ref_roll(x, p$g, p$t, width, stat, w = w, min_obs = 1),
                  label = paste(stat, width))
    }
  }
})

test_that("windows: gaps, signed zeros, infinite periods and no periods", {
  g <- c(1, 1, 1, 1, 2)
  t <- c(1, 2, 4, 5, 1)
  # The window of period 4 holds 2 and 4 only: the gap is not made up.
  expect_identical(panel_roll(c(1, 2, 3, 4, 5), g, t, 3, "sum", min_obs = 1),
                   c(1, 3, 5, 7, 5))
  expect_identical(panel_roll(c(1, 2, 3, 4, 5), g, t, 3, "count"),
                   c(NA, NA, NA, NA, NA_real_))
  # min() and max() keep the first of equal values: the sign of zeros.
  z <- neg_zero()
  mins <- panel_roll(c(0, z, z, 0), rep(1, 4), 1:4, 2, "min", min_obs = 1)
  expect_identical(1 / mins, c(Inf, Inf, -Inf, -Inf))
  expect_identical(1 / panel_roll(c(z, 0), c(1, 1), 1:2, 2, "max", min_obs = 1),
                   c(-Inf, -Inf))
  # sum() of -0 is 0; one value has no standard deviation.
  expect_identical(1 / panel_roll(z, 1, 1, 1, "sum"), Inf)
  expect_identical(panel_roll(5, 1, 1, 1, "sd"), NA_real_)
  # An infinite period's window is its own row.
  expect_identical(panel_roll(c(1, 2, 4), c(1, 1, 1), c(1, 2, Inf), 5, "sum",
                              min_obs = 1), c(1, 3, 4))
  # Without periods the window counts rows in input order.
  expect_identical(panel_roll(c(1, 2, 4, 8), c(1, 2, 1, 1), width = 2,
                              stat = "sum"), c(NA, NA, 5, 12))
  # Zero rows, and a window wider than every group.
  expect_identical(panel_roll(double(), integer(), double(), 3), double())
  expect_identical(panel_cumsum(double(), integer()), double())
  expect_identical(panel_fill(character(), integer(), double()), character())
  expect_identical(panel_roll(c(a = 1, b = 2), 1:2, c(1, 1), 10, "mean",
                              min_obs = 1), c(a = 1, b = 2))
})

test_that("running sums keep cumsum()'s bits, ties in input order", {
  set.seed(73)
  n <- 150
  for (ids in id_kinds(n)) {
    # Repeated periods are allowed: ties keep their input order.
    t <- sample(c(1:12, NA), n, TRUE)
    x <- sample(c(messy_values(), 0.1, 0.7, 1e16), n, TRUE)
    expect_bits(panel_cumsum(x, ids, t), ref_cumsum(x, ids, t))
    expect_bits(panel_cumsum(x, ids), ref_cumsum(x, ids, NULL))
  }
  expect_identical(panel_cumsum(c(1, NaN, 2, NA, 3), rep(1, 5), 5:1),
                   c(6, NA, 5, NA, 3))
  expect_identical(panel_cumsum(c(1L, NA, 3L), c("a", "b", "a")),
                   c(1, NA, 4))
})

test_that("filling keeps the class and fills only missing values", {
  set.seed(74)
  n <- 80
  p <- window_panel(n, c(1:4, NA), 2001:2030)
  base <- sample(c(1:5, NA, NA), n, TRUE)
  cols <- list(
    double = ifelse(base == 5, NaN, as.double(base)),
    integer = base,
    logical = base > 2,
    character = letters[base],
    factor = factor(letters[base], levels = c("e", "a", "b", "c", "d")),
    date = as.Date("2020-01-01") + base,
    posixct = as.POSIXct("2020-01-01", tz = "UTC") + base)
  if (requireNamespace("bit64", quietly = TRUE)) {
    cols$integer64 <- bit64::as.integer64(base) * 2^40
  }
  for (kind in names(cols)) {
    x <- cols[[kind]]
    names(x) <- paste0("r", seq_len(n))
    for (down in c(TRUE, FALSE)) {
      for (gap in c(Inf, 1, 3)) {
        got <- panel_fill(x, p$g, p$t, if (down) "down" else "up", gap)
        expect_identical(got, ref_fill(x, p$g, p$t, down, gap),
                         label = paste(kind, down, gap))
      }
    }
  }
  # A filled NaN stays NaN; without periods, places in input order.
  expect_identical(panel_fill(c(NaN, NA, 2, NA), rep(1, 4), c(1, 2, 3, 5), "down",
                              max_gap = 1), c(NaN, NaN, 2, NA))
  expect_identical(panel_fill(c(NA, 1, NA, NA), c(1, 1, 2, 1), direction = "up"),
                   c(1, 1, NA, NA))
  # Rows with a missing period neither take nor give a value.
  expect_identical(panel_fill(c(1, NA, NA, 3), rep(1, 4), c(1, NA, 2, NA)),
                   c(1, NA, 1, 3))
})

test_that("permuted rows give permuted results", {
  set.seed(75)
  n <- 200
  # (Rows with a missing period keep their input order: none here.)
  p <- window_panel(n, c(letters[1:8], NA), 1:40, missing = 0)
  x <- sample(c(rnorm(20), NA), n, TRUE)
  calls <- function(x, g, t) {
    list(panel_roll(x, g, t, 4, "mean", min_obs = 2),
         panel_roll(x, g, t, 12, "sd", min_obs = 2),
         panel_roll(x, g, t, 3, "max", min_obs = 1),
         panel_cumsum(x, g, t), panel_fill(x, g, t, "up", 2))
  }
  want <- calls(x, p$g, p$t)
  o <- sample(n)
  got <- calls(x[o], p$g[o], p$t[o])
  for (k in seq_along(want)) expect_identical(got[[k]], want[[k]][o])
})

test_that("prepared panels, in parts and as futures, give one call's bits", {
  set.seed(76)
  n <- 400
  p <- window_panel(n, c(1:30, NA), 1:25)
  x <- data.frame(a = rnorm(n), b = sample(c(1:9, NA), n, TRUE))
  w <- runif(n)
  calls <- function(g, t) {
    args <- if (is.null(t)) list(x, g) else list(x, g, t)
    list(roll = do.call(panel_roll, c(args, width = 3, stat = "mean",
                                      list(w = w), min_obs = 1)),
         sd = do.call(panel_roll, c(args, width = 5, stat = "sd")),
         cumsum = do.call(panel_cumsum, args),
         fill = do.call(panel_fill, c(args, direction = "up")))
  }
  want <- calls(p$g, p$t)
  expect_identical(calls(prepare_panel(p$g, p$t), NULL), want)
  plans <- "sequential"
  if (requireNamespace("future", quietly = TRUE) &&
      !nzchar(Sys.getenv("CORVALEN_EMULATED_FPU")) &&
      identical(Sys.getenv("NOT_CRAN"), "true")) {
    plans <- c(plans, "multisession")
    oplan <- future::plan()
    on.exit(future::plan(oplan), add = TRUE)
  }
  for (plan in plans) {
    if (plan != "sequential") future::plan(plan, workers = 2)
    expect_identical(calls(prepare_panel(p$g, p$t, parts = 4), NULL), want,
                     label = plan)
  }
  # Repeated periods in a part are reported as one call reports them.
  t <- p$t
  t[which(!is.na(t))[2:3]] <- 99
  g <- p$g
  g[which(!is.na(t))[2:3]] <- 31
  one <- catch_condition(panel_roll(x$a, g, t, 3))
  parted <- catch_condition(panel_roll(x$a, prepare_panel(g, t, parts = 4),
                                       width = 3))
  expect_s3_class(parted, "corvalen_error")
  expect_match(conditionMessage(one), "no single place in its group's timeline",
               fixed = TRUE)
  expect_identical(sub(", group [^,]*", "", conditionMessage(parted)),
                   sub(", group [^,]*", "", conditionMessage(one)))
})

test_that("the data-frame form names its columns and keeps the data's class", {
  ep <- example_panel[!duplicated(example_panel[c("unit", "period")]), ]
  pf <- panel_frame(ep, by = ~unit, t = ~period)
  r <- panel_roll(pf, width = 3, cols = c("y", "n"), min_obs = 1, append = TRUE)
  expect_identical(names(r), c(names(ep), "roll_mean3.y", "roll_mean3.n"))
  expect_identical(r$roll_mean3.y,
                   panel_roll(ep$y, ep$unit, ep$period, 3, min_obs = 1))
  w <- panel_roll(ep, by = "unit", t = "period", width = 2, stat = "sum",
                  w = "w", cols = "y")
  expect_identical(w$y, panel_roll(ep$y, ep$unit, ep$period, 2, "sum",
                                   w = ep$w))
  expect_identical(names(panel_cumsum(pf, cols = "y", append = TRUE))[6],
                   "cumsum.y")
  expect_identical(names(panel_fill(pf, cols = "y", append = TRUE))[6],
                   "fill.y")
  if (requireNamespace("data.table", quietly = TRUE)) {
    dt <- data.table::as.data.table(ep)
    before <- data.table::copy(dt)
    out <- panel_cumsum(dt, by = "unit", t = "period", cols = "y")
    expect_s3_class(out, "data.table")
    expect_identical(dt, before)
  }
  cnd <- catch_condition(panel_roll(pf, 3))
  expect_match(conditionMessage(cnd), "did you mean `width = 3`?", fixed = TRUE)
})

test_that("bad arguments are refused with the user's call", {
  x <- c(1, 2, 3)
  g <- c(1, 1, 2)
  t <- c(1, 2, 1)
  cases <- list(
    list(quote(panel_roll(x, g, t)), "`width` is missing"),
    list(quote(panel_roll(x, g, t, 0)), "`width` must be one positive whole number of at most 2^53, not 0."),
    list(quote(panel_roll(x, g, t, 2.5)), "not 2.5"),
    list(quote(panel_roll(x, g, t, NA)), "`width` must be one positive"),
    list(quote(panel_roll(x, g, t, "3")), "not \"3\""),
    list(quote(panel_roll(x, g, t, 3, "median")), "`stat` must be one of \"mean\", \"sum\""),
    list(quote(panel_roll(x, g, t, 3, min_obs = 4)), "`min_obs` must be one whole number from 1 to `width` (3), not 4."),
    list(quote(panel_roll(x, g, t, 3, "max", w = x)), "`w` weights sums and means only: leave it out for `stat = \"max\"`."),
    list(quote(panel_roll(letters[1:3], g, t, 2)), "`x` must be a numeric vector"),
    list(quote(panel_roll(x, g, c(1, 1, 1), 2)), "1 row repeats a period of its group"),
    list(quote(panel_roll(x, prepare_panel(g, t), 2)), "`t` must not be given with a prepared panel: `g` holds the periods already (pass `width` by name)."),
    list(quote(panel_cumsum(x, g[1:2])), "must have the same length"),
    list(quote(panel_fill(x, g, t, "left")), "`direction` must be \"down\" or \"up\", not \"left\"."),
    list(quote(panel_fill(x, g, t, max_gap = -1)), "`max_gap` must be one number of at least 0"),
    list(quote(panel_fill(list(1, 2), g)), "`x` must be an atomic vector, or a data frame"),
    list(quote(panel_fill(x, g, c(1, 1, 1))), "1 row repeats a period"))
  for (case in cases) {
    cnd <- catch_condition(eval(case[[1L]]))
    expect_s3_class(cnd, "corvalen_error")
    expect_identical(conditionCall(cnd), case[[1L]])
    expect_match(conditionMessage(cnd), case[[2L]], fixed = TRUE)
  }
})
