rev_cumsum <- function(g, x) {
  .Call(Corvalen:::`_Corvalen_cpp_rev_cumsum_by_group`, g, x)
}

test_that("each row gets the sum from itself to the end of its run", {
  one <- function(x) rep(1L, length(x))
  cases <- list(
    list("empty", integer(), double(), double()),
    list("one row", 1L, 2.5, 2.5),
    list("one missing row", 1L, NA, 0),
    list("one run", one(1:3), c(1, 2, 3), c(6, 5, 3)),
    list("a missing value gets the rest", one(1:3), c(1, NA, 3), c(4, 3, 3)),
    list("missing at the end of a run", one(1:3), c(1, 2, NA), c(3, 2, 0)),
    list("NaN is missing too", one(1:2), c(NaN, 2), c(2, 2)),
    list("all missing", one(1:3), c(NA, NaN, NA), c(0, 0, 0)),
    list("runs in any code order", c(2L, 2L, 1L, 1L), c(1, 2, 3, 4),
         c(3, 2, 7, 4)),
    list("a code that comes back starts a new run", c(1L, 2L, 1L),
         c(1, 2, 4), c(1, 2, 4)),
    list("missing codes are one run", c(NA, NA, 5L), c(1, 2, 3), c(3, 2, 3)),
    list("cancellation stays in the rows it belongs to", one(1:3),
         c(1, 1e20, -1e20), c(1, 0, -1e20)),
    list("only the rounding to double overflows", one(1:2), c(1e308, 1e308),
         c(Inf, 1e308)),
    list("an infinite value reaches only earlier rows", one(1:4),
         c(1, Inf, 2, 3), c(Inf, Inf, 5, 3)),
    list("Inf - Inf", one(1:2), c(Inf, -Inf), c(NaN, -Inf)),
    list("the sum starts at +0, so a lone -0 gives +0", 1L, neg_zero(), 0),
    list("a -0 after missing rows is added to +0", one(1:2),
         c(neg_zero(), NA), c(0, 0))
  )
  for (case in cases) {
    expect_bits(rev_cumsum(case[[2]], case[[3]]), case[[4]], label = case[[1]])
  }
})

test_that("the sum is accumulated in long double", {
  skip_if_emulated_fpu()
  expect_bits(rev_cumsum(rep(1L, 3), c(1e16, 1, -1e16)), c(1, -1e16, -1e16))
  expect_bits(rev_cumsum(rep(1L, 3), c(2^63, 1, -2^63)), c(1, -2^63, -2^63))
})

test_that("lengths must agree", {
  for (args in list(list(1:3, c(1, 2)), list(integer(), 1), list(1L, double()))) {
    cnd <- catch_condition(rev_cumsum(args[[1]], args[[2]]))
    expect_identical(conditionMessage(cnd),
                     "cpp_rev_cumsum_by_group: g and x must have equal length")
    expect_identical(class(cnd), stopped_class)
  }
})

test_that("arguments are converted from x to g", {
  cnd <- catch_condition(rev_cumsum(list(1), "a"))
  expect_identical(conditionMessage(cnd), not_compatible("character", "double"))
  expect_identical(class(cnd), refused_class)
  cnd <- catch_condition(rev_cumsum(list(1), 1))
  expect_identical(conditionMessage(cnd), not_compatible("list", "integer"))
  # Doubles, factors and logicals are accepted as codes, logicals as values.
  expect_bits(rev_cumsum(c(1, 1, 2), c(TRUE, TRUE, NA)), c(2, 1, 0))
  expect_bits(rev_cumsum(factor(c("a", "a")), 1:2), c(3, 2))
})

test_that("results carry no attributes and arguments are unchanged", {
  g <- c(a = 1L, b = 1L, c = 2L)
  x <- c(a = 1, b = NA, c = 3)
  g0 <- g + 0L
  x0 <- x + 0
  expect_bits(rev_cumsum(g, x), c(1, 0, 3))
  expect_identical(g, g0)
  expect_identical(x, x0)
})
