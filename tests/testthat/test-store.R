# Panel stores: written chunk by chunk, computed part by part, with the
# bits of one call on the whole panel in memory.

skip_if_not_installed("nanoparquet")

# Stores go to the session's temporary folder, which R removes at exit.
new_dir <- function() tempfile("store-")

# A messy panel: shuffled rows, gaps, missing periods and ids, values
# with NA, NaN, -0 and infinities; one row per id and period (lags refuse
# repeated ones).
store_panel <- function(n, ids = c("integer", "character", "factor",
                                   "double", "pair", "integer64")) {
  ids <- match.arg(ids)
  unit <- sample(c(1:40, NA), n, replace = TRUE)
  year <- sample(c(2001:2012, NA), n, replace = TRUE)
  id <- switch(ids,
    integer = unit,
    character = ifelse(is.na(unit), NA, sprintf("firm-\u00e9%03d", unit)),
    factor = factor(sprintf("u%02d", unit), levels = sprintf("u%02d", 40:0)),
    double = ifelse(unit == 1L, neg_zero(), ifelse(is.na(unit), NaN,
                                                  unit / 7)),
    pair = unit,
    integer64 = bit64::as.integer64(unit) * bit64::as.integer64(2^40))
  df <- data.frame(id = id, year = year,
                   y = sample(messy_values(), n, replace = TRUE),
                   w = sample(c(1, 2, 0.5, NA, 3), n, replace = TRUE))
  df$id <- id
  if (ids == "pair") {
    df$plant <- sample(c("a", "b"), n, replace = TRUE)
  }
  keys <- df[intersect(c("id", "plant", "year"), names(df))]
  keys$id <- format(unclass(keys$id), digits = 17)
  df <- df[!duplicated(keys), ]
  row.names(df) <- NULL
  df
}

# The rows of the store's results in the input's order: each row's place
# is its chunk's first row plus its row within the chunk.
input_rows <- function(back, chunk_rows) {
  as.integer((back$.chunk - 1) * chunk_rows + back$.row)
}

# Runs `fun` on the store with `args` and on the whole panel in memory,
# and checks that the results agree to the bit, row for row (or, for
# tables, group for group).
expect_store_bits <- function(st, whole, by, fun, args, chunk_rows) {
  label <- paste(fun, paste(names(args), collapse = ","))
  st <- do.call(fun, c(list(st), args))
  f <- get(fun, envir = asNamespace("Corvalen"))
  pdf <- panel_frame(whole, by = by, t = ~year)
  set <- st$sets[[length(st$sets)]]
  if (!set$table) {
    ref <- if ("append" %in% names(formals(f))) {
      do.call(f, c(list(pdf), args, list(append = TRUE)))
    } else {
      `names<-`(list(do.call(f, c(list(pdf), args))), set$cols)
    }
    back <- panel_store_read(st, set$cols)
    rows <- input_rows(back, chunk_rows)
    expect_identical(sort(rows), seq_len(nrow(whole)), label = label)
    for (col in set$cols) {
      expect_identical(back[[col]], ref[[col]][rows],
                       label = paste(label, col))
    }
  } else {
    ref <- do.call(f, c(list(pdf), args))
    back <- panel_store_read(st, set = set$id)
    if (fun == "panel_complete") {
      # The grid's rows come as source keys.
      rows <- input_rows(back, chunk_rows)
      back$row <- rows
      back$.chunk <- back$.row <- NULL
    }
    key <- function(d) do.call(paste, c(lapply(all.vars(by), function(v) {
      format(d[[v]], digits = 17)
    }), list(sep = "\r")))
    expect_setequal(key(back), key(ref))
    at <- match(key(ref), key(back))
    if (anyDuplicated(key(ref))) {
      # Several rows per group (gaps): compare in the order of the rows.
      o1 <- do.call(order, unname(back))
      o2 <- do.call(order, unname(ref))
      at <- o1[order(o2)]
    }
    for (col in names(ref)) {
      expect_identical(back[[col]][at], ref[[col]], label = paste(label, col))
    }
  }
  st
}

