# The within transform of several factors against least squares on every
# factor's dummies, and against fixest where it is installed.

# The residual of the weighted regression of x on the dummies of every
# factor (a missing id is one level), over the rows whose value and weight
# are not missing; NA elsewhere. A factor given as a list of columns is
# their combinations.
ref_demean <- function(x, f, w = NULL, drop = NULL) {
  use <- !is.na(x)
  if (!is.null(w)) use <- use & !is.na(w)
  if (!is.null(drop)) use <- use & !drop
  levels_of <- function(v) {
    if (is.list(v)) v <- do.call(paste, c(lapply(v, ref_id), sep = "\r"))
    factor(ref_id(v)[use])
  }
  X <- model.matrix(~ ., data.frame(lapply(f, levels_of)))
  ww <- if (is.null(w)) rep(1, sum(use)) else w[use]
  fit <- lm.wfit(X, x[use], ww)
  b <- fit$coefficients
  b[is.na(b)] <- 0
  out <- rep(NA_real_, length(x))
  out[use] <- x[use] - drop(X %*% b)
  out
}

# Ids as strings: equal ids one string, every missing id one string.
ref_id <- function(v) {
  k <- as.character(if (is.double(v) && !inherits(v, "integer64")) v + 0 else v)
  k[is.na(v)] <- "<missing>"
  k
}

# A small unbalanced panel of firms and years.
small_panel <- function(seed, firms = 25, years = 8, keep = 0.7) {
  set.seed(seed)
  d <- expand.grid(year = seq_len(years), firm = seq_len(firms))
  d <- d[runif(nrow(d)) < keep, c("firm", "year")]
  d$x <- round(rnorm(nrow(d), 10, 3), 2)
  d$w <- round(runif(nrow(d), 0.5, 2), 2)
  rownames(d) <- NULL
  d
}

values_of <- function(r) {
  attributes(r) <- NULL
  r
}

test_that("the result is least squares on the dummies of every factor", {
  d <- small_panel(1)
  n <- nrow(d)
  ind <- (d$firm - 1) %/% 5
  x_messy <- replace(d$x, c(3, 17, 40), c(NA, NaN, NA))
  w_messy <- replace(d$w, c(5, 22), c(NA, 0))
  firm_chr <- sprintf("firm%02d", d$firm)
  cases <- list(
    balanced = list(x = rep(1:5, 6) * 1.5 + rep(1:6, each = 5),
                    f = list(rep(1:6, each = 5), rep(1:5, 6))),
    unbalanced = list(x = d$x, f = list(d$firm, d$year)),
    weighted = list(x = d$x, f = list(d$firm, d$year), w = d$w),
    missing = list(x = x_messy, f = list(d$firm, d$year), w = w_messy),
    three = list(x = d$x, f = list(d$firm, d$year, (d$firm + d$year) %% 3),
                 w = d$w),
    nested = list(x = d$x, f = list(ind, d$year, d$firm)),
    combined = list(x = d$x, f = list(d$firm, list(ind, d$year))),
    kinds = list(x = d$x, f = list(firm_chr,
                                   as.Date("2000-01-01") + 366 * d$year)),
    factor = list(x = d$x, f = list(factor(firm_chr, rev(unique(firm_chr))),
                                    as.double(d$year) * 0.5), w = d$w),
    missing_ids = list(x = d$x, f = list(replace(d$firm, 1:4, NA),
                                         replace(as.double(d$year), 9,
                                                 NaN)))
  )
  for (name in names(cases)) {
    k <- cases[[name]]
    r <- panel_demean(k$x, k$f, w = k$w, tol = 1e-14)
    expect_equal(values_of(r), ref_demean(k$x, k$f, k$w), tolerance = 1e-9,
                 label = name)
    expect_identical(is.na(r), is.na(ref_demean(k$x, k$f, k$w)),
                     label = name)
  }
  # A nested factor is reported and left out.
  r <- panel_demean(d$x, list(industry = ind, year = d$year, firm = d$firm))
  expect_identical(attr(r, "nested"), "firm in industry")
})

