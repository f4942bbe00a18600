# Panels that cannot go stale: prepared panels against in-place writes into
# the caller's data, and panels kept with a data frame by panel_frame().

# Three units over four years, rows in order, so that prepare_panel() would
# otherwise keep the caller's own vectors as its layout.
small_table <- function() {
  data.table::data.table(id = rep(1:3, each = 4),
                         year = rep(2001:2004, 3) + 0,
                         x = c(1, 2, 4, 8, 16, 32, 64, 128, 3, 5, 7, 11),
                         w = rep(c(1, 2, 0.5, 4), 3))
}

# data.table's `:=`, run from the global environment: data.table takes `[`
# as its own only in code that knows it, which a package's tests, run in
# its namespace, do not.
assign_in <- function(dt, call) {
  eval(call, list(dt = dt), globalenv())
  invisible(dt)
}

expect_stale <- function(expr) {
  err <- tryCatch(expr, error = function(e) e)
  expect_s3_class(err, "corvalen_stale_panel")
  expect_s3_class(err, "corvalen_error")
  expect_match(conditionMessage(err), "prepare it again", fixed = TRUE)
  expect_false(is.null(conditionCall(err)))
}

# The value of `expr` and the rebuild messages it gave.
with_rebuilds <- function(expr) {
  said <- list()
  value <- withCallingHandlers(expr, corvalen_panel_rebuilt = function(m) {
    said[[length(said) + 1L]] <<- m
    invokeRestart("muffleMessage")
  })
  list(value = value, said = said)
}

test_that("a prepared panel owns its layout and refuses ids or periods changed in place", {
  skip_if_not_installed("data.table")
  writes <- list(
    setorder = function(dt) data.table::setorder(dt, -year),
    set_id = function(dt) data.table::set(dt, 2L, "id", 3L),
    assign_period = function(dt) assign_in(dt, quote(dt[3L, year := 2010])),
    assign_value = function(dt) assign_in(dt, quote(dt[, x := x * 2]))
  )
  for (name in names(writes)) {
    dt <- small_table()
    p <- prepare_panel(dt$id, dt$year)
    writes[[name]](dt)
    # The layout is the panel's own: the caller's write did not reach it.
    expect_identical(unclass(p)$code, rep(1:3, each = 4), label = name)
    expect_identical(unclass(p)$t, rep(2001:2004, 3) + 0, label = name)
    if (name == "assign_value") {
      # Values are read on each call: the right answer for the new values.
      expect_identical(panel_lag(dt$x, p), panel_lag(dt$x, dt$id, dt$year))
      next
    }
    calls <- list(quote(panel_lag(dt$x, p)), quote(panel_mean(dt$x, p)),
                  quote(panel_count(dt$x, p, by_group = TRUE)),
                  quote(panel_within(dt[, c("x", "w")], p)),
                  quote(rev_cumsum_by_group(dt$x, p)),
                  quote(first_differences(dt$x, p, cell_weight = dt$w)),
                  quote(panel_roll(dt$x, p, width = 2)),
                  quote(panel_cumsum(dt$x, p)), quote(panel_fill(dt$x, p)),
                  quote(panel_summary(p)), quote(panel_parts(p)))
    for (call in calls) {
      expect_stale(eval(call))
    }
    expect_match(capture.output(print(p))[5],
                 "changed in place since: yes", fixed = TRUE)
  }
  # A panel of composite and character ids, and one in parts, as well.
  dt <- small_table()
  assign_in(dt, quote(dt[, name := letters[id]]))
  p <- prepare_panel(list(dt$name, dt$id), dt$year, parts = 2)
  expect_identical(panel_diff(dt$x, p), panel_diff(dt$x, dt$id, dt$year))
  data.table::set(dt, 1L, "name", "z")
  expect_stale(panel_diff(dt$x, p))
})

