# Group sums, means, counts and the within transform against sum() and
# weighted_mean() applied group by group in plain R.

# Each group's input rows in layout order: groups by their ids (missing ids
# one group), rows by period (stable, missing last) or in input order.
ref_groups <- function(g, t = NULL) {
  key <- if (is.list(g)) do.call(paste, c(lapply(g, as.character), sep = "\r"))
         else as.character(g)
  if (is.list(g)) key[Reduce(`|`, lapply(g, is.na))] <- NA
  key[is.na(if (is.list(g)) key else g)] <- "<missing>"
  if (!is.list(g)) key[is.na(g)] <- "<missing>"
  lapply(split(seq_along(key), factor(key, unique(key))), function(rows) {
    if (is.null(t)) rows else rows[order(t[rows], na.last = TRUE,
                                         method = "radix")]
  })
}

ref_stat <- function(stat, x, g, t = NULL, w = NULL, add_mean = FALSE) {
  x <- as.double(x)
  out <- if (stat == "count") integer(length(x)) else double(length(x))
  wm <- function(rows) {
    weighted_mean(x[rows], if (is.null(w)) rep(1, length(rows)) else w[rows])
  }
  for (rows in ref_groups(g, t)) {
    out[rows] <- switch(stat,
      sum = if (is.null(w)) sum(x[rows], na.rm = TRUE) else {
        # Products of these small dyadic fixtures are exact in double, so
        # R's long double sum of them is the weighted sum.
        p <- (w * x)[rows]
        sum(p[!is.na(x[rows]) & !is.na(w[rows])])
      },
      mean = wm(rows),
      count = sum(!is.na(x[rows])),
      within = {
        d <- x[rows] - wm(rows)
        d[is.na(x[rows]) | (if (is.null(w)) FALSE else is.na(w[rows]))] <-
          NA_real_
        d
      })
  }
  if (stat == "within" && add_mean) {
    m <- weighted_mean(x, if (is.null(w)) rep(1, length(x)) else w)
    out <- out + m
  }
  out
}

stat_fun <- list(sum = panel_sum, mean = panel_mean, count = panel_count,
                 within = panel_within)

call_stat <- function(stat, x, g, t = NULL, w = NULL, ...) {
  args <- list(x, g)
  if (!is.null(t)) args$t <- t
  if (!is.null(w)) args$w <- w
  do.call(stat_fun[[stat]], c(args, list(...)))
}

test_that("every statistic matches sum() and weighted_mean() group by group", {
  set.seed(30)
  n <- 60
  dyadic <- function(k) sample(c(-24:24, NA) / 8, k, TRUE)
  x <- dyadic(n)
  x[c(4, 17)] <- c(NaN, Inf)
  w <- sample(c(0:4, -1, 0.5, NA), n, TRUE)
  g <- sample(c(1:7, NA), n, TRUE)
  g[60] <- 99L # a group of one row
  t <- sample(c(1:12, 15, NA), n, TRUE)
  panels <- list(
    shuffled = list(g = g, t = t),
    sorted = list(g = sort(g, na.last = TRUE), t = seq_len(n)),
    no_periods = list(g = g, t = NULL),
    character = list(g = c(letters, LETTERS, letters)[g + 1L], t = t),
    factor = list(g = factor(g, levels = c(7:1, 99)), t = t),
    double = list(g = g + 0.5, t = t),
    date = list(g = as.Date("2020-01-01") + g, t = t + 0.25),
    composite = list(g = list(a = g %% 3, b = as.character(g)), t = t),
    # Periods that rise within each group in input order, groups mixed.
    by_period = list(g = g[order(t)], t = t[order(t)]))
  # Random doubles for the means (whose reference holds for any values),
  # dyadic ones for the sums.
  xr <- rnorm(n) * 10^sample(-3:3, n, TRUE)
  xr[c(5, 9, 21)] <- c(NA, -Inf, NaN)
  for (name in names(panels)) {
    pg <- panels[[name]]$g
    pt <- panels[[name]]$t
    for (ww in list(NULL, w)) {
      label <- paste(name, if (is.null(ww)) "unweighted" else "weighted")
      expect_bits(call_stat("sum", x, pg, pt, ww),
                  ref_stat("sum", x, pg, pt, ww), label = label)
      for (stat in c("mean", "within")) {
        expect_bits(call_stat(stat, xr, pg, pt, ww),
                    ref_stat(stat, xr, pg, pt, ww),
                    label = paste(stat, label))
      }
      expect_bits(call_stat("within", xr, pg, pt, ww, add_mean = TRUE),
                  ref_stat("within", xr, pg, pt, ww, add_mean = TRUE),
                  label = paste("within + mean", label))
      p <- if (is.null(pt)) prepare_panel(pg) else prepare_panel(pg, pt)
      expect_bits(call_stat("mean", xr, p, NULL, ww),
                  ref_stat("mean", xr, pg, pt, ww),
                  label = paste("prepared", label))
    }
    expect_identical(call_stat("count", x, pg, pt),
                     ref_stat("count", x, pg, pt), label = name)
  }
  # Sums of random doubles: R's own sum(), whose last bit depends on the
  # order of the rows.
  expect_bits(panel_sum(xr, g, t), ref_stat("sum", xr, g, t))
  # Integer and logical values are taken as double.
  i <- sample(c(-3:3, NA), n, TRUE)
  expect_bits(panel_mean(i, g, t, w = w), ref_stat("mean", i, g, t, w))
  expect_identical(panel_sum(i > 0, g), ref_stat("sum", i > 0, g))
})

