# Computing on a panel store, part by part: each part is read, laid out
# and computed on its own, and its results are written into the store as
# one parquet file per part of a result set,
#
#   <dir>/results/<id>/part=00001/result.parquet
#   <dir>/_corvalen/results/<id>.dcf       the call's function and signature
#   <dir>/_corvalen/results/<id>.parquet   its result columns and classes
#
# A set is known by the signature of its call, so the same call run again
# finds its set and computes only the parts that have no file yet. Results
# per row hold the rows' `.chunk` and `.row` and follow the part's input
# order; tables (results by group) are written as they come.

set_dir <- function(dir, id) file.path(dir, "results", id)

result_file <- function(dir, id, j) {
  file.path(set_dir(dir, id), sprintf("part=%05d", j), "result.parquet")
}

# The record of part j of a set, written after its file: its rows, size
# and the fingerprints of its columns. A part is done when it has one.
result_record <- function(dir, id, j) {
  meta_path(dir, "results", id, sprintf("%05d.parquet", j))
}

# The result sets of a store, by id.
read_sets <- function(dir) {
  files <- list.files(meta_path(dir, "results"), pattern = "\\.dcf$")
  ids <- sort(sub("\\.dcf$", "", files))
  sets <- lapply(ids, function(id) read_set(dir, id))
  names(sets) <- ids
  sets
}

read_set <- function(dir, id) {
  h <- read.dcf(meta_path(dir, "results", paste0(id, ".dcf")))[1L, ]
  kinds_path <- meta_path(dir, "results", paste0(id, ".parquet"))
  kinds <- if (file.exists(kinds_path)) read_table(kinds_path)
  parts <- as.integer(h[["Parts"]])
  done <- which(file.exists(result_record(dir, id, seq_len(parts))))
  records <- do.call(rbind, lapply(done, function(j) {
    r <- read_table(result_record(dir, id, j))
    r$part <- j
    r
  }))
  want <- as.integer(h[["Parts-With-Rows"]])
  if (length(done)) {
    records$path <- result_file(dir, id, records$part)
    size <- file.size(records$path)
    bad <- which(is.na(size) | size != records$size)
    if (length(bad)) {
      abort(sprintf(paste("The results file `%s` of the store in `%s` was",
                          "%s since it was written: run the call that made",
                          "it again."), records$path[[bad[[1L]]]], dir,
                    if (is.na(size[[bad[[1L]]]])) "removed" else "changed"))
    }
  }
  list(id = id, fun = h[["Function"]], signature = h[["Signature"]],
       table = identical(h[["Table"]], "yes"), kinds = kinds,
       cols = if (!is.null(kinds)) kinds$name[kinds$role == "result"],
       done = length(done), records = records,
       complete = !is.null(kinds) && length(done) >= want)
}

write_set_header <- function(dir, id, fun, signature, table, parts, want) {
  dir.create(meta_path(dir, "results"), showWarnings = FALSE,
             recursive = TRUE)
  write_dcf_atomic(c(Function = fun, Signature = signature,
                     Table = if (isTRUE(table)) "yes" else "no",
                     Parts = parts, `Parts-With-Rows` = want),
                   meta_path(dir, "results", paste0(id, ".dcf")))
}

# A new set's id: the next number, with the function's name.
new_set_id <- function(dir, fun) {
  taken <- c(list.files(meta_path(dir, "results"), pattern = "\\.dcf$"),
             list.files(file.path(dir, "results")))
  k <- suppressWarnings(as.integer(sub("-.*$", "", taken)))
  sprintf("%03d-%s", max(c(0L, k), na.rm = TRUE) + 1L,
          gsub("[^A-Za-z0-9_.]", "_", fun))
}

