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
  group_msg <- paste("`g` must be a vector of group ids (integer, double,",
                     "character, factor or logical), not %s.")
  cases <- list(
    list(quote(weighted_mean("a", 1)),
         "`x` must be a numeric vector, not a character vector."),
    list(quote(weighted_mean(1:3, c(1, 2))),
         "`w` must have the same length as `x` (3), not 2."),
    list(quote(weighted_mean(1, 1i)),
         "`w` must be a numeric vector, not a complex vector."),
    list(quote(rev_cumsum_by_group(NULL, 1)),
         "`x` must be a numeric vector, not NULL."),
    list(quote(rev_cumsum_by_group(1:3, list(1, 2, 3))),
         sprintf(group_msg, "a list")),
    list(quote(rev_cumsum_by_group(1, sum)), sprintf(group_msg, "a function")),
    list(quote(rev_cumsum_by_group(1:3, 1:2)),
         "`g` must have the same length as `x` (3), not 2."),
    list(quote(rev_cumsum_by_group(1:3, 1:3, t = c("1", "2", "3"))),
         "`t` must be a numeric vector, not a character vector."),
    list(quote(rev_cumsum_by_group(1:3, 1:3, sorted = NA)),
         "`sorted` must be TRUE or FALSE."),
    list(quote(forward_weight_transform(1:2, 1:2, factor(1:2), 1:2)),
         "`t` must be a numeric vector, not a factor."),
    list(quote(forward_weight_transform(1:2, 1:2, 1:2, 1)),
         "`cell_weight` must have the same length as `w` (2), not 1."),
    list(quote(first_differences(1:2, 1:2, 1:2)),
         "argument \"cell_weight\" is missing, with no default"),
    list(quote(first_differences(1:2, 1:2, NULL, 1:2)),
         "`t` must be a numeric vector, not NULL."),
    list(quote(first_differences(1:2, 1:2, 1:2, "a")),
         "`cell_weight` must be a numeric vector, not a character vector."),
    list(quote(first_differences(1:2, 1:2, 1:2, 1:2, sorted = c(TRUE, FALSE))),
         "`sorted` must be TRUE or FALSE.")
  )
  for (case in cases) {
    cnd <- catch_condition(eval(case[[1]]))
    expect_s3_class(cnd, "error")
    expect_identical(conditionMessage(cnd), case[[2]],
                     label = deparse(case[[1]]))
  }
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
  panel_order <- Corvalen:::panel_order
  n <- 70000L
  code <- rep(seq_len(n / 10L), each = 10L)
  t <- as.double(rep(1:10, n / 10L))
  # Periods fall at every change of group: that is in order.
  expect_null(panel_order(code, t, FALSE))
  expect_null(panel_order(code, NULL, FALSE))
  # Missing codes and periods that already stand last need no sorting.
  expect_null(panel_order(c(1L, 1L, NA), c(1, NA, 5), FALSE))
  expect_null(panel_order(integer(), double(), FALSE))
  expect_null(panel_order(1L, NA_real_, FALSE))
  # A fall within a group, at both ends and in between; codes out of order;
  # a missing code or period before others.
  unordered <- list(list(code, replace(t, 2L, 0.5)),
                    list(code, replace(t, 35000L, 0.5)),
                    list(code, replace(t, n, 0.5)),
                    list(rev(code), t),
                    list(replace(code, 5L, NA), t),
                    list(code, replace(t, 5L, NA)),
                    list(c(2L, 1L), NULL))
  for (case in unordered) {
    expect_identical(panel_order(case[[1]], case[[2]], FALSE),
                     do.call(order, c(Filter(Negate(is.null), case),
                                      na.last = TRUE, method = "radix")))
  }
  # sorted = TRUE trusts the caller.
  expect_null(panel_order(rev(code), t, TRUE))
})

test_that("exported names mask nothing in base, stats or utils", {
  exported <- getNamespaceExports("Corvalen")
  taken <- c(ls(baseenv(), all.names = TRUE), getNamespaceExports("stats"),
             getNamespaceExports("utils"))
  expect_identical(intersect(exported, taken), character())
  expect_setequal(exported, c("weighted_mean", "rev_cumsum_by_group",
                              "forward_weight_transform", "first_differences"))
})