test_that("computing on a store gives the bits of one call in memory", {
  skip_if_emulated_fpu()
  calls <- list(
    list("panel_lag", list(n = 1:2, cols = "y")),
    list("panel_diff", list(n = 1, cols = c("y", "w"))),
    list("panel_growth", list(cols = "y")),
    list("panel_mean", list(cols = "y", w = "w")),
    list("panel_mean", list(cols = "y", w = "w", by_group = TRUE)),
    list("panel_sum", list(cols = "y")),
    list("panel_count", list(cols = "y", by_group = TRUE)),
    list("panel_within", list(cols = "y", w = "w")),
    list("panel_cumsum", list(cols = "y")),
    list("panel_fill", list(cols = "y")),
    list("panel_roll", list(cols = "y", width = 3)),
    list("first_differences", list(x = "y", cell_weight = "w")),
    list("rev_cumsum_by_group", list(x = "y")),
    list("forward_weight_transform", list(w = "y", cell_weight = "w")),
    list("panel_gaps", list()),
    list("panel_repeated", list()),
    list("panel_complete", list())
  )
  kinds <- c("integer", "character", "factor", "double", "pair", "integer64")
  for (ids in kinds) {
    if (ids == "integer64") skip_if_not_installed("bit64")
    set.seed(match(ids, kinds))
    whole <- store_panel(600, ids)
    by <- if (ids == "pair") ~id + plant else ~id
    for (parts in c(1, 4)) {
      st <- panel_store_write(whole, new_dir(), by = by, t = ~year,
                              parts = parts, chunk_rows = 250)
      expect_identical(st$parts, as.integer(parts))
      # The rows come back as they went in.
      back <- panel_store_read(st)
      rows <- input_rows(back, 250)
      expect_identical(back[names(whole)],
                       structure(lapply(whole, function(v) v[rows]),
                                 class = "data.frame",
                                 row.names = .set_row_names(nrow(whole))),
                       label = paste(ids, parts))
      todo <- if (parts == 1) calls[1:3] else calls
      for (call in todo) {
        if (ids == "pair" && call[[1L]] %in% c("first_differences",
                                              "rev_cumsum_by_group",
                                              "forward_weight_transform")) {
          next
        }
        st <- expect_store_bits(st, whole, by, call[[1L]], call[[2L]], 250)
      }
    }
  }
})

test_that("the summary of a store is the summary of the panel", {
  set.seed(8)
  for (ids in c("integer", "character", "pair")) {
    whole <- store_panel(500, ids)
    whole$year[1:3] <- NA
    by <- if (ids == "pair") ~id + plant else ~id
    ref <- panel_summary(panel_frame(whole, by = by, t = ~year))
    for (parts in c(1, 5)) {
      st <- panel_store_write(whole, new_dir(), by = by, t = ~year,
                              parts = parts, chunk_rows = 200)
      expect_identical(panel_summary(st), ref, label = paste(ids, parts))
    }
  }
  # A balanced panel of Date periods, and a panel without periods.
  bal <- data.frame(id = rep(1:30, each = 4),
                    day = rep(as.Date("2020-01-01") + 0:3, 30), y = 1)
  st <- panel_store_write(bal, new_dir(), by = ~id, t = ~day, parts = 4)
  expect_identical(panel_summary(st),
                   panel_summary(panel_frame(bal, by = ~id, t = ~day)))
  expect_true(panel_summary(st)$balanced)
  st <- panel_store_write(bal, new_dir(), by = ~id, parts = 3)
  expect_identical(panel_summary(st),
                   panel_summary(panel_frame(bal, by = ~id)))
})

test_that("results are columns of the store for later calls", {
  set.seed(3)
  whole <- store_panel(300, "integer")
  st <- panel_store_write(whole, new_dir(), by = ~id, t = ~year, parts = 3,
                          chunk_rows = 100)
  st <- panel_lag(st, cols = "y")
  st <- panel_diff(st, cols = "L1.y")
  back <- panel_store_read(st, c("id", "year", "L1.y", "D1.L1.y"))
  ref <- panel_diff(panel_lag(whole["y"], whole$id, whole$year), whole$id,
                    whole$year)
  rows <- input_rows(back, 100)
  expect_identical(back$D1.L1.y, ref$D1.L1.y[rows])
  # Each part comes in its layout order: by id and then year.
  for (j in 1:3) {
    one <- panel_store_read(st, c("id", "year"), parts = j)
    expect_identical(order(one$id, one$year, method = "radix"),
                     seq_len(nrow(one)))
  }
  expect_output(print(st), "results 002-panel_diff \\(panel_diff, complete\\): D1.L1.y")
  # A call that would write a column the store has is refused.
  expect_error(panel_lag(st, n = 1:2, cols = "y"), "already: `L1.y`",
               class = "corvalen_error")
  # The same call again computes nothing and keeps its set.
  again <- panel_diff(st, cols = "L1.y")
  expect_identical(names(again$sets), names(st$sets))
})

