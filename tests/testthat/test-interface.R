panel <- example_panel

# A shuffle of the panel's rows that keeps rows sharing a group and a period
# in their original relative order, so that the sorted panel is exactly what
# a stable sort of the shuffled rows gives back.
tie_preserving_shuffle <- function(key, seed) {
  set.seed(seed)
  p <- sample(length(key))
  k <- key[p]
  for (tied in split(seq_along(p), factor(k, exclude = NULL))) {
    p[tied] <- sort(p[tied])
  }
  p
}

grouped_calls <- list(
  rev_cumsum_by_group = function(d, ...) {
    rev_cumsum_by_group(d$y, d$unit, d$period, ...)
  },
  rev_cumsum_no_period = function(d, ...) rev_cumsum_by_group(d$y, d$unit, ...),
  forward_weight_transform = function(d, ...) {
    forward_weight_transform(d$w, d$unit, d$period, d$n, ...)
  },
  first_differences = function(d, ...) {
    first_differences(d$y, d$unit, d$period, d$n, ...)
  }
)

# The routines called directly on the sorted panel.
direct <- list(
  rev_cumsum_by_group = function(d) {
    .Call(Corvalen:::`_Corvalen_cpp_rev_cumsum_by_group`, d$unit, d$y)
  },
  rev_cumsum_no_period = function(d) {
    .Call(Corvalen:::`_Corvalen_cpp_rev_cumsum_by_group`, d$unit, d$y)
  },
  forward_weight_transform = function(d) {
    .Call(Corvalen:::`_Corvalen_cpp_fdtr_wtilde2`, d$unit, d$period, d$w, d$n)
  },
  first_differences = function(d) {
    as.data.frame(.Call(Corvalen:::`_Corvalen_cpp_feS_delta`, d$unit,
                        d$period, d$y, d$n))
  }
)

test_that("shuffled rows give the sorted panel's results in input order", {
  key <- paste(panel$unit, panel$period)
  for (name in names(grouped_calls)) {
    f <- grouped_calls[[name]]
    expected <- direct[[name]](panel)
    expect_identical(f(panel), expected, label = name)
    expect_identical(f(panel, sorted = TRUE), expected, label = name)
    for (seed in 1:3) {
      p <- if (name == "rev_cumsum_no_period") {
        tie_preserving_shuffle(as.character(panel$unit), seed)
      } else {
        tie_preserving_shuffle(key, seed)
      }
      shuffled <- panel[p, ]
      res <- f(shuffled)
      if (is.data.frame(expected)) {
        want <- expected[p, ]
        rownames(want) <- NULL
      } else {
        want <- expected[p]
      }
      expect_identical(res, want, label = paste(name, seed))
    }
  }
})

test_that("missing periods sort last and ties keep their input order", {
  g <- c(1L, 1L, 1L, 1L, 2L)
  t <- c(2, NA, 1, 2, 1)
  x <- c(10, 100, 1, 20, 5)
  # Within group 1 the rows are taken as 3, 1, 4, 2.
  expect_identical(rev_cumsum_by_group(x, g, t), c(130, 100, 131, 120, 5))
  fd <- first_differences(x, g, t, cell_weight = rep(2, 5))
  expect_identical(fd$delta_D, c(9, NA, NA, NA, NA))
  expect_identical(fd$nat_weight, c(18, NA, NA, NA, NA))
  expect_identical(forward_weight_transform(x, g, t, rep(1, 5)),
                   c(10, 100, 1 - 10, 20, 5))
})

test_that("group ids of every kind map to groups without collisions", {
  x <- c(1, 2, 4, 8)
  t <- c(1, 1, 2, 2)
  alternating <- c(5, 10, 4, 8)
  cases <- list(
    list("integer", c(7L, 3L, 7L, 3L)),
    list("whole doubles", c(2, 1, 2, 1)),
    list("fractional doubles are not truncated", c(1.2, 1.7, 1.2, 1.7)),
    list("doubles beyond the integer range", c(3e9, 4e9, 3e9, 4e9)),
    list("character", c("b", "a", "b", "a")),
    list("factor", factor(c("b", "a", "b", "a"), levels = c("b", "a"))),
    list("logical", c(TRUE, FALSE, TRUE, FALSE)),
    list("missing integer ids are a group", c(NA, 1L, NA, 1L)),
    list("missing doubles, NA and NaN alike", c(NA, 0.5, NaN, 0.5)),
    list("missing characters", c(NA, "x", NA, "x")),
    list("missing factor levels", factor(c(NA, "x", NA, "x")))
  )
  for (case in cases) {
    expect_identical(rev_cumsum_by_group(x, case[[2]], t), alternating,
                     label = case[[1]])
  }
  # 1.2 and 1.7 would both be 1 as integers; 3e9 and 4e9 would both be NA.
  expect_identical(rev_cumsum_by_group(c(1, 2), c(1.2, 1.7)), c(1, 2))
  expect_identical(rev_cumsum_by_group(c(1, 2), c(3e9, 4e9)), c(1, 2))
  expect_identical(rev_cumsum_by_group(c(1, 2), c(-0, 0)), c(3, 2))
})

