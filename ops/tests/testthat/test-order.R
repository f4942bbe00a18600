# The order of rows by code and period, and the codes of string and double
# ids, against R's radix order and match().

radix <- function(code, t) {
  if (is.null(t)) order(code, na.last = TRUE, method = "radix") else
    order(code, t, na.last = TRUE, method = "radix")
}

expect_radix_order <- function(code, t, label) {
  want <- radix(code, t)
  got <- ops_order_rows(code, t)
  if (!is.unsorted(want)) {
    expect_null(got$o, label = label)
    expect_identical(got$code, code, label = label)
    expect_true(ops_in_order(code, t), label = label)
    return(invisible())
  }
  expect_identical(got$o, want, label = label)
  expect_identical(got$code, code[want], label = label)
  expect_identical(got$t, if (!is.null(t)) t[want], label = label)
  expect_false(ops_in_order(code, t), label = label)
  # Without gathering, the codes and periods stay as they were.
  apart <- ops_order_rows(code, t, need_t = TRUE, gather = FALSE)
  expect_identical(apart$o, want, label = label)
  expect_identical(apart$code, code, label = label)
}

test_that("rows are ordered as R's radix order orders them, on every path", {
  set.seed(11)
  n <- 3000L
  neg0 <- -0
  cases <- list(
    # Periods counted in a pass of their own: whole, of small range.
    years = list(sample.int(300L, n, TRUE), sample(2000:2020, n, TRUE)),
    int_years = list(sample.int(300L, n, TRUE),
                     sample(c(NA, 1:12), n, TRUE)),
    # Each group's periods sorted: by insertion (small groups, fractions,
    # NA and NaN equal and last, -0 as 0, infinite periods) ...
    fractions = list(sample.int(600L, n, TRUE),
                     sample(c(NA, NaN, 0, neg0, 0.5, Inf, -Inf, 1e300), n,
                            TRUE)),
    # ... by counting (large groups of whole periods of a range too wide
    # for the pass of their own) ...
    far_periods = list(rep(1:3, each = n / 3),
                       c(1e9, 0, 5e8)[rep(1:3, each = n / 3)] +
                         sample.int(n, n, TRUE)),
    # ... and by a merge sort (large groups of fractions).
    big_fractions = list(rep(1:2, each = n / 2), runif(n)),
    # Codes of more than 12 bits (two passes), codes spread wide (passes
    # of 11 bits), missing codes and the extremes of int.
    many_codes = list(sample.int(20000L, n, TRUE), sample(1:5, n, TRUE)),
    wide_codes = list(sample(c(-.Machine$integer.max, .Machine$integer.max,
                               NA, sample.int(1e9, 50)), n, TRUE),
                      sample(c(1, 2, NA), n, TRUE)),
    no_periods = list(sample(c(NA, 1:40), n, TRUE), NULL),
    # Rows in order already, ties and missing values last included.
    in_order = {
      code <- sort(sample(c(NA, 1:40), n, TRUE), na.last = TRUE)
      t <- sample(c(1:9, NA), n, TRUE)
      o <- radix(code, t)
      list(code[o], t[o])
    },
    one_row = list(5L, 2),
    no_rows = list(integer(), double()))
  for (name in names(cases)) {
    expect_radix_order(cases[[name]][[1L]], cases[[name]][[2L]], name)
  }
  # A shuffled layout that was in order, and the same panel in order.
  code <- rep(1:500, each = 20)
  t <- rep(1:20, 500) + 0
  s <- sample.int(length(code))
  expect_radix_order(code[s], t[s], "shuffled years")
  expect_radix_order(code, t, "sorted years")
  # Periods keep their type, as `t[o]` keeps it.
  expect_identical(ops_order_rows(c(2L, 1L), c(TRUE, NA))$t, c(NA, TRUE))
})

test_that("ids are coded by first appearance, by runs or by value", {
  latin <- iconv("\u00e9", "UTF-8", "latin1")
  ids <- c("b", "a", NA, "\u00e9", latin, "B", "a", NA, "Z", "ab",
           "abcdefghijklmnopq", "abcdefghijklmnop", "abcdefghijklmnopr", "")
  utf8 <- enc2utf8(ids)
  got <- ops_id_codes(ids, 0)
  expect_identical(got$code, match(utf8, utf8))
  expect_true(got$back)
  by_value <- sort(unique(utf8), method = "radix", na.last = TRUE)
  expect_identical(ops_id_codes(ids, 2)$code, match(utf8, by_value))
  # Ids in runs: no hash table, codes by first appearance; neighbouring
  # runs of one id in two encodings are one run.
  runs <- c("x", "x", "\u00e9", latin, "y", NA, NA, "x")
  expect_identical(ops_id_codes(runs, 1)$code, c(1L, 1L, 2L, 2L, 3L, 4L, 4L,
                                                 5L))
  in_runs <- runs[-8]
  got <- ops_id_codes(in_runs, 2)
  expect_false(got$back)
  expect_identical(got$code, c(1L, 1L, 2L, 2L, 3L, 4L, 4L))
  expect_identical(ops_id_codes(in_runs, 0)$code, c(1L, 1L, 3L, 3L, 5L, 6L,
                                                    6L))
  # Doubles: NaN is NA, -0 is 0.
  d <- c(0.5, -0, 0, NaN, NA, 2.5, 0.5, -1.5)
  dd <- replace(d, is.na(d), NA)
  expect_identical(ops_id_codes(d, 0)$code, match(dd, dd))
  expect_identical(ops_id_codes(d, 2)$code,
                   match(dd, sort(unique(dd), na.last = TRUE)))
  # Many shuffled ids, through the hash table, and sorted ones, by runs.
  set.seed(3)
  many <- sprintf("id%06d", sample.int(5e4, 2e5, TRUE))
  expect_identical(ops_id_codes(many, 0)$code, match(many, many))
  expect_identical(ops_id_codes(many, 2)$code,
                   match(many, sort(unique(many), method = "radix")))
  sorted <- sort(many)
  expect_identical(ops_id_codes(sorted, 2)$code, match(sorted, unique(sorted)))
})

test_that("the coding pass takes the strings' fingerprint", {
  set.seed(4)
  x <- sample(c(sprintf("p%04d", 1:300), NA, "\u00e9"), 5000, TRUE)
  for (ids in list(x, sort(x), "a", character())) {
    for (mode in 0:2) {
      expect_identical(ops_id_codes(ids, mode, TRUE)$print,
                       ops_fingerprint(ids))
    }
  }
  # Not where a string is not in its canonical encoding, nor for doubles.
  x[1] <- iconv("\u00e9", "UTF-8", "latin1")
  expect_null(ops_id_codes(x, 0, TRUE)$print)
  expect_null(ops_id_codes(c(1.5, 2.5), 0, TRUE)$print)
  expect_null(ops_id_codes(sort(x), 2)$print)
})

test_that("malformed arguments are refused", {
  expect_error(ops_id_codes(1:3, 0), "character or double")
  expect_error(ops_id_codes("a", 3), "`mode`")
  expect_error(ops_order_rows(c(1, 2)), "integer vector")
  expect_error(ops_order_rows(1:2, 1), "1 elements, not 2")
  expect_error(ops_order_rows(1:2, c("a", "b")), "double, integer")
  expect_error(ops_in_order(1:2, list(1, 2)), "double, integer")
})
