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

test_that("group numbers out of range are refused, wherever the row is", {
  # The numbers are checked in the engine's first pass: a bad number on a
  # row whose value is missing, on the last row, among many groups (whose
  # accumulators are prefetched) and with no columns at all.
  msg <- "`gid` must hold group numbers 1 to"
  x <- c(1, NA, 3, 4)
  cases <- list(
    list(c(1L, 0L, 2L, 2L), 2, list(x)),
    list(c(1L, 1L, 2L, 3L), 2, list(x)),
    list(c(1L, NA, 2L, 2L), 2, list(as.integer(x))),
    list(c(-1L, 1L, 2L, 2L), 2, list()),
    list(c(1:19999, 20001L), 2e4, list(as.double(1:2e4))))
  for (case in cases) {
    n <- length(case[[1]])
    for (stat in c("sum", "mean", "count", "within")) {
      for (w in list(NULL, rep(1, n))) {
        expect_error(ops_group_stat_ids(case[[1]], case[[2]], case[[3]], w,
                                        stat), msg, fixed = TRUE)
      }
    }
  }
})

test_that("group numbers in input order give the layout's bits, near the ends of the doubles too", {
  # Each column's groups, by row: sums that round in long double, that pass
  # the largest double and come back, infinities, products below the
  # smallest double whose mean is a double, zero and negative weights, -0.
  g <- c(1, 1, 1, 2, 2, 2, 3, 3, 4, 4, 5, 5, 5, 6, 7, 7)
  cols <- list(
    rounding = c(1, 2^-60, 2^-60, 3, -2^-62, 2^-11, 1e300, -1e300,
                 0.1, 0.2, 0.3, NA, NaN, 7, -0, -0),
    beyond = c(1.5e308, 1.5e308, -1e308, -1.7e308, -1.7e308, 1.6e308, 1, 2,
               3, 4, 5, 6, 7, 8, 9, 10),
    infinite = c(Inf, -Inf, 1, Inf, 2, 3, -Inf, -Inf, 1, 2, 3, 4, 5, 6, 7, 8),
    tiny = c(1e-100, 3e-100, 2e-100, 1, 2, 3, 1e-200, 4, 5, 6, 7, 8, 9, 10,
             11, 12))
  w <- c(1e-300, 2e-300, 1e-300, 1, 0, -1, 1e-200, 1, 2, NA, 0, 0, 0, 1, 2, 3)
  set.seed(4)
  # Five rows per unit of g, each unit a group, in shuffled input order:
  # small enough for the pairs of doubles, and beyond them (10,000 groups).
  for (groups in c(7, 1e4)) {
    rows <- rep(seq_along(g), each = 5)
    unit <- g[rows] + groups - 7
    gid <- as.integer(c(unit, seq_len(groups - 7)))
    pick <- c(rows, rep(1L, groups - 7))
    order_in <- sample(length(gid))
    gid <- gid[order_in]
    pick <- pick[order_in]
    # Each group's rows in input order: the layout by stable order of gid.
    o <- order(gid)
    code <- gid[o]
    xs <- lapply(cols, function(v) v[pick])
    ws <- list(NULL, w[pick])
    for (weights in ws) {
      for (stat in c("sum", "mean", "within")) {
        for (by_group in c(FALSE, stat != "within")) {
          want <- ops_group_stat(code, o, xs, weights, stat, by_group)$values
          got <- ops_group_stat_ids(gid, groups, xs, weights, stat,
                                    by_group)$values
          for (k in seq_along(cols)) {
            expect_identical(writeBin(got[[k]], raw()),
                             writeBin(want[[k]], raw()),
                             label = paste(groups, stat, by_group,
                                           names(cols)[k], is.null(weights)))
          }
        }
      }
    }
  }
})

test_that("group numbers in input order give the layout's bits on data whose sums round often", {
  # Values over many binades, so that most additions round in long double,
  # in groups whose sums stay in the cache and beyond it.
  set.seed(11)
  n <- 6e4
  x <- rnorm(n) * 10^sample(-8:8, n, TRUE)
  x[sample(n, 300)] <- NA
  w <- runif(n) * 10^sample(-3:3, n, TRUE)
  w[sample(n, 50)] <- 0
  for (groups in c(50, 2e4)) {
    gid <- sample(rep_len(seq_len(groups), n))
    o <- order(gid)
    for (weights in list(NULL, w)) {
      for (stat in c("sum", "mean", "within")) {
        want <- ops_group_stat(gid[o], o, list(x), weights, stat)$values
        got <- ops_group_stat_ids(gid, groups, list(x), weights, stat)$values
        expect_identical(got, want,
                         label = paste(groups, stat, is.null(weights)))
      }
    }
  }
})