test_that("bad arguments stop before any work with a clear message", {
  cases <- list(
    list(quote(weighted_mean("a", 1)),
         "`x` must be a numeric vector, not a character vector."),
    list(quote(weighted_mean(1:3, c(1, 2))),
         "`w` must have the same length as `x` (3), not 2."),
    list(quote(weighted_mean(1, 1i)),
         "`w` must be a numeric vector, not a complex vector."),
    list(quote(rev_cumsum_by_group(NULL, 1)),
         paste("`x` must be a numeric vector, not NULL. A misspelt column",
               "of a data frame is NULL: check its name.")),
    list(quote(first_differences(1:3, 1:3, 1:3, NULL)),
         paste("`cell_weight` must be a numeric vector, not NULL. A misspelt",
               "column of a data frame is NULL: check its name.")),
    list(quote(first_differences(1:2, c(1, 1, 2), 1:3, c(1, 1, 1))),
         paste("`x` has 2 rows, but `g`, `t` and `cell_weight` have 3: give",
               "one value per row.")),
    list(quote(rev_cumsum_by_group(1:2, c(1, 1, 2), 1:3)),
         "`x` has 2 rows, but `g` and `t` have 3: give one value per row."),
    list(quote(rev_cumsum_by_group(1:3, cbind(firm = 1:3, plant = 1:3))),
         paste("`g` must not be a matrix (it has 2 columns): pass id columns",
               "as a data frame or a list, such as `list(firm, plant)`, whose",
               "combinations of values are the groups.")),
    list(quote(rev_cumsum_by_group(1:3, list(1, 2, 3))),
         paste0("Column 1 of `g` must have the same length as `x` (3), not ",
                "1.", list_column_hint)),
    list(quote(rev_cumsum_by_group(1:3, data.frame(a = 1:3, b = 1:3 + 0i))),
         sprintf(group_msg, "Column `b` of `g`", "a complex vector")),
    list(quote(rev_cumsum_by_group(1:3, list(1:3, f = 1:2))),
         "Column `f` of `g` must have the same length as `x` (3), not 2."),
    list(quote(rev_cumsum_by_group(1:3, list())),
         "`g` must hold at least one id column, not an empty list."),
    list(quote(rev_cumsum_by_group(1, as.POSIXlt("2020-01-01"))),
         paste("`g` must not be a POSIXlt date-time: convert it with",
               "as.POSIXct() first.")),
    list(quote(rev_cumsum_by_group(1, sum)),
         sprintf(group_msg, "`g`", "a function")),
    list(quote(rev_cumsum_by_group(1:3, 1:2)),
         "`g` must have the same length as `x` (3), not 2."),
    list(quote(rev_cumsum_by_group(1:3, 1:3, t = c("1", "2", "3"))),
         period_msg("a character vector", index_hint)),
    list(quote(rev_cumsum_by_group(1:3, 1:3, sorted = NA)),
         "`sorted` must be TRUE or FALSE."),
    list(quote(forward_weight_transform(1:2, 1:2, factor(1:2), 1:2)),
         period_msg("a factor", index_hint)),
    list(quote(first_differences(1, 1, as.POSIXlt("2020-01-01"), 1)),
         period_msg("an object of class <POSIXlt/POSIXt>",
                    " Convert it with as.POSIXct() first.")),
    list(quote(weighted_mean(bit64::as.integer64(1:2), 1:2)),
         paste("`x` must be a numeric vector, not an object of class",
               "<integer64>; convert it with as.double() first.")),
    list(quote(forward_weight_transform(1:2, 1:2, 1:2, 1)),
         "`cell_weight` must have the same length as `w` (2), not 1."),
    list(quote(first_differences(1:2, 1:2, NULL, 1:2)),
         period_msg("NULL", null_hint)),
    list(quote(rev_cumsum_by_group(1:2, 1:2, NULL)),
         period_msg("NULL", paste(" A misspelt column of a data frame is",
                                  "NULL: check its name, or leave `t` out",
                                  "for no periods."))),
    list(quote(prepare_panel(1:2, NULL)),
         period_msg("NULL", paste(" A misspelt column of a data frame is",
                                  "NULL: check its name, or leave `t` out",
                                  "for no periods."))),
    list(quote(rev_cumsum_by_group(1:3, "unit")), paste(
      "`g` must have the same length as `x` (3), not 1. Pass the column",
      "itself (`df$unit`), not its name; under data.table's `by =` or a",
      "grouped dplyr verb each call sees one id, so call the function on",
      "the whole table without grouping.")),
    list(quote(first_differences(1:3, 1:3, 2001, 1:3)), paste(
      "`t` must have the same length as `x` (3), not 1. Pass the column",
      "itself (`df$unit`), not its name; under data.table's `by =` or a",
      "grouped dplyr verb each call sees one id, so call the function on",
      "the whole table without grouping.")),
    list(quote(rev_cumsum_by_group(1:3, list(1:2, 3, 4))), paste(
      "Column 1 of `g` must have the same length as `x` (3), not 2. `g`",
      "looks like a list column (one element per row): pass an atomic",
      "vector of ids, or a list of id columns.")),
    list(quote(rev_cumsum_by_group(1:2, I(list(1, 2)))),
         paste0(sprintf(group_msg, "`g`", "an object of class <AsIs>"),
                list_hint)),
    list(quote(weighted_mean(list(1, 2), 1:2)), paste(
      "`x` must be a numeric vector, not a list; pass an atomic vector",
      "(a list column holds one object per row).")),
    list(quote(first_differences(data.frame(y = 1:2), 1:2, 1:2, 1:2)), paste(
      "`x` must be a numeric vector, not a data frame; pass one of its",
      "columns, such as `df$y`.")),
    # A required argument left out, in the order of the signature.
    list(quote(weighted_mean()), "`x` is missing: give one value per row."),
    list(quote(weighted_mean(1)), "`w` is missing: give one weight per row."),
    list(quote(rev_cumsum_by_group()),
         "`x` is missing: give one value per row."),
    list(quote(rev_cumsum_by_group(1:2)), paste(
      "`g` is missing: give one group id per row, a list of id columns, or",
      "a panel made by prepare_panel().")),
    list(quote(forward_weight_transform(g = 1:2)),
         "`w` is missing: give one weight per row."),
    list(quote(forward_weight_transform(1:2, 1:2)), paste(
      "`t` is missing: give one period per row, or pass a panel made by",
      "prepare_panel(g, t) as `g`.")),
    list(quote(forward_weight_transform(1:2, 1:2, 1:2)),
         "`cell_weight` is missing: give one cell weight per row."),
    list(quote(first_differences(1:2, 1:2, 1:2)),
         "`cell_weight` is missing: give one cell weight per row."),
    list(quote(first_differences(1:2, prepare_panel(1:2, 1:2))),
         "`cell_weight` is missing: give one cell weight per row."),
    list(quote(first_differences(1:2, t = 1:2, cell_weight = 1:2)), paste(
      "`g` is missing: give one group id per row, a list of id columns, or",
      "a panel made by prepare_panel().")),
    list(quote(prepare_panel()),
         "`g` is missing: give one group id per row, or a list of id columns."),
    list(quote(first_differences(1:2, 1:2, 1:2, "a")),
         "`cell_weight` must be a numeric vector, not a character vector."),
    list(quote(first_differences(1:2, 1:2, 1:2, 1:2, sorted = c(TRUE, FALSE))),
         "`sorted` must be TRUE or FALSE.")
  )
  needs_bit64 <- vapply(cases, function(case) {
    grepl("bit64", deparse(case[[1]])[[1]])
  }, logical(1))
  if (!requireNamespace("bit64", quietly = TRUE)) {
    cases <- cases[!needs_bit64]
  }
  expect_user_errors(cases)
})

