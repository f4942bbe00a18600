# Panel stores: a panel on disk in parts of whole groups, written chunk by
# chunk, as a folder that other engines read as it is:
#
#   <dir>/data/part=00001/chunk-00000001.parquet   a chunk's rows of a part
#   <dir>/results/<set>/part=00001/result.parquet  a computation's results
#   <dir>/_corvalen/                               what R needs beyond that
#     store.dcf          format, part function, parts, whether complete
#     columns.parquet    the columns, their roles and R classes
#     chunks/<c>.parquet each chunk done: its rows and fingerprint, and the
#                        rows, size and column fingerprints of its files
#     files.parquet      those records in one table, once every chunk is in
#     chunks/<c>-levels.parquet   the levels of its factor columns
#     results/<set>.parquet       a computation's call and columns
#
# Every file is written under a temporary name and then renamed, and a
# chunk's record is written after its files: a writer killed at any point
# leaves complete files only, and a chunk without a record is written again
# in full on the next run. Parquet keeps logical, integer, double, string
# and 64-bit integer columns exactly; factors are written as their labels
# and the other classes (Date, POSIXct, difftime) as their numbers, and R's
# classes come back from columns.parquet.

store_format <- 1L
# The version of the part function (CorvalenOps' src/store.cpp): a store is
# read only with the version that wrote it.
store_part_function <- 1L
store_meta <- "_corvalen"

#' The part of a panel store that each id goes to
#'
#' Gives, for each row of the ids, the part of a store of `parts` parts
#' that [panel_store_write()] puts it in: a hash of the id values alone, so
#' the same id lands in the same part in any chunk, in any session, on any
#' machine and in any later version of the package that reads the stores
#' written today (each store records the version of this function). Ids
#' follow the package's rules: distinct ids never share a part unless the
#' hash puts them together, equal ids always do; `NA` (and `NaN`) is one
#' id; -0 and 0 are one id; an integer and a double of one value are one
#' id, and a factor and a string of one label are one id, in any encoding.
#' Where the ids are several columns, their combination is hashed.
#'
#' @param ids A vector of ids (integer, double, character, factor, logical,
#'   `Date`, `POSIXct`, `difftime`, `integer64`) or a list or data frame of
#'   such columns.
#' @param parts The number of parts, a whole number of at least 1.
#' @return An integer vector of parts in `1..parts`, one per row.
#' @export
#' @examples
#' panel_part_of(c("firm-a", "firm-b", "firm-a", NA), parts = 8)
#' # A combination of columns.
#' panel_part_of(list(c(1, 1, 2), c("x", "y", "x")), parts = 8)
panel_part_of <- function(ids, parts) {
  if (missing(ids)) abort_missing("ids", "give one id per row.")
  if (missing(parts)) {
    abort_missing("parts", "give the number of parts, such as `parts = 64`.")
  }
  check_parts(parts)
  cols <- if (is_id_vector(ids)) list(ids) else ids
  n <- if (length(cols)) length(cols[[1L]]) else 0L
  check_group(if (is_id_vector(ids)) ids else cols, n, "ids")
  ops_part_of(unname(as.list(cols)), parts)
}

# --- The classes of the columns ---------------------------------------

# What is kept of a column: its storage `type` (logical, integer, double,
# character, factor or integer64), its class and the attributes that come
# with it. NULL for a column that a store cannot hold exactly.
column_spec <- function(x) {
  if (!is.atomic(x) || is.null(x) || length(dim(x)) == 2L) {
    return(NULL)
  }
  type <- if (inherits(x, "integer64")) {
    "integer64"
  } else if (is.factor(x)) {
    "factor"
  } else {
    typeof(x)
  }
  if (!type %in% c("logical", "integer", "double", "character", "factor",
                   "integer64")) {
    return(NULL)
  }
  kept <- setdiff(names(attributes(x)), c("names", "levels", "class"))
  if (!all(kept %in% c("tzone", "units"))) {
    return(NULL)
  }
  list(type = type,
       class = if (is.object(x)) paste(class(x), collapse = " ") else "",
       tzone = attr(x, "tzone", exact = TRUE) %||% NA_character_,
       units = attr(x, "units", exact = TRUE) %||% NA_character_)
}

