# The demeaning engine called directly: keys ranked by value (several keys
# as one tuple), rows left out, nested factors, the outcome of the
# iteration, and malformed arguments refused before any work.

two_way <- function(seed = 1, firms = 12, years = 6) {
  set.seed(seed)
  d <- expand.grid(year = seq_len(years), firm = seq_len(firms))
  d <- d[runif(nrow(d)) < 0.75, ]
  d$x <- rnorm(nrow(d))
  d
}

demean_of <- function(keys, x, drop = NULL, w = NULL, tol = 1e-13,
                      max_iter = 1000L, singletons = FALSE) {
  ops_demean(keys, drop, NULL, list(x), w, tol, max_iter, singletons)
}

test_that("the residual is orthogonal to every factor's levels", {
  d <- two_way()
  w <- runif(nrow(d))
  r <- demean_of(list(list(d$firm), list(d$year)), d$x, w = w)
  v <- r$values[[1L]]
  for (g in list(d$firm, d$year)) {
    expect_lt(max(abs(tapply(w * v, g, sum))), 1e-12)
  }
  expect_true(r$converged)
  expect_identical(r$levels, c(12L, 6L))
})

test_that("several keys rank as one tuple, in value order", {
  d <- two_way(2)
  hi <- d$firm %/% 4L
  lo <- d$firm %% 4L
  a <- demean_of(list(list(hi, lo), list(d$year)), d$x)
  b <- demean_of(list(list(d$firm), list(d$year)), d$x)
  expect_identical(a$values, b$values)
  # Keys far apart (ranked through the table of distinct keys) and NA as a
  # key of its own, the smallest (INT_MIN): ranked as near keys in the same
  # order.
  far <- c(-.Machine$integer.max, NA, .Machine$integer.max)[d$firm %% 3L + 1L]
  near <- c(2L, 1L, 3L)[d$firm %% 3L + 1L]
  expect_identical(demean_of(list(list(far), list(d$year)), d$x)$values,
                   demean_of(list(list(near), list(d$year)), d$x)$values)
})

test_that("rows left out, nested factors and exact solutions", {
  d <- two_way(3)
  drop <- seq_len(nrow(d)) %in% c(2, 5)
  r <- demean_of(list(list(d$firm), list(d$year)), d$x, drop = drop)
  expect_identical(which(is.na(r$values[[1L]])), c(2L, 5L))
  # Firms nested in groups of three: the groups are left out, reported as
  # the pair (firm, group), and the rest is as without them (the effects
  # subtracted in the order given: years, then firms).
  group <- (d$firm - 1L) %/% 3L
  n3 <- demean_of(list(list(group), list(d$year), list(d$firm)), d$x)
  expect_identical(n3$nested, c(3L, 1L))
  expect_identical(n3$values,
                   demean_of(list(list(d$year), list(d$firm)), d$x)$values)
  # A balanced panel is solved in one iteration.
  b <- expand.grid(year = 1:4, firm = 1:5)
  x <- b$firm * 10 + b$year + rep(c(0.5, -0.5), 10)
  e <- demean_of(list(list(b$firm), list(b$year)), x)
  expect_identical(e$iterations, 1L)
  expect_true(e$converged)
  # A limit of one iteration on an unbalanced panel is not enough.
  short <- demean_of(list(list(d$firm), list(d$year)), d$x, max_iter = 1L)
  expect_false(short$converged)
})

test_that("malformed arguments are refused", {
  x <- c(1, 2, 3)
  k <- list(list(1:3), list(c(1L, 1L, 2L)))
  expect_error(ops_demean(list(), NULL, NULL, list(x), NULL, 1e-8, 10L,
                          FALSE), "`keys` must be a list")
  expect_error(ops_demean(list(list(1:2), list(1:3)), NULL, NULL, list(x),
                          NULL, 1e-8, 10L, FALSE), "a factor's key")
  expect_error(ops_demean(list(list(c(1, 2, 3))), NULL, NULL, list(x), NULL,
                          1e-8, 10L, FALSE), "integer vectors")
  expect_error(ops_demean(k, TRUE, NULL, list(x), NULL, 1e-8, 10L, FALSE),
               "`drop`")
  expect_error(ops_demean(k, NULL, NULL, list("a"), NULL, 1e-8, 10L, FALSE),
               "must be double, integer or logical")
  expect_error(ops_demean(k, NULL, NULL, list(x), 1:3, 1e-8, 10L, FALSE),
               "`w` must be a double vector")
  expect_error(ops_demean(k, NULL, NULL, list(x), NULL, 0, 10L, FALSE),
               "`tol` must be positive")
})