test_that("results have the documented types and arguments are unchanged", {
  args <- list(x = panel$y, g = panel$unit, t = panel$period,
               cell_weight = as.integer(panel$n))
  copies <- deep_copy(args)
  fd <- do.call(first_differences, args)
  expect_identical(vapply(fd, typeof, ""),
                   c(delta_D = "double", s_gt = "integer",
                     abs_delta_D = "double", nat_weight = "double",
                     keep = "logical"))
  expect_identical(attributes(fd),
                   list(names = c("delta_D", "s_gt", "abs_delta_D",
                                  "nat_weight", "keep"),
                        class = "data.frame",
                        row.names = seq_len(nrow(panel))))
  expect_identical(args, copies)
  expect_identical(attributes(rev_cumsum_by_group(c(a = 1), "g")), NULL)
  expect_identical(weighted_mean(integer(), logical()), NA_real_)
  expect_identical(first_differences(double(), integer(), double(), double()),
                   direct$first_differences(list(unit = integer(),
                                                 period = double(),
                                                 y = double(), n = double())))
})

test_that("the sorted path does not copy arguments of the right type", {
  skip_if_not(capabilities("profmem"))
  x <- as.double(1:10)
  g <- rep(1:2, each = 5)
  t <- as.double(rep(1:5, 2))
  n <- rep(2, 10)
  tracemem(x)
  tracemem(g)
  tracemem(t)
  tracemem(n)
  on.exit(lapply(list(x, g, t, n), untracemem))
  out <- capture.output(invisible({
    rev_cumsum_by_group(x, g, t, sorted = TRUE)
    rev_cumsum_by_group(x, g, t)
    forward_weight_transform(x, g, t, n, sorted = TRUE)
    first_differences(x, g, t, n, sorted = TRUE)
    first_differences(x, g, t, n)
    weighted_mean(x, n)
  }))
  expect_identical(out, character())
})

