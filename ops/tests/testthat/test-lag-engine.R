# The lag engine against a plain-R reading of its partner rule, and its
# refusals of malformed arguments.

# Partner (input row) of every input row for step s, from the layout's
# codes and periods given in input order: the row of the same group whose
# period is the row's own minus s (s > 0), or the last row whose period
# minus -s is the row's own (s < 0); without periods, |s| places away in
# the group's input order.
ref_partners <- function(code, t, s) {
  n <- length(code)
  out <- rep(NA_integer_, n)
  for (i in seq_len(n)) {
    grp <- which(code == code[i] | (is.na(code) & is.na(code[i])))
    if (is.null(t)) {
      at <- match(i, grp) - s
      if (at >= 1 && at <= length(grp)) out[i] <- grp[at]
      next
    }
    if (is.na(t[i])) next
    grp <- grp[!is.na(t[grp]) & grp != i]
    hit <- if (s > 0) grp[t[grp] == t[i] - s] else grp[t[grp] + s == t[i]]
    if (length(hit)) out[i] <- hit[[length(hit)]]
  }
  out
}

runs <- function(code) {
  n <- length(code)
  same <- code[-1L] == code[-n] | (is.na(code[-1L]) & is.na(code[-n]))
  cumsum(c(rep(1L, n > 0), !(same %in% TRUE)))
}

# Runs the engine on rows given in input order, through a layout ordered
# by code (as Corvalen lays rows out) or, with `as_is`, on the rows as they
# are.
engine <- function(code, t, steps, cols, kind, as_is = FALSE, ...) {
  if (as_is) {
    return(ops_lag(code, t, NULL, steps, cols, kind, ...))
  }
  o <- order(code, na.last = TRUE, method = "radix")
  laid <- ops_lag(code[o], if (!is.null(t)) t[o], o, steps, cols, kind, ...)
  # The same, with the codes and periods taken in the order of `o` by the
  # engine itself.
  expect_identical(ops_lag(code, t, o, steps, cols, kind, ...,
                           input_order = TRUE), laid)
  laid
}

test_that("partners and values follow the rule on every kind of layout", {
  panels <- list(
    gaps = list(code = c(2L, 1L, 1L, 2L, 1L, 1L), t = c(5, 1, 2, 7, 4, 5)),
    periods_out_of_order = list(code = c(1L, 1L, 1L, 2L), t = c(3, 1, 2, 1)),
    missing = list(code = c(1L, NA, 1L, NA, 1L), t = c(NA, 1, 2, 2.5, 3)),
    missing_inside = list(code = rep(1L, 4), t = c(2, NA, 1, 3)),
    fractions = list(code = rep(1L, 4), t = c(0.1, 1.1, 2.1, 0.3)),
    huge = list(code = rep(1L, 4), t = c(2^53, 2^53 + 2, -Inf, Inf)),
    beyond_int = list(code = rep(1L, 5),
                      t = c(-2^31, 2^31 - 2, 2^31 - 1, 2^31, 2^31 + 1)),
    integer_periods = list(code = c(1L, 1L, 2L), t = c(4L, NA, 5L)),
    no_periods = list(code = c(3L, 1L, 3L, 3L, 1L), t = NULL),
    empty = list(code = integer(), t = double())
  )
  steps <- c(1, -1, 2, -3, 2^53)
  for (name in names(panels)) {
    p <- panels[[name]]
    n <- length(p$code)
    x <- c(1.5, NA, -2, Inf, 0, 7)[seq_len(n)]
    xi <- c(3L, NA, 1L, 8L, 0L, 2L)[seq_len(n)]
    for (as_is in c(FALSE, TRUE)) {
      label <- paste(name, if (as_is) "as is" else "ordered")
      # Taken as they are, the rows' groups are the runs of equal codes.
      groups <- if (as_is) runs(p$code) else p$code
      j <- lapply(steps, function(s) ref_partners(groups, p$t, s))
      got <- engine(p$code, p$t, steps, list(), "partners", as_is)
      expect_identical(got$values, j, label = label)
      lag <- engine(p$code, p$t, steps, list(x, xi), "lag", as_is)$values
      expect_identical(lag, c(lapply(j, function(k) x[k]),
                              lapply(j, function(k) xi[k])), label = label)
      diff <- engine(p$code, p$t, steps, list(xi), "diff", as_is)$values
      want <- lapply(j, function(k) {
        d <- as.double(xi) - as.double(xi)[k]
        d[is.na(d)] <- NA_real_
        d
      })
      expect_identical(diff, want, label = label)
    }
  }
})

test_that("growth rates keep R's arithmetic at the edges", {
  x <- c(2, 0, 0, 5, Inf, Inf, -1, 4)
  code <- rep(1L, 8)
  t <- as.double(1:8)
  got <- ops_lag(code, t, NULL, 1, list(x), "growth")$values[[1L]]
  expect_identical(got[2:4], c(-1, NaN, Inf))
  expect_true(is.na(got[6]) && !is.nan(got[6]))
  scaled <- ops_lag(code, t, NULL, 1, list(x), "growth", scale = 100)$values
  expect_identical(scaled[[1L]], (got) * 100)
  lg <- ops_lag(code, t, NULL, 1, list(x), "growth", log = TRUE)$values[[1L]]
  # log(-1) is NaN, with R's warning.
  want <- suppressWarnings(log(x) - log(c(NA, x[-8])))
  want[is.na(want)] <- NA_real_
  expect_identical(lg, want)
})