test_that("every kind of source gives the same store", {
  set.seed(4)
  whole <- store_panel(500, "factor")
  ref <- panel_store_read(panel_store_write(whole, new_dir(), by = ~id,
                                            t = ~year, parts = 3,
                                            chunk_rows = 200))
  # A function that returns chunks whose factors have levels of their own:
  # the store's levels are those of rbind().
  chunks <- split(whole, ceiling(seq_len(nrow(whole)) / 200))
  chunks[[2L]]$id <- factor(as.character(chunks[[2L]]$id))
  # It ends with a frame of no rows, as a database cursor that is done.
  i <- 0
  next_chunk <- function() {
    i <<- i + 1
    if (i <= length(chunks)) chunks[[i]] else whole[0, ]
  }
  st <- panel_store_write(next_chunk, new_dir(), by = ~id, t = ~year,
                          parts = 3)
  bound <- do.call(rbind, unname(chunks))
  got <- panel_store_read(st)
  expect_identical(levels(got$id), levels(bound$id))
  expect_identical(as.character(got$id), as.character(ref$id))
  expect_identical(got[c("year", "y", "w", ".chunk", ".row")],
                   ref[c("year", "y", "w", ".chunk", ".row")])
  # Parquet files, one chunk each.
  files <- file.path(new_dir(), sprintf("in-%d.parquet", seq_along(chunks)))
  dir.create(dirname(files[[1L]]))
  for (k in seq_along(chunks)) {
    nanoparquet::write_parquet(chunks[[k]], files[[k]])
  }
  got <- panel_store_read(panel_store_write(files, new_dir(), by = ~id,
                                            t = ~year, parts = 3))
  expect_identical(as.character(got$id), as.character(ref$id))
  expect_identical(got[c("y", ".row")], ref[c("y", ".row")])
  # CSV files read in chunks, each chunk with the classes of the first.
  csv <- file.path(dirname(files[[1L]]), "in.csv")
  utils::write.csv(whole, csv, row.names = FALSE)
  got <- panel_store_read(panel_store_write(csv, new_dir(), by = ~id,
                                            t = ~year, parts = 3,
                                            chunk_rows = 200))
  read <- utils::read.csv(csv)
  ref <- panel_store_read(panel_store_write(read, new_dir(), by = ~id,
                                            t = ~year, parts = 3,
                                            chunk_rows = 200))
  expect_identical(got, ref)
})

test_that("column classes, levels and time zones survive the store", {
  n <- 40
  df <- data.frame(
    id = rep(1:8, each = 5), t = rep(1:5, 8),
    day = structure(as.double(1:n) + 0.5, class = "Date"),
    when = .POSIXct(1:n + 0.123456789, tz = "Pacific/Auckland"),
    span = as.difftime(1:n / 3, units = "hours"),
    f = factor(rep(c("b", "a", NA, "c"), 10), levels = c("c", "b", "a", "z")),
    o = factor(rep(c("lo", "hi"), 20), levels = c("lo", "hi"),
               ordered = TRUE),
    s = rep(c("\u00e9", NA, "", "x"), 10),
    l = rep(c(TRUE, NA, FALSE, TRUE), 10),
    v = c(NA, NaN, neg_zero(), Inf, -Inf, 1e-310, NA_real_ * 2,
          runif(n - 7)))
  st <- panel_store_write(df, new_dir(), by = ~id, t = ~t, parts = 2,
                          chunk_rows = 15)
  back <- panel_store_read(st)
  rows <- input_rows(back, 15)
  for (col in names(df)) {
    expect_identical(back[[col]], df[[col]][rows], label = col)
  }
  expect_identical(1 / back$v[back$.chunk == 1 & back$.row == 3], -Inf)
})