test_that("sums round as sum() does, beyond the largest double too", {
  big <- .Machine$double.xmax
  cases <- list(c(big, big * 2^-54), c(big, big), c(-big, -big), c(big, -big),
                c(Inf, -Inf), c(0.1, 0.2, 0.3), numeric())
  for (x in cases) {
    g <- rep(1L, length(x))
    expect_bits(panel_sum(x, g), rep(sum(x), length(x)),
                label = paste(x, collapse = ", "))
    expect_bits(panel_sum(x, g, w = rep(1, length(x))),
                rep(sum(x), length(x)))
  }
  # A zero-weight group and an empty group have no mean; their sums are 0.
  expect_identical(panel_mean(c(1, 2, NA), c(1, 1, 2), w = c(1, -1, 1)),
                   rep(NA_real_, 3))
  expect_identical(panel_sum(c(NA, NaN), c(1, 1)), c(0, 0))
  expect_identical(panel_count(c(NA, NaN, 1), c(1, 1, 1)), rep(1L, 3))
})

test_that("permuted rows with periods give permuted results", {
  set.seed(31)
  # Distinct (group, period) pairs: rows that shared one would keep their
  # input order, which a permutation changes.
  n <- 200
  pairs <- sample(20 * 50, n)
  g <- (pairs - 1) %/% 50 + 1
  t <- (pairs - 1) %% 50 + 0.5
  x <- rnorm(n) * 1e6
  w <- runif(n)
  o <- sample(n)
  for (stat in c("sum", "mean", "within")) {
    expect_identical(call_stat(stat, x[o], g[o], t[o], w[o]),
                     call_stat(stat, x, g, t, w)[o], label = stat)
  }
})

test_that("results by group: ids as given, in layout order, with names", {
  d <- data.frame(firm = c("b", "a", "b", NA, "a"), year = c(2, 1, 1, 1, 2),
                  y = c(1, 2, 3, 4, NA), z = 1:5)
  # Groups come in the layout's order; compare them in the order of ids.
  by_id <- function(r) {
    r <- r[order(r[[1L]]), , drop = FALSE]
    row.names(r) <- NULL
    r
  }
  got <- panel_mean(d[c("y", "z")], d$firm, d$year, by_group = TRUE)
  expect_identical(by_id(got), data.frame(firm = c("a", "b", NA),
                                          y = c(2, 2, 4), z = c(3.5, 2, 4)))
  expect_identical(by_id(panel_count(d$y, d["firm"], by_group = TRUE)),
                   data.frame(firm = c("a", "b", NA), count = c(1L, 2L, 1L)))
  f <- factor(d$firm, levels = c("b", "a"))
  expect_identical(by_id(panel_sum(d$z, f, by_group = TRUE)),
                   data.frame(f = factor(c("b", "a", NA), levels = c("b", "a")),
                              sum = c(4, 7, 4)))
  # A prepared panel gives the ids it was made from.
  p <- prepare_panel(d[c("firm", "year")])
  expect_named(panel_sum(d$y, p, by_group = TRUE), c("firm", "year", "sum"))
  p <- prepare_panel(d$firm, d$year)
  expect_identical(panel_sum(d$y, p, by_group = TRUE),
                   panel_sum(d$y, d$firm, d$year, by_group = TRUE))
  # Zero rows.
  expect_identical(panel_mean(double(), integer(), by_group = TRUE),
                   data.frame(g = integer(), mean = double()))
  expect_identical(panel_within(c(a = 1, b = 3), c(1, 1)), c(a = -1, b = 1))
  # Inputs are never modified.
  before <- d
  invisible(panel_within(d$y, d$firm, d$year))
  expect_identical(d, before)
  # A statistic named like an id column is named by the statistic too.
  m <- mtcars[1:6, ]
  got <- panel_sum(m[c("cyl", "mpg")], m[c("cyl", "vs")], by_group = TRUE)
  expect_named(got, c("cyl", "vs", "sum.cyl", "mpg"))
  expect_identical(got$sum.cyl, got$cyl * panel_count(m$cyl, m[c("cyl", "vs")],
                                                      by_group = TRUE)$count)
  mean_id <- data.frame(mean = m$cyl)
  expect_named(panel_mean(m$mpg, mean_id, by_group = TRUE),
               c("mean", "mean.mean"))
})