test_that("64-bit ids, logical ids and -0 are ids like any other", {
  skip_if_not_installed("bit64")
  d <- small_panel(2)
  big <- bit64::as.integer64("9007199254740993") + d$firm
  zero <- c(0, neg_zero())[1 + d$firm %% 2]
  expect_equal(values_of(panel_demean(d$x, list(big, d$year), tol = 1e-14)),
               ref_demean(d$x, list(d$firm, d$year)), tolerance = 1e-9)
  expect_identical(panel_demean(d$x, list(d$firm, zero)),
                   panel_demean(d$x, list(d$firm, rep(0, nrow(d)))))
  lgl <- d$year > 4
  expect_equal(values_of(panel_demean(d$x, list(d$firm, lgl), tol = 1e-14)),
               ref_demean(d$x, list(d$firm, lgl)), tolerance = 1e-9)
})

test_that("one factor gives the bits of panel_within()", {
  d <- small_panel(3)
  x <- replace(d$x, 7, NA)
  w <- replace(d$w, 11, NA)
  for (args in list(list(), list(w = w))) {
    r <- do.call(panel_demean, c(list(x, list(d$firm)), args))
    expect_bits(values_of(r),
                do.call(panel_within, c(list(x, d$firm), args)))
    expect_identical(attr(r, "iterations"), 1L)
  }
  expect_bits(values_of(panel_demean(x, d$firm, t = -d$year)),
              panel_within(x, d$firm, -d$year))
})

test_that("permuted rows give the permuted result, bit for bit", {
  d <- small_panel(4, firms = 60)
  d$z <- d$x * 3 - d$year
  ind <- d$firm %% 7
  one <- function(rows, ...) {
    panel_demean(d[rows, c("x", "z")], list(d$firm[rows], d$year[rows]),
                 w = d$w[rows], ...)
  }
  base <- one(seq_len(nrow(d)))
  for (seed in 1:3) {
    set.seed(seed)
    p <- sample(nrow(d))
    r <- one(p)
    for (col in c("x", "z")) expect_bits(r[[col]], base[[col]][p])
  }
  # Rows that share both factors' ids are told apart by `t`.
  t <- d$firm * 100 + d$year
  three <- function(rows) {
    panel_demean(d$x[rows], list(ind[rows], d$year[rows]), w = d$w[rows],
                 t = t[rows])
  }
  p <- rev(seq_len(nrow(d)))
  expect_bits(values_of(three(p)), values_of(three(seq_len(nrow(d))))[p])
})

test_that("missing ids are one level, or dropped", {
  d <- small_panel(5)
  firm <- replace(d$firm, c(2, 9, 30), NA)
  drop <- is.na(firm)
  r <- panel_demean(d$x, list(firm, d$year), na_id = "drop", tol = 1e-14)
  expect_true(all(is.na(r[drop])))
  expect_equal(values_of(r), ref_demean(d$x, list(firm, d$year), drop = drop),
               tolerance = 1e-9)
  kept <- panel_demean(d$x, list(firm, d$year), tol = 1e-14)
  expect_false(anyNA(kept))
})

test_that("singletons are counted, and dropped until none is left", {
  # Firm 1 has one row; dropping it leaves year 9 with one row (firm 2's),
  # and dropping that leaves firm 2 with one row.
  d <- data.frame(firm = c(1, 2, 2, 3, 3, 3, 4, 4, 4),
                  year = c(1, 9, 2, 1, 2, 3, 1, 2, 3))
  d$x <- c(5, 1, 2, 3, 4, 6, 2, 8, 1)
  keep <- panel_demean(d$x, list(d$firm, d$year))
  expect_identical(attr(keep, "singletons"), 2)
  r <- panel_demean(d, ~firm + year, cols = "x", singletons = "drop",
                    tol = 1e-14)
  gone <- c(1, 2, 3)
  expect_true(all(is.na(r$x[gone])))
  expect_identical(attr(r, "singletons"), c(x = 3))
  expect_equal(r$x, ref_demean(d$x, list(d$firm, d$year),
                               drop = seq_len(9) %in% gone),
               tolerance = 1e-9)
  # One factor: a row alone in its group is dropped too.
  one <- panel_demean(d$x, list(d$firm), singletons = "drop")
  expect_identical(which(is.na(one)), 1L)
})