# A call of the exported function `fun` whose data is a store, made from
# its frame: runs it on each part and returns the store with the results.
store_call <- function(fun) {
  # The function's frame, its call as the user wrote it, and where that
  # call's arguments are evaluated.
  frame <- parent.frame()
  call <- sys.call(-1L)
  env <- parent.frame(2L)
  f <- get(fun, envir = asNamespace("Corvalen"))
  first <- names(formals(f))[[1L]]
  given <- call_args(call, env)
  named <- names(given) %||% character(length(given))
  if (sum(!nzchar(named)) > 1L) {
    abort(sprintf(paste("Every argument after the store must be named, as in",
                        "`%s(st, %s)`."), fun,
                  if (fun %in% c("first_differences", "rev_cumsum_by_group",
                                 "forward_weight_transform")) {
                    "x = \"y\""
                  } else "cols = \"y\""))
  }
  supplied <- names(as.list(match.call(f, call, envir = env)))[-1L]
  # The store lands in the first argument, or in `g` where the first is
  # named (`first_differences(st, x = "y")`).
  holder <- if (first %in% supplied && is_store(get(first, envir = frame))) {
    first
  } else {
    "g"
  }
  args <- mget(setdiff(supplied, holder), envir = frame)
  refuse_store_args(fun, args)
  store_run(get(holder, envir = frame), fun, args)
}

# Functions that need more than one part at a time refuse a store, saying
# what to do instead.
refuse_store <- function(fun, why) {
  abort(sprintf("%s() does not take a store: %s", fun, why))
}

# Arguments that have no place in a call on a store.
refuse_store_args <- function(fun, args) {
  if (!is.null(args$append)) {
    abort(paste("A call on a store writes its results into the store: leave",
                "`append` out, and read them with panel_store_read()."))
  }
  for (arg in c("by", "g", "t", "sorted")) {
    if (!is.null(args[[arg]])) {
      abort(sprintf(paste("A store has its ids and periods, and its rows are",
                          "laid out part by part: leave `%s` out."), arg))
    }
  }
  if (isTRUE(args$add_mean)) {
    abort(paste("`add_mean = TRUE` adds the mean over the whole panel, which",
                "no part holds: compute it on a store with add_mean = FALSE",
                "and add the mean from panel_store_read()."))
  }
}

# The columns of the store a call reads: those named by its arguments, or
# every column of the input.
call_columns <- function(st, args) {
  named <- unlist(args[intersect(names(args),
                                 c("cols", "x", "w", "cell_weight"))],
                  use.names = FALSE)
  if (!is.null(named) && !is.character(named)) {
    abort(sprintf(paste("On a store, `cols`, `x`, `w` and `cell_weight`",
                        "name columns, not %s."), describe(named)))
  }
  if (is.null(args$cols) && !any(c("x", "cell_weight") %in% names(args))) {
    named <- c(named, setdiff(st$kinds$name, c(st$by, st$t)))
  }
  unique(named)
}

# Runs `fun` (an exported function's name, or for panel_store_map() the
# user's function) on each part of `st` with the arguments `args`, writes
# its results as one set and returns the store, opened again.
store_run <- function(st, fun, args, user_fun = NULL, name = NULL) {
  st <- as_store(st)
  label <- if (is.null(user_fun)) fun else "panel_store_map"
  signature <- ops_fingerprint(c(label, deparse(args, control = "digits17"),
                                 if (!is.null(user_fun))
                                   deparse(user_fun, control = "digits17"),
                                 name %||% ""))
  hit <- Filter(function(s) identical(s$signature, signature), st$sets)
  with_rows <- which(st$part_rows > 0)
  id <- if (length(hit)) hit[[1L]]$id else new_set_id(st$dir, label)
  if (!length(hit)) {
    write_set_header(st$dir, id, label, signature, NA, st$parts,
                     length(with_rows))
  }
  cols <- call_columns(st, args)
  where <- locate_columns(st, cols, "cols")
  todo <- with_rows[!file.exists(result_record(st$dir, id, with_rows))]
  task <- list(st = st, fun = fun, args = args, user_fun = user_fun,
               name = name, id = id, cols = cols, where = where)
  progress <- progress_of(length(todo))
  res <- if (use_futures()) {
    store_futures(task, todo, progress)
  } else {
    lapply(todo, function(j) {
      r <- tryCatch(store_part(task, j), error = part_failure)
      progress(message = sprintf("part %d computed", j))
      r
    })
  }
  ok <- !vapply(res, inherits, TRUE, "corvalen_part_failure")
  known <- length(hit) && !is.null(hit[[1L]]$kinds)
  if (any(ok) && !known) {
    first <- res[[which(ok)[[1L]]]]
    finish_set(st, id, label, signature, first, st$parts, length(with_rows))
  }
  stop_on_failure(res, todo, st$parts)
  panel_store(st$dir)
}