test_that("a large panel is checked beside the work of each call", {
  # Past a few MB of ids and periods the check runs on a helper thread while
  # the lag, statistic, kernel or diagnostic runs; its result is used only
  # when the panel was found unchanged.
  skip_if_not_installed("data.table")
  n <- 600000L
  dt <- data.table::data.table(id = rep(seq_len(n / 6), each = 6),
                               year = rep(2001:2006, n / 6) + 0,
                               x = rnorm(n), w = runif(n))
  p <- prepare_panel(dt$id, dt$year)
  pd <- panel_frame(data.table::copy(dt), by = ~id, t = ~year)
  expect_identical(panel_mean(dt$x, p, w = dt$w),
                   panel_mean(dt$x, dt$id, dt$year, w = dt$w))
  expect_identical(panel_diff(dt$x, p, n = 1:2),
                   panel_diff(dt$x, dt$id, dt$year, n = 1:2))
  data.table::set(dt, n, "year", 2010)
  calls <- list(quote(panel_lag(dt$x, p)), quote(panel_diff(dt$x, p, n = 1:2)),
                quote(panel_mean(dt$x, p, w = dt$w)),
                quote(panel_count(dt$x, p, by_group = TRUE)),
                quote(rev_cumsum_by_group(dt$x, p)),
                quote(forward_weight_transform(dt$w, p, cell_weight = dt$x)),
                quote(first_differences(dt$x, p, cell_weight = dt$w)),
                quote(panel_roll(dt$x, p, width = 3)),
                quote(panel_cumsum(dt$x, p)),
                quote(panel_summary(p)), quote(panel_gaps(p)),
                quote(panel_repeated(p)), quote(panel_complete(p)))
  for (call in calls) {
    expect_stale(eval(call))
  }
  # A panel frame is rebuilt from the changed column instead.
  data.table::set(pd, n, "year", 2010)
  r <- with_rebuilds(panel_sum(pd, cols = "x", w = "w", by_group = TRUE))
  expect_length(r$said, 1L)
  expect_identical(as.data.frame(r$value),
                   panel_sum(list(x = pd$x), g = pd$id, pd$year,
                             w = pd$w, by_group = TRUE))
})

test_that("a panel of shuffled rows is checked on every call of the lag functions", {
  skip_if_not_installed("data.table")
  o <- c(5, 1, 9, 2, 12, 3, 7, 4, 6, 8, 10, 11)
  dt <- data.table::as.data.table(lapply(small_table(), `[`, o))
  p <- prepare_panel(dt$id, dt$year)
  expect_false(unclass(p)$fused)
  expect_identical(panel_growth(dt$x, p, n = c(1, -2), scale = 100),
                   panel_growth(dt$x, dt$id, dt$year, n = c(1, -2),
                                scale = 100))
  data.table::set(dt, 2L, "year", 2010)
  calls <- list(quote(panel_lag(dt$x, p)), quote(panel_diff(dt$x, p, n = 1:2)),
                quote(panel_growth(dt$x, p, log = TRUE)))
  for (call in calls) {
    expect_stale(eval(call))
  }
})

# The same results as the vector form on the current columns, to the bit.
frame_cases <- list(
  lag = list(quote(panel_lag(d, n = c(1, -2), cols = c("x", "w"))),
             function(d) panel_lag(d[c("x", "w")], d$id, d$year,
                                   n = c(1, -2))),
  diff = list(quote(panel_diff(d, n = 2, cols = "x")),
              function(d) panel_diff(d["x"], d$id, d$year, n = 2)),
  growth = list(quote(panel_growth(d, cols = "x", log = TRUE)),
                function(d) panel_growth(d["x"], d$id, d$year, log = TRUE)),
  sum = list(quote(panel_sum(d, cols = "x", w = "w", by_group = TRUE)),
             function(d) panel_sum(d["x"], g = d$id, d$year, w = d$w,
                                   by_group = TRUE)),
  mean = list(quote(panel_mean(d, w = "w")),
              function(d) panel_mean(d["x"], d$id, d$year, w = d$w)),
  count = list(quote(panel_count(d, cols = "x", by_group = TRUE)),
               function(d) panel_count(d["x"], g = d$id, d$year,
                                       by_group = TRUE)),
  within = list(quote(panel_within(d, cols = "x", add_mean = TRUE)),
                function(d) panel_within(d["x"], d$id, d$year,
                                         add_mean = TRUE)),
  rev = list(quote(rev_cumsum_by_group(d, x = "x")),
             function(d) rev_cumsum_by_group(d$x, d$id, d$year)),
  fwt = list(quote(forward_weight_transform(d, w = "w", cell_weight = "x")),
             function(d) forward_weight_transform(d$w, d$id, d$year, d$x)),
  fd = list(quote(first_differences(d, x = "x", cell_weight = "w")),
            function(d) first_differences(d$x, d$id, d$year, d$w)),
  roll = list(quote(panel_roll(d, width = 2, stat = "sum", w = "w",
                               cols = "x", min_obs = 1)),
              function(d) panel_roll(d["x"], d$id, d$year, 2, "sum", w = d$w,
                                     min_obs = 1)),
  cumsum = list(quote(panel_cumsum(d, cols = c("x", "w"))),
                function(d) panel_cumsum(d[c("x", "w")], d$id, d$year)),
  fill = list(quote(panel_fill(d, cols = "x", direction = "up")),
              function(d) panel_fill(d["x"], d$id, d$year, "up"))
)

