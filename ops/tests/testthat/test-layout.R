# Group numbers for the group statistics, called directly: of dense integer
# ids without ordering the rows, and of rows in input order from a layout.

# Group numbers as a radix order of the ids lays the groups out: ascending
# ids, the missing id last.
ref_gid <- function(key) match(key, sort(unique(key), na.last = TRUE))

test_that("dense ids are numbered as their radix order lays them out", {
  cases <- list(
    list(key = c(3L, 1L, 3L, 2L), t = NULL, label = "shuffled ids"),
    list(key = c(5L, NA, 5L, -2L), t = NULL, label = "a missing id, last"),
    list(key = c(1L, 1L, 2L), t = c(1, 2, 1), label = "periods rising"),
    list(key = c(1L, 1L, 2L), t = c(1, NA, 1), label = "missing period last"),
    list(key = c(2L, 1L, 2L), t = c(4L, 7L, 4L), label = "integer periods tied"),
    list(key = integer(), t = NULL, label = "zero rows"))
  for (case in cases) {
    d <- ops_dense_groups(case$key, case$t)
    want <- ref_gid(case$key)
    expect_identical(d$gid, want, label = case$label)
    expect_identical(d$groups, length(unique(case$key)), label = case$label)
    expect_identical(d$first, match(seq_len(d$groups), want),
                     label = case$label)
  }
})

test_that("dense ids give NULL where the layout must decide", {
  cases <- list(
    list(key = c(1L, 1L), t = c(2, 1), label = "periods falling in a group"),
    list(key = c(1L, 1L), t = c(NA, 1), label = "a missing period first"),
    list(key = c(1L, 1e8L), t = NULL, label = "ids spread wide"))
  for (case in cases) {
    expect_null(ops_dense_groups(case$key, case$t), label = case$label)
  }
  expect_error(ops_dense_groups(c(1, 2)), "integer")
})

test_that("rows in input order take their layout group's number", {
  # Layout positions 1..4 in groups 1, 1, 2, 2; o gives each one's row.
  code <- c(1L, 1L, 3L, 3L)
  cases <- list(
    list(o = c(2L, 4L, 1L, 3L), gid = c(2L, 1L, 2L, 1L),
         label = "each group's rows rise"),
    list(o = 1:4, gid = c(1L, 1L, 2L, 2L), label = "the input order"),
    list(o = c(4L, 2L, 1L, 3L), gid = NULL, label = "a group's rows fall"))
  for (case in cases) {
    expect_identical(ops_input_groups(code, case$o), case$gid,
                     label = case$label)
  }
  expect_error(ops_input_groups(as.double(code), 1:4), "integer vectors")
})