# The specs of a chunk's columns, as a data frame of one row per column,
# with the role of each (by, t or value). Refuses a column that a store
# cannot hold, naming it.
chunk_specs <- function(chunk, by, t, what) {
  specs <- lapply(names(chunk), function(col) {
    spec <- column_spec(.subset2(chunk, col))
    if (is.null(spec)) {
      abort(sprintf(paste("The column `%s` of %s is %s, which a store does",
                          "not hold: give logical, integer, double,",
                          "character, factor, Date, POSIXct, difftime or",
                          "integer64 columns."), col, what,
                    describe(.subset2(chunk, col))))
    }
    spec
  })
  data.frame(name = names(chunk),
             role = ifelse(names(chunk) %in% by, "by",
                           ifelse(names(chunk) %in% t, "t", "value")),
             type = vapply(specs, `[[`, "", "type"),
             class = vapply(specs, `[[`, "", "class"),
             tzone = vapply(specs, `[[`, "", "tzone"),
             units = vapply(specs, `[[`, "", "units"),
             stringsAsFactors = FALSE)
}

# A column as it is written: labels for factors, UTF-8 strings, the bare
# numbers of the other classes (64-bit integers keep their class, which
# the writer needs).
to_storage <- function(x, type) {
  switch(type,
    factor = enc2utf8(as.character(x)),
    character = enc2utf8(as.vector(x)),
    integer64 = structure(as.vector(unclass(x)), class = "integer64"),
    {
      # (Stripping attributes copies the vector: only where it has any.)
      if (!is.null(attributes(x))) attributes(x) <- NULL
      # As the file gives doubles back, so that their fingerprints hold.
      if (is.double(x)) ops_canonical_na(x) else x
    })
}

# A column as R held it, from its storage and the row of its spec.
from_storage <- function(v, spec, levels = NULL) {
  if (spec$type == "factor") {
    classes <- strsplit(spec$class, " ", fixed = TRUE)[[1L]]
    return(factor(v, levels = levels, ordered = "ordered" %in% classes))
  }
  if (spec$type == "integer64") {
    return(v)
  }
  if (nzchar(spec$class)) {
    if (!is.na(spec$tzone)) attr(v, "tzone") <- spec$tzone
    if (!is.na(spec$units)) attr(v, "units") <- spec$units
    class(v) <- strsplit(spec$class, " ", fixed = TRUE)[[1L]]
  }
  v
}

# --- Files ------------------------------------------------------------

# Files without the statistics of each column's least and greatest value,
# which took half of the time of writing them. Engines that read the store
# select parts by the `part` of their folder.
parquet_options_store <- function() {
  nanoparquet::parquet_options(class = "data.frame",
                               read_int64_type = "integer64",
                               write_arrow_metadata = FALSE,
                               use_arrow_metadata = FALSE,
                               write_minmax_values = FALSE)
}

# Writes `df` as parquet to `path`, atomically: under a temporary name in
# the same folder, then renamed.
write_table <- function(df, path) {
  tmp <- paste0(path, ".tmp-", Sys.getpid())
  attr(df, "row.names") <- .set_row_names(nrow(df))
  # Numbers are written plain: the writer's dictionary takes -0 and 0 (and
  # NaNs of other payloads) for one value, fails on 64-bit integers, and
  # costs more time than it saves space elsewhere. Strings keep it.
  plain <- names(df)[!vapply(df, is.character, TRUE)]
  encoding <- if (length(plain)) {
    `names<-`(rep("PLAIN", length(plain)), plain)
  }
  nanoparquet::write_parquet(df, tmp, encoding = encoding,
                             options = parquet_options_store())
  if (!file.rename(tmp, path)) {
    unlink(tmp)
    abort(sprintf("Could not rename the file written to `%s`.", path))
  }
  invisible(path)
}

read_table <- function(path, cols = NULL) {
  nanoparquet::read_parquet(path, col_select = cols,
                            options = parquet_options_store())
}

write_dcf_atomic <- function(fields, path) {
  tmp <- paste0(path, ".tmp-", Sys.getpid())
  write.dcf(as.data.frame(as.list(fields), stringsAsFactors = FALSE,
                          check.names = FALSE), tmp)
  if (!file.rename(tmp, path)) {
    unlink(tmp)
    abort(sprintf("Could not rename the file written to `%s`.", path))
  }
}

meta_path <- function(dir, ...) file.path(dir, store_meta, ...)

part_dir <- function(dir, j) file.path(dir, "data", sprintf("part=%05d", j))

chunk_file <- function(dir, j, chunk) {
  file.path(part_dir(dir, j), sprintf("chunk-%08d.parquet", chunk))
}

