# The window engine called directly on layouts: results land at the input
# rows of `o`, each group read in order of period whatever the layout's
# order within it, and malformed layouts are refused before any work.

test_that("groups are read in period order and results land at `o`", {
  # One group whose layout holds its periods out of order, with the input
  # rows reversed.
  code <- c(1L, 1L, 1L, 1L)
  t <- c(4, 1, 3, 2)
  o <- 4:1
  x <- c(10, 20, 30, 40)
  # Input row o[i] has period t[i]: rows 4, 3, 2, 1 have 4, 1, 3, 2.
  in_period_order <- c(3L, 1L, 2L, 4L)
  got <- ops_roll(code, t, o, list(x), NULL, "sum", 2, 1)$values[[1L]]
  want <- double(4)
  v <- x[in_period_order]
  want[in_period_order] <- c(v[1], v[1] + v[2], v[2] + v[3], v[3] + v[4])
  expect_identical(got, want)
  expect_identical(ops_cumsum(code, t, o, list(x))[[1L]][in_period_order],
                   cumsum(v))
  # A layout in input order whose periods fall within a group.
  expect_identical(ops_cumsum(c(1L, 1L, 1L), c(3, 1, 2), NULL,
                              list(c(1, 10, 100)))[[1L]], c(111, 10, 110))
  expect_identical(ops_roll(c(1L, 1L, 1L), c(3, 1, 2), NULL,
                            list(c(1, 10, 100)), NULL, "sum", 2, 1)$values[[1L]],
                   c(101, 10, 110))
  # The variance as var() forms it, over doubles whose sums round.
  set.seed(7)
  y <- rnorm(40) * 1e3 + 0.1
  r <- ops_roll(rep(1L, 40), NULL, NULL, list(y), NULL, "var", 40, 40)
  expect_identical(r$values[[1L]][40], var(y))
  # The row that fills, as an input row: rows 2 and 4 (periods 3 and 4)
  # are missing, and row 1 (period 2) fills both.
  f <- ops_fill(code, t, o, c(FALSE, TRUE, FALSE, TRUE), TRUE, Inf)
  expect_identical(f$from, c(0L, 1L, 0L, 1L))
})

test_that("repeated periods are reported without values", {
  r <- ops_roll(c(1L, 1L, 2L, 2L, 2L), c(1, 2, 5, 5, 5), NULL, list(1:5),
                NULL, "mean", 3, 1)
  expect_null(r$values)
  expect_identical(r$repeated, c(2, 4, 3))
})

test_that("malformed layouts and arguments are refused", {
  ok <- list(code = 1:3, t = c(1, 2, 3), cols = list(c(1, 2, 3)))
  cases <- list(
    list(quote(ops_roll(as.double(ok$code), ok$t, NULL, ok$cols, NULL, "sum", 2, 1)), "`code` must be an integer vector"),
    list(quote(ops_roll(ok$code, ok$t[1:2], NULL, ok$cols, NULL, "sum", 2, 1)), "`t` has 2 elements"),
    list(quote(ops_roll(ok$code, ok$t, c(1L, 2L, 4L), ok$cols, NULL, "sum", 2, 1)), "`o` must hold rows 1 to 3"),
    list(quote(ops_roll(ok$code, ok$t, NULL, list("a"), NULL, "sum", 2, 1)), "column 1 of `cols`"),
    list(quote(ops_roll(ok$code, ok$t, NULL, ok$cols, c(1, 1, 1), "max", 2, 1)), "weights are taken by sums and means only"),
    list(quote(ops_roll(ok$code, ok$t, NULL, ok$cols, NULL, "sum", 0.5, 1)), "`width` must be a whole number"),
    list(quote(ops_roll(ok$code, ok$t, NULL, ok$cols, NULL, "sum", 2, 3)), "`min_obs` must be a whole number"),
    list(quote(ops_roll(ok$code, ok$t, NULL, ok$cols, NULL, "median", 2, 1)), "`stat` must be one of"),
    list(quote(ops_fill(ok$code, ok$t, NULL, c(1L, 0L, 1L))), "`missing` must be a logical vector"),
    list(quote(ops_fill(ok$code, ok$t, NULL, logical(3), TRUE, NaN)), "`max_gap` must be a number"))
  for (case in cases) {
    expect_error(eval(case[[1L]]), case[[2L]], fixed = TRUE,
                 label = deparse(case[[1L]])[[1L]])
  }
})
