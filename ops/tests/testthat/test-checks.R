# The check of a layout's input rows, for callers that refuse a malformed
# layout before any work.

test_that("rows are within the panel, of either type, at any length", {
  cases <- list(
    list(o = c(2L, 1L, 3L), n = 3, ok = TRUE),
    list(o = c(2, 1, 3), n = 3, ok = TRUE),
    list(o = c(3L, 2L), n = 3, ok = TRUE),  # a part's slice
    list(o = integer(), n = 0, ok = TRUE),
    list(o = c(1L, 4L), n = 3, ok = FALSE),
    list(o = c(0L, 1L), n = 3, ok = FALSE),
    list(o = c(-1L, 1L), n = 3, ok = FALSE),
    list(o = c(NA, 1L), n = 3, ok = FALSE),
    list(o = c(1.5, 2), n = 3, ok = FALSE),
    list(o = c(NaN, 2), n = 3, ok = FALSE),
    list(o = c("1", "2"), n = 3, ok = FALSE),
    list(o = c(.Machine$integer.max, 1L), n = 2^31, ok = TRUE))
  for (case in cases) {
    expect_identical(ops_rows_ok(case$o, case$n), case$ok,
                     label = paste(deparse(case$o), case$n))
  }
})