test_that("labels make the values a data frame", {
  r <- ops_lag(c(1L, 1L, 2L), c(1, 2, 1), NULL, c(1, -1), list(c(1, 2, 4)),
               "diff", labels = c("D1", "FD1"))
  expect_identical(r$values, data.frame(D1 = c(NA, 1, NA), FD1 = c(-1, NA, NA)))
  none <- ops_lag(integer(), double(), NULL, c(1, 2), list(double()),
                  labels = c("L1", "L2"))
  expect_identical(none$values, data.frame(L1 = double(), L2 = double()))
})

test_that("repeated periods are reported, not computed", {
  r <- ops_lag(c(1L, 1L, 1L, 2L, 2L), c(3, 1, 3, 4, 4), NULL, 1, list(),
               "partners")
  expect_null(r$values)
  # Two rows repeat a period; the first met in order of period is row 3,
  # which repeats row 1.
  expect_identical(r$repeated, c(2, 3, 1))
})

test_that("malformed arguments are refused, never read out of range", {
  ok <- list(code = 1:3, t = c(1, 2, 3), o = NULL, steps = 1,
             cols = list(c(1, 2, 3)), kind = "lag")
  cases <- list(
    list(list(code = c(1, 2, 3)), "`code` must be an integer vector"),
    list(list(t = 1:2 + 0.5), "`t` has 2 elements, not 3 as `code`"),
    list(list(t = letters[1:3]), "`t` must be a double or integer vector"),
    list(list(o = c(1L, 4L, 2L)), "`o` must hold rows 1 to 3"),
    list(list(o = c(1, 2, 3)), "`o` must be an integer vector or NULL"),
    list(list(o = c(1L, NA, 2L)), "`o` must hold rows 1 to 3"),
    list(list(steps = 0), "`steps` must be non-zero whole numbers"),
    list(list(steps = 2^53 + 2), "`steps` must be non-zero whole numbers"),
    list(list(steps = 1L), "`steps` must be a non-empty double vector"),
    list(list(cols = list(1:2)), "a column of `cols` has 2 elements"),
    list(list(cols = list(letters[1:3])), "column 1 of `cols` must be"),
    list(list(cols = c(1, 2, 3)), "`cols` must be a list"),
    list(list(labels = c("a", "b")), "one string per vector of values (1)"),
    list(list(labels = 1), "one string per vector of values (1)"),
    list(list(input_order = TRUE, hash = TRUE), "exclude each other")
  )
  for (case in cases) {
    args <- ok
    args[names(case[[1]])] <- case[[1]]
    expect_error(do.call(ops_lag, args), case[[2]], fixed = TRUE,
                 label = case[[2]])
  }
  expect_error(ops_lag(1:3, NULL, NULL, 1, list(), "lag", scale = Inf),
               "`scale` must be finite")
  # Rows out of range among the first, which are tested four at a time.
  for (bad in c(0L, NA, 10L, -5L)) {
    expect_error(ops_lag(1:9, NULL, c(1L, bad, 2:8), 1, list(), "partners"),
                 "`o` must hold rows 1 to 9", fixed = TRUE)
  }
})

# The partners of every step on long panels whose (group, period) pairs
# are distinct, found by matching the pair sought: a lag's partner has the
# period minus the step, and a row is the lead of the row whose lag it is.
keyed_partners <- function(groups, t, steps) {
  key <- paste(groups, t)
  lapply(steps, function(s) {
    if (s > 0) {
      return(match(paste(groups, t - s), key))
    }
    lead <- rep(NA_integer_, length(key))
    j <- match(paste(groups, t + s), key)
    lead[j[!is.na(j)]] <- which(!is.na(j))
    lead
  })
}

test_that("long layouts give the rule's partners across blocks of rows", {
  set.seed(5)
  n <- 20000
  code <- sort(sample(1:900, n, TRUE))
  # Whole periods rising within groups with gaps, then the same with a few
  # fractions, which take the general path.
  t <- ave(sample(c(1, 1, 1, 2, 5), n, TRUE), code, FUN = cumsum)
  for (periods in list(t, replace(t, sample(n, 5), 0.5))) {
    steps <- c(1, -1, 2, -2, 3, -4, 4, -7, 40)
    got <- ops_lag(code, periods, NULL, steps, list(), "partners")$values
    want <- keyed_partners(code, periods, steps)
    expect_identical(got, want)
    o <- sample(n)
    shuffled <- ops_lag(code, periods, o, steps, list(), "partners")$values
    expect_identical(shuffled, lapply(want, function(j) {
      out <- integer(n)
      out[o] <- o[j]
      out
    }))
  }
})