test_that("a writer killed in the middle of a chunk loses and duplicates nothing", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_emulated_fpu()
  set.seed(5)
  whole <- store_panel(800, "character")
  dir <- new_dir()
  first3 <- file.path(dir, "data", "part=00001", "chunk-00000003.parquet")
  # A forked child that stops for good before the last file of chunk 3:
  # part 1's file of that chunk is written, the chunk's record is not.
  job <- parallel::mcparallel({
    suppressMessages(utils::capture.output(
      trace("write_table", where = asNamespace("Corvalen"), print = FALSE,
            tracer = quote(if (grepl("chunk-00000003.parquet$", path) &&
                               file.exists(sub("part=[0-9]+", "part=00001",
                                               path))) Sys.sleep(600)))))
    panel_store_write(whole, dir, by = ~id, t = ~year, parts = 4,
                      chunk_rows = 100)
  }, silent = TRUE)
  on.exit({
    tools::pskill(job$pid, tools::SIGKILL)
    suppressWarnings(parallel::mccollect(job, wait = FALSE))
  }, add = TRUE)
  for (k in 1:600) {
    if (file.exists(first3)) break
    Sys.sleep(0.1)
  }
  expect_true(file.exists(first3))
  Sys.sleep(0.3)
  tools::pskill(job$pid, tools::SIGKILL)
  expect_error(panel_store(dir), "did not finish", class = "corvalen_error")
  st <- panel_store_write(whole, dir, by = ~id, t = ~year, parts = 4,
                          chunk_rows = 100)
  back <- panel_store_read(st)
  rows <- input_rows(back, 100)
  expect_identical(sort(rows), seq_len(nrow(whole)))
  expect_identical(back$y, whole$y[rows])
  expect_identical(st$chunks, as.integer(ceiling(nrow(whole) / 100)))
  expect_length(list.files(dir, "tmp", recursive = TRUE, all.files = TRUE), 0)
  # Stopped before its header was written, a store is begun again.
  dir2 <- new_dir()
  dir.create(file.path(dir2, "_corvalen", "chunks"), recursive = TRUE)
  dir.create(file.path(dir2, "data"))
  file.copy(file.path(dir, "_corvalen", "columns.parquet"),
            file.path(dir2, "_corvalen"))
  writeLines("", file.path(dir2, "_corvalen", "store.dcf.tmp-1"))
  st2 <- panel_store_write(whole, dir2, by = ~id, t = ~year, parts = 4,
                           chunk_rows = 100)
  expect_identical(panel_store_read(st2), back)
})

test_that("a failing part is reported once, and a rerun computes only what is missing", {
  set.seed(6)
  whole <- store_panel(300, "integer")
  st <- panel_store_write(whole, new_dir(), by = ~id, t = ~year, parts = 3,
                          chunk_rows = 100)
  runs <- 0
  fail <- TRUE
  f <- function(p) {
    runs <<- runs + 1
    if (fail && 7L %in% p$id) stop("boom")
    p$y * 2
  }
  bad <- which(vapply(1:3, function(j) {
    7L %in% panel_store_read(st, "id", parts = j)$id
  }, TRUE))
  expect_error(panel_store_map(st, f, name = "y2"),
               sprintf("Part %d of 3 failed: boom", bad), fixed = TRUE,
               class = "corvalen_error")
  st <- panel_store(st$dir)
  expect_identical(st$sets[[1L]]$done, 2L)
  expect_error(panel_store_read(st, "y2"), "not complete")
  fail <- FALSE
  runs <- 0
  st <- panel_store_map(st, f, name = "y2")
  expect_identical(runs, 1)
  back <- panel_store_read(st, c("y", "y2"))
  expect_identical(back$y2, back$y * 2)
})

