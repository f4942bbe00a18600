# The diagnostics' scans called directly on layouts: the summary's counts,
# repeated rows and gaps, against the same counts in plain R.

# A layout: codes and periods in order of group (each group's periods in
# any order), with the input row of each position.
layouts <- list(
  clean = list(code = c(1L, 1L, 1L, 2L, 2L), t = c(1, 2, 5, 3, 4)),
  repeats = list(code = c(1L, 1L, 1L, 2L), t = c(2, 2, 3, 7)),
  missing = list(code = c(1L, 1L, 1L, 2L), t = c(1, NA, 3, NA)),
  unsorted = list(code = c(1L, 1L, 1L), t = c(6, 2, 4)),
  fractional = list(code = c(1L, 1L, 2L), t = c(0.5, 2, 1.25)),
  huge = list(code = c(1L, 1L), t = c(2^60, 2^60 + 256)),
  one = list(code = 4L, t = 9),
  zero = list(code = integer(), t = double()))

ref_scan <- function(code, t) {
  groups <- split(t, factor(code, unique(code)))
  per <- lapply(groups, function(v) sort(unique(v[!is.na(v)])))
  all_t <- sort(unique(t[!is.na(t)]))
  gaps <- vapply(per, function(p) any(diff(p) > 1), NA)
  pair <- paste(code, t)
  list(size = unname(lengths(groups)), periods = length(all_t),
       complete = sum(lengths(per) == length(all_t)),
       with_gaps = sum(gaps), missing = sum(is.na(t)),
       repeated = sum(!is.na(t) & (duplicated(pair) |
                                    duplicated(pair, fromLast = TRUE))))
}

test_that("the summary's counts are those of plain R on every layout", {
  for (name in names(layouts)) {
    l <- layouts[[name]]
    s <- ops_panel_scan(l$code, l$t)
    want <- ref_scan(l$code, l$t)
    got <- s[names(want)]
    got[-1] <- lapply(got[-1], as.double)
    want[-1] <- lapply(want[-1], as.double)
    expect_identical(got, want, label = name)
    if (length(l$t) && any(!is.na(l$t))) {
      expect_identical(c(s$first, s$last), range(l$t, na.rm = TRUE),
                       label = name)
    }
  }
})

test_that("repeated rows are marked at their input rows", {
  l <- layouts$repeats
  expect_identical(ops_panel_repeated(l$code, l$t, NULL),
                   c(TRUE, TRUE, FALSE, FALSE))
  # Through `o` (integer or double), each mark lands at its input row.
  for (o in list(c(3L, 1L, 4L, 2L), c(3, 1, 4, 2))) {
    expect_identical(ops_panel_repeated(l$code, l$t, o),
                     c(TRUE, FALSE, TRUE, FALSE))
  }
  expect_identical(ops_panel_repeated(layouts$missing$code,
                                      layouts$missing$t, NULL),
                   rep(FALSE, 4))
})

test_that("gaps are listed per group, or refused with the reason", {
  r <- ops_panel_gaps(layouts$clean$code, layouts$clean$t)
  expect_identical(r[c("group", "row", "from", "to")],
                   list(group = 1L, row = 1L, from = 3, to = 4))
  r <- ops_panel_gaps(layouts$unsorted$code, layouts$unsorted$t, 3:1)
  expect_identical(r[c("from", "to", "row")],
                   list(from = c(3, 5), to = c(3, 5), row = c(3L, 3L)))
  expect_false(ops_panel_gaps(layouts$fractional$code,
                              layouts$fractional$t)$whole)
  expect_true(ops_panel_gaps(layouts$huge$code, layouts$huge$t)$beyond)
  expect_true(ops_panel_gaps(1:2, c(1, Inf))$beyond)
})

test_that("malformed layouts are refused before any work", {
  cases <- list(
    list(quote(ops_panel_scan(c(1, 2), c(1, 2))), "`code` must be an integer"),
    list(quote(ops_panel_scan(1:2, 1:2)), "`t` must be a double vector"),
    list(quote(ops_panel_gaps(1:2, c(1, 2), 1:3)), "`o` has 3 elements"),
    list(quote(ops_panel_repeated(1:2, c(1, 2), c(1L, 5L))),
         "`o` must hold rows 1 to 2"))
  for (case in cases) {
    expect_error(eval(case[[1L]]), case[[2L]], fixed = TRUE)
  }
})