test_that("rows in order are recognised and any other order is sorted", {
  order_of <- function(g, t) Corvalen:::layout_rows(g, t, FALSE)$o
  # Enough rows that string ids are numbered by runs rather than hashed.
  n <- 300000L
  expect_gt(n, Corvalen:::hash_rows)
  code <- rep(seq_len(n / 10L), each = 10L)
  t <- as.double(rep(1:10, n / 10L))
  # Periods fall at every change of group: that is in order. So are
  # repeated periods, missing codes and periods that already stand last,
  # and character ids in runs that are not in alphabetical order.
  in_order <- list(list(code, t), list(code, NULL),
                   list(code, as.integer(t)),
                   list(c(1L, 1L, 2L), c(1L, 1L, 1L)),
                   list(c(1L, 1L, 2L), c(1, 1, 1)),
                   list(c(1L, 1L, NA), c(1, NA, 5)),
                   list(integer(), double()), list(1L, NA_real_),
                   list(c("b", "b", "a", NA), c(1, 2, 1, 1)),
                   list(as.character(code), t))
  for (case in in_order) {
    expect_null(order_of(case[[1]], case[[2]]))
    if (length(case[[1]]) == n) {
      expect_null(order_of(case[[1]][1:5000], case[[2]][1:5000]))
    }
  }
  shuffled <- sample(n)
  # A fall within a group at both ends and in between; codes out of order; a missing code
  # or period before others; ids that come back; a fall hidden by rounding
  # (1000 * span + t cannot tell 1e15 + 0.5 from 1e15 + 0.25); many string
  # ids, one of which comes back at the end, or in no order at all.
  unordered <- list(list(code, replace(t, 2L, 0.5)),
                    list(code, replace(t, n / 2L, 0.5)),
                    list(code, replace(t, n, 0.5)),
                    list(rev(code), t),
                    list(replace(code, 5L, NA), t),
                    list(code, replace(t, 5L, NA)),
                    list(c(2L, 1L), NULL),
                    list(c("a", "b", "a"), c(1, 1, 2)),
                    list(as.character(code)[c(2:n, 1L)], t[c(2:n, 1L)]),
                    list(as.character(code)[shuffled], t[shuffled]),
                    list(rep(1000L, 3), c(0, 1e15 + 0.5, 1e15 + 0.25)))
  # Small panels take the key scan, larger ones the radix order.
  code5 <- code[1:5000]
  t5 <- t[1:5000]
  small <- list(list(code5, replace(t5, 2L, 0.5)),
                list(code5, replace(t5, 2500L, 0.5)),
                list(code5, replace(t5, 5000L, 0.5)),
                list(rev(code5), t5), list(replace(code5, 5L, NA), t5))
  for (case in c(unordered, small)) {
    expect_identical(order_of(case[[1]], case[[2]]),
                     do.call(order, c(Filter(Negate(is.null), case),
                                      na.last = TRUE, method = "radix")))
  }
  # sorted = TRUE trusts the caller.
  expect_null(Corvalen:::layout_rows(rev(code), t, TRUE)$o)
})