test_that("zero weights, empty levels and infinite values", {
  d <- small_panel(6)
  w <- replace(d$w, c(4, 13), 0)
  r <- panel_demean(d$x, list(d$firm, d$year), w = w, tol = 1e-14)
  expect_equal(values_of(r), ref_demean(d$x, list(d$firm, d$year), w),
               tolerance = 1e-9)
  # A level whose weights sum to zero has no effect: its rows give NA.
  w0 <- replace(d$w, d$firm == 3, 0)
  r0 <- panel_demean(d$x, list(d$firm, d$year), w = w0)
  expect_identical(is.na(values_of(r0)), d$firm == 3)
  # An infinite value leaves no projection to find.
  ri <- panel_demean(replace(d$x, 5, Inf), list(d$firm, d$year))
  expect_true(all(is.nan(ri)))
})

test_that("convergence is reported, and max_iter warns", {
  d <- small_panel(7, firms = 80, keep = 0.5)
  r <- panel_demean(d$x, list(d$firm, d$year), tol = 1e-10)
  expect_gt(attr(r, "iterations"), 2L)
  expect_lte(attr(r, "change"), 1e-10 * max(abs(d$x)))
  cnd <- catch_condition(
    panel_demean(d$x, list(d$firm, d$year), max_iter = 1))
  expect_s3_class(cnd, "corvalen_warning")
  expect_match(conditionMessage(cnd), "did not converge in `max_iter` = 1")
  short <- suppressWarnings(
    panel_demean(d$x, list(d$firm, d$year), max_iter = 1))
  expect_identical(attr(short, "iterations"), 1L)
  expect_false(anyNA(short))
})

test_that("the data-frame form names columns and keeps the data's class", {
  d <- small_panel(8)
  d$ind <- d$firm %% 4
  r <- panel_demean(d, ~firm + ind:year, cols = "x", w = "w")
  expect_identical(names(r), "x")
  expect_equal(r$x, values_of(panel_demean(d$x, list(d$firm,
                                                     list(d$ind, d$year)),
                                           w = d$w)))
  expect_identical(attr(r, "nested"), character())
  a <- panel_demean(d, c("firm", "year"), cols = "x", append = TRUE)
  expect_identical(names(a), c(names(d), "demean.x"))
  expect_identical(attr(a, "iterations"),
                   attr(panel_demean(d, ~firm + year, cols = "x"),
                        "iterations"))
  # By default every other column: here `x` and `w`, and of a panel frame
  # not its ids and periods either.
  expect_identical(names(panel_demean(d[c("firm", "year", "x", "w")],
                                      ~firm + year)), c("x", "w"))
  pf <- panel_frame(d, by = ~ind, t = ~year)
  expect_identical(names(panel_demean(pf, ~firm + year, w = "w")), "x")
  skip_if_not_installed("data.table")
  dt <- data.table::as.data.table(d)
  expect_s3_class(panel_demean(dt, ~firm + year, cols = "x"), "data.table")
})

