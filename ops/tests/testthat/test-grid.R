# The complete grid of (group, period) pairs called directly.

test_that("each group's span, or the panel's, with the row of each pair", {
  code <- c(1L, 1L, 2L)
  t <- c(1, 3, 2)
  cases <- list(
    list(span = FALSE, group = c(1L, 1L, 1L, 2L), period = c(1, 2, 3, 2),
         row = c(1L, NA, 2L, 3L), label = "each group's span"),
    list(span = TRUE, group = rep(1:2, each = 3), period = c(1, 2, 3, 1, 2, 3),
         row = c(1L, NA, 2L, NA, 3L, NA), label = "the panel's span"))
  for (case in cases) {
    r <- ops_panel_grid(code, t, NULL, case$span)
    expect_identical(r[c("group", "period", "row")],
                     list(group = case$group, period = case$period,
                          row = case$row), label = case$label)
  }
  # Integer periods where asked, and the rows through `o`.
  r <- ops_panel_grid(code, t, c(2L, 3L, 1L), int_periods = TRUE)
  expect_identical(r$period, c(1L, 2L, 3L, 2L))
  expect_identical(r$row, c(2L, NA, 3L, 1L))
})

test_that("id columns are spread over each group's pairs", {
  code <- c(1L, 1L, 2L)
  t <- c(1, 3, 2)
  f <- factor(c("b", "a"))
  r <- ops_panel_grid(code, t, NULL, ids = list(f = f, n = c(10, 20)),
                      protos = list(f = f[0], n = double()))
  # (Unnamed: the caller names the columns.)
  expect_identical(r$ids, list(f[c(1, 1, 1, 2)], c(10, 10, 10, 20)))
  # Ids per input row take the group's first layout row.
  r <- ops_panel_grid(code, t, NULL, ids = list(c("x", "y", "z")),
                      protos = list(character()), id_rows = TRUE)
  expect_identical(r$ids, list(c("x", "x", "x", "z")))
})

test_that("grids that cannot be made say why, and the edge of 2^53 works", {
  cases <- list(
    list(t = c(1, 1), want = list(whole = TRUE, repeated = 2),
         label = "a repeated period"),
    list(t = c(1, 1.5), want = list(whole = FALSE), label = "fractional"),
    list(t = c(1, 2^53 + 2), want = list(whole = TRUE, beyond = TRUE),
         label = "beyond 2^53"),
    list(t = c(1, -Inf), want = list(whole = TRUE, beyond = TRUE),
         label = "infinite"))
  for (case in cases) {
    expect_identical(ops_panel_grid(c(1L, 1L), case$t, NULL), case$want,
                     label = case$label)
  }
  expect_identical(ops_panel_grid(1:2, c(1, 3e9), NULL, TRUE)$size, 6e9)
  r <- ops_panel_grid(c(1L, 1L), c(2^53 - 1, 2^53), NULL)
  expect_identical(r$period, c(2^53 - 1, 2^53))
  r <- ops_panel_grid(1L, 2^53, NULL, TRUE)
  expect_identical(r$period, 2^53)
})