chunk_record <- function(dir, chunk, levels = FALSE) {
  meta_path(dir, "chunks", sprintf(if (levels) "%08d-levels.parquet" else
                                     "%08d.parquet", chunk))
}

# Files a killed writer left under a temporary name: never renamed, so
# never part of the store. Only the store's own folders are looked in.
remove_temporaries <- function(dir) {
  for (sub in c("data", "results", store_meta)) {
    tmp <- list.files(file.path(dir, sub), pattern = "\\.tmp-[0-9]+$",
                      recursive = TRUE, full.names = TRUE, all.files = TRUE)
    unlink(tmp)
  }
}

need_nanoparquet <- function() {
  if (!requireNamespace("nanoparquet", quietly = TRUE)) {
    abort(paste("Panel stores are parquet files: install the nanoparquet",
                "package (`install.packages(\"nanoparquet\")`)."))
  }
}

# A progress reporter for `steps` steps: progressr's where it is installed
# (silent unless the user asked for progress), else nothing.
progress_of <- function(steps) {
  if (requireNamespace("progressr", quietly = TRUE) && is.finite(steps) &&
      steps > 0) {
    progressr::progressor(steps = steps, envir = parent.frame())
  } else {
    function(...) invisible()
  }
}

# --- Reading the source chunk by chunk ----------------------------------

# A reader of `source`: a list of `next_chunk()`, which returns the next
# chunk as a data frame or NULL at the end, `steps`, the number of chunks
# where it is known (else NA), and `close()`.
chunk_reader <- function(source, chunk_rows, csv_args) {
  if (is.data.frame(source)) {
    n <- nrow(source)
    at <- 0
    return(list(steps = ceiling(n / chunk_rows),
                next_chunk = function() {
                  if (at >= n) return(NULL)
                  rows <- (at + 1):min(at + chunk_rows, n)
                  at <<- at + chunk_rows
                  df <- source[rows, , drop = FALSE]
                  attr(df, "corvalen_panel") <- NULL
                  df
                },
                close = function() invisible()))
  }
  if (is.function(source)) {
    return(list(steps = NA, close = function() invisible(),
                next_chunk = function() {
                  chunk <- source()
                  if (!is.null(chunk) && !is.data.frame(chunk)) {
                    abort(sprintf(paste("`source` must return a data frame",
                                        "or NULL at the end, not %s."),
                                  describe(chunk)))
                  }
                  # A cursor that is done gives frames without rows.
                  if (!is.null(chunk) && nrow(chunk)) chunk
                }))
  }
  if (is.character(source) && length(source) && !anyNA(source)) {
    absent <- source[!file.exists(source)]
    if (length(absent)) {
      abort(sprintf("`source` names %s that do%s not exist: %s.",
                    if (length(absent) == 1L) "a file" else "files",
                    if (length(absent) == 1L) "es" else "",
                    paste0("`", absent, "`", collapse = ", ")))
    }
    csv <- grepl("\\.(csv|tsv|txt)(\\.gz|\\.bz2|\\.xz)?$", source,
                 ignore.case = TRUE)
    if (any(!csv)) need_nanoparquet()
    return(file_reader(source, csv, chunk_rows, csv_args))
  }
  abort(sprintf(paste("`source` must be a data frame, a function that",
                      "returns the next chunk, or the paths of parquet or",
                      "CSV files, not %s."), describe(source)))
}