test_that("exported names mask nothing in base, stats or utils", {
  exported <- getNamespaceExports("Corvalen")
  taken <- c(ls(baseenv(), all.names = TRUE), getNamespaceExports("stats"),
             getNamespaceExports("utils"))
  expect_identical(intersect(exported, taken), character())
  expect_setequal(exported, c("weighted_mean", "rev_cumsum_by_group",
                              "forward_weight_transform", "first_differences",
                              "prepare_panel", "panel_parts", "period_index",
                              "panel_lag", "panel_diff", "panel_growth",
                              "panel_sum", "panel_mean", "panel_count",
                              "panel_within", "panel_summary",
                              "panel_repeated", "panel_gaps",
                              "panel_complete", "panel_frame", "panel_roll",
                              "panel_cumsum", "panel_fill", "panel_demean",
                              "panel_store_write", "panel_store",
                              "panel_store_read", "panel_store_map",
                              "panel_part_of"))
  # Nor in the packages that panel users have attached beside it.
  for (pkg in c("collapse", "data.table", "dplyr", "fixest", "plm",
                "lubridate", "zoo")) {
    # Loading some of them warns about the machine (lubridate asks
    # timedatectl for the time zone); only their exports matter here.
    if (suppressWarnings(requireNamespace(pkg, quietly = TRUE))) {
      expect_identical(intersect(exported, getNamespaceExports(pkg)),
                       character(), label = pkg)
    }
  }
})

# Ids of one class and the same equality pattern as `ids` below: rows 1, 3
# and 7 share an id, rows 2, 5 and 8 share another, rows 4 and 6 miss it.
ids <- c(1L, 2L, 1L, NA, 2L, NA, 1L, 2L)
id_cases <- function() {
  pick <- function(a, b, missing) {
    out <- rep(a, length(ids))
    out[ids %in% 2L] <- b
    out[is.na(ids)] <- missing
    out
  }
  latin1 <- "\xe9"
  Encoding(latin1) <- "latin1"
  cases <- list(
    integer = ids,
    double = as.double(ids),
    `fractional double` = pick(1.25, 1.75, NA),
    `NaN as missing double` = pick(0.5, 2.5, NaN),
    `double beyond the integer range` = pick(3e9, 4e9, NA),
    `-0 and 0 are one id` = replace(pick(0, 7, NA), 7L, -0),
    character = pick("a", "b", NA),
    `one string in two encodings` = replace(pick(enc2utf8(latin1), "e", NA),
                                            3L, latin1),
    factor = factor(pick("b", "a", NA), levels = c("b", "a")),
    logical = pick(TRUE, FALSE, NA),
    Date = as.Date(pick(19000, 19001, NA), origin = "1970-01-01"),
    POSIXct = as.POSIXct(pick(1.6e9, 1.6e9 + 0.5, NA), tz = "UTC",
                         origin = "1970-01-01"),
    difftime = as.difftime(pick(1, 2, NA), units = "days"),
    `list of one column` = list(pick("a", "b", NA)),
    `columns, missing values as values` = list(pick(1L, 1L, NA),
                                               pick("x", "y", "x")),
    `data frame of columns` = data.frame(firm = pick(7, 7, 7),
                                         plant = pick(1.5, 2.5, NA))
  )
  if (requireNamespace("bit64", quietly = TRUE)) {
    big <- bit64::as.integer64("9007199254740993")
    cases$integer64 <- bit64::as.integer64(pick(5, 0, NA))
    # 2^53 + 1 and 2^53 + 2: one double, two 64-bit integers.
    cases$`integer64 beyond 2^53` <- pick(big, big + 1L, NA)
    cases$`integer64 columns` <- data.frame(a = bit64::as.integer64(
      pick(1, 1, 1)), b = pick(big, big - 2L, NA))
  }
  cases
}