# Records a set's result columns, once its first part is written; refuses
# names the store has already (and removes the set).
finish_set <- function(st, id, label, signature, first, parts, want) {
  # Tables are read by their set, and may name their columns as the
  # input's (the groups' `y`).
  if (first$table) {
    return(write_set_files(st, id, label, signature, first, parts, want))
  }
  taken <- c(st$kinds$name, unlist(lapply(st$sets, function(s) {
    if (!identical(s$id, id) && !s$table) s$cols
  })))
  clash <- intersect(first$kinds$name[first$kinds$role == "result"], taken)
  if (length(clash)) {
    unlink(set_dir(st$dir, id), recursive = TRUE)
    unlink(meta_path(st$dir, "results", c(id, paste0(id, c(".dcf",
                                                         ".parquet")))),
           recursive = TRUE)
    abort(sprintf(paste("The results would add %s that the store has",
                        "already: %s. Read the results written before with",
                        "panel_store_read(), or name the new ones apart."),
                  if (length(clash) == 1L) "a column" else "columns",
                  paste0("`", clash, "`", collapse = ", ")))
  }
  write_set_files(st, id, label, signature, first, parts, want)
}

write_set_files <- function(st, id, label, signature, first, parts, want) {
  write_table(first$kinds, meta_path(st$dir, "results",
                                     paste0(id, ".parquet")))
  write_set_header(st$dir, id, label, signature, first$table, parts, want)
}

# One future per part, each reading its own part from the store's folder.
store_futures <- function(task, todo, progress) {
  futures <- lapply(todo, function(j) {
    tryCatch(
      future::future(quote(store_part(task, j)), substitute = FALSE,
                     globals = list(store_part = store_part, task = task,
                                    j = j),
                     packages = "Corvalen", seed = NULL,
                     label = sprintf("corvalen-part-%d-of-%d", j,
                                     task$st$parts)),
      error = part_failure)
  })
  lapply(seq_along(futures), function(i) {
    f <- futures[[i]]
    r <- if (inherits(f, "corvalen_part_failure")) f else part_value(f)
    progress(message = sprintf("part %d computed", todo[[i]]))
    r
  })
}

# Computes part j of a store and writes its results: returns the kinds of
# what was written and whether it is a table.
store_part <- function(task, j) {
  st <- task$st
  df <- read_part_rows(st, j, task$cols, task$where)
  keys <- list(.chunk = df$.chunk, .row = df$.row)
  df$.chunk <- NULL
  df$.row <- NULL
  pdf <- panel_frame(df, by = st$by, t = if (length(st$t)) st$t)
  out <- if (is.null(task$user_fun)) {
    store_function_result(task$fun, pdf, task$args, keys)
  } else {
    map_result(task$user_fun(pdf), nrow(df), task$name)
  }
  table <- out$table
  cols <- out$cols
  if (!table) {
    cols <- c(keys, cols)
  }
  kinds <- chunk_kinds(columns_frame(cols), character(), character(),
                       "the results")
  kinds$role <- ifelse(!table & kinds$name %in% names(keys), "key",
                       ifelse(table & kinds$name %in% st$by, "id",
                              "result"))
  stored <- Map(to_storage, cols, kinds$type)
  path <- result_file(st$dir, task$id, j)
  dir.create(dirname(path), showWarnings = FALSE, recursive = TRUE)
  df <- columns_frame(stored)
  write_table(df, path)
  record <- result_record(st$dir, task$id, j)
  dir.create(dirname(record), showWarnings = FALSE, recursive = TRUE)
  write_table(data.frame(rows = nrow(df), size = file.size(path),
                         prints = paste(ops_fingerprint(unname(df),
                                                        each = TRUE),
                                        collapse = " ")), record)
  list(kinds = kinds, table = table)
}

