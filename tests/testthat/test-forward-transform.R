fdtr <- function(g, t, w, N) {
  .Call(Corvalen:::`_Corvalen_cpp_fdtr_wtilde2`, g, t, w, N)
}

test_that("the worked example and the fixture panel", {
  expect_bits(fdtr(c(1L, 1L, 1L, 2L, 2L), c(1, 2, 4, 1, 2),
                   c(10, 20, 30, 40, 50), c(2, 4, 5, 1, 3)),
              c(-30, 20, 30, -110, 50))
  # One group with a gap, a repeated period, a missing period, a code that
  # comes back and missing weights.
  g <- c(1L, 1L, 1L, 1L, 1L, 2L, 2L, 1L, 1L, NA, NA)
  t <- c(1, 2, 3, 3, 5, 1, 2, 3, 4, 7, 8)
  w <- c(1, 2, 3, 4, 5, 6, NA, 8, 9, 10, 11)
  N <- c(1, 2, 2, 1, 1, 1, 1, 4, 2, NA, 1)
  expect_bits(fdtr(g, t, w, N),
              c(1 - 2 * 2,   # consecutive
                2 - 1 * 3,   # consecutive
                3,           # next period repeated
                4,           # gap 3 -> 5
                5,           # next row in another group
                6,           # next weight missing
                NA,          # own weight missing stays NA
                8 - 0.5 * 9, # the code came back: a run of its own
                9,           # last row of its run
                10,          # missing N[i]
                11))         # last row
})

test_that("edge cases keep or transform the weight as stated", {
  cases <- list(
    list("empty", integer(), double(), double(), double(), double()),
    list("one row", 1L, 1, 7, 2, 7),
    list("falling period", c(1L, 1L), c(2, 1), c(1, 2), c(1, 1), c(1, 2)),
    list("half periods are consecutive", c(1L, 1L), c(0.5, 1.5), c(5, 1),
         c(1, 1), c(4, 1)),
    list("1e16 + 1 == 1e16 counts as consecutive", c(1L, 1L), c(1e16, 1e16),
         c(5, 1), c(1, 1), c(4, 1)),
    list("Inf periods count as consecutive", c(1L, 1L), c(Inf, Inf), c(5, 1),
         c(1, 1), c(4, 1)),
    list("missing codes are one group", c(NA, NA), c(1, 2), c(5, 1), c(1, 1),
         c(4, 1)),
    list("N[i] = 0 keeps the weight", c(1L, 1L), c(1, 2), c(5, 1), c(0, 1),
         c(5, 1)),
    list("N[i] = -0 keeps the weight", c(1L, 1L), c(1, 2), c(5, 1),
         c(neg_zero(), 1), c(5, 1)),
    list("N[i + 1] = 0 gives w[i] - 0", c(1L, 1L), c(1, 2), c(5, 1), c(1, 0),
         c(5, 1)),
    list("NA period", c(1L, 1L), c(NA, 2), c(5, 1), c(1, 1), c(5, 1)),
    list("NaN next period", c(1L, 1L), c(1, NaN), c(5, 1), c(1, 1), c(5, 1)),
    list("NaN N[i + 1]", c(1L, 1L), c(1, 2), c(5, 1), c(1, NaN), c(5, 1)),
    list("NA w[i + 1]", c(1L, 1L), c(1, 2), c(5, NA), c(1, 1), c(5, NA)),
    list("NA w[i] stays NA", c(1L, 1L), c(1, 2), c(NA, 1), c(1, 1), c(NA, 1)),
    list("NaN w[i] stays NaN", c(1L, 1L), c(1, 2), c(NaN, 1), c(1, 1),
         c(NaN, 1)),
    list("overflowing quotient", c(1L, 1L), c(1, 2), c(1, 1), c(1e-300, 1e300),
         c(1, 1)),
    list("Inf / Inf", c(1L, 1L), c(1, 2), c(1, 1), c(Inf, Inf), c(1, 1)),
    list("0 * Inf", c(1L, 1L), c(1, 2), c(1, Inf), c(1, 0), c(1, Inf)),
    list("infinite own weight", c(1L, 1L), c(1, 2), c(-Inf, 1), c(1, 1),
         c(-Inf, 1)),
    list("negative weights are used", c(1L, 1L), c(1, 2), c(-1, 2), c(-2, 4),
         c(3, 2)),
    # 1/49 is rounded before it is multiplied by 49: 2^-53, where a fused
    # multiply-add would give 7.979727989493313e-17 and exact arithmetic 0.
    list("one rounding per operation", c(1L, 1L), c(1, 2), c(1, 49), c(49, 1),
         c(2^-53, 49))
  )
  for (case in cases) {
    expect_bits(fdtr(case[[2]], case[[3]], case[[4]], case[[5]]), case[[6]],
                label = case[[1]])
  }
})

test_that("periods are tested as t[i] + 1 == t[i + 1]", {
  # 0.1 + 1 is exactly 1.1 in double arithmetic, although 1.1 - 1 != 0.1.
  expect_bits(fdtr(c(1L, 1L), c(0.1, 1.1), c(5, 1), c(1, 1)), c(4, 1))
})

test_that("lengths must agree and arguments convert from the last", {
  msg <- "cpp_fdtr_wtilde2: all inputs must have equal length"
  bad <- list(
    list(1:2, c(1, 2, 3), c(1, 2), c(1, 2)),
    list(1:2, c(1, 2), c(1, 2), 1),
    list(integer(), double(), 1, double())
  )
  for (args in bad) {
    cnd <- catch_condition(do.call(fdtr, args))
    expect_identical(conditionMessage(cnd), msg)
    expect_identical(class(cnd), stopped_class)
  }
  cnd <- catch_condition(fdtr(list(), "a", NULL, sum))
  expect_identical(conditionMessage(cnd), not_compatible("builtin", "double"))
  cnd <- catch_condition(fdtr(list(), "a", NULL, 1))
  expect_identical(conditionMessage(cnd), not_compatible("NULL", "double"))
  cnd <- catch_condition(fdtr(list(), 1, 1, 1))
  expect_identical(conditionMessage(cnd), not_compatible("list", "integer"))
  expect_identical(class(cnd), refused_class)
})

test_that("arguments are unchanged and results carry no attributes", {
  g <- c(x = 1L, y = 1L)
  t <- c(1, 2)
  w <- matrix(c(10, 20), 2, 1)
  N <- c(2L, 4L)
  copies <- deep_copy(list(g, t, w, N))
  res <- fdtr(g, t, w, N)
  expect_bits(res, c(-30, 20))
  expect_bits(fdtr(g, t, w, N), res)
  expect_identical(list(g, t, w, N), copies)
})