# A shuffled panel with a gap, a missing id and a missing value.
messy_frame <- function() {
  d <- data.frame(id = c(2L, 1L, 1L, NA, 2L, 1L, 2L, NA),
                  year = c(2003, 2001, 2002, 2001, 2001, 2004, 2002, 2002),
                  x = c(0.5, 2, NA, 7, 1.25, -3, 8, 1e300),
                  w = c(1, 2, 3, 0.5, 1, 4, 2, 1))
  d
}

test_that("the data-frame form gives the vector form's bits, attached or one-shot", {
  d0 <- messy_frame()
  pd <- panel_frame(d0, by = ~id, t = ~year)
  expect_identical(class(pd), "data.frame")
  one_shot <- function(call) {
    call$by <- quote(~id)
    call$t <- quote(~year)
    call
  }
  for (name in names(frame_cases)) {
    call <- frame_cases[[name]][[1]]
    expected <- frame_cases[[name]][[2]](d0)
    d <- pd
    expect_identical(eval(call), expected, label = name)
    d <- d0
    expect_identical(eval(one_shot(call)), expected, label = name)
  }
  # Composite ids name the columns of results by group, and parts give the
  # bits of one call.
  d0$site <- c("b", "a", "a", "b", "b", "a", "b", "b")
  pd <- panel_frame(d0, by = c("site", "id"), t = "year", parts = 3)
  s <- panel_sum(pd, cols = "x", w = "w", by_group = TRUE)
  expect_named(s, c("site", "id", "x"))
  expect_identical(s, panel_sum(d0["x"], d0[c("site", "id")], d0$year,
                                w = d0$w, by_group = TRUE))
  expect_identical(panel_lag(pd, cols = "x"),
                   panel_lag(d0["x"], d0[c("site", "id")], d0$year))
  # Without periods: groups keep their input order.
  pn <- panel_frame(d0, by = ~id)
  expect_identical(panel_diff(pn, cols = "x"), panel_diff(d0["x"], d0$id))
  # A period edited after attaching the panel (of rows in order, whose
  # columns are checked beside the work): every form is rebuilt.
  d <- panel_frame(as.data.frame(small_table()), by = ~id, t = ~year)
  d$year[6] <- 2010
  for (name in names(frame_cases)) {
    r <- with_rebuilds(eval(frame_cases[[name]][[1]]))
    expect_length(r$said, 1L)
    expect_identical(r$value, frame_cases[[name]][[2]](d), label = name)
  }
})

