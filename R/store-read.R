# Opening a panel store, and reading its parts and results back (the
# layout of a store is described in store.R).

# --- Opening and reading ----------------------------------------------

#' Open a panel store, compute on it and read it back
#'
#' `panel_store()` opens a store written by [panel_store_write()]. It
#' refuses a folder that is not a store, a store of a newer format or of
#' another version of the part function, a store whose writing did not
#' finish, and a store whose files were changed or removed by hand (each
#' file's size is checked on opening, its rows and the fingerprint of each
#' column read on reading).
#'
#' The functions of the package take a store as they take a data frame
#' with a panel attached ([panel_frame()]), with their arguments named:
#'
#' ```r
#' st <- panel_store("firms")
#' panel_lag(st, n = 1:2, cols = "y")
#' panel_mean(st, cols = "y", w = "w")
#' panel_mean(st, cols = "y", w = "w", by_group = TRUE)
#' first_differences(st, x = "y", cell_weight = "w")
#' ```
#'
#' Each part is read, laid out, computed and its results written into the
#' store beside it, as parquet files keyed by the rows' `.chunk` and `.row`
#' (`results/<set>/part=00001/result.parquet`), so that the store gains the
#' result columns (`L1.y`, `mean.y`, ...), which later calls and
#' [panel_store_read()] can name like the input's. Results by group, the
#' gaps of [panel_gaps()] and the grid of [panel_complete()] are tables,
#' written per part and read by their set. [panel_summary()] of a store is
#' the summary of the whole panel, made from its parts' and returned.
#' [panel_demean()], `panel_within(add_mean = TRUE)` and
#' `panel_complete(span = "panel")` need the whole panel at once and refuse
#' a store. The call returns the store, updated. Every part holds whole
#' groups whose rows keep their order by period, so the results are, row
#' for row and group for group, the bits of the same call on the whole
#' panel in memory, whatever the number of parts. Peak memory is that of
#' one part.
#'
#' Parts run in sequence, or as futures under the plan the user set
#' (`future::plan(multisession)`, or Slurm through future.batchtools), each
#' worker reading only its own part from the folder, which must be shared.
#' A part that fails stops the call with one error naming it; the parts
#' written before stay written, and the same call run again computes only
#' the parts that are missing. With progressr installed,
#' `progressr::with_progress()` (or `progressr::handlers(global = TRUE)`)
#' reports the chunks written and the parts computed.
#'
#' `panel_store_map()` runs a function of your own on each part, given as a
#' data frame with its panel attached, and writes the columns it returns
#' (one value per row of the part, in the order given) or, for a data frame
#' of another number of rows, that table, per part.
#'
#' `panel_store_read()` reads the chosen columns of the chosen parts into
#' memory, part after part and each in its layout order (by group and
#' period), with the rows' `.chunk` and `.row`. Columns of a table of
#' results by group are read on their own, with the groups' ids. For what
#' does not fit in memory, other engines read the store's folders with
#' hive partitioning, for example DuckDB:
#'
#' ```sql
#' SELECT * FROM read_parquet('firms/data/*/*.parquet',
#'                            hive_partitioning = true)
#' ```
#'
#' @param dir The store's folder.
#' @param st A store, as `panel_store()` or [panel_store_write()] return it,
#'   or its folder.
#' @param cols The columns to read: of the input, or results written into
#'   the store. By default, the input's columns.
#' @param parts The parts to read, by default all.
#' @param set For a table of results (by group, or gaps), its set as the
#'   store prints it (`"002-panel_mean"`); `cols` then names its columns, by
#'   default all.
#' @param f A function of one data frame, the part with its panel attached,
#'   that returns a vector, a list or data frame of columns of one value per
#'   row, or a data frame of results of any other number of rows.
#' @param name The name of a result of `f` that is one vector.
#' @return `panel_store()` and `panel_store_map()`: the store, of class
#'   `corvalen_store`; printing it shows its parts, rows, columns, size and
#'   results. `panel_store_read()`: a data frame.
#' @seealso [panel_store_write()], [panel_part_of()].
#' @order 1
#' @export
#' @examplesIf requireNamespace("nanoparquet", quietly = TRUE)
#' dir <- file.path(tempdir(), "example-store")
#' ep <- example_panel[!duplicated(example_panel[c("unit", "period")]), ]
#' st <- panel_store_write(ep, dir, by = ~unit, t = ~period, parts = 3,
#'                         chunk_rows = 100)
#' st <- panel_lag(st, n = 1:2, cols = "y")
#' st <- panel_mean(st, cols = "y", w = "n", by_group = TRUE)
#' st
#' head(panel_store_read(st, c("unit", "period", "y", "L1.y")))
#' # The bits of one call on the panel in memory.
#' back <- panel_store_read(st, c("L1.y", "L2.y"))
#' whole <- panel_lag(ep["y"], ep$unit, ep$period, n = 1:2)
#' identical(back$L1.y, whole$L1.y[back$.row])
#' unlink(dir, recursive = TRUE)
panel_store <- function(dir) {
  check_dir(dir)
  need_nanoparquet()
  if (!dir.exists(dir)) {
    abort(sprintf("`dir` (`%s`) does not exist.", dir))
  }
  if (!is_store_dir(dir)) {
    abort(sprintf(paste("`dir` (`%s`) is not a panel store: it has no",
                        "manifest `%s/store.dcf`. Write one with",
                        "panel_store_write()."), dir, store_meta))
  }
  h <- read_header(dir)
  check_header(h, dir)
  if (!identical(h[["Complete"]], "yes")) {
    abort(sprintf(paste("The writing of the store in `%s` did not finish:",
                        "run panel_store_write() again on the same source",
                        "to finish it."), dir))
  }
  kinds <- read_table(meta_path(dir, "columns.parquet"))
  chunks <- as.integer(h[["Chunks"]])
  if (!file.exists(meta_path(dir, "files.parquet"))) {
    abort(sprintf(paste("The record of the files of the store in `%s` was",
                        "removed: write the store again."), dir))
  }
  recs <- read_table(meta_path(dir, "files.parquet"))
  files <- recs[recs$part > 0L, c("chunk", "part", "rows", "size", "prints")]
  files <- files[order(files$part, files$chunk), ]
  files$path <- chunk_file(dir, files$part, files$chunk)
  size <- file.size(files$path)
  bad <- which(is.na(size) | size != files$size)
  if (length(bad)) {
    abort(sprintf(paste("The file `%s` of the store in `%s` was %s since",
                        "it was written: write the store again."),
                  files$path[[bad[[1L]]]], dir,
                  if (is.na(size[[bad[[1L]]]])) "removed" else "changed"))
  }
  levels <- list()
  for (col in kinds$name[kinds$type == "factor"]) {
    levels[[col]] <- character()
  }
  if (length(levels)) {
    for (c in seq_len(chunks)) {
      lev <- read_table(chunk_record(dir, c, levels = TRUE))
      for (col in names(levels)) {
        levels[[col]] <- union(levels[[col]], lev$level[lev$column == col])
      }
    }
  }
  structure(list(dir = normalizePath(dir), parts = as.integer(h[["Parts"]]),
                 rows = as.double(h[["Rows"]]), chunks = chunks,
                 by = kinds$name[kinds$role == "by"],
                 t = kinds$name[kinds$role == "t"] %||% NULL,
                 kinds = kinds, files = files, levels = levels,
                 part_rows = tapply_rows(files, as.integer(h[["Parts"]])),
                 sets = read_sets(dir)),
            class = "corvalen_store")
}