test_that("ids of every class group rows by their values", {
  t <- c(1, 1, 2, 1, 2, 2, 3, 4)
  x <- c(1, 2, 4, 8, 16, 32, 64, 128)
  cw <- c(1, 2, 3, 4, 5, 6, 7, 8)
  shuffle <- c(5L, 2L, 8L, 1L, 4L, 7L, 3L, 6L)
  run_all <- function(g, rows = seq_along(ids)) {
    pick <- function(v) if (is.list(v)) lapply(v, `[`, rows) else v[rows]
    gg <- if (is.data.frame(g)) g[rows, , drop = FALSE] else pick(g)
    expect_silent(p <- prepare_panel(gg, t[rows]))
    list(rev = rev_cumsum_by_group(x[rows], gg, t[rows]),
         rev_untimed = rev_cumsum_by_group(x[rows], gg),
         fdtr = forward_weight_transform(x[rows], gg, t[rows], cw[rows]),
         fes = first_differences(x[rows], gg, t[rows], cw[rows]),
         rev_p = rev_cumsum_by_group(x[rows], p),
         fdtr_p = forward_weight_transform(x[rows], p, cell_weight = cw[rows]),
         fes_p = first_differences(x[rows], p, cell_weight = cw[rows]))
  }
  want <- run_all(ids)
  want_shuffled <- run_all(ids, shuffle)
  for (name in names(id_cases())) {
    g <- id_cases()[[name]]
    expect_identical(run_all(g), want, label = name)
    expect_identical(run_all(g, shuffle), want_shuffled, label = name)
    expect_identical(run_all(g, integer()), run_all(ids, integer()),
                     label = paste(name, "no rows"))
  }
})

test_that("64-bit integer ids and periods are read by their values", {
  skip_if_not_installed("bit64")
  i64 <- bit64::as.integer64
  # The missing value of integer64 has the bits of -0, which equals 0.
  expect_identical(rev_cumsum_by_group(c(1, 2, 4, 8, 16, 32),
                                       i64(c(0, 0, NA, NA, 5e15, 5e15))),
                   c(3, 2, 12, 8, 48, 32))
  fd <- first_differences(c(1, 5), c(1L, 1L), i64(c(1, 2)), c(1, 1))
  expect_identical(fd$keep, c(FALSE, TRUE))
  p <- prepare_panel(c(1L, 1L), i64(c(2, 1)))
  expect_identical(p$t, c(1, 2))
  beyond <- paste("`t` must hold 64-bit integers within +-2^53, which",
                  "doubles represent exactly; convert larger periods to an",
                  "index first.")
  expect_error(first_differences(c(1, 2), c(1L, 1L), i64(c("1", "9007199254740993")),
                                 c(1, 1)), beyond, fixed = TRUE)
  expect_error(prepare_panel(1:2, i64(c("-9007199254740993", "1"))), beyond,
               fixed = TRUE)
  expect_identical(first_differences(c(1, 2), c(1L, 1L), i64(c("9007199254740991",
                                                        "9007199254740992")),
                                     c(1, 1))$keep, c(FALSE, TRUE))
})

test_that("a prepared panel gives the results of g and t, to the bit", {
  panel_cases <- list(
    sorted = example_panel,
    shuffled = example_panel[tie_preserving_shuffle(
      paste(example_panel$unit, example_panel$period), 4), ],
    `repeated periods` = data.frame(unit = c(1, 1, 1, 2, 2),
                                    period = c(1, 1, 2, 1, 1),
                                    y = c(1, 2, 4, 8, 16), w = 1:5,
                                    n = c(2, 2, 2, 2, 2)),
    `character ids, ids that come back` = data.frame(
      unit = c("b", "a", "b", "a", "b"), period = c(2, 1, 1, 2, 3),
      y = c(1, 2, 4, 8, 16), w = 1:5, n = 1),
    empty = example_panel[0, ]
  )
  for (name in names(panel_cases)) {
    d <- panel_cases[[name]]
    p <- prepare_panel(d$unit, d$period)
    p_sorted <- prepare_panel(d$unit, d$period, sorted = TRUE)
    expect_identical(rev_cumsum_by_group(d$y, p),
                     rev_cumsum_by_group(d$y, d$unit, d$period), label = name)
    expect_identical(rev_cumsum_by_group(d$y, prepare_panel(d$unit)),
                     rev_cumsum_by_group(d$y, d$unit), label = name)
    expect_identical(forward_weight_transform(d$w, p, cell_weight = d$n),
                     forward_weight_transform(d$w, d$unit, d$period, d$n),
                     label = name)
    expect_identical(first_differences(d$y, p, cell_weight = d$n),
                     first_differences(d$y, d$unit, d$period, d$n),
                     label = name)
    expect_identical(first_differences(d$y, p_sorted, cell_weight = d$n),
                     first_differences(d$y, d$unit, d$period, d$n,
                                       sorted = TRUE), label = name)
    # Reusing the panel changes nothing, in it or in the results.
    before <- deep_copy(p)
    expect_identical(first_differences(d$y, p, cell_weight = d$n),
                     first_differences(d$y, p, cell_weight = d$n))
    expect_identical(p, before, label = name)
  }
})