test_that("the within transform of zero rows and of one row per group", {
  p0 <- prepare_panel(integer(0))
  for (w in list(NULL, double())) {
    for (g in list(integer(0), p0)) {
      expect_identical(panel_within(double(), g, w = w, add_mean = TRUE),
                       double())
    }
  }
  expect_identical(panel_within(data.frame(y = double()), integer(0),
                                add_mean = TRUE), data.frame(y = double()))
  # Every group of one row: all zeros, with a warning, whatever the path.
  d <- data.frame(firm = c(1, 1, 2, 2), year = c(1, 2, 1, 2), y = c(1, 4, 2, 8))
  calls <- list(
    quote(panel_within(d, by = ~firm + year, cols = "y")),
    quote(panel_within(d$y, d[c("firm", "year")])),
    quote(panel_within(d$y, prepare_panel(d[c("firm", "year")]))),
    quote(panel_within(d$y, 4:1)),
    quote(panel_within(d$y, c("d", "c", "b", "a"), add_mean = TRUE)))
  for (call in calls) {
    cnd <- catch_condition(r <- eval(call))
    expect_s3_class(cnd, "corvalen_warning")
    expect_match(conditionMessage(cnd), "Every group of the within")
    expect_identical(conditionCall(cnd), call)
  }
  expect_silent(panel_within(d, by = ~firm, cols = "y"))
  expect_silent(panel_within(1, 1))
})

test_that("prepared panels, in parts and as futures, give the same bits", {
  set.seed(32)
  n <- 500
  g <- sample(c(1:40, NA), n, TRUE)
  t <- sample(1:30, n, TRUE)
  x <- data.frame(a = rnorm(n), b = sample(c(1:9, NA), n, TRUE))
  w <- runif(n)
  calls <- function(p) {
    list(sum = panel_sum(x, p, w = w), mean = panel_mean(x$a, p,
                                                         by_group = TRUE),
         count = panel_count(x, p, by_group = TRUE),
         within = panel_within(x, p, w = w, add_mean = TRUE))
  }
  want <- list(sum = panel_sum(x, g, t, w = w),
               mean = panel_mean(x$a, g, t, by_group = TRUE),
               count = panel_count(x, g, t, by_group = TRUE),
               within = panel_within(x, g, t, w = w, add_mean = TRUE))
  want$mean <- setNames(want$mean, c("g", "mean"))
  want$count <- setNames(want$count, c("g", "a", "b"))
  expect_identical(calls(prepare_panel(g, t)), want)
  plans <- "sequential"
  if (requireNamespace("future", quietly = TRUE) &&
      !nzchar(Sys.getenv("CORVALEN_EMULATED_FPU")) &&
      identical(Sys.getenv("NOT_CRAN"), "true")) {
    plans <- c(plans, "multisession")
    oplan <- future::plan()
    on.exit(future::plan(oplan), add = TRUE)
  }
  o <- order(g, t)
  for (plan in plans) {
    if (plan != "sequential") future::plan(plan, workers = 2)
    expect_identical(calls(prepare_panel(g, t, parts = 5)), want,
                     label = plan)
    # Rows in order: parts are ranges of rows.
    expect_identical(panel_mean(x$a[o], prepare_panel(g[o], t[o], parts = 3)),
                     panel_mean(x$a, g, t)[o], label = plan)
    bad <- unclass(prepare_panel(g, t, parts = 4))
    bad$code[[3]] <- as.double(bad$code[[3]])
    class(bad) <- "corvalen_panel"
    cnd <- catch_condition(panel_sum(x$a, bad))
    expect_s3_class(cnd, "corvalen_error")
    expect_identical(conditionMessage(cnd), paste(
      "Part 3 of 4 failed: `code` must be an integer vector"), label = plan)
  }
})

test_that("bad arguments are refused with the user's call", {
  x <- c(1, 2, 3)
  g <- c(1, 1, 2)
  cases <- list(
    list(quote(panel_sum(x)), "`g` is missing"),
    list(quote(panel_mean(x, g, w = c(1, 2))), "`w` must have the same length as `x` (3), not 2."),
    list(quote(panel_mean(x, g, w = "a")), "`w` must be a numeric vector, not a character vector"),
    list(quote(panel_sum(letters[1:3], g)), "`x` must be a numeric vector"),
    list(quote(panel_count(x, g, by_group = NA)), "`by_group` must be TRUE or FALSE."),
    list(quote(panel_within(x, g, add_mean = "yes")), "`add_mean` must be TRUE or FALSE."),
    list(quote(panel_sum(x, g[1:2])), "must have the same length"),
    list(quote(panel_sum(x, prepare_panel(g), t = 1:3)), "`t` must not be given with a prepared panel"),
    list(quote(panel_sum(1:4, prepare_panel(g))), "`x` has 4 rows but the prepared panel `g` has 3."))
  for (case in cases) {
    cnd <- catch_condition(eval(case[[1L]]))
    expect_s3_class(cnd, "corvalen_error")
    expect_identical(conditionCall(cnd), case[[1L]])
    expect_match(conditionMessage(cnd), case[[2L]], fixed = TRUE)
  }
})