tapply_rows <- function(files, parts) {
  out <- double(parts)
  s <- rowsum(as.double(files$rows), files$part)
  out[as.integer(rownames(s))] <- s[, 1L]
  out
}

is_store <- function(x) inherits(x, "corvalen_store")

as_store <- function(st, arg = "st") {
  if (is_store(st)) {
    return(st)
  }
  if (is.character(st) && length(st) == 1L && !is.na(st)) {
    return(panel_store(st))
  }
  abort(sprintf(paste("`%s` must be a panel store (from panel_store() or",
                      "panel_store_write()) or its folder, not %s."), arg,
                describe(st)))
}

#' @export
print.corvalen_store <- function(x, ...) {
  size <- sum(x$files$size)
  cat(sprintf("<panel store> %s\n", x$dir))
  cat(sprintf("%s rows in %s of whole groups, from %s; %s on disk\n",
              fmt_count(x$rows), count_of(x$parts, "part"),
              count_of(x$chunks, "chunk"), format_bytes(size)))
  rows <- x$part_rows
  cat(sprintf("rows per part: %s to %s\n", fmt_count(min(rows)),
              fmt_count(max(rows))))
  cat(sprintf("ids: %s%s\n", paste(x$by, collapse = " + "),
              if (length(x$t)) sprintf("; period: %s", x$t) else ""))
  kinds <- x$kinds
  labels <- vapply(seq_len(nrow(kinds)), function(k) {
    sprintf("%s %s", kinds$name[[k]], kind_label(kinds[k, ]))
  }, "")
  cat_listed("columns: ", labels)
  for (s in x$sets) {
    cat_listed(sprintf("results %s (%s%s, %s): ", s$id, s$fun,
                       if (s$table) ", a table" else "",
                       if (s$complete) "complete" else
                         sprintf("%d of %d parts", s$done, x$parts)),
               s$cols)
  }
  invisible(x)
}