# Parquet files are read one file to a chunk; CSV files in chunks of
# `chunk_rows` rows from one open connection each, every chunk with the
# columns and classes of the first (so that a column read as integers in
# one chunk is not read as doubles in the next).
file_reader <- function(files, csv, chunk_rows, csv_args) {
  i <- 0L
  con <- NULL
  header <- NULL
  classes <- NULL
  close_con <- function() {
    if (!is.null(con)) close(con)
    con <<- NULL
  }
  next_csv <- function() {
    repeat {
      if (is.null(con)) {
        return(NULL)
      }
      first <- is.null(header)
      args <- c(list(file = con, nrows = chunk_rows, header = first),
                if (!first) list(col.names = header),
                if (!is.null(classes)) list(colClasses = unname(classes)),
                csv_args)
      chunk <- tryCatch(do.call(utils::read.csv, args), error = function(e) {
        if (grepl("no lines available", conditionMessage(e), fixed = TRUE)) {
          return(NULL)
        }
        abort(sprintf("Reading `%s` failed: %s", files[[i]],
                      conditionMessage(e)))
      })
      if (!is.null(chunk) && nrow(chunk)) {
        if (first) {
          header <<- names(chunk)
        }
        if (is.null(classes)) {
          classes <<- vapply(chunk, function(v) class(v)[[1L]], "")
        }
        return(chunk)
      }
      close_con()
    }
  }
  list(steps = if (any(csv)) NA else length(files), close = close_con,
       next_chunk = function() {
         repeat {
           if (!is.null(con)) {
             chunk <- next_csv()
             if (!is.null(chunk)) return(chunk)
           }
           i <<- i + 1L
           if (i > length(files)) return(NULL)
           if (!csv[[i]]) {
             # As nanoparquet reads them, with the classes R wrote.
             return(nanoparquet::read_parquet(files[[i]],
               options = nanoparquet::parquet_options(
                 class = "data.frame", read_int64_type = "integer64")))
           }
           con <<- file(files[[i]], open = "r")
           header <<- NULL
         }
       })
}

# --- Writing ------------------------------------------------------------

#' Write a panel into a store on disk, in parts of whole groups
#'
#' Reads `source` chunk by chunk and writes each chunk's rows into the part
#' of a store that their ids give ([panel_part_of()]): a folder of parquet
#' files, one per chunk and part, in hive-style folders
#' (`data/part=00001/chunk-00000001.parquet`) that DuckDB, arrow, Spark or
#' polars read as they are. No more than one chunk and its routing are held
#' in memory, so the panel may be far larger than memory. Every part holds
#' whole groups, so each part can then be computed on its own, here or on
#' a cluster, with the bits of one call on the whole panel (see
#' [panel_store()]).
#'
#' Every file is written under a temporary name and renamed once complete,
#' and a chunk is recorded as done after all its files: a writer stopped
#' at any point (killed, out of memory, a machine gone) leaves a store that
#' `panel_store_write()` finishes when it is run again on the same source,
#' writing the chunks not done and duplicating nothing. A chunk whose
#' columns or classes differ from the first chunk's is refused, naming the
#' column; what was written before stays.
#'
#' Each data file holds the chunk's columns for that part and two more:
#' `.chunk`, the chunk's number, and `.row`, the row's number within its
#' chunk (from 1), the key that results are joined back to the input by.
#' Parquet keeps logical, integer, double, string and 64-bit integer
#' columns exactly (`NA` and `NaN` apart, -0 too); factors are written as
#' their labels and `Date`, `POSIXct` and `difftime` columns as their
#' numbers, and R's classes, levels, time zones and units come back from
#' the store's manifest.
#'
#' @param source The panel: a data frame (written in chunks of
#'   `chunk_rows` rows); a function that returns the next chunk as a data
#'   frame on each call, and `NULL` or a data frame without rows at the end
#'   (a database cursor: `function() DBI::dbFetch(res, n = 1e6)`); or
#'   the paths of parquet files (one chunk each, so files of at most a
#'   few million rows keep the memory small) or CSV files (read in chunks
#'   of `chunk_rows` rows, all with the classes of the first chunk).
#' @param dir The store's folder: a new or empty folder, or a store that
#'   this function began to write from the same source.
#' @param by The id columns, as a one-sided formula (`~firm`) or names.
#' @param t The period column, as a one-sided formula (`~year`) or a name;
#'   leave it out for a panel without periods.
#' @param parts The number of parts, a whole number of at least 1 and at
#'   most the number of groups. Parts of 1e6 to 1e7 rows suit most work.
#' @param chunk_rows The rows of a chunk for a data frame or CSV files.
#' @param ... Passed to [utils::read.csv()] for CSV files (`sep`,
#'   `na.strings`, ...).
#' @return The store, as [panel_store()] opens it.
#' @seealso [panel_store()] to open a store and compute on it,
#'   [panel_store_read()] to read columns back.
#' @export
#' @examplesIf requireNamespace("nanoparquet", quietly = TRUE)
#' dir <- file.path(tempdir(), "example-store")
#' st <- panel_store_write(example_panel, dir, by = ~unit, t = ~period,
#'                         parts = 4, chunk_rows = 100)
#' st
#' unlink(dir, recursive = TRUE)
panel_store_write <- function(source, dir, by, t, parts, chunk_rows = 1e6,
                              ...) {
  if (missing(source)) {
    abort_missing("source", paste("give a data frame, a function that",
                                  "returns the next chunk, or file paths."))
  }
  check_dir(dir)
  if (missing(by)) {
    abort_missing("by", "name the id columns, as `by = ~firm`.")
  }
  keys <- list(by = frame_names(by, "by"),
               t = if (!missing(t)) frame_names(t, "t"))
  if (length(keys$t) > 1L) {
    abort(sprintf("`t` must name one period column, not %d.",
                  length(keys$t)))
  }
  if (missing(parts)) {
    abort_missing("parts", "give the number of parts, such as `parts = 64`.")
  }
  check_parts(parts)
  parts <- as.integer(parts)
  if (!is.numeric(chunk_rows) || length(chunk_rows) != 1L ||
      !is.finite(chunk_rows) || chunk_rows < 1 ||
      chunk_rows != round(chunk_rows)) {
    abort(sprintf(paste("`chunk_rows` must be one whole number of at least",
                        "1, not %s."), describe(chunk_rows)))
  }
  need_nanoparquet()
  reader <- chunk_reader(source, chunk_rows, list(...))
  on.exit(reader$close(), add = TRUE)
  w <- store_writer(dir, keys, parts)
  progress <- progress_of(reader$steps)
  chunk <- 0L
  repeat {
    df <- reader$next_chunk()
    if (is.null(df)) break
    chunk <- chunk + 1L
    if (chunk == 1L) {
      w$begin(df)
    }
    w$write(df, chunk)
    df <- NULL
    progress(message = sprintf("chunk %d written", chunk))
  }
  w$finish(chunk)
  panel_store(dir)
}

