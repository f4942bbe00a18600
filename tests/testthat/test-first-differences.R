fes <- function(g, t, D, N) {
  .Call(Corvalen:::`_Corvalen_cpp_feS_delta`, g, t, D, N)
}

# Builds the expected list from the computed rows: `d` holds the difference
# of each computed row and NA elsewhere, `keep` marks the computed rows.
expected_fes <- function(d, keep, nat) {
  d <- as.double(d)
  nat <- as.double(nat)
  out <- list(delta_D = rep(NA_real_, length(keep)), s_gt = integer(length(keep)),
              abs_delta_D = rep(NA_real_, length(keep)),
              nat_weight = rep(NA_real_, length(keep)), keep = keep)
  out$delta_D[keep] <- d[keep]
  out$s_gt[keep] <- as.integer(sign(d[keep]))
  out$abs_delta_D[keep] <- abs(d[keep])
  out$nat_weight[keep] <- nat[keep]
  out
}

expect_fes <- function(res, expected, label) {
  expect_identical(names(res), c("delta_D", "s_gt", "abs_delta_D",
                                 "nat_weight", "keep"), label = label)
  expect_identical(names(attributes(res)), "names", label = label)
  for (col in c("delta_D", "abs_delta_D", "nat_weight")) {
    expect_bits(res[[col]], expected[[col]],
                label = paste(label, col, sep = ": "))
  }
  expect_identical(res$s_gt, expected$s_gt, label = label)
  expect_identical(res$keep, expected$keep, label = label)
}

test_that("the fixture panel: gaps, repeats, returning codes, missing values", {
  g <- c(1L, 1L, 1L, 1L, 1L, 2L, 2L, 2L, 1L, 1L, NA, NA)
  t <- c(1, 2, 4, 4, 5, 1, 2, 3, 6, 7, 1, 2)
  D <- c(1, 3, 4, 9, 7, 5, NA, 8, 2, 2, 1, 0.5)
  N <- c(9, 2, 2, 2, 3, 1, 1, 1, 1, NA, 1, 4)
  keep <- c(FALSE, TRUE, FALSE, FALSE, TRUE, FALSE, FALSE, FALSE, FALSE,
            TRUE, FALSE, TRUE)
  d <- c(NA, 2, NA, NA, -2, NA, NA, NA, NA, 0, NA, -0.5)
  nat <- c(NA, 4, NA, NA, 6, NA, NA, NA, NA, NA, NA, 2)
  expect_fes(fes(g, t, D, N), expected_fes(d, keep, nat), "fixture")
})