# Prints `head` and the items, comma-separated, broken between items to
# the width of the console.
cat_listed <- function(head, items) {
  width <- getOption("width", 80L)
  line <- head
  first <- TRUE
  for (k in seq_along(items)) {
    item <- paste0(items[[k]], if (k < length(items)) "," else "")
    if (!first && nchar(line) + 1L + nchar(item) > width) {
      cat(line, "\n", sep = "")
      line <- paste0("  ", item)
    } else {
      line <- paste0(line, if (first) "" else " ", item)
    }
    first <- FALSE
  }
  cat(line, "\n", sep = "")
}

format_bytes <- function(b) {
  units <- c("B", "kB", "MB", "GB", "TB")
  k <- max(1L, min(length(units), floor(log(max(b, 1), 1000)) + 1L))
  sprintf("%.3g %s", b / 1000^(k - 1L), units[[k]])
}

# The storage columns `cols` of part j, read from its files in chunk order
# (so its rows are in input order), each file's rows and the fingerprint
# of each column read checked against the store's record. `keys` adds the
# rows' `.chunk` and `.row`.
read_part_storage <- function(st, j, cols, keys = TRUE) {
  files <- st$files[st$files$part == j, ]
  names_all <- c(st$kinds$name, ".chunk", ".row")
  want <- unique(c(cols, if (keys) c(".chunk", ".row")))
  pieces <- lapply(seq_len(nrow(files)), function(i) {
    df <- read_table(files$path[[i]], want)
    prints <- strsplit(files$prints[[i]], " ", fixed = TRUE)[[1L]]
    now <- ops_fingerprint(unname(as.list(df)), each = TRUE)
    if (nrow(df) != files$rows[[i]] ||
        !identical(now, prints[match(names(df), names_all)])) {
      abort(sprintf(paste("The file `%s` of the store in `%s` was changed",
                          "since it was written: write the store again."),
                    files$path[[i]], st$dir))
    }
    df
  })
  out <- lapply(want, function(col) concat(lapply(pieces, `[[`, col)))
  names(out) <- want
  columns_frame(out)
}

# Columns of part j as R held them (classes and levels restored).
read_part <- function(st, j, cols, keys = TRUE) {
  df <- read_part_storage(st, j, cols, keys)
  for (col in intersect(cols, st$kinds$name)) {
    kind <- st$kinds[st$kinds$name == col, ]
    df[[col]] <- from_storage(df[[col]], kind, st$levels[[col]])
  }
  df
}