check_dir <- function(dir) {
  if (missing(dir)) abort_missing("dir", "give the store's folder.")
  if (!is.character(dir) || length(dir) != 1L || is.na(dir) ||
      !nzchar(dir)) {
    abort(sprintf("`dir` must be one folder path, not %s.", describe(dir)))
  }
}

is_store_dir <- function(dir) file.exists(meta_path(dir, "store.dcf"))

# TRUE for a folder that holds only what a writer makes before the store's
# header (its folders, the columns' record, temporaries), and no data.
begun_only <- function(dir) {
  top <- list.files(dir, all.files = TRUE, no.. = TRUE)
  if (!length(top) || !all(top %in% c("data", store_meta))) {
    return(FALSE)
  }
  inside <- list.files(file.path(dir, top), recursive = TRUE,
                       all.files = TRUE)
  all(basename(inside) == "columns.parquet" |
        grepl("\\.tmp-[0-9]+$", inside))
}

# The writer of a store in `dir`: a new one, or the one begun there before
# (whose chunks done are checked against the source's and kept).
store_writer <- function(dir, keys, parts) {
  resumed <- is_store_dir(dir)
  if (!resumed && begun_only(dir)) {
    # A writer stopped before the store's header was written: nothing of
    # the panel is in it yet.
    unlink(file.path(dir, c("data", store_meta)), recursive = TRUE)
  }
  if (!resumed && dir.exists(dir) &&
      length(list.files(dir, all.files = TRUE, no.. = TRUE))) {
    abort(sprintf(paste("`dir` (`%s`) is a folder that holds files and is",
                        "not a panel store: give a new or empty folder."),
                  dir))
  }
  if (file.exists(dir) && !dir.exists(dir)) {
    abort(sprintf("`dir` (`%s`) is a file, not a folder.", dir))
  }
  created <- !dir.exists(dir)
  header <- NULL
  specs <- NULL
  done <- integer()
  if (resumed) {
    header <- read_header(dir)
    check_header(header, dir)
    specs <- read_table(meta_path(dir, "columns.parquet"))
    same <- identical(specs$name[specs$role == "by"], keys$by) &&
      identical(specs$name[specs$role == "t"], keys$t %||% character()) &&
      identical(as.integer(header[["Parts"]]), parts)
    if (!same) {
      abort(sprintf(paste("`dir` holds a store of %d parts by %s%s: write",
                          "it with the same `by`, `t` and `parts`, or give",
                          "another folder."), as.integer(header[["Parts"]]),
                    paste(specs$name[specs$role == "by"], collapse = " + "),
                    if (any(specs$role == "t")) {
                      paste(" and", specs$name[specs$role == "t"])
                    } else ""))
    }
    remove_temporaries(dir)
    done <- chunks_done(dir)
  }
  # Results computed on a complete store hold for its chunks only.
  complete <- resumed && identical(header[["Complete"]], "yes")
  filled <- logical(parts)
  rows <- 0
  env <- environment()

  begin <- function(df) {
    absent <- setdiff(c(keys$by, keys$t), names(df))
    if (length(absent)) {
      arg <- if (absent[[1L]] %in% keys$by) "by" else "t"
      abort(sprintf("`%s` names %s that the source does not have: %s.", arg,
                    if (length(absent) == 1L) "a column" else "columns",
                    paste0("`", absent, "`", collapse = ", ")))
    }
    if (any(c(".chunk", ".row") %in% names(df))) {
      abort(paste("The source has a column named `.chunk` or `.row`, the",
                  "names a store gives the rows' source key: rename it."))
    }
    first <- chunk_specs(df, keys$by, keys$t, "the first chunk")
    check_ids_periods_chunk(df, keys)
    if (resumed) {
      check_same_columns(first, specs, "the first chunk", "the store")
      return(invisible())
    }
    dir.create(file.path(dir, "data"), recursive = TRUE, showWarnings = FALSE)
    dir.create(meta_path(dir, "chunks"), recursive = TRUE,
               showWarnings = FALSE)
    # The by columns in their order, then the period, then the rest.
    role_order <- c(match(keys$by, first$name), match(keys$t, first$name))
    first <- first[c(role_order, setdiff(seq_len(nrow(first)), role_order)), ]
    env$specs <- first
    write_table(first, meta_path(dir, "columns.parquet"))
    write_header(dir, parts, complete = FALSE, chunks = 0L, rows = 0)
  }

  write <- function(df, chunk) {
    if (chunk > 1L) {
      now <- chunk_specs(df, keys$by, keys$t, sprintf("chunk %d", chunk))
      check_same_columns(now, specs, sprintf("chunk %d", chunk),
                         "the first chunk")
    }
    n <- nrow(df)
    df <- .subset(df, specs$name)
    stored <- Map(to_storage, df, specs$type)
    print <- ops_fingerprint(unname(stored))
    part <- ops_part_of(unname(stored[keys$by]), parts)
    env$rows <- rows + n
    if (complete && chunk > max(done)) {
      abort(sprintf(paste("The store in `%s` is complete with %s, and the",
                          "source has more: give the same source, or",
                          "another folder."), dir,
                    count_of(max(done), "chunk")))
    }
    if (chunk %in% done) {
      rec <- read_table(chunk_record(dir, chunk))
      if (rec$rows[[1L]] != n || rec$prints[[1L]] != print) {
        abort(sprintf(paste("Chunk %d of the source differs from the chunk",
                            "%d that the store in `%s` was written from:",
                            "give the same source, or another folder."),
                      chunk, chunk, dir))
      }
      env$filled[rec$part[rec$part > 0L]] <- TRUE
      return(invisible())
    }
    factors <- specs$name[specs$type == "factor"]
    has <- write_chunk(dir, chunk, stored, part, parts, n, print,
                       lapply(.subset(df, factors), levels))
    env$filled[has] <- TRUE
  }

  finish <- function(chunks) {
    if (chunks == 0L || rows == 0) {
      abort("`source` yielded no rows: there is nothing to write.")
    }
    if (length(done) && max(done) > chunks) {
      abort(sprintf(paste("The source gave %d chunks, and the store in `%s`",
                          "was written from %d: give the same source, or",
                          "another folder."), chunks, dir, max(done)))
    }
    if (!all(filled)) {
      groups <- store_group_count(dir, specs, parts, chunks)
      if (groups < parts) {
        if (!resumed) remove_store(dir, created)
        abort(sprintf(paste("`parts` (%d) is more than the panel's %s: give",
                            "at most %d parts."), parts,
                      count_of(groups, "group"), groups))
      }
    }
    # The chunks' records in one table, which opening the store reads.
    write_table(chunk_records(dir, chunks), meta_path(dir, "files.parquet"))
    write_header(dir, parts, complete = TRUE, chunks = chunks, rows = rows)
  }
  list(begin = begin, write = write, finish = finish)
}