test_that("edge cases", {
  r <- function(label, g, t, D, N, d, keep, nat) {
    list(label = label, args = list(g, t, D, N),
         expected = expected_fes(d, keep, nat))
  }
  cases <- list(
    r("empty", integer(), double(), double(), double(),
      double(), logical(), double()),
    r("one row", 1L, 1, 1, 1, NA, FALSE, NA),
    r("first row of a run, even one period on", c(1L, 2L), c(1, 2), c(1, 2),
      c(1, 1), c(NA, NA), c(FALSE, FALSE), c(NA, NA)),
    r("codes 1, 2, 1", c(1L, 2L, 1L), c(1, 2, 3), c(1, 2, 3), c(1, 1, 1),
      c(NA, NA, NA), c(FALSE, FALSE, FALSE), c(NA, NA, NA)),
    r("falling period", c(1L, 1L), c(3, 2), c(1, 2), c(1, 1),
      c(NA, NA), c(FALSE, FALSE), c(NA, NA)),
    r("half periods", c(1L, 1L), c(1.5, 2.5), c(1, 4), c(1, 2),
      c(NA, 3), c(FALSE, TRUE), c(NA, 6)),
    r("0.1 then 1.1: 1.1 - 1 != 0.1", c(1L, 1L), c(0.1, 1.1), c(1, 4), c(1, 2),
      c(NA, NA), c(FALSE, FALSE), c(NA, NA)),
    r("Inf periods", c(1L, 1L), c(Inf, Inf), c(1, 4), c(1, 1),
      c(NA, 3), c(FALSE, TRUE), c(NA, 3)),
    r("-Inf periods", c(1L, 1L), c(-Inf, -Inf), c(4, 1), c(1, 1),
      c(NA, -3), c(FALSE, TRUE), c(NA, 3)),
    r("missing codes are one group", c(NA, NA), c(1, 2), c(1, 4), c(1, 1),
      c(NA, 3), c(FALSE, TRUE), c(NA, 3)),
    r("NaN period", c(1L, 1L, 1L), c(1, NaN, 3), c(1, 2, 3), c(1, 1, 1),
      c(NA, NA, NA), c(FALSE, FALSE, FALSE), c(NA, NA, NA)),
    r("missing D spoils two rows", c(1L, 1L, 1L, 1L), c(1, 2, 3, 4),
      c(1, NA, 3, NaN), c(1, 1, 1, 1),
      c(NA, NA, NA, NA), c(FALSE, FALSE, FALSE, FALSE), rep(NA, 4)),
    r("Inf - Inf is not a difference", c(1L, 1L), c(1, 2), c(Inf, Inf), c(1, 1),
      c(NA, NA), c(FALSE, FALSE), c(NA, NA)),
    r("a jump to Inf is", c(1L, 1L), c(1, 2), c(1, Inf), c(1, 1),
      c(NA, Inf), c(FALSE, TRUE), c(NA, Inf)),
    r("equal values", c(1L, 1L), c(1, 2), c(3, 3), c(2, 5),
      c(NA, 0), c(FALSE, TRUE), c(NA, 0)),
    r("Inf weight times a zero difference", c(1L, 1L), c(1, 2), c(3, 3),
      c(1, Inf), c(NA, 0), c(FALSE, TRUE), c(NA, NaN)),
    r("zero weight times an infinite difference", c(1L, 1L), c(1, 2),
      c(1, -Inf), c(1, 0), c(NA, -Inf), c(FALSE, TRUE), c(NA, NaN)),
    r("NA weight", c(1L, 1L), c(1, 2), c(1, 2), c(1, NA),
      c(NA, 1), c(FALSE, TRUE), c(NA, NA)),
    r("NaN weight gives NA, not NaN", c(1L, 1L), c(1, 2), c(1, 2), c(1, NaN),
      c(NA, 1), c(FALSE, TRUE), c(NA, NA)),
    r("negative weight; N[i - 1] is not read", c(1L, 1L), c(1, 2), c(5, 2),
      c(NA, -2), c(NA, -3), c(FALSE, TRUE), c(NA, -6))
  )
  for (case in cases) {
    expect_fes(do.call(fes, case$args), case$expected, case$label)
  }
})

test_that("+0 to -0 gives a -0 difference with +0 magnitude and sign 0", {
  res <- fes(c(1L, 1L), c(1, 2), c(0, neg_zero()), c(1, 1))
  expect_bits(res$delta_D, c(NA, neg_zero()))
  expect_bits(res$abs_delta_D, c(NA, 0))
  expect_identical(res$s_gt, c(0L, 0L))
  expect_identical(res$keep, c(FALSE, TRUE))
})

test_that("lengths must agree and arguments convert from the last", {
  msg <- "cpp_feS_delta: all inputs must have equal length"
  bad <- list(
    list(1:2, c(1, 2), 1, c(1, 2)),
    list(1:2, c(1, 2, 3), c(1, 2), c(1, 2)),
    list(integer(), double(), double(), 1)
  )
  for (args in bad) {
    cnd <- catch_condition(do.call(fes, args))
    expect_identical(conditionMessage(cnd), msg)
    expect_identical(class(cnd), stopped_class)
  }
  cnd <- catch_condition(fes(list(), "a", NULL, environment()))
  expect_identical(conditionMessage(cnd),
                   not_compatible("environment", "double"))
  cnd <- catch_condition(fes(list(), "a", 1, 1))
  expect_identical(conditionMessage(cnd), not_compatible("character", "double"))
  expect_identical(class(cnd), refused_class)
})

test_that("arguments are unchanged and repeated calls agree", {
  args <- list(g = factor(c("a", "a", "b")), t = 1:3, D = c(x = 1, y = 2, z = 3),
               N = c(TRUE, TRUE, NA))
  copies <- deep_copy(args)
  res <- do.call(fes, unname(args))
  expect_identical(do.call(fes, unname(args)), res)
  expect_identical(args, copies)
  expect_identical(res$keep, c(FALSE, TRUE, FALSE))
  expect_identical(res$nat_weight, c(NA, 1, NA))
})
