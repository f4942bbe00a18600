# Panels cut into parts of whole groups: the same bits as one call.

# The three grouped functions on a panel `d`, with ids and periods or with
# a prepared panel.
grouped_results <- function(d, p = NULL) {
  if (is.null(p)) {
    list(rev = rev_cumsum_by_group(d$y, d$unit, d$period),
         rev_untimed = rev_cumsum_by_group(d$y, d$unit),
         fdtr = forward_weight_transform(d$w, d$unit, d$period, d$n),
         fes = first_differences(d$y, d$unit, d$period, d$n))
  } else {
    list(rev = rev_cumsum_by_group(d$y, p$timed),
         rev_untimed = rev_cumsum_by_group(d$y, p$untimed),
         fdtr = forward_weight_transform(d$w, p$timed, cell_weight = d$n),
         fes = first_differences(d$y, p$timed, cell_weight = d$n))
  }
}

parted <- function(d, parts, sorted = FALSE) {
  list(timed = prepare_panel(d$unit, d$period, sorted = sorted, parts = parts),
       untimed = prepare_panel(d$unit, sorted = sorted, parts = parts))
}

part_panels <- function() {
  set.seed(16)
  e <- example_panel
  shuffled <- e[sample(nrow(e)), ]
  small <- data.frame(y = c(1, 2, 4, 8, 16, 32, 64), w = 1:7,
                      n = c(2, 2, 1, 4, NA, 2, 2))
  list(
    sorted = e,
    shuffled = shuffled,
    `repeated periods and gaps` = cbind(small, unit = c(1, 1, 1, 2, 2, 3, 3),
                                        period = c(1, 1, 2, 1, 3, 5, 6)),
    `missing ids and periods` = cbind(small, unit = c(NA, 2, NA, 2, 1, NA, 1),
                                      period = c(1, 1, 2, NA, 2, 3, 1)),
    `string ids that come back` = cbind(small,
                                        unit = c("b", "a", "b", "a", "c",
                                                 "b", "c"),
                                        period = c(2, 1, 1, 2, 1, 3, 2)),
    `composite ids` = within(shuffled, unit <- list(
      firm = as.integer(unit) %% 3L, plant = as.character(unit))),
    `no rows` = e[0, ]
  )
}

test_that("parted panels give the bits of one call, for any number of parts", {
  for (name in names(part_panels())) {
    d <- part_panels()[[name]]
    want <- grouped_results(d)
    for (k in c(1L, 2L, 7L, 50L)) {
      label <- paste(name, k, "parts")
      expect_identical(grouped_results(d, parted(d, k)), want, label = label)
    }
  }
  # Rows taken as given: runs of ids are the groups, in parts or not.
  d <- part_panels()$`string ids that come back`
  expect_identical(
    grouped_results(d, parted(d, 3L, sorted = TRUE)),
    list(rev = rev_cumsum_by_group(d$y, d$unit, d$period, sorted = TRUE),
         rev_untimed = rev_cumsum_by_group(d$y, d$unit, sorted = TRUE),
         fdtr = forward_weight_transform(d$w, d$unit, d$period, d$n,
                                         sorted = TRUE),
         fes = first_differences(d$y, d$unit, d$period, d$n, sorted = TRUE)))
})

test_that("parts hold whole groups, balanced and the same on every run", {
  set.seed(7)
  sizes <- sample(c(1:5, 40L), 300, replace = TRUE)
  unit <- rep(seq_along(sizes), sizes)
  period <- sequence(sizes)
  n <- length(unit)
  shuffle <- sample(n)
  for (k in c(2L, 5L, 16L, 299L, 400L)) {
    for (rows in list(seq_len(n), shuffle)) {
      p <- prepare_panel(unit[rows], period[rows], parts = k)
      part <- panel_parts(p)
      expect_type(part, "integer")
      expect_true(all(part >= 1L & part <= k))
      expect_true(all(tapply(part, unit[rows], function(v) {
        length(unique(v))
      }) == 1L))
      expect_lte(max(tabulate(part, k)), ceiling(n / k) + max(sizes))
      expect_identical(panel_parts(prepare_panel(unit[rows], period[rows],
                                                 parts = k)), part)
    }
    # Rows in order: parts are ranges of consecutive rows.
    expect_false(is.unsorted(panel_parts(prepare_panel(unit, period,
                                                       parts = k))))
  }
  # More parts than groups: the parts with rows come first, then the empty
  # ones; more parts than rows are cut down to one per row.
  p <- prepare_panel(c("a", "a", "b", "b", "b", "c"), parts = 5)
  expect_identical(tabulate(panel_parts(p), 5L), c(2L, 3L, 1L, 0L, 0L))
  expect_identical(capture.output(p)[[4]], "parts: 5, of 0 to 3 rows")
  expect_identical(tabulate(panel_parts(prepare_panel(1:41, parts = 50))),
                   rep(1L, 41))
  expect_identical(panel_parts(prepare_panel(1:4)), rep(1L, 4))
  expect_identical(panel_parts(prepare_panel(c(2, 2, 1), parts = 1e9)),
                   c(2L, 2L, 1L))
  # Cut points counted as doubles: (k - 1) * n passes 2^31 here.
  cuts <- Corvalen:::part_cuts(seq.int(1L, 1000000L, by = 10L), 1000000L,
                               2200L)
  expect_true(all(diff(cuts) %in% c(450, 460)))
})