# Writes a chunk's files, one per part it has rows in, and then its
# record. `stored` are its columns as written, `part` each row's part.
# Returns the parts it has rows in.
write_chunk <- function(dir, chunk, stored, part, parts, n, print,
                        levels) {
  split <- ops_split_parts(unname(stored), part, parts)
  counts <- split$counts
  ends <- cumsum(counts)
  has <- which(counts > 0L)
  rec <- data.frame(part = c(0L, has), rows = c(n, counts[has]),
                    size = NA_real_, prints = c(print, rep("", length(has))),
                    stringsAsFactors = FALSE)
  classes <- lapply(stored, function(v) if (inherits(v, "integer64")) {
    "integer64"
  })
  for (i in seq_along(has)) {
    j <- has[[i]]
    rows <- (ends[[j]] - counts[[j]] + 1L):ends[[j]]
    cols <- lapply(seq_along(stored), function(k) {
      structure(split$cols[[k]][rows], class = classes[[k]])
    })
    names(cols) <- names(stored)
    df <- columns_frame(c(cols, list(.chunk = rep.int(chunk, length(rows)),
                                     .row = split$rows[rows])))
    dir.create(part_dir(dir, j), showWarnings = FALSE, recursive = TRUE)
    path <- chunk_file(dir, j, chunk)
    write_table(df, path)
    rec$size[[i + 1L]] <- file.size(path)
    rec$prints[[i + 1L]] <- paste(ops_fingerprint(unname(df), each = TRUE),
                                  collapse = " ")
  }
  if (length(levels)) {
    lev <- data.frame(column = rep(names(levels), lengths(levels)),
                      level = enc2utf8(unlist(levels, use.names = FALSE)),
                      stringsAsFactors = FALSE)
    write_table(lev, chunk_record(dir, chunk, levels = TRUE))
  }
  write_table(rec, chunk_record(dir, chunk))
  has
}

