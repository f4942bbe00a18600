# ops_lag_quick(): the usual lag calls checked and run in one call. It must
# give the engine's values wherever it answers, and NULL (never an error)
# for every call that it leaves to the caller's general path.

lag_labels <- c(paste0("F", 9:1), "", paste0("L", 1:9))

# The engine on rows laid out by R's radix order of ids and periods.
radix_values <- function(x, g, t, n, kind, labels = NULL) {
  o <- order(g, t, na.last = TRUE, method = "radix")
  ops_lag(g, t, o, as.double(n), list(x), c("lag", "diff", "growth")[kind],
          labels = labels, input_order = TRUE)$values
}

test_that("direct calls on shuffled rows give the values of R's order", {
  set.seed(3)
  big <- rep(1:3, c(40L, 70L, 5L))
  panels <- list(
    plain = list(g = rep(1:4, each = 5L), t = rep(2001:2005, 4) + 0),
    gaps = list(g = rep(c(7L, -2L, 0L), each = 4L),
                t = c(1, 2, 4, 5, 3, 4, 5, 9, -1, 0, 1, 2)),
    # Missing ids form one group; missing periods have no partner.
    missing = list(g = c(1L, NA, 1L, NA, 1L, 2L, NA, 2L),
                   t = c(1, 1, NA, 2, 3, NaN, 3, 1)),
    # -0 is 0, and infinite periods sort at the ends.
    edges = list(g = c(1L, 1L, 1L, 1L, 2L, 2L),
                 t = c(-0, 1, Inf, -Inf, 2, 1)),
    # Groups longer than the insertion sort takes.
    long = list(g = big, t = unlist(lapply(tabulate(big), seq_len)) + 0.5),
    one_row = list(g = 5L, t = 3)
  )
  for (name in names(panels)) {
    p <- panels[[name]]
    s <- sample.int(length(p$g))
    g <- p$g[s]
    t <- p$t[s]
    x <- round(rnorm(length(g)), 1)
    names(x) <- paste0("r", seq_along(x))
    for (kind in 1:3) {
      for (n in list(1, -1L, c(2, -1, 1))) {
        labels <- if (length(n) > 1) lag_labels[n + 10]
        got <- ops_lag_quick(x, g, t, TRUE, n, FALSE, kind, FALSE, 1,
                             lag_labels)
        want <- radix_values(x, g, t, n, kind, labels)
        if (is.null(labels)) want <- want[[1L]]
        expect_identical(got, want, label = paste(name, kind, toString(n)))
      }
    }
  }
})

test_that("rows that R's order lays out give the same values", {
  set.seed(4)
  # Ids spread wide, and more rows than the counting sort takes.
  wide <- list(g = c(2L, 1L, 1L, 100000L, 2L, -7L), t = c(2, 1, 2, 5, 1, 3))
  m <- 2^20 + 5
  long <- list(g = sample(rep_len(1:1000, m)), t = sample.int(m) + 0)
  for (p in list(wide, long)) {
    x <- rnorm(length(p$g))
    for (kind in if (length(x) < 10) 1:3 else 2L) {
      expect_identical(
        ops_lag_quick(x, p$g, p$t, TRUE, c(1, -1), FALSE, kind, FALSE, 1,
                      lag_labels),
        radix_values(x, p$g, p$t, c(1, -1), kind, lag_labels[c(11, 9)]))
    }
  }
})

test_that("ids in order, and a prepared layout, are run as they are", {
  g <- c(1L, 1L, 2L, 2L, 2L)
  t <- c(1, 2, 1, 3, 2)
  x <- c(10L, 11L, 20L, 23L, 22L)
  want <- ops_lag(g, t, NULL, 1, list(x), "lag")$values[[1L]]
  for (sorted in c(TRUE, FALSE)) {
    expect_identical(ops_lag_quick(x, g, t, TRUE, 1L, sorted, 1L, FALSE, 1,
                                   lag_labels), want)
  }
  panel <- structure(list(code = g, t = t, o = NULL, n = 5), class =
                       "corvalen_panel")
  expect_identical(ops_lag_quick(x, panel, NULL, FALSE, 1L, FALSE, 1L,
                                 FALSE, 1, lag_labels), want)
  # A panel that checks its source's fingerprints, in the pass where they
  # are the layout and before it otherwise.
  prints <- ops_fingerprint(list(g, t), each = TRUE)
  fused <- structure(list(code = g, t = t, o = NULL, n = 5,
                          source = list(g = g, t = t), fingerprint = prints,
                          fused = TRUE), class = "corvalen_panel")
  apart <- fused
  apart$fused <- FALSE
  for (p in list(fused, apart)) {
    expect_identical(ops_lag_quick(x, p, NULL, FALSE, 1, FALSE, 1L, FALSE, 1,
                                   lag_labels), want)
    # Changed since: a report, the engine run once.
    p$source$t <- rev(t)
    r <- ops_lag_quick(x, p, NULL, FALSE, 1, FALSE, 1L, FALSE, 1, lag_labels)
    expect_identical(r, list(stale = TRUE))
  }
})