test_that("parts run as futures give the same results", {
  skip_if_not_installed("future")
  skip_on_cran()
  skip_if_emulated_fpu()
  set.seed(7)
  whole <- store_panel(400, "character")
  st <- panel_store_write(whole, new_dir(), by = ~id, t = ~year, parts = 4,
                          chunk_rows = 150)
  seq_st <- panel_mean(panel_lag(st, n = 1:2, cols = "y"), cols = "y",
                       w = "w", by_group = TRUE)
  oplan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(oplan), add = TRUE)
  st2 <- panel_store_write(whole, new_dir(), by = ~id, t = ~year, parts = 4,
                           chunk_rows = 150)
  st2 <- panel_mean(panel_lag(st2, n = 1:2, cols = "y"), cols = "y",
                    w = "w", by_group = TRUE)
  expect_identical(panel_store_read(st2, c("L1.y", "L2.y")),
                   panel_store_read(seq_st, c("L1.y", "L2.y")))
  expect_identical(panel_store_read(st2, set = "002-panel_mean"),
                   panel_store_read(seq_st, set = "002-panel_mean"))
})

test_that("progress is reported through progressr", {
  skip_if_not_installed("progressr")
  whole <- store_panel(200, "integer")
  dir <- new_dir()
  steps <- 0
  progressr::with_progress(
    withCallingHandlers({
      st <- panel_store_write(whole, dir, by = ~id, t = ~year, parts = 2,
                              chunk_rows = 50)
      st <- panel_lag(st, cols = "y")
    }, progression = function(c) {
      if (identical(c$type, "update")) steps <<- steps + c$amount
    }), handlers = progressr::handler_void(), enable = TRUE)
  expect_identical(steps, ceiling(nrow(whole) / 50) + 2)
})

test_that("a store changed by hand is refused", {
  whole <- store_panel(200, "integer")
  make <- function() {
    panel_store_write(whole, new_dir(), by = ~id, t = ~year, parts = 2,
                      chunk_rows = 100)
  }
  st <- make()
  file <- st$files$path[[1L]]
  unlink(file)
  expect_error(panel_store(st$dir), "was removed since it was written",
               class = "corvalen_error")
  # A file of the same size with other values.
  st <- make()
  file <- st$files$path[[1L]]
  df <- nanoparquet::read_parquet(file)
  df$y <- rev(df$y)
  nanoparquet::write_parquet(df, file,
                             options = nanoparquet::parquet_options(
                               write_arrow_metadata = FALSE))
  cnd <- catch_condition(panel_store_read(panel_store(st$dir)))
  expect_s3_class(cnd, "corvalen_error")
  expect_match(conditionMessage(cnd), "was changed since it was written")
  # A newer format, another part function, a manifest removed.
  st <- make()
  dcf <- file.path(st$dir, "_corvalen", "store.dcf")
  h <- read.dcf(dcf)
  h[, "Format"] <- "99"
  write.dcf(h, dcf)
  expect_error(panel_store(st$dir), "format 99, newer", class = "corvalen_error")
  h[, "Format"] <- "1"
  h[, "Part-Function"] <- "2"
  write.dcf(h, dcf)
  expect_error(panel_store(st$dir), "version 2 of the part function",
               class = "corvalen_error")
  # Results edited by hand.
  st <- panel_lag(make(), cols = "y")
  file <- st$sets[[1L]]$records$path[[1L]]
  df <- nanoparquet::read_parquet(file)
  df$L1.y <- rev(df$L1.y)
  nanoparquet::write_parquet(df, file, encoding = "PLAIN",
                             options = nanoparquet::parquet_options(
                               write_arrow_metadata = FALSE))
  cnd <- catch_condition(panel_store_read(panel_store(st$dir), "L1.y"))
  expect_s3_class(cnd, "corvalen_error")
  expect_match(conditionMessage(cnd), "results file .* was changed")
})