# A data frame of the columns `cols` (a named list of one length).
columns_frame <- function(cols) {
  as_frame(cols, if (length(cols)) length(cols[[1L]]) else 0L)
}

# `v[rows]`, keeping the class of 64-bit integers, which `[` drops where
# bit64 is not loaded.
slice <- function(v, rows) {
  if (inherits(v, "integer64")) {
    return(structure(unclass(v)[rows], class = "integer64"))
  }
  v[rows]
}

# The vectors of `pieces` (of one type) end to end.
concat <- function(pieces) {
  if (length(pieces) && inherits(pieces[[1L]], "integer64")) {
    return(structure(unlist(lapply(pieces, unclass), use.names = FALSE),
                     class = "integer64"))
  }
  unlist(pieces, use.names = FALSE) %||% logical()
}

# The ids must be vectors of ids and the period a vector of periods.
check_ids_periods_chunk <- function(df, keys) {
  for (col in keys$by) {
    v <- .subset2(df, col)
    if (!is_id_vector(v)) {
      abort(sprintf(paste("The id column `%s` named by `by` is %s: ids are",
                          "integer, double, character, factor, logical,",
                          "Date, POSIXct, difftime or integer64."), col,
                    describe(v)))
    }
  }
  if (!is.null(keys$t)) {
    v <- .subset2(df, keys$t)
    if (!is.numeric(unclass(v)) && !is.logical(v) || is.factor(v)) {
      abort(sprintf(paste("The period column `%s` named by `t` is %s:",
                          "periods are numbers (integer, double, Date,",
                          "POSIXct or difftime)."), keys$t, describe(v)))
    }
  }
}

# Every column of `now` as in `ref` (by name, in any order): refuses the
# first that differs, naming it.
check_same_columns <- function(now, ref, what, ref_what) {
  extra <- setdiff(now$name, ref$name)
  absent <- setdiff(ref$name, now$name)
  if (length(extra) || length(absent)) {
    col <- c(absent, extra)[[1L]]
    abort(sprintf(paste("The column `%s` is in %s but not in %s: every",
                        "chunk must have the same columns."), col,
                  if (length(absent)) ref_what else what,
                  if (length(absent)) what else ref_what))
  }
  at <- match(ref$name, now$name)
  for (k in seq_len(nrow(ref))) {
    a <- ref[k, c("type", "class", "tzone", "units")]
    b <- now[at[[k]], c("type", "class", "tzone", "units")]
    if (!identical(unname(unlist(a)), unname(unlist(b)))) {
      abort(sprintf(paste("The column `%s` of %s is %s, and of %s %s: every",
                          "chunk must have the same classes."), ref$name[[k]],
                    what, spec_label(b), ref_what, spec_label(a)))
    }
  }
}