test_that("a code that comes back after other codes starts a new group", {
  set.seed(6)
  n <- 20000
  # Runs of about 22 rows, and runs of one to three rows, shorter than the
  # steps.
  layouts <- list(long = sort(sample(1:900, n, TRUE)),
                  short = rep(seq_len(n), sample(1:3, n, TRUE))[seq_len(n)])
  for (name in names(layouts)) {
    run <- layouts[[name]]
    # Adjacent runs differ, but each code comes back two runs later.
    code <- c(1L, 2L, 1L, 3L)[(run - 1L) %% 4L + 1L]
    t <- ave(sample(c(1, 1, 1, 2, 3), n, TRUE), run, FUN = cumsum)
    steps <- c(1, -1, 2, -2, 3, -3, 4, -4, 6)
    got <- ops_lag(code, t, NULL, steps, list(), "partners")$values
    want <- keyed_partners(run, t, steps)
    expect_identical(got, want, label = name)
    # The values of a double column, which short steps compute without
    # partners.
    x <- runif(n)
    lags <- ops_lag(code, t, NULL, steps, list(x), "lag")$values
    expect_identical(lags, lapply(want, function(j) x[j]), label = name)
  }
})

test_that("long layouts give the values of the rule's partners across blocks", {
  set.seed(7)
  n <- 20000
  code <- sort(sample(1:2500, n - 6, TRUE))
  t <- ave(sample(c(1, 1, 1, 2, 3), n - 6, TRUE), code, FUN = cumsum)
  # Gaps that bring a partner nearer than its step in the first rows and
  # the last.
  code <- c(0L, 0L, 0L, code, 9999L, 9999L, 9999L)
  t <- c(1, 3, 4, t, 1, 2, 5)
  x <- sample(c(1.5, 2, 0, -1, NA, NaN, Inf, 3.25, -0.5), n, TRUE)
  steps <- c(1, -1, 2, -3, 3, -2, 4, -4, 6)
  j <- keyed_partners(code, t, steps)
  # Differences and rates: NA (not NaN) where the difference is missing.
  rate <- function(d, by, scale) {
    out <- if (is.null(by)) d else d / by
    if (scale != 1) out <- out * scale
    out[is.na(d)] <- NA_real_
    out
  }
  want <- list(
    lag = lapply(j, function(k) x[k]),
    diff = lapply(j, function(k) rate(x - x[k], NULL, 1)),
    growth = lapply(j, function(k) rate(x - x[k], x[k], 100)),
    log = lapply(j, function(k) {
      suppressWarnings(rate(log(x) - log(x[k]), NULL, -3))
    }))
  # The same layout with its rows shuffled in input order: layout row i is
  # input row o[i].
  o <- sample(n)
  x_in <- x
  x_in[o] <- x
  for (kind in names(want)) {
    args <- list(steps = steps, kind = if (kind == "log") "growth" else kind,
                 log = kind == "log",
                 scale = c(lag = 1, diff = 1, growth = 100, log = -3)[[kind]])
    # Rows in layout order, with a second double column, and shuffled.
    got <- do.call(ops_lag, c(list(code, t, NULL, cols = list(x, -x)), args))
    expect_identical(got$values[seq_along(steps)], want[[kind]], label = kind)
    shuffled <- do.call(ops_lag, c(list(code, t, o, cols = list(x_in)),
                                   args))$values
    expect_identical(lapply(shuffled, function(v) v[o]), want[[kind]],
                     label = paste(kind, "shuffled"))
  }
})

test_that("short steps alone give the rule's values on periods of every kind", {
  set.seed(8)
  n <- 20000
  code <- sort(sample(1:2500, n, TRUE))
  t <- ave(sample(c(1, 1, 1, 2, 3), n, TRUE), code, FUN = cumsum)
  x <- sample(c(1.5, 2, 0, -1, NA, NaN, Inf, 3.25, -0.5), n, TRUE)
  # Whole periods beyond 32-bit integers, a fraction in the third block of
  # 4,096 rows, and two periods of a group in falling order (the group is
  # then read in order of period).
  at <- which(code[-1L] == code[-n])[9000]
  periods <- list(whole = t, beyond_int = t + 2^40,
                  fraction = replace(t, 9000, t[9000] - 0.5),
                  falling = replace(t, c(at, at + 1L), t[c(at + 1L, at)]))
  o <- sample(n)
  x_in <- x
  x_in[o] <- x
  for (name in names(periods)) {
    p <- periods[[name]]
    for (steps in list(c(1, 2, 3), c(4, -1, 2))) {
      j <- keyed_partners(code, p, steps)
      label <- paste(name, toString(steps))
      lag <- ops_lag(code, p, NULL, steps, list(x), "lag")$values
      expect_identical(lag, lapply(j, function(k) x[k]), label = label)
      diff <- ops_lag(code, p, NULL, steps, list(x), "diff")$values
      expect_identical(diff, lapply(j, function(k) {
        d <- x - x[k]
        d[is.na(d)] <- NA_real_
        d
      }), label = label)
      shuffled <- ops_lag(code, p, o, steps, list(x_in), "lag")$values
      expect_identical(lapply(shuffled, function(v) v[o]), lag, label = label)
    }
  }
})