test_that("a prepared panel is refused where it does not fit", {
  p <- prepare_panel(c(1, 1, 2), c(1, 2, 1))
  cases <- list(
    list(quote(first_differences(1:3, p, 1:3, 1:3)),
         paste("`t` must not be given with a prepared panel: `g` holds the",
               "periods already (pass `cell_weight` by name).")),
    list(quote(rev_cumsum_by_group(1:4, p)),
         "`x` has 4 rows but the prepared panel `g` has 3."),
    list(quote(forward_weight_transform(1:2, p, cell_weight = 1:2)),
         "`w` has 2 rows but the prepared panel `g` has 3."),
    list(quote(first_differences(1:3, prepare_panel(1:3), cell_weight = 1:3)),
         paste("The prepared panel `g` has no periods: prepare it with",
               "`prepare_panel(g, t)`.")),
    list(quote(prepare_panel(1:3, 1:2)),
         "`t` must have the same length as `g` (3), not 2."),
    list(quote(prepare_panel(list(a = 1:3, b = 1:2))),
         "Column `b` of `g` must have the same length as `g` (3), not 2."),
    list(quote(prepare_panel(1:3, sorted = "yes")),
         "`sorted` must be TRUE or FALSE.")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE,
                 label = deparse(case[[1]]))
  }
})

test_that("ids as a matrix are refused everywhere, even of one column", {
  m2 <- matrix(c(1, 1, 2, 1, 1, 2), 3, 2)
  m1 <- matrix(c(1L, 1L, 2L), 3, 1)
  msg <- function(cols) {
    sprintf(paste("must not be a matrix (it has %s): pass id columns as a",
                  "data frame or a list"), cols)
  }
  calls <- list(
    list(quote(prepare_panel(m2, 1:6)), "2 columns"),
    list(quote(prepare_panel(m1)), "1 column"),
    list(quote(prepare_panel(list(a = m1))), "1 column"),
    list(quote(rev_cumsum_by_group(c(1, 2, 3), m1)), "1 column"),
    list(quote(first_differences(c(1, 2, 3), m1, 1:3, c(1, 1, 1))), "1 column"),
    # (The lag functions' compiled quick path too.)
    list(quote(panel_lag(c(1, 2, 3), m1, c(1, 2, 3))), "1 column"),
    list(quote(panel_diff(c(1, 2, 3), m1)), "1 column"),
    list(quote(panel_mean(c(1, 2, 3), m1)), "1 column"),
    list(quote(panel_summary(m1)), "1 column"))
  for (case in calls) {
    cnd <- catch_condition(eval(case[[1L]]))
    expect_s3_class(cnd, "corvalen_error")
    expect_identical(conditionCall(cnd), case[[1L]])
    expect_match(conditionMessage(cnd), msg(case[[2L]]), fixed = TRUE)
  }
})

