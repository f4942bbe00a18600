# Panel summaries, repeated rows, gaps and complete grids against a plain-R
# reading of their rules, on small panels that each show one thing.

# The rules in plain R: groups by id (missing ids one group), periods
# without the missing ones.
ref_diag <- function(g, t) {
  key <- if (is.list(g)) do.call(paste, c(lapply(g, function(v) {
    ifelse(is.na(v), "<NA>", as.character(v))
  }), sep = "\r")) else ifelse(is.na(g), "<NA>", as.character(g))
  tn <- as.double(unclass(t))
  groups <- split(seq_along(key), factor(key, unique(key)))
  pair <- paste(key, tn, sep = "\n")
  repeated <- !is.na(tn) & (duplicated(pair) | duplicated(pair, fromLast = TRUE))
  all_t <- sort(unique(tn[!is.na(tn)]))
  per <- lapply(groups, function(r) sort(unique(tn[r][!is.na(tn[r])])))
  gaps <- do.call(rbind, c(list(data.frame(k = integer(), from = double(),
                                           to = double())),
    lapply(seq_along(per), function(k) {
      p <- per[[k]]
      j <- which(diff(p) > 1)
      data.frame(k = rep(k, length(j)), from = p[j] + 1, to = p[j + 1] - 1)
    })))
  list(groups = groups, repeated = repeated, all_t = all_t, per = per,
       gaps = gaps, tn = tn, key = key)
}

panels <- list(
  balanced = list(g = rep(1:3, each = 3), t = rep(2001:2003, 3)),
  gaps = list(g = c(1, 1, 1, 2, 2), t = c(1, 4, 5, 1, 3)),
  one_row = list(g = c("a", "b", "b"), t = c(7, 7, 8)),
  missing = list(g = c(NA, NA, 1, 1, 1), t = c(1, 3, NA, 2, 4)),
  repeats = list(g = c(2, 2, 2, 1, 1), t = c(5, 5, 6, 1, 1)),
  shuffled = list(g = c(3, 1, 3, 2, 1, 3), t = c(9, 2, 7, 4, 1, 8)),
  calendar = list(g = c(1, 1, 1, 2), t = as.Date("2020-01-01") + c(0, 1, 3, 1)),
  composite = list(g = list(a = c(1, 1, 1, 2), b = c("x", "x", "y", "x")),
                   t = c(1L, 3L, 1L, 2L)),
  wide = list(g = c(1, 1, 1, 2, 2, 2), t = c(5, 6, 9, -2^31, 2 - 2^31, 7)),
  zero = list(g = integer(), t = double()))

test_that("the summary counts what its rules say", {
  for (name in names(panels)) {
    g <- panels[[name]]$g
    t <- panels[[name]]$t
    r <- ref_diag(g, t)
    s <- panel_summary(g, t)
    sizes <- lengths(r$groups)
    na_id <- if (is.list(g)) Reduce(`|`, lapply(g, is.na)) else is.na(g)
    want <- list(
      rows = length(r$key), groups = length(r$groups),
      periods = length(r$all_t),
      rows_per_group = if (length(sizes)) c(min = min(sizes),
        median = stats::median(sizes), max = max(sizes))
        else c(min = NA_real_, median = NA_real_, max = NA_real_),
      balanced = all(lengths(r$per) == length(r$all_t)),
      consecutive = nrow(r$gaps) == 0,
      groups_with_gaps = length(unique(r$gaps$k)),
      rows_missing_id = sum(na_id), rows_missing_period = sum(is.na(r$tn)),
      rows_repeated = sum(r$repeated))
    got <- unclass(s)[names(want)]
    got$rows_per_group <- as.double(got$rows_per_group)
    want$rows_per_group <- as.double(want$rows_per_group)
    expect_equal(got, want, label = name)
    if (length(r$all_t)) {
      expect_identical(s$first, t[which(unclass(t) == min(r$all_t))[1]],
                       label = name)
      expect_identical(s$last, t[which(unclass(t) == max(r$all_t))[1]],
                       label = name)
    }
    expect_identical(panel_repeated(g, t), r$repeated, label = name)
    # A prepared panel gives the same answers.
    p <- prepare_panel(g, t)
    expect_identical(summary(p), s, label = name)
    expect_identical(panel_repeated(p), r$repeated, label = name)
  }
  s <- panel_summary(c(1, 1, 2))
  expect_identical(c(s$groups, s$periods), c(2L, NA))
  expect_output(print(panel_summary(panels$gaps$g, panels$gaps$t)),
                "balanced: no; consecutive: no \\(2 groups with gaps\\)")
  df <- as.data.frame(panel_summary(panels$calendar$g, panels$calendar$t))
  expect_identical(df$first, as.Date("2020-01-01"))
  expect_identical(nrow(df), 1L)
})