# What a user does to a data frame after attaching its panel, and what the
# next call must give: the answer for the current rows (with or without a
# rebuild), or a refusal.
test_that("a panel frame through verbs, copies and files is right or refuses", {
  skip_if_not_installed("dplyr")
  pd <- panel_frame(messy_frame(), by = ~id, t = ~year)
  path <- tempfile(fileext = ".rds")
  verbs <- list(
    arrange = list(function(d) dplyr::arrange(d, year), "rebuilt"),
    filter = list(function(d) dplyr::filter(d, year > 2001), "rebuilt"),
    mutate_value = list(function(d) dplyr::mutate(d, x = x * 2), "kept"),
    mutate_period = list(function(d) dplyr::mutate(d, year = year + 1),
                         "rebuilt"),
    tibble = list(function(d) dplyr::arrange(dplyr::as_tibble(d), -x),
                  "rebuilt"),
    base_rows = list(function(d) d[c(8, 1:7), ], "rebuilt"),
    base_edit = list(function(d) {
      d$id[1] <- 1L
      d
    }, "rebuilt"),
    base_columns = list(function(d) d[c("id", "year", "x")], "refused"),
    merge = list(function(d) merge(d, data.frame(id = 1:2, z = 0)),
                 "refused"),
    rds = list(function(d) {
      saveRDS(d, path)
      readRDS(path)
    }, "kept")
  )
  for (name in names(verbs)) {
    d <- verbs[[name]][[1]](pd)
    outcome <- verbs[[name]][[2]]
    r <- with_rebuilds(tryCatch(panel_lag(d, n = 1:2, cols = "x"),
                                corvalen_error = function(e) e))
    got <- r$value
    if (outcome == "refused") {
      expect_s3_class(got, "corvalen_error")
      expect_match(conditionMessage(got), "carries no panel", fixed = TRUE)
    } else {
      # The result takes the class of the data (a tibble stays one).
      expect_identical(class(got), class(d), label = name)
      expect_identical(as.data.frame(got),
                       panel_lag(data.frame(x = d$x), d$id, d$year, n = 1:2),
                       label = name)
      expect_length(r$said, as.integer(outcome == "rebuilt"))
    }
  }
})

test_that("a data.table keeps its rebuilt panel, and value edits need none", {
  skip_if_not_installed("data.table")
  dt <- panel_frame(small_table(), by = ~id, t = ~year)
  vector_form <- function(f) f(data.frame(x = dt$x), dt$id, dt$year)
  # Results come as a data.table holding the vector form's columns.
  expect_table <- function(got, want) {
    expect_s3_class(got, "data.table")
    expect_identical(as.data.frame(got), want)
  }
  data.table::setorder(dt, -year)
  r <- with_rebuilds(panel_diff(dt, cols = "x"))
  expect_length(r$said, 1L)
  expect_match(conditionMessage(r$said[[1]]),
               "The columns `id`, `year` of `data` changed", fixed = TRUE)
  expect_table(r$value, vector_form(panel_diff))
  # The rebuild was kept in the table by reference: no second one.
  expect_silent(again <- panel_diff(dt, cols = "x"))
  expect_table(again, vector_form(panel_diff))
  assign_in(dt, quote(dt[, x := -x]))
  expect_silent(negated <- panel_diff(dt, cols = "x"))
  expect_table(negated, vector_form(panel_diff))
  data.table::set(dt, 1L, "id", 4L)
  r <- with_rebuilds(panel_lag(dt, cols = "x"))
  expect_match(conditionMessage(r$said[[1]]), "The column `id` of",
               fixed = TRUE)
  expect_table(r$value, vector_form(panel_lag))
  assign_in(dt, quote(dt[2L, year := 1999]))
  r <- with_rebuilds(panel_mean(dt, cols = "x", w = "w"))
  expect_match(conditionMessage(r$said[[1]]), "The column `year` of",
               fixed = TRUE)
  expect_table(r$value, panel_mean(data.frame(x = dt$x), dt$id, dt$year,
                                   w = dt$w))
  # A column replaced by `:=` (not written into) is caught by the frame,
  # where a panel prepared from the old column cannot see it.
  assign_in(dt, quote(dt[, id := rev(id)]))
  r <- with_rebuilds(panel_sum(dt, cols = "x", by_group = TRUE))
  expect_length(r$said, 1L)
  expect_table(r$value, panel_sum(data.frame(x = dt$x), g = dt$id, dt$year,
                                  by_group = TRUE))
})