# What an exported function gives on a part: columns of one value per
# row (from its data-frame form with `append = TRUE`, or one vector), or a
# table.
store_function_result <- function(fun, pdf, args, keys) {
  f <- get(fun, envir = asNamespace("Corvalen"))
  by_group <- isTRUE(args$by_group)
  if ("append" %in% names(formals(f)) && !by_group) {
    res <- do.call(f, c(list(pdf), args, list(append = TRUE)))
    new <- setdiff(names(res), names(pdf))
    return(list(table = FALSE, cols = lapply(`names<-`(new, new),
                                             function(n) res[[n]])))
  }
  res <- do.call(f, c(list(pdf), args))
  if (is.data.frame(res)) {
    cols <- as.list(res)
    attributes(cols) <- NULL
    names(cols) <- names(res)
    if (fun == "panel_complete") {
      # The grid's rows of the part, as the rows' source keys.
      at <- cols$row
      cols$row <- NULL
      cols$.chunk <- keys$.chunk[at]
      cols$.row <- keys$.row[at]
    }
    return(list(table = TRUE, cols = cols))
  }
  if (is.atomic(res) && length(res) == nrow(pdf)) {
    return(list(table = FALSE, cols = `names<-`(list(res),
                                                sub("^panel_", "", fun))))
  }
  abort(sprintf("%s() on a store is not supported: %s", fun,
                "its result is not per row or per group."))
}

# What a user's function gave on a part.
map_result <- function(res, n, name) {
  if (is.atomic(res) && !is.null(res)) {
    if (length(res) != n) {
      abort(sprintf(paste("`f` returned %s for a part of %s: return one",
                          "value per row, or a data frame."),
                    count_of(length(res), "value"), count_of(n, "row")))
    }
    if (is.null(name)) {
      abort(paste("`f` returned one vector: give its column's name as",
                  "`name`."))
    }
    return(list(table = FALSE, cols = `names<-`(list(res), name)))
  }
  if (!is.list(res) || !length(res) || is.null(names(res)) ||
      any(!nzchar(names(res)))) {
    abort(sprintf(paste("`f` must return a vector, or a data frame or named",
                        "list of columns, not %s."), describe(res)))
  }
  rows <- unique(lengths(res))
  cols <- as.list(res)
  attributes(cols) <- NULL
  names(cols) <- names(res)
  if (length(rows) != 1L) {
    abort("`f` returned columns of different lengths.")
  }
  list(table = rows != n, cols = cols)
}

# The results of a set for part j, classes restored.
read_result <- function(st, set, j) {
  rec <- set$records[set$records$part == j, ]
  df <- read_table(rec$path)
  if (nrow(rec) != 1L || nrow(df) != rec$rows ||
      !identical(paste(ops_fingerprint(unname(as.list(df)), each = TRUE),
                       collapse = " "), rec$prints)) {
    abort(sprintf(paste("The results file `%s` of the store in `%s` was",
                        "changed since it was written: run the call that",
                        "made it again."), rec$path, st$dir))
  }
  for (k in seq_len(nrow(set$kinds))) {
    col <- set$kinds$name[[k]]
    df[[col]] <- from_storage(df[[col]], set$kinds[k, ],
                              st$levels[[col]])
  }
  df
}

# The columns `cols` of a table set, part after part.
read_table_set <- function(st, set, cols, parts) {
  ids <- set$kinds$name[set$kinds$role %in% c("id", "key")]
  absent <- setdiff(cols, set$kinds$name)
  if (length(absent)) {
    abort(sprintf("`cols` names a column that the results \"%s\" do not have: `%s`.",
                  set$id, absent[[1L]]))
  }
  want <- unique(c(ids, cols %||% set$kinds$name))
  pieces <- lapply(intersect(parts, set$records$part), function(j) {
    read_result(st, set, j)[want]
  })
  pieces <- Filter(Negate(is.null), pieces)
  out <- lapply(want, function(col) {
    v <- concat(lapply(pieces, function(df) bare(df[[col]])))
    restore_like(v, pieces[[1L]][[col]])
  })
  names(out) <- want
  columns_frame(out)
}

#' @rdname panel_store
#' @order 3
#' @export
panel_store_map <- function(st, f, cols = NULL, name = NULL) {
  if (missing(st)) abort_missing("st", "give a store or its folder.")
  if (missing(f) || !is.function(f)) {
    abort(sprintf("`f` must be a function of one part, not %s.",
                  if (missing(f)) "missing" else describe(f)))
  }
  if (!is.null(name) && (!is.character(name) || length(name) != 1L ||
                         is.na(name) || !nzchar(name))) {
    abort(sprintf("`name` must be one column name, not %s.", describe(name)))
  }
  store_run(st, "panel_store_map", list(cols = cols), user_fun = f,
            name = name)
}