test_that("gaps and grids list what the rules say, in layout order", {
  # (The wide panel's grid would be too large.)
  for (name in setdiff(names(panels), c("repeats", "wide"))) {
    g <- panels[[name]]$g
    t <- panels[[name]]$t
    r <- ref_diag(g, t)
    got <- suppressWarnings(panel_gaps(g, t))
    ord <- order(as.character(got[[1L]]), got$from)
    ref_ord <- order(names(r$groups)[r$gaps$k], r$gaps$from)
    expect_equal(as.double(unclass(got$from))[ord], r$gaps$from[ref_ord],
                 label = name)
    expect_equal(got$missing[ord], (r$gaps$to - r$gaps$from + 1)[ref_ord],
                 label = name)
    expect_identical(class(got$from), class(t), label = name)
    for (span in c("group", "panel")) {
      grid <- suppressWarnings(panel_complete(g, t, span = span))
      rows <- grid$row[!is.na(grid$row)]
      # Every row with a period appears once, at its own period.
      expect_setequal(rows, which(!is.na(r$tn)))
      expect_identical(grid$t[!is.na(grid$row)], t[rows], label = name)
      n_pairs <- if (span == "group") sum(vapply(r$per, function(p) {
        if (length(p)) max(p) - min(p) + 1 else 0
      }, 0)) else length(r$groups) * (if (length(r$all_t))
        diff(range(r$all_t)) + 1 else 0)
      expect_identical(nrow(grid), as.integer(n_pairs),
                       label = paste(name, span))
    }
  }
  # Completing a panel without gaps returns every row once, in layout order.
  b <- panels$balanced
  o <- c(9, 1, 5, 2, 8, 3, 4, 7, 6)
  grid <- panel_complete(b$g[o], b$t[o])
  expect_identical(grid$row, order(b$g[o], b$t[o]))
  expect_named(grid, c("g", "t", "row"))
  # Ids and periods named and classed as given.
  d <- data.frame(firm = c("b", "a", "a"), year = c(2001L, 2001L, 2003L))
  grid <- panel_complete(d$firm, d$year, span = "panel")
  # (Few string ids are numbered in order of appearance.)
  expect_identical(grid, data.frame(
    firm = rep(c("b", "a"), each = 3), year = rep(2001:2003, 2),
    row = c(1L, NA, NA, 2L, NA, 3L)))
  gaps <- panel_gaps(d[c("firm")], d$year)
  expect_identical(gaps, data.frame(firm = "a", from = 2002L, to = 2002L,
                                    missing = 1))
  # Periods that fall within a group of a panel taken as sorted are read
  # in order of period all the same.
  p <- prepare_panel(c(1, 1, 1), c(3, 1, 5), sorted = TRUE)
  expect_identical(panel_gaps(p)$from, c(2, 4))
  expect_identical(panel_complete(p)$row, c(2L, NA, 1L, NA, 3L))
  ym <- structure(c(2020, 2020 + 3 / 12), class = "yearmon")
  expect_identical(panel_gaps(c(1, 1), ym)$from,
                   structure(2020 + 1 / 12, class = "yearmon"))
})