test_that("a panel frame of a data.table is a well-formed data.table", {
  skip_if_not_installed("data.table")
  user <- small_table()
  kept <- user
  dt <- panel_frame(user, by = ~id, t = ~year)
  expect_gt(data.table::truelength(dt), length(dt))
  # data.table's `:=` adds a column without its copy warning, and the
  # user's own table is left without a panel.
  expect_silent(assign_in(dt, quote(dt[, z := x * 2])))
  expect_identical(dt$z, dt$x * 2)
  expect_null(attr(user, "corvalen_panel"))
  expect_identical(names(user), names(kept))
  expect_identical(as.data.frame(panel_lag(dt, cols = "x")),
                   panel_lag(list(x = dt$x), dt$id, dt$year))
})

test_that("append = TRUE adds the results to a copy of the data, of its class", {
  skip_if_not_installed("data.table")
  skip_if_not_installed("dplyr")
  base <- as.data.frame(small_table())
  vec <- list(id = base$id, year = base$year)
  # Each call with the names its columns get and the vector form's result.
  calls <- list(
    lag = list(function(d, ...) panel_lag(d, n = 1:2, cols = "x", ...),
               c("L1.x", "L2.x"),
               unclass(panel_lag(base["x"], vec$id, vec$year, n = 1:2))),
    mean = list(function(d, ...) panel_mean(d, cols = "x", w = "w", ...),
                "mean.x",
                list(panel_mean(base$x, vec$id, vec$year, w = base$w))),
    rev = list(function(d, ...) rev_cumsum_by_group(d, x = "x", ...),
               "rev_cumsum.x",
               list(rev_cumsum_by_group(base$x, vec$id, vec$year))),
    fwt = list(function(d, ...) {
      forward_weight_transform(d, w = "w", cell_weight = "x", ...)
    }, "fwd_weight.w",
    list(forward_weight_transform(base$w, vec$id, vec$year, base$x))),
    fd = list(function(d, ...) first_differences(d, x = "x", cell_weight = "w",
                                                 ...),
              c("delta_D", "s_gt", "abs_delta_D", "nat_weight", "keep"),
              unclass(first_differences(base$x, vec$id, vec$year, base$w))))
  kinds <- list(data.frame = base, tibble = dplyr::as_tibble(base),
                data.table = data.table::as.data.table(base))
  for (kind in names(kinds)) {
    pd <- panel_frame(kinds[[kind]], by = ~id, t = ~year)
    before <- data.table::copy(pd)
    for (name in names(calls)) {
      label <- paste(kind, name)
      f <- calls[[name]][[1L]]
      out <- f(pd, append = TRUE)
      expect_identical(class(out), class(pd), label = label)
      expect_identical(names(out), c(names(pd), calls[[name]][[2L]]),
                       label = label)
      expect_identical(unname(as.list(out)[calls[[name]][[2L]]]),
                       unname(calls[[name]][[3L]][seq_along(calls[[name]][[2L]])]),
                       label = label)
      # The copy keeps the panel, so calls chain; the data are untouched.
      expect_false(is.null(attr(out, "corvalen_panel")), label = label)
      expect_identical(names(pd), names(before), label = label)
      expect_error(f(out, append = TRUE), "would add", class = "corvalen_error",
                   label = label)
    }
    chained <- panel_within(panel_lag(pd, cols = "x", append = TRUE),
                            cols = "x", append = TRUE)
    expect_identical(chained$within.x, panel_within(base$x, base$id))
  }
  refusals <- list(
    by_group = quote(panel_sum(pd, cols = "x", by_group = TRUE,
                               append = TRUE)),
    not_a_flag = quote(panel_lag(pd, cols = "x", append = NA)),
    vector_form = quote(panel_lag(base$x, base$id, base$year, append = TRUE)),
    vector_kernel = quote(rev_cumsum_by_group(base$x, base$id,
                                              append = TRUE)))
  pd <- panel_frame(base, by = ~id, t = ~year)
  for (name in names(refusals)) {
    err <- tryCatch(eval(refusals[[name]]), error = function(e) e)
    expect_s3_class(err, "corvalen_error")
    expect_match(conditionMessage(err), "append", fixed = TRUE, label = name)
  }
})