test_that("panels past the ordering limit split themselves", {
  lim <- Corvalen:::limits
  old <- as.list(lim)
  on.exit(list2env(old, lim))
  for (name in c("shuffled", "composite ids", "missing ids and periods")) {
    d <- part_panels()[[name]]
    want <- grouped_results(d)
    lim$split_rows <- 50
    lim$chunk_rows <- 16
    p <- prepare_panel(d$unit, d$period)
    got <- list(direct = grouped_results(d),
                prepared = grouped_results(d, list(timed = p,
                                                   untimed = prepare_panel(d$unit))))
    list2env(old, lim)
    expect_identical(got$direct, want, label = name)
    expect_identical(got$prepared, want, label = name)
    if (nrow(d) > 50) {
      expect_true(max(tabulate(panel_parts(p))) <= 50)
    }
  }
  # Codes of several columns and of strings are numbered chunk by chunk.
  lim$split_rows <- 10
  lim$chunk_rows <- 3
  ids <- c("x", NA, "y", "x", "z", NA, "y", "w", "x", "x", "z", "q")
  expect_identical(Corvalen:::self_match(ids), match(ids, unique(ids)))
  x <- as.double(seq_along(ids))
  got <- rev_cumsum_by_group(x, ids, sorted = TRUE)
  list2env(old, lim)
  expect_identical(got, rev_cumsum_by_group(x, ids, sorted = TRUE))
  # One group larger than the limit cannot be ordered in any part; in order
  # it needs no ordering and runs as one call.
  lim$split_rows <- 10
  cnd <- catch_condition(rev_cumsum_by_group(as.double(1:12), rep(1L, 12),
                                             12:1))
  in_order <- prepare_panel(rep(1L, 12), 1:12)
  list2env(old, lim)
  expect_identical(capture.output(in_order)[[2]], "rows were in order: yes")
  expect_s3_class(cnd, "corvalen_error")
  expect_identical(conditionMessage(cnd), paste(
    "A group holds 12 rows, more than the 10 rows that one group may hold",
    "(R's radix order sorts at most 2^31 - 1 rows at a time)."))
})

test_that("bad parts and a failing part stop the call once, naming it", {
  cases <- list(
    list(quote(prepare_panel(1:3, parts = 0)),
         "`parts` must be one whole number of at least 1, not 0."),
    list(quote(prepare_panel(1:3, parts = 2.5)),
         "`parts` must be one whole number of at least 1, not 2.5."),
    list(quote(prepare_panel(1:3, parts = c(2, 3))),
         "`parts` must be one whole number of at least 1, not a double vector."),
    list(quote(prepare_panel(1:3, parts = NA)),
         "`parts` must be one whole number of at least 1, not a logical vector."),
    list(quote(prepare_panel(1:3, parts = Inf)),
         "`parts` must be one whole number of at least 1, not Inf."),
    list(quote(prepare_panel(1:3, parts = NaN)),
         "`parts` must be one whole number of at least 1, not NaN."),
    list(quote(prepare_panel(1:3, parts = -2)),
         "`parts` must be one whole number of at least 1, not -2."),
    list(quote(prepare_panel(1:3, parts = "4")),
         "`parts` must be one whole number of at least 1, not a character vector."),
    list(quote(panel_parts(1:3)), paste(
      "`p` must be a panel made by prepare_panel(), not an integer vector.")),
    list(quote(panel_parts()),
         "`p` is missing: give a panel made by prepare_panel().")
  )
  expect_user_errors(cases)
  # A part whose codes the routine refuses: one error, with the user's call.
  d <- part_panels()$shuffled
  p <- unclass(prepare_panel(d$unit, parts = 4))
  p$code <- lapply(p$code, as.character)
  class(p) <- "corvalen_panel"
  y <- d$y
  call <- quote(rev_cumsum_by_group(y, p))
  cnd <- catch_condition(eval(call))
  expect_s3_class(cnd, "corvalen_error")
  expect_identical(conditionCall(cnd), call)
  expect_identical(conditionMessage(cnd), paste(
    "Part 1 of 4 failed:",
    "Not compatible with requested type: [type=character; target=integer]."))
})