# A result set of the store, by its id.
store_set <- function(st, set) {
  if (!is.character(set) || length(set) != 1L || is.na(set) ||
      is.null(st$sets[[set]])) {
    abort(sprintf(paste("`set` must be one of the store's result sets (%s),",
                        "not %s."),
                  if (length(st$sets)) {
                    paste0("\"", names(st$sets), "\"", collapse = ", ")
                  } else "it has none",
                  if (is.character(set) && length(set) == 1L) {
                    sprintf("\"%s\"", set)
                  } else describe(set)))
  }
  s <- st$sets[[set]]
  if (!s$complete) {
    abort(sprintf(paste("The results \"%s\" are not complete (%d of %d",
                        "parts): run the call that makes them again to",
                        "finish them."), set, s$done, st$parts))
  }
  s
}

# panel_summary() of a store: each part's summary, its groups' rows and
# distinct periods, and its distinct periods, combined into the summary of
# the whole panel. The counts add up; the panel's periods, the rows per
# group and the balance (every group at every period of the panel) are
# taken over the groups of all parts.
store_summary <- function(st) {
  parts <- which(st$part_rows > 0)
  progress <- progress_of(length(parts))
  pieces <- lapply(parts, function(j) {
    r <- tryCatch(summary_part(st, j), error = part_failure)
    progress(message = sprintf("part %d summarised", j))
    r
  })
  stop_on_failure(pieces, parts, st$parts)
  has_t <- length(st$t) > 0L
  total <- function(field) {
    Reduce(`+`, lapply(pieces, function(r) r$s[[field]]))
  }
  nt <- function(v) if (has_t) v else NA
  sizes <- unlist(lapply(pieces, `[[`, "sizes"), use.names = FALSE)
  distinct <- unlist(lapply(pieces, `[[`, "distinct"), use.names = FALSE)
  periods <- as.double(length(unique(unlist(lapply(pieces, `[[`,
                                                   "periods")))))
  range <- unlist(lapply(pieces, `[[`, "range"), use.names = FALSE)
  proto <- pieces[[1L]]$proto
  bound <- function(f) {
    v <- range[!is.na(range)]
    periods_back(if (length(v)) f(v) else NA_real_, proto)
  }
  with_gaps <- total("groups_with_gaps")
  structure(list(
    rows = total("rows"), groups = total("groups"), periods = nt(periods),
    first = bound(min), last = bound(max),
    rows_per_group = if (length(sizes)) {
      c(min = as.double(min(sizes)), median = as.double(stats::median(sizes)),
        max = as.double(max(sizes)))
    } else {
      c(min = NA_real_, median = NA_real_, max = NA_real_)
    },
    balanced = nt(all(distinct == periods)),
    consecutive = nt(with_gaps == 0),
    groups_with_gaps = nt(with_gaps),
    rows_missing_id = total("rows_missing_id"),
    rows_missing_period = nt(total("rows_missing_period")),
    rows_repeated = nt(total("rows_repeated"))),
    class = "corvalen_panel_summary")
}

# What the summary of a store needs of part j.
summary_part <- function(st, j) {
  df <- read_part(st, j, c(st$by, st$t), keys = FALSE)
  pdf <- panel_frame(df, by = st$by, t = if (length(st$t)) st$t)
  s <- unclass(panel_summary(pdf))
  p <- attr(pdf, "corvalen_panel", exact = TRUE)$panel
  code <- whole_layout(p$code)
  n <- length(code)
  first <- if (n) {
    a <- code[-n]
    b <- code[-1L]
    eq <- a == b
    c(TRUE, !((!is.na(eq) & eq) | (is.na(a) & is.na(b))))
  } else {
    logical()
  }
  group <- cumsum(first)
  out <- list(s = s, sizes = tabulate(group, sum(first)), proto = p$t_proto)
  if (!is.null(p$t)) {
    t <- whole_layout(p$t)
    # Periods ascend within a group, missing ones last: a distinct period
    # is one that differs from the row before it in its group.
    differs <- c(TRUE, t[-1L] != t[-n])
    differs[is.na(differs)] <- TRUE
    keep <- !is.na(t) & (first | differs)
    out$distinct <- tabulate(group[keep], sum(first))
    out$periods <- unique(t[!is.na(t)])
    out$range <- if (any(!is.na(t))) range(t, na.rm = TRUE)
  }
  out
}