test_that("every other call is left to the general path", {
  g <- c(2L, 1L, 1L, 2L)
  t <- c(1, 1, 2, 2)
  x <- c(1, 2, 3, 4)
  panel <- structure(list(code = c(1L, 1L, 2L, 2L), t = c(1, 2, 1, 2),
                          o = c(2L, 3L, 1L, 4L), n = 4), class =
                       "corvalen_panel")
  quick <- function(x = c(1, 2, 3, 4), g = c(2L, 1L, 1L, 2L),
                    t = c(1, 1, 2, 2), t_given = TRUE, n = 1, sorted = FALSE,
                    kind = 1L, log = FALSE, scale = 1, labels = lag_labels) {
    ops_lag_quick(x, g, t, t_given, n, sorted, kind, log, scale, labels)
  }
  expect_false(is.null(quick()))
  expect_identical(quick(kind = 3L, log = TRUE, scale = 100L),
                   quick(kind = 3L, log = TRUE, scale = 100))
  cases <- list(
    x_factor = list(x = factor(1:4)), x_text = list(x = letters[1:4]),
    x_list = list(x = as.list(x)), x_matrix = list(x = matrix(x, 4)),
    x_short = list(x = 1:3), x_null = list(x = NULL),
    sorted_na = list(sorted = NA), sorted_text = list(sorted = "yes"),
    sorted_two = list(sorted = c(TRUE, TRUE)),
    g_double = list(g = as.double(g)), g_factor = list(g = factor(g)),
    t_integer = list(t = 1:4), t_date = list(t = structure(t, class = "Date")),
    t_short = list(t = t[-1]),
    step_zero = list(n = 0), step_na = list(n = NA_integer_),
    step_fraction = list(n = 1.5), step_huge = list(n = 2^53 + 2),
    step_text = list(n = "1"), step_none = list(n = double()),
    step_twice = list(n = c(1, 1)), steps_many = list(n = 1:10),
    steps_far = list(n = c(1, 10)), step_class = list(n = factor(1)),
    labels_short = list(n = 1:2, labels = lag_labels[-1]),
    labels_numbers = list(n = 1:2, labels = 1:19),
    kind_partners = list(kind = 0L), kind_beyond = list(kind = 4L),
    log_na = list(kind = 3L, log = NA), log_text = list(kind = 3L, log = "no"),
    scale_inf = list(kind = 3L, scale = Inf),
    scale_na = list(kind = 3L, scale = NA_integer_),
    scale_two = list(kind = 3L, scale = c(1, 2)),
    scale_logical = list(kind = 3L, scale = TRUE),
    scale_class = list(kind = 3L, scale = as.difftime(1, units = "secs")),
    panel_without_t = list(g = panel),
    no_panel = list(g = g, t_given = FALSE),
    not_a_panel = list(g = unclass(panel), t_given = FALSE),
    panel_rows = list(x = 1:3, g = panel, t_given = FALSE),
    panel_parts = list(g = structure(c(unclass(panel), cuts = 2),
                                     class = "corvalen_panel"),
                       t_given = FALSE),
    panel_null = list(g = NULL, t_given = FALSE)
  )
  for (name in names(cases)) {
    expect_null(do.call(quick, cases[[name]]), label = name)
  }
  # The panel of `panel_without_t`, called as a panel, is run.
  expect_false(is.null(quick(g = panel, t_given = FALSE)))
  # Repeated periods come back as the engine's report, with the layout's
  # input rows, for the caller's message.
  r <- quick(t = c(1, 1, 1, 2))
  expect_false(is.object(r))
  expect_identical(r$repeated, c(1, 2, 1))
  expect_identical(r$o, c(2L, 3L, 1L, 4L))
})