spec_label <- function(spec) {
  label <- if (nzchar(spec$class)) {
    sprintf("<%s>", gsub(" ", "/", spec$class, fixed = TRUE))
  } else {
    sprintf("<%s>", spec$type)
  }
  extra <- c(if (!is.na(spec$tzone)) sprintf("time zone \"%s\"", spec$tzone),
             if (!is.na(spec$units)) sprintf("units \"%s\"", spec$units))
  if (length(extra)) paste(label, "with", paste(extra, collapse = ", ")) else
    label
}

# The header of a store: the format, the part function and whether the
# writing finished.
write_header <- function(dir, parts, complete, chunks, rows) {
  write_dcf_atomic(c(Format = store_format,
                     `Part-Function` = store_part_function,
                     Parts = parts, Complete = if (complete) "yes" else "no",
                     Chunks = chunks, Rows = format(rows, scientific = FALSE),
                     `Written-By` = paste("Corvalen",
                                          utils::packageVersion("Corvalen"))),
                   meta_path(dir, "store.dcf"))
}

read_header <- function(dir) {
  h <- tryCatch(read.dcf(meta_path(dir, "store.dcf")),
                error = function(e) NULL)
  if (is.null(h) || nrow(h) != 1L) {
    abort(sprintf("The manifest of the store in `%s` cannot be read.", dir))
  }
  h[1L, ]
}

# Refuses a store this version cannot read.
check_header <- function(h, dir) {
  format <- suppressWarnings(as.integer(h[["Format"]]))
  fun <- suppressWarnings(as.integer(h[["Part-Function"]]))
  if (is.na(format) || format > store_format) {
    abort(sprintf(paste("The store in `%s` is of format %s, newer than the",
                        "format %d that this version of Corvalen reads:",
                        "update Corvalen."), dir, h[["Format"]],
                  store_format))
  }
  if (is.na(fun) || fun != store_part_function) {
    abort(sprintf(paste("The store in `%s` was written with version %s of",
                        "the part function, and this version of Corvalen",
                        "uses version %d: write the store again."), dir,
                  h[["Part-Function"]], store_part_function))
  }
}

# The records of chunks 1 to `chunks`, with their numbers.
chunk_records <- function(dir, chunks) {
  recs <- lapply(seq_len(chunks), function(c) {
    r <- read_table(chunk_record(dir, c))
    r$chunk <- rep.int(c, nrow(r))
    r
  })
  do.call(rbind, recs)
}

# The numbers of the chunks with a record.
chunks_done <- function(dir) {
  files <- list.files(meta_path(dir, "chunks"), pattern = "^[0-9]+\\.parquet$")
  sort(as.integer(sub("\\.parquet$", "", files)))
}

# The number of groups of a written store (at most `parts`, which is all
# that is asked), counted part by part from its id columns.
store_group_count <- function(dir, specs, parts, chunks) {
  by <- specs$name[specs$role == "by"]
  total <- 0
  for (j in seq_len(parts)) {
    files <- chunk_file(dir, j, seq_len(chunks))
    files <- files[file.exists(files)]
    if (!length(files)) next
    ids <- lapply(by, function(col) {
      concat(lapply(files, function(f) read_table(f, col)[[1L]]))
    })
    key <- group_key(if (length(ids) == 1L) ids[[1L]] else ids)
    total <- total + length(unique(key))
    if (total >= parts) break
  }
  total
}

# Removes a store this call began: the folder where the call made it, else
# only the store's own folders within it.
remove_store <- function(dir, created) {
  if (created) {
    unlink(dir, recursive = TRUE)
  } else {
    unlink(file.path(dir, c("data", "results", store_meta)), recursive = TRUE)
  }
}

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
  specs <- read_table(meta_path(dir, "columns.parquet"))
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
  for (col in specs$name[specs$type == "factor"]) {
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
                 by = specs$name[specs$role == "by"],
                 t = specs$name[specs$role == "t"] %||% NULL,
                 specs = specs, files = files, levels = levels,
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
  specs <- x$specs
  labels <- vapply(seq_len(nrow(specs)), function(k) {
    sprintf("%s %s", specs$name[[k]], spec_label(specs[k, ]))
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
  names_all <- c(st$specs$name, ".chunk", ".row")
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
  for (col in intersect(cols, st$specs$name)) {
    spec <- st$specs[st$specs$name == col, ]
    df[[col]] <- from_storage(df[[col]], spec, st$levels[[col]])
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
  cols <- cols %||% st$specs$name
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
    if (col %in% st$specs$name) next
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