test_that("ids read by the lag engine and ids checked apart are caught alike", {
  skip_if_not_installed("data.table")
  # Plain integer ids and double periods are read by the lag engine as the
  # layout and hashed in its pass; a compact sequence (ALTREP) and
  # character ids are hashed in a pass of their own.
  tables <- list(
    engine = small_table(),
    altrep = data.table::data.table(id = 1:12, year = 2001 + 0 * (1:12),
                                    x = as.double(1:12)),
    strings = assign_in(small_table(), quote(dt[, id := letters[id]]))
  )
  expect_true(unclass(prepare_panel(tables$engine$id,
                                    tables$engine$year))$fused)
  for (name in names(tables)) {
    dt <- tables[[name]]
    p <- prepare_panel(dt$id, dt$year)
    expect_identical(panel_lag(dt$x, p), panel_lag(dt$x, dt$id, dt$year),
                     label = name)
    data.table::setorder(dt, -x)
    expect_stale(panel_lag(dt$x, p))
  }
  expect_false(unclass(prepare_panel(1:12, rep(2001, 12)))$fused)
})

test_that("the data-frame form refuses what it cannot read, saying what to do", {
  d <- messy_frame()
  d$l <- as.list(d$x)
  d$m <- matrix(1:16, 8)
  pd <- panel_frame(d[c("id", "year", "x", "w")], by = ~id, t = ~year)
  renamed <- pd
  names(renamed)[1] <- "unit"
  cases <- list(
    list(quote(panel_frame(1:3, by = ~id)), "must be a data frame"),
    list(quote(panel_frame(d)), "`by` is missing"),
    list(quote(panel_frame(d, by = ~unit)),
         "`by` names a column that `data` does not have: `unit`."),
    list(quote(panel_frame(d, by = y ~ id)), "one-sided formula"),
    list(quote(panel_frame(d, by = ~id, t = c("year", "x"))),
         "one period column"),
    list(quote(panel_frame(d, by = ~l)), "`l` of `data`, named by `by`, is a list column"),
    list(quote(panel_frame(d, by = ~id, t = ~m)), "is a matrix column"),
    list(quote(panel_lag(pd, 2)), "did you mean `n = 2`?"),
    list(quote(panel_lag(pd, n = 2, "x")), "did you mean `cols = \"x\"`?"),
    list(quote(panel_mean(pd, "x")), "did you mean `cols = \"x\"`?"),
    list(quote(first_differences(pd, "x", cell_weight = "w")),
         "did you mean `x = \"x\"`?"),
    list(quote(panel_lag(d, n = 1)), "carries no panel"),
    list(quote(panel_lag(renamed, cols = "x")),
         "`data` has no column `id`, which its panel was made from"),
    list(quote(panel_lag(pd, cols = "x", by = ~w)),
         "`by` (w) contradicts the panel attached to `data`"),
    list(quote(panel_lag(pd, cols = "zz")), "`cols` names a column"),
    list(quote(panel_lag(pd, cols = "x", t = ~w)), "`t` (w) contradicts"),
    list(quote(panel_sum(pd, cols = "x", w = c("w", "x"))),
         "`w` must name one column"),
    list(quote(first_differences(pd, x = "x")), "`cell_weight` is missing"),
    list(quote(panel_lag(d$x, d$id, d$year, cols = "x")),
         "`cols` names columns of a data frame")
  )
  for (case in cases) {
    err <- tryCatch(eval(case[[1]]), error = function(e) e)
    expect_s3_class(err, "corvalen_error")
    expect_match(conditionMessage(err), case[[2]], fixed = TRUE,
                 label = deparse(case[[1]]))
    # The error names the user's call, not a helper's.
    expect_identical(conditionCall(err)[[1]], case[[1]][[1]])
  }
  # Through a wrapper's `...`, the arguments of the wrapper's caller count.
  wrapper <- function(d, ...) panel_lag(d, cols = "x", ...)
  expect_error(wrapper(pd, 2), "did you mean `n = 2`?", fixed = TRUE,
               class = "corvalen_error")
  expect_identical(wrapper(pd, n = 2), panel_lag(pd, cols = "x", n = 2))
})