test_that("a prepared panel altered by hand is refused where it enters", {
  p <- unclass(prepare_panel(c(2, 1, 1), c(1, 2, 1)))
  altered <- function(...) structure(utils::modifyList(p, list(...)),
                                     class = "corvalen_panel")
  bad <- list(
    empty = structure(list(), class = "corvalen_panel"),
    order_out_of_range = altered(o = c(99L, 2L, 1L)),
    order_missing = altered(o = c(NA, 2L, 1L)),
    order_short = altered(o = 1:2),
    codes_as_text = altered(code = c("a", "b", "b")),
    rows_negative = altered(n = -3),
    periods_short = altered(t = 1))
  calls <- list(
    function(g) panel_sum(c(1, 2, 3), g), function(g) panel_lag(c(1, 2, 3), g),
    function(g) panel_diff(c(1, 2, 3), g, n = 1:2),
    function(g) first_differences(c(1, 2, 3), g, cell_weight = c(1, 1, 1)),
    function(g) rev_cumsum_by_group(c(1, 2, 3), g),
    function(g) panel_gaps(g), function(g) panel_repeated(g))
  for (name in names(bad)) {
    for (f in calls) {
      cnd <- catch_condition(f(bad[[name]]))
      expect_s3_class(cnd, "corvalen_error")
      expect_match(conditionMessage(cnd),
                   "`g` is not a panel as prepare_panel() makes it",
                   fixed = TRUE, label = name)
    }
    # (The print and the summary read no rows of the order.)
    if (!startsWith(name, "order_") || name == "order_short") {
      expect_error(print(bad[[name]]), "`x` is not a panel", fixed = TRUE)
      expect_error(summary(bad[[name]]), "`object` is not a panel",
                   fixed = TRUE)
    }
  }
})

test_that("printing a prepared panel shows what removes differences", {
  fresh <- c("ids and periods changed in place since: no",
             paste("(checked on every call; a reordered copy of the data is",
                   "not detected: see ?panel_frame)"))
  d <- data.frame(unit = c("a", "a", "a", "a", "b", "b", "b"),
                  period = c(1, 2, 2, 5, 3, NA, 1))
  out <- capture.output(print(prepare_panel(d$unit, d$period)))
  expect_identical(out, c("<prepared panel> 7 rows in 2 groups",
                          "rows were in order: no",
                          "rows at the period of the row before them: 1",
                          "rows after a gap in their group's periods: 2",
                          "rows with a missing period: 1", fresh))
  out <- capture.output(prepare_panel(rep(1:3, each = 1000)))
  expect_identical(out, c("<prepared panel> 3,000 rows in 3 groups",
                          "rows were in order: yes", "periods: none", fresh))
  # sorted = TRUE is trusted, not checked: the print says so, even for rows
  # that are out of order.
  out <- capture.output(prepare_panel(c(2L, 1L), sorted = TRUE))
  expect_identical(out, c("<prepared panel> 2 rows in 2 groups",
                          paste("rows were in order: taken as given",
                                "(sorted = TRUE), not checked"),
                          "periods: none", fresh))
  expect_identical(capture.output(prepare_panel(1L))[[1]],
                   "<prepared panel> 1 row in 1 group")
})

test_that("wide composite and 64-bit ids group like the same ids as one string", {
  set.seed(18)
  n <- 200000L
  firm <- sample(1e6L, n, replace = TRUE) * 2000L
  plant <- sample(5e4L, n, replace = TRUE)
  day <- as.Date("2000-01-01") + sample(40000L, n, replace = TRUE)
  stamp <- as.POSIXct(1.6e9 + sample(1e8, n, replace = TRUE), tz = "UTC",
                      origin = "1970-01-01")
  cases <- list(
    `two columns wider than the rows` = list(
      list(2L * seq_len(46341), 3L * seq_len(46341)),
      paste(2L * seq_len(46341), 3L * seq_len(46341))),
    `firm x plant, shuffled` = list(list(firm = firm, plant = plant),
                                    paste(firm, plant)),
    `Date and POSIXct columns` = list(data.frame(day = day, stamp = stamp),
                                      paste(day, format(stamp)))
  )
  if (requireNamespace("bit64", quietly = TRUE)) {
    # Both 32-bit halves vary.
    big <- bit64::as.integer64(sample(1e6, 50000L, replace = TRUE)) *
      bit64::as.integer64(4294967311) + sample(3L, 50000L, replace = TRUE)
    cases$integer64 <- list(big, as.character(big))
  }
  for (name in names(cases)) {
    g <- cases[[name]][[1]]
    key <- cases[[name]][[2]]
    m <- length(key)
    x <- as.double(seq_len(m))
    t <- as.double(sample(3L, m, replace = TRUE))
    expect_silent(got <- rev_cumsum_by_group(x, g, t))
    expect_identical(got, rev_cumsum_by_group(x, key, t), label = name)
    expect_identical(first_differences(x, prepare_panel(g, t),
                                       cell_weight = x),
                     first_differences(x, key, t, x), label = name)
  }
})
