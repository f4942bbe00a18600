# The layout of rows (codes of ids, order by group and period) for every
# kind of id, against R's radix order of the ids' values or their first
# appearances, as the package orders groups.

# The order the layout must give: by `ref` (the groups' order) and period,
# missing ids and periods last, ties in input order.
layout_order <- function(ref, t) {
  o <- if (is.null(t)) order(ref, na.last = TRUE, method = "radix") else
    order(ref, t, na.last = TRUE, method = "radix")
  if (is.unsorted(o)) o
}

first_seen <- function(x) match(x, x)

expect_layout <- function(g, t, ref, label) {
  p <- Corvalen:::layout_rows(g, t, FALSE)
  want <- layout_order(ref, t)
  expect_identical(p$o, want, label = label)
  rows <- if (is.null(want)) seq_along(ref) else want
  # Equal codes exactly where the ids are equal, in layout order.
  expect_identical(first_seen(p$code), first_seen(ref[rows]), label = label)
  if (!is.null(t)) {
    expect_identical(p$t, t[rows], label = label)
  }
  # prepare_panel() keeps that layout, and direct calls give its bits.
  x <- as.double(seq_along(ref))
  direct <- if (is.null(t)) rev_cumsum_by_group(x, g) else
    rev_cumsum_by_group(x, g, t)
  prepared <- if (is.null(t)) prepare_panel(g) else prepare_panel(g, t)
  expect_identical(direct, rev_cumsum_by_group(x, prepared), label = label)
}

test_that("every kind of id is laid out in the order of its values", {
  set.seed(21)
  n <- 2000L
  u <- sample(c(NA, 1:150), n, TRUE)
  t <- sample(c(2001:2015, NA), n, TRUE) + 0
  t_frac <- sample(c(0.5, -0, 0, NaN, NA, Inf, 1e300), n, TRUE)
  neg0 <- -0
  zeros <- sample(c(0, neg0, 1, NA), n, TRUE)
  # Each kind of id and the values whose order the groups take.
  kinds <- list(
    integer = list(u, u),
    factor = {
      f <- factor(u, levels = sample(unique(u[!is.na(u)])))
      list(f, as.integer(f))
    },
    logical = list(u %% 2 == 0, as.integer(u %% 2 == 0)),
    Date = list(as.Date("2020-01-01") + u, u),
    POSIXct = list(as.POSIXct("2020-01-01", tz = "UTC") + u * 3600, u),
    difftime = list(as.difftime(u, units = "days"), u),
    whole_double = list(u * 1e6, u),
    wide_integer = list(u * 14000000L, u),
    signed_zeros = list(zeros, replace(zeros, zeros == 0, 0)))
  for (name in names(kinds)) {
    for (tt in list(t, t_frac, NULL)) {
      expect_layout(kinds[[name]][[1L]], tt, kinds[[name]][[2L]], name)
    }
  }
  if (requireNamespace("bit64", quietly = TRUE)) {
    big <- bit64::as.integer64("9007199254740993") + u
    expect_layout(big, t, Corvalen:::group_key(big), "integer64")
  }
})

test_that("strings and fractions are coded by first appearance, or by value on
          many rows where an id comes back", {
  set.seed(22)
  latin <- iconv("\u00e9t\u00e9", "UTF-8", "latin1")
  pool <- c(sprintf("id%03d", 1:200), "\u00e9t\u00e9", latin, NA, "")
  g <- sample(pool, 3000, TRUE)
  utf8 <- enc2utf8(g)
  t <- sample(1:30, 3000, TRUE) + 0
  expect_layout(g, t, first_seen(utf8), "strings")
  frac <- sample(c(0.25, 1.5, NaN, NA, 1e10 + 0.5), 3000, TRUE)
  expect_layout(frac, t, first_seen(replace(frac, is.na(frac), NA)),
                "fractions")
  # Past the rows numbered by one hash: ids in runs keep their first
  # appearance (no sorting at all), ids that come back go by value.
  n <- Corvalen:::hash_rows + 1000L
  runs <- rep(sample(sprintf("k%06d", 1:(n / 10))), each = 10)[seq_len(n)]
  tn <- rep(1:10, length.out = n) + 0
  expect_layout(runs, tn, first_seen(runs), "strings in runs")
  s <- sample.int(n)
  expect_layout(runs[s], tn[s], runs[s], "strings shuffled")
  # Group statistics of such ids number the groups without sorting the
  # rows: the same bits as on the laid-out panel, and by group in the
  # order of the ids' values.
  g <- runs[s]
  x <- round(rnorm(n), 2)
  p <- prepare_panel(g)
  expect_bits(panel_mean(x, g), panel_mean(x, p))
  expect_bits(panel_within(x, g, tn[s]), panel_within(x, prepare_panel(g, tn[s])))
  by_id <- panel_sum(x, g, by_group = TRUE)
  expect_identical(by_id$g, sort(unique(g), method = "radix", na.last = TRUE))
  expect_identical(by_id, panel_sum(x, p, by_group = TRUE))
})

test_that("a list of id columns groups by their combinations", {
  set.seed(23)
  a <- sample(c("x", "y", NA), 500, TRUE)
  b <- sample(c(1:4, NA), 500, TRUE)
  t <- sample(1:6, 500, TRUE) + 0
  p <- Corvalen:::layout_rows(list(a, b), t, FALSE)
  pair <- paste(a, b)[p$o]
  expect_identical(first_seen(p$code), first_seen(pair))
  # Each group's rows are together and in order of period.
  runs <- rle(p$code)$lengths
  expect_identical(length(runs), length(unique(pair)))
  expect_false(any(diff(p$t)[diff(p$code) == 0] < 0))
})