test_that("grids and gaps give the ids that `[` gives, for any kind of id", {
  # A class whose `[` gives another type: its ids are gathered by `[`.
  registerS3method("[", "corvalen_test_id", function(x, i) {
    structure(as.character(unclass(x)[i]), class = "corvalen_test_id")
  })
  unit <- structure(factor(c("u", "v", "v", "u", NA)), label = "unit")
  ids <- list(
    integer = c(2L, 1L, 1L, 2L, NA), double = c(2.5, 1, 1, 2.5, NaN),
    character = c("b", "a", "a", "b", NA), factor = unit,
    logical = c(TRUE, FALSE, FALSE, TRUE, NA),
    date = as.Date("2020-01-01") + c(5, 1, 1, 5, 9), sequence = 1:5,
    other = structure(c(2, 1, 1, 2, 3), class = "corvalen_test_id"),
    columns = list(a = unit, b = c(1L, 1L, 1L, 1L, 2L)))
  t <- c(3, 1, 4, 5, 2)
  for (name in names(ids)) {
    id <- ids[[name]]
    grids <- list(panel_complete(id, t), panel_complete(prepare_panel(id, t)))
    for (grid in grids) {
      # Each pair's group: that of the last row at or before it, as every
      # group's span starts at a row.
      held <- grid$row[!is.na(grid$row)]
      rows <- held[cumsum(!is.na(grid$row))]
      want <- if (is.list(id)) lapply(id, `[`, rows) else list(id = id[rows])
      expect_identical(unclass(grid)[names(want)], want, label = name)
      expect_identical(names(grid), c(names(want), "t", "row"), label = name)
    }
    # Gaps take the ids of a prepared panel by group, and otherwise from
    # the rows as given: the same ids.
    expect_identical(panel_gaps(id, t), panel_gaps(prepare_panel(id, t)),
                     label = name)
  }
})

test_that("diagnostics refuse what they cannot answer, with the call", {
  cases <- list(
    list(quote(panel_gaps(c(1, 1), c(0.5, 2))), "whole-number periods"),
    list(quote(panel_complete(c(1, 1), c(1, 1))),
         "2 rows share a group and a period"),
    list(quote(panel_complete(c(1, 2), c(1, 3e9), span = "panel")),
         "The grid would hold 6,000,000,000 rows"),
    list(quote(panel_complete(c(1, 1), c(1, 2), span = "all")),
         "`span` must be \"group\" or \"panel\""),
    list(quote(panel_repeated(c(1, 1))), "`t` is missing"),
    list(quote(panel_gaps(prepare_panel(c(1, 1)))), "has no periods"),
    list(quote(panel_repeated(prepare_panel(c(1, 1), c(1, 2)), t = 1:2)),
         "must not be given"),
    list(quote(panel_summary(c(1, 1), letters[1:2])), "`t` must be a numeric"),
    # Neither a formula nor an S4 object is taken for periods.
    list(quote(panel_summary(1:3, ~a)), "A formula names a column"),
    list(quote(panel_gaps(1:3, ~a)), "A formula names a column"),
    list(quote(panel_repeated(1, methods::new("dgCMatrix_like_s4"))),
         "`t` must be a numeric"),
    list(quote(panel_complete(1, methods::new("dgCMatrix_like_s4"))),
         "`t` must be a numeric"),
    # Periods whose steps cannot all be listed: infinite ones, and beyond
    # +-2^53, where the missing periods have no doubles.
    list(quote(panel_gaps(c(1, 1, 1), c(1, Inf, 3))), "infinite periods"),
    list(quote(panel_complete(c(1, 1), c(1, -Inf))), "infinite periods"),
    list(quote(panel_gaps(c(1, 1), c(2^53, 2^53 + 4))), "beyond +-2^53"),
    list(quote(panel_gaps(c(1, 1), c(2^60, 2^60 + 1024))), "beyond +-2^53"),
    list(quote(panel_gaps(c(1, 1), c(2^53, 2^53 + 2))), "beyond +-2^53"),
    list(quote(panel_complete(1, -2^53 - 2)), "beyond +-2^53"),
    # The data-frame form wants a data frame and periods.
    list(quote(panel_summary(1:2, by = ~a)), "`by` names columns"),
    list(quote(panel_gaps(data.frame(a = 1:2), by = ~a)), "`t` is missing"))
  methods::setClass("dgCMatrix_like_s4", representation(x = "numeric"),
                    where = globalenv())
  on.exit(methods::removeClass("dgCMatrix_like_s4", where = globalenv()))
  for (case in cases) {
    cnd <- catch_condition(eval(case[[1L]]))
    expect_s3_class(cnd, "corvalen_error")
    expect_identical(conditionCall(cnd), case[[1L]])
    expect_match(conditionMessage(cnd), case[[2L]], fixed = TRUE)
  }
  # The lag functions' refusal points to panel_repeated().
  expect_error(panel_lag(1:2, c(1, 1), c(1, 1)), "panel_repeated() flags",
               fixed = TRUE)
})