test_that("bad arguments and sources are refused, naming the argument", {
  whole <- store_panel(100, "integer")
  dir <- new_dir()
  w <- function(...) panel_store_write(whole, dir, by = ~id, t = ~year, ...)
  cases <- list(
    list(quote(w(parts = 0)), "`parts` must be one whole number of at least 1, not 0."),
    list(quote(w(parts = -2)), "`parts` must be one whole number of at least 1, not -2."),
    list(quote(w(parts = 1e10)),
         "`parts` must be at most 2147483647, not 1e+10."),
    list(quote(w(parts = 2e9)),
         sprintf("`parts` (2000000000) is more than the panel's %d groups: give at most %d parts.",
                 length(unique(whole$id)), length(unique(whole$id)))),
    list(quote(w(parts = 100)),
         sprintf("`parts` (100) is more than the panel's %d groups: give at most %d parts.",
                 length(unique(whole$id)), length(unique(whole$id)))),
    list(quote(panel_store_write(whole, dir, by = ~firm, t = ~year, parts = 2)),
         "`by` names a column that the source does not have: `firm`."),
    list(quote(panel_store_write(whole, dir, by = ~id, t = ~when, parts = 2)),
         "`t` names a column that the source does not have: `when`."),
    list(quote(panel_store_write(function() NULL, dir, by = ~id, t = ~year, parts = 2)),
         "`source` yielded no rows: there is nothing to write."),
    list(quote(panel_store_write(whole[0, ], dir, by = ~id, t = ~year, parts = 2)),
         "`source` yielded no rows: there is nothing to write."),
    list(quote(panel_store_write(whole, dir, t = ~year, parts = 2)),
         "`by` is missing: name the id columns, as `by = ~firm`."),
    list(quote(panel_store_write(whole, dir, by = ~id, t = ~year)),
         "`parts` is missing: give the number of parts, such as `parts = 64`."),
    list(quote(panel_store(dir)), sprintf("`dir` (`%s`) does not exist.", dir))
  )
  for (case in cases) {
    cnd <- catch_condition(eval(case[[1L]]))
    expect_s3_class(cnd, "corvalen_error")
    expect_identical(conditionMessage(cnd), case[[2L]], label = deparse(case[[1L]]))
  }
  # Nothing was left behind by the refusals.
  expect_false(dir.exists(dir))
  # A folder that holds other files is not a store, and is left alone.
  dir.create(dir)
  writeLines("keep", file.path(dir, "notes.txt"))
  expect_error(w(parts = 2), "holds files and is not a panel store",
               class = "corvalen_error")
  expect_error(panel_store(dir), "is not a panel store",
               class = "corvalen_error")
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "notes.txt")
  # A chunk whose class differs from the first's is refused, naming the
  # column; the chunks before it stay written.
  dir2 <- new_dir()
  chunks <- list(whole[1:50, ], whole[51:100, ])
  chunks[[2L]]$y <- as.character(chunks[[2L]]$y)
  i <- 0
  src <- function() {
    i <<- i + 1
    if (i <= 2) chunks[[i]]
  }
  expect_error(panel_store_write(src, dir2, by = ~id, t = ~year, parts = 2),
               "The column `y` of chunk 2 is <character>, and of the first chunk <double>",
               class = "corvalen_error")
  expect_true(file.exists(file.path(dir2, "_corvalen", "chunks",
                                    "00000001.parquet")))
  # Arguments that have no place on a store.
  st <- panel_store_write(whole, new_dir(), by = ~id, t = ~year, parts = 2)
  expect_error(panel_lag(st, 2), "must be named", class = "corvalen_error")
  expect_error(panel_lag(st, cols = "y", append = TRUE), "leave `append` out",
               class = "corvalen_error")
  expect_error(panel_within(st, cols = "y", add_mean = TRUE), "add_mean",
               class = "corvalen_error")
  expect_error(panel_complete(st, span = "panel"), "span = \"group\"",
               class = "corvalen_error")
  expect_error(panel_store_read(st, "nope"), "does not have: `nope`",
               class = "corvalen_error")
  expect_error(panel_store_read(st, parts = 3), "from 1 to 2",
               class = "corvalen_error")
})

test_that("panel_part_of() follows the id rules", {
  expect_identical(panel_part_of(c(1L, NA, 3L), 64),
                   panel_part_of(c(1, NaN, 3), 64))
  expect_identical(panel_part_of(neg_zero(), 64), panel_part_of(0, 64))
  s <- c("caf\u00e9", NA)
  expect_identical(panel_part_of(factor(s), 64), panel_part_of(s, 64))
  expect_identical(panel_part_of(data.frame(a = 1:2, b = s), 64),
                   panel_part_of(list(1:2, s), 64))
  expect_error(panel_part_of(1:3, 0), "`parts` must be", class = "corvalen_error")
  expect_error(panel_part_of(1:3, 1e10), "at most 2147483647",
               class = "corvalen_error")
  expect_error(panel_part_of(list(1:3, 1:2), 2), "same length",
               class = "corvalen_error")
})
