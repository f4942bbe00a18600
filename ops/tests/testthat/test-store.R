# The part function of panel stores: its values are part of the stores'
# format, so they are pinned here; a change of any of them is a new
# version of the function, never an edit of this table.
test_that("the part function gives its pinned values", {
  cases <- list(
    int = list(c(1L, 2L, NA, -5L, .Machine$integer.max), 1000003L,
               c(426125L, 311858L, 992264L, 605905L, 281575L)),
    dbl = list(c(1, 2, NA, -5, 2147483647), 1000003L,
               c(426125L, 311858L, 992264L, 605905L, 281575L)),
    # (2^1000 rather than a decimal literal, which R parses with long
    # double arithmetic that valgrind does not emulate exactly.)
    nan = list(c(NaN, -0, 0, 2^1000, -Inf), 1000003L,
               c(992264L, 580361L, 580361L, 698649L, 432006L)),
    chr = list(c("a", "firm-001", "", NA,
                 "\u00e9t\u00e9 2024, long string past sixteen bytes"),
               1000003L, c(390518L, 569085L, 247254L, 897814L, 429711L)),
    fac = list(factor(c("a", NA, "firm-001")), 1000003L,
               c(390518L, 897814L, 569085L)),
    lgl = list(c(TRUE, FALSE, NA), 1000003L, c(426125L, 580361L, 992264L)),
    pair = list(list(c(1, 1, 2), c("x", "y", "x")), 97L, c(16L, 14L, 39L))
  )
  for (name in names(cases)) {
    x <- cases[[name]][[1L]]
    got <- ops_part_of(if (is.list(x)) x else list(x), cases[[name]][[2L]])
    expect_identical(got, cases[[name]][[3L]], label = name)
  }
  skip_if_not_installed("bit64")
  i64 <- bit64::as.integer64(c("1", "-1", "9007199254740993", NA, "0"))
  expect_identical(ops_part_of(list(i64), 1000003L),
                   c(900614L, 500578L, 686775L, 99148L, 124298L))
})

test_that("equal ids share a part whatever their encoding or order", {
  s <- c("\u00e9t\u00e9", "caf\u00e9", "plain")
  latin <- iconv(s, "UTF-8", "latin1")
  expect_identical(ops_part_of(list(latin), 101L), ops_part_of(list(s), 101L))
  # A factor's labels, not its codes, whatever the order of its levels.
  f <- factor(s, levels = rev(s))
  expect_identical(ops_part_of(list(f), 101L), ops_part_of(list(s), 101L))
  x <- sample(1e4)
  p <- ops_part_of(list(x), 64L)
  o <- sample(1e4)
  expect_identical(ops_part_of(list(x[o]), 64L), p[o])
  expect_true(all(p >= 1L & p <= 64L))
  expect_identical(ops_part_of(list(x), 1L), rep(1L, 1e4))
})

test_that("rows are split into their parts in input order", {
  part <- c(2L, 1L, 2L, 3L, 1L)
  s <- ops_split_parts(list(1:5, c(0.5, NA, -0, 4, 5), letters[1:5]), part, 4)
  o <- order(part)
  expect_identical(s$rows, o)
  expect_identical(s$counts, c(2L, 2L, 1L, 0L))
  expect_identical(s$cols, list((1:5)[o], c(0.5, NA, -0, 4, 5)[o],
                                letters[o]))
  expect_error(ops_split_parts(list(1:5), c(part[-5], 5L), 4), "from 1")
})

test_that("bad arguments are refused", {
  expect_error(ops_part_of(list(), 2L), "non-empty list")
  expect_error(ops_part_of(list(1:3, 1:2), 2L), "one length")
  expect_error(ops_part_of(list(list(1)), 2L), "ids must be")
  expect_error(ops_part_of(list(1:3), 0L), "positive")
})

test_that("NA values are given R's NA bits, other NaNs kept", {
  bits <- function(v) writeBin(v, raw(), endian = "little")
  quiet_na <- NA_real_ * 2
  x <- c(1, quiet_na, NaN, NA, -0)
  skip_if(identical(bits(quiet_na), bits(NA_real_)),
          "arithmetic keeps NA's bits here")
  y <- ops_canonical_na(x)
  expect_identical(bits(y), bits(c(1, NA, NaN, NA, -0)))
  expect_identical(bits(x[2]), bits(quiet_na))
  expect_identical(ops_canonical_na(c(1, NA, NaN)), c(1, NA, NaN))
  expect_error(ops_canonical_na(1L), "double vector")
})
