# The group-statistics engine on layouts given through `o`, and its
# refusals of malformed arguments.

test_that("layouts through `o` give the bits of the rows in layout order", {
  set.seed(3)
  n <- 300
  code <- sort(sample(c(1:20, NA), n, TRUE), na.last = TRUE)
  x <- rnorm(n)
  x[c(3, 50)] <- c(NA, Inf)
  w <- runif(n)
  o <- sample(n)
  # Input row o[i] holds layout position i.
  xi <- x
  xi[o] <- x
  wi <- w
  wi[o] <- w
  for (stat in c("sum", "mean", "count", "within")) {
    plain <- ops_group_stat(code, NULL, list(x), w, stat)$values[[1L]]
    want <- plain
    want[o] <- plain
    expect_identical(ops_group_stat(code, o, list(xi), wi, stat)$values[[1L]],
                     want, label = stat)
  }
  r <- ops_group_stat(code, o, list(xi, xi > 0), NULL, "sum", TRUE)
  expect_identical(r$first, o[!duplicated(code)])
  expect_length(r$values[[2L]], length(unique(code)))
})

test_that("malformed arguments are refused before any work", {
  code <- c(1L, 1L, 2L)
  x <- list(c(1, 2, 3))
  cases <- list(
    list(as.double(code), NULL, x, NULL, "sum", "`code` must be an integer vector"),
    list(code, c(1L, 2L, 4L), x, NULL, "sum", "`o` must hold rows 1 to 3"),
    list(code, c(1, 2, 3), x, NULL, "sum", "`o` must be an integer vector or NULL"),
    list(code, NULL, list("a"), NULL, "sum", "must be double, integer or logical"),
    list(code, NULL, list(1:2), NULL, "sum", "has 2 elements, not 3"),
    list(code, NULL, x, 1:3, "sum", "`w` must be a double vector or NULL"),
    list(code, NULL, x, c(1, 2), "sum", "`w` has 2 elements"),
    list(code, NULL, x, NULL, "median", "`stat` must be one of"))
  for (case in cases) {
    expect_error(ops_group_stat(case[[1]], case[[2]], case[[3]], case[[4]],
                                case[[5]]), case[[6]], fixed = TRUE)
  }
  expect_error(ops_group_stat(code, NULL, x, NULL, "within", TRUE),
               "one value per row")
  expect_error(ops_group_stat(code, NULL, x, NULL, "within", FALSE, 1:2),
               "one double per column")
})