test_that("grids and gaps reach the edge of the exact whole numbers", {
  # A grid that ends at 2^53 is made (the last whole number before the
  # doubles' spacing grows to 2), in each of its ways.
  edge <- 2^53
  cases <- list(
    list(g = 1, t = edge, span = "group", period = edge),
    list(g = 1, t = edge, span = "panel", period = edge),
    list(g = 1:2, t = c(edge, 1), span = "group", period = c(edge, 1)),
    list(g = c(1, 1), t = c(edge - 2, edge), span = "group",
         period = edge - 2:0),
    list(g = c(1, 1), t = c(-edge, 2 - edge), span = "panel",
         period = -edge + 0:2),
    list(g = 1, t = .POSIXct(edge, tz = "UTC"), span = "group",
         period = .POSIXct(edge, tz = "UTC")))
  for (case in cases) {
    grid <- panel_complete(case$g, case$t, span = case$span)
    expect_identical(grid$t, case$period)
    expect_identical(grid$row[!is.na(grid$row)], seq_along(case$g))
  }
  gaps <- panel_gaps(c(1, 1), c(edge - 3, edge))
  expect_identical(unclass(gaps)[c("from", "to", "missing")],
                   list(from = edge - 2, to = edge - 1, missing = 2))
  # Gaps counted exactly by the summary, beyond 2^53 too (doubles two
  # apart there have one whole number between them).
  s <- list(panel_summary(c(1, 1), c(2^53, 2^53 + 2)),
            panel_summary(c(1, 1), c(2^60, 2^60 + 256)),
            panel_summary(c(1, 1), c(-1, 1e-300)),
            panel_summary(c(1, 1, 2, 2), c(2^53 - 1, 2^53, 0.5, 1.5)))
  expect_identical(vapply(s, `[[`, NA, "consecutive"),
                   c(FALSE, FALSE, FALSE, TRUE))
})

test_that("integer64 periods keep their class in every diagnostic", {
  skip_if_not_installed("bit64")
  t <- bit64::as.integer64(c(2^52, 2^52 + 3, 5, NA))
  g <- c(1, 1, 2, 2)
  s <- panel_summary(g, t)
  expect_identical(list(s$first, s$last), list(t[3], t[2]))
  gaps <- panel_gaps(g, t)
  expect_identical(list(gaps$from, gaps$to), list(t[1] + 1L, t[2] - 1L))
  grid <- panel_complete(g, t)
  expect_identical(grid$t, c(t[1] + 0:3, t[3]))
  expect_identical(panel_complete(1:2, bit64::as.integer64(c(-2^53, 2^53)),
                                  span = "group")$t,
                   bit64::as.integer64(c(-2^53, 2^53)))
})

test_that("diagnostics take a panel frame, or a data frame with `by`", {
  df <- data.frame(firm = c("b", "a", "a", "b", "a"),
                   year = c(2001L, 2001L, 2003L, 2001L, 2004L),
                   y = 1:5)
  pdf <- panel_frame(df, by = ~firm, t = ~year)
  v <- list(summary = panel_summary(df$firm, df$year),
            repeated = panel_repeated(df$firm, df$year),
            gaps = panel_gaps(df$firm, df$year))
  for (form in list(list(pdf), list(df, by = ~firm, t = ~year),
                    list(df, by = "firm", t = "year"))) {
    expect_identical(do.call(panel_summary, form), v$summary)
    expect_identical(do.call(panel_repeated, form), v$repeated)
    # Named by the data's columns.
    expect_identical(do.call(panel_gaps, form),
                     `names<-`(v$gaps, c("firm", "from", "to", "missing")))
  }
  expect_identical(panel_summary(df, by = ~firm)$periods, NA)
  u <- df[-4, ]
  grid <- panel_complete(u, by = ~firm, t = ~year, span = "panel")
  expect_named(grid, c("firm", "year", "row"))
  expect_identical(grid$row, c(1L, NA, NA, NA, 2L, NA, 3L, 4L))
  expect_identical(panel_complete(panel_frame(u, by = ~firm, t = ~year)),
                   panel_complete(u, by = ~firm, t = ~year))
  # A data frame without `by` or a panel is a data frame of id columns.
  expect_identical(panel_summary(df["firm"])$groups, 2L)
  expect_error(panel_summary(pdf, by = ~year), "contradicts")
})