test_that("faulty arguments are refused with the call", {
  d <- small_panel(9)
  x <- d$x
  f <- list(d$firm, d$year)
  cases <- list(
    list(quote(panel_demean(x, list(d$firm, d$year[-1]))),
         "`f[[2]]` must have the same length as `x`"),
    list(quote(panel_demean(x, list(firm = d$firm, year = NA * d$year))),
         "The factor `year` has no id on any row"),
    list(quote(panel_demean(as.character(x), f)),
         "`x` must be a numeric vector"),
    list(quote(panel_demean(x, list(d$firm, list(1)))),
         "`f[[2]]` must have the same length"),
    list(quote(panel_demean(x, list(d$firm, matrix(1, 2)))),
         "`f[[2]]` must be a vector of ids"),
    list(quote(panel_demean(x, "firm")), "`f[[1]]` must have the same length"),
    list(quote(panel_demean(x, ~firm + year)), "A formula `f` names columns"),
    list(quote(panel_demean(x)), "`f` is missing"),
    list(quote(panel_demean(x, f, w = -d$w)), "`w` must hold finite weights"),
    list(quote(panel_demean(x, f, tol = 0)), "`tol` must be one positive"),
    list(quote(panel_demean(x, f, max_iter = 1.5)), "`max_iter` must be one"),
    list(quote(panel_demean(x, f, na_id = "omit")),
         "`na_id` must be \"group\" or \"drop\""),
    list(quote(panel_demean(x, f, singletons = TRUE)),
         "`singletons` must be \"keep\" or \"drop\""),
    list(quote(panel_demean(x, f, cols = "x")), "`cols` names columns"),
    list(quote(panel_demean(d, ~firm + plant)),
         "`f` names a column that `data` does not have: `plant`"),
    list(quote(panel_demean(d, y ~ firm)), "`f` must be a one-sided formula")
  )
  for (k in cases) {
    cnd <- catch_condition(eval(k[[1L]]))
    expect_s3_class(cnd, "corvalen_error")
    expect_match(conditionMessage(cnd), k[[2L]], fixed = TRUE,
                 label = deparse(k[[1L]]))
    expect_identical(conditionCall(cnd)[[1L]], quote(panel_demean))
  }
})

test_that("it agrees with fixest's demean() and feols()", {
  skip_if_not_installed("fixest")
  set.seed(11)
  n <- 2e4
  firm <- sample.int(3000, n, replace = TRUE)
  year <- sample.int(15, n, replace = TRUE)
  x <- rnorm(n) + year / 10
  w <- runif(n, 0.5, 2)
  for (ww in list(NULL, w)) {
    ours <- panel_demean(x, list(firm, year), w = ww, tol = 1e-12)
    theirs <- fixest::demean(x, list(firm, year), weights = ww,
                             tol = 1e-12, nthreads = 1, notes = FALSE)
    expect_lte(max(abs(values_of(ours) - as.vector(theirs))),
               1e-9 * max(abs(x)))
  }
  skip_if_not_installed("plm")
  data("Grunfeld", package = "plm", envir = environment())
  dm <- panel_demean(Grunfeld, ~firm + year, cols = c("inv", "value",
                                                       "capital"),
                     tol = 1e-14)
  slopes <- coef(lm(inv ~ value + capital - 1, dm))
  fe <- fixest::feols(inv ~ value + capital | firm + year, Grunfeld,
                      fixef.tol = 1e-11, nthreads = 1, notes = FALSE)
  expect_equal(slopes, coef(fe), tolerance = 1e-10)
})

test_that("slopes match feols() on an unbalanced weighted panel of 1e6 rows", {
  skip_if_not_installed("fixest")
  skip_if(nzchar(Sys.getenv("CORVALEN_EMULATED_FPU")),
          "a million rows are too many under valgrind")
  set.seed(12)
  firms <- 1.2e5
  span <- sample(4:14, firms, replace = TRUE)
  firm <- rep(seq_len(firms), span)
  year <- sequence(span, from = sample(1:8, firms, replace = TRUE))
  gap <- runif(length(firm)) < 0.05
  firm <- firm[!gap]
  year <- year[!gap]
  n <- length(firm)
  d <- data.frame(firm = firm, year = year, x1 = rnorm(n) + year / 5,
                  x2 = rnorm(n) + rnorm(firms)[firm], w = runif(n, 0.2, 3))
  d$y <- d$x1 - 0.5 * d$x2 + rnorm(firms)[firm] + year / 3 + rnorm(n)
  expect_gt(n, 1e6)
  dm <- panel_demean(d, ~firm + year, cols = c("y", "x1", "x2"), w = "w",
                     tol = 1e-13)
  slopes <- coef(lm(y ~ x1 + x2 - 1, dm, weights = d$w))
  fe <- fixest::feols(y ~ x1 + x2 | firm + year, d, weights = ~w,
                      fixef.tol = 1e-11, nthreads = 1, notes = FALSE)
  expect_equal(slopes, coef(fe), tolerance = 1e-10)
})
