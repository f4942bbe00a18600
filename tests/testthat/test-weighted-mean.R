wmean <- function(x, w) .Call(Corvalen:::`_Corvalen_cpp_weighted_mean`, x, w)

test_that("the weighted mean skips missing rows", {
  cases <- list(
    list("empty input", double(), double(), NA_real_),
    list("plain weights", c(1, 2, 3), c(1, 1, 2), 2.25),
    list("a missing value drops its weight", c(1, NA), c(1, 100), 1),
    list("a NaN weight drops its row", c(1, 2), c(NaN, 1), 2),
    list("every row skipped gives NA, not NaN", c(NaN, NA), c(1, 1), NA_real_),
    list("weights summing to zero", c(5, 7), c(1, -1), NA_real_),
    list("zero weights", c(1, 2), c(0, 0), NA_real_),
    list("negative weights are used", c(1, 2), c(2, -1), 0),
    list("one usable row", 3.7, 2.5, 3.7),
    list("infinite value", Inf, 1, Inf),
    list("Inf with zero weight: den is zero", Inf, 0, NA_real_),
    list("0 * Inf makes the sum NaN", c(Inf, 1), c(0, 1), NaN),
    list("Inf - Inf in the weights", c(1, 1), c(Inf, -Inf), NaN),
    list("-0 weights sum to zero", c(1, 2), c(neg_zero(), neg_zero()), NA_real_),
    list("the sums start at +0, so -0 values give +0",
         c(neg_zero(), neg_zero()), c(1, 1), 0),
    list("a negative zero weight times a value", c(2, 3), c(neg_zero(), 1), 3)
  )
  for (case in cases) {
    expect_bits(wmean(case[[2]], case[[3]]), case[[4]], label = case[[1]])
  }
})

test_that("products and sums are formed in long double", {
  skip_if_emulated_fpu()
  cases <- list(
    list("no overflow in the extended sum", c(1e308, 1e308), c(1, 1), 1e308),
    list("the extended sum keeps the 1", c(1e16, 1, -1e16), c(1, 1, 1), 1 / 3),
    # (1 + 2^-30)^2 needs 61 significant bits: in long double the 2^-60 term
    # survives and the quotient is exactly 2^-30; a double product loses it.
    list("products formed in long double", c(1 + 2^-30, -1), c(1 + 2^-30, 1),
         2^-30)
  )
  for (case in cases) {
    expect_bits(wmean(case[[2]], case[[3]]), case[[4]], label = case[[1]])
  }
})

test_that("lengths must agree", {
  for (args in list(list(double(), 1), list(c(1, 2, 3), c(1, 2)))) {
    cnd <- catch_condition(wmean(args[[1]], args[[2]]))
    expect_identical(conditionMessage(cnd),
                     "cpp_weighted_mean: x and w must have equal length")
    expect_identical(class(cnd), stopped_class)
  }
})

test_that("logical and integer arguments are converted to double", {
  expect_bits(wmean(c(1, 2, 3), c(TRUE, FALSE, TRUE)), 2)
  expect_bits(wmean(1:3, c(1, 1, 2)), 2.25)
  expect_bits(wmean(c(1L, NA), c(1L, 5L)), 1)
  expect_bits(wmean(c(NA, NA), c(TRUE, TRUE)), NA_real_)
})

test_that("names and dimensions of the arguments are ignored", {
  x <- c(a = 1, b = 2, c = 3)
  w <- matrix(c(1, 1, 2), 3, 1)
  expect_bits(wmean(x, w), 2.25)
})