test_that("parts run on local workers under a multisession plan", {
  skip_if_not_installed("future")
  skip_on_cran()
  skip_if(nzchar(Sys.getenv("CORVALEN_EMULATED_FPU")),
          "too slow under valgrind")
  oplan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(oplan))
  for (name in c("sorted", "composite ids")) {
    d <- part_panels()[[name]]
    expect_identical(grouped_results(d, parted(d, 3L)), grouped_results(d),
                     label = name)
  }
  p <- unclass(prepare_panel(d$unit, parts = 3))
  p$code <- lapply(p$code, as.character)
  class(p) <- "corvalen_panel"
  cnd <- catch_condition(rev_cumsum_by_group(d$y, p))
  expect_s3_class(cnd, "corvalen_error")
  expect_match(conditionMessage(cnd), "^Part 1 of 3 failed: Not compatible")
})

test_that("a part whose worker dies stops the call once, naming the part", {
  skip_if_not_installed("future")
  skip_on_cran()
  skip_on_os("windows")
  skip_if(nzchar(Sys.getenv("CORVALEN_EMULATED_FPU")),
          "too slow under valgrind")
  d <- part_panels()$shuffled
  p <- unclass(prepare_panel(d$unit, parts = 3))
  attr(p$code[[2]], "exit") <- TRUE
  class(p) <- "corvalen_panel"
  # The worker that runs part 2 ends as if the system had killed it; never
  # the test's own process.
  main <- Sys.getpid()
  suppressMessages(trace("run_task", where = asNamespace("Corvalen"), print = FALSE,
        tracer = bquote(if (Sys.getpid() != .(main) &&
                            isTRUE(attr(task$code, "exit"))) {
          tools::pskill(Sys.getpid(), tools::SIGKILL)
        })))
  on.exit(suppressMessages(untrace("run_task",
                                   where = asNamespace("Corvalen"))),
          add = TRUE)
  oplan <- future::plan()
  on.exit(future::plan(oplan), add = TRUE)
  for (strategy in c("multicore", "multisession")) {
    future::plan(strategy, workers = 2)
    y <- d$y
    call <- quote(rev_cumsum_by_group(y, p))
    cnd <- catch_condition(eval(call))
    expect_s3_class(cnd, "corvalen_error")
    expect_identical(conditionCall(cnd), call)
    expect_match(conditionMessage(cnd), "^Part 2 of 3 failed: .+",
                 label = strategy)
  }
  # Slices that cannot be taken fail as a part under any plan.
  future::plan("multisession", workers = 2)
  bad <- structure(d$y, class = "unsliceable")
  registerS3method("[", "unsliceable", function(x, i) stop("no slices here"))
  cnd <- catch_condition(rev_cumsum_by_group(bad, prepare_panel(d$unit,
                                                               parts = 3)))
  expect_identical(conditionMessage(cnd), "Part 1 of 3 failed: no slices here")
})

test_that("the article's data-at-rest recipe gives the bits of one call", {
  code <- article_code()
  skip_if(is.null(code), "the article's source is not at hand")
  set.seed(5)
  rows <- 300
  df <- data.frame(unit = sample(c(sprintf("u%02d", 1:40), NA), rows, TRUE),
                   year = sample(c(2001:2012, NA), rows, TRUE),
                   y = rnorm(rows), n = sample(c(1:4, NA), rows, TRUE))
  dir <- tempfile("recipe")
  dir.create(dir)
  old <- setwd(dir)
  on.exit({
    setwd(old)
    unlink(dir, recursive = TRUE)
  })
  env <- new.env()
  env$df <- df
  eval(parse(text = code$write), env)
  # The job's R code is the argument of Rscript -e '...'; here each array
  # task runs in this process with its task id set.
  job <- paste(code$job, collapse = "\n")
  job <- sub("(?s)^.*Rscript -e '(.*)'\\s*$", "\\1", job, perl = TRUE)
  for (j in 1:4) {
    before <- Sys.getenv("SLURM_ARRAY_TASK_ID", NA)
    Sys.setenv(SLURM_ARRAY_TASK_ID = j)
    eval(parse(text = job), new.env())
    if (is.na(before)) Sys.unsetenv("SLURM_ARRAY_TASK_ID") else
      Sys.setenv(SLURM_ARRAY_TASK_ID = before)
  }
  out <- withVisible(eval(parse(text = code$combine), env))
  expect_true(out$value)
  expect_identical(env$fd, first_differences(df$y, df$unit, df$year, df$n))
})

test_that("cuts found near their targets are the cuts of all group starts", {
  set.seed(3)
  for (i in 1:200) {
    n <- sample(c(1:50, 1000, 5000), 1)
    code <- if (i %% 3 == 0) {
      rep(sample(c(1:5, NA), 8, TRUE), length.out = n)
    } else {
      sort(sample(c(1:20, NA), n, TRUE), na.last = TRUE)
    }
    k <- sample(2:60, 1)
    want <- Corvalen:::part_cuts(Corvalen:::run_starts(code), n, k)
    expect_identical(Corvalen:::layout_cuts(code, NULL, n, k), want)
    # The same layout held in input order with its permutation.
    o <- sample(n)
    input <- integer(n)
    input[o] <- code
    expect_identical(Corvalen:::layout_cuts(input, o, n, k), want)
  }
})