#' @rdname panel_store
#' @order 2
#' @export
panel_store_read <- function(st, cols = NULL, parts = NULL, set = NULL) {
  if (missing(st)) abort_missing("st", "give a store or its folder.")
  st <- as_store(st)
  parts <- check_store_parts(st, parts)
  if (!is.null(cols) && (!is.character(cols) || !length(cols) ||
                         anyNA(cols))) {
    abort(sprintf("`cols` must name columns of the store, not %s.",
                  describe(cols)))
  }
  if (!is.null(set)) {
    return(read_table_set(st, store_set(st, set), cols, parts))
  }
  cols <- cols %||% st$kinds$name
  where <- locate_columns(st, cols)
  pieces <- lapply(parts, function(j) {
    df <- read_part_rows(st, j, cols, where)
    o <- part_layout(df, st)
    if (!is.null(o)) {
      df <- columns_frame(lapply(df, slice, o))
    }
    df[c(cols, ".chunk", ".row")]
  })
  out <- lapply(c(cols, ".chunk", ".row"), function(col) {
    v <- concat(lapply(pieces, function(df) bare(df[[col]])))
    restore_like(v, pieces[[1L]][[col]])
  })
  names(out) <- c(cols, ".chunk", ".row")
  columns_frame(out)
}

check_store_parts <- function(st, parts) {
  if (is.null(parts)) {
    return(which(st$part_rows > 0))
  }
  if (!is.numeric(parts) || !length(parts) || anyNA(parts) ||
      any(parts < 1 | parts > st$parts | parts != round(parts))) {
    abort(sprintf("`parts` must be part numbers from 1 to %d, not %s.",
                  st$parts, if (is.numeric(parts)) {
                    paste(format(parts), collapse = ", ")
                  } else describe(parts)))
  }
  as.integer(parts)
}

# For each column named, "" when it is a column of the input, else the id
# of the result set that holds it; a column of neither is refused.
locate_columns <- function(st, cols, arg = "cols") {
  where <- character(length(cols))
  for (k in seq_along(cols)) {
    col <- cols[[k]]
    if (col %in% st$kinds$name) next
    hit <- Filter(function(s) !s$table && col %in% s$cols, st$sets)
    if (!length(hit)) {
      abort(sprintf("`%s` names a column that the store does not have: `%s`.",
                    arg, col))
    }
    s <- hit[[1L]]
    if (!s$complete) {
      abort(sprintf(paste("The column `%s` comes from results that are not",
                          "complete (%d of %d parts): run the call that",
                          "makes them again to finish them."), col, s$done,
                    st$parts))
    }
    where[[k]] <- s$id
  }
  names(where) <- cols
  where
}

# The rows of part j in input order: the columns of the input and of
# results per row, with `.chunk` and `.row`, and the ids and period that
# lay them out.
read_part_rows <- function(st, j, cols, where) {
  data_cols <- unique(c(cols[where == ""], st$by, st$t))
  df <- read_part(st, j, data_cols)
  for (id in unique(where[where != ""])) {
    res <- read_result(st, st$sets[[id]], j)
    if (!identical(res$.chunk, df$.chunk) || !identical(res$.row, df$.row)) {
      abort(sprintf(paste("The results `%s` of part %d do not match the",
                          "part's rows: run the call that made them again."),
                    id, j))
    }
    for (col in cols[where == id]) df[[col]] <- res[[col]]
  }
  df
}

# The permutation of a part's rows (in input order) into its layout
# order, or NULL where they are in it.
part_layout <- function(df, st) {
  g <- if (length(st$by) == 1L) df[[st$by]] else df[st$by]
  t <- if (length(st$t)) df[[st$t]]
  p <- layout_rows(g, if (!is.null(t)) check_periods(t, length(df$.row), "g",
                                                     FALSE),
                   FALSE, need_t = FALSE)
  p$o
}

# A column without its attributes, for concatenating (64-bit integers
# keep their class, which concat() knows); restore_like() puts them back.
bare <- function(v) {
  if (!inherits(v, "integer64")) {
    attributes(v) <- NULL
  }
  v
}

# `v` (concatenated from bare vectors) with the class of `like`.
restore_like <- function(v, like) {
  if (is.object(like) && !inherits(like, "integer64")) {
    attributes(v) <- attributes(like)[setdiff(names(attributes(like)),
                                               "names")]
  }
  v
}
