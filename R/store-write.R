# Writing a panel store: the source read chunk by chunk, each chunk's
# rows split into their parts and written, and the chunk recorded (the
# layout of a store is described in store.R).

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
  parts <- check_part_count(parts)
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
  kinds <- NULL
  done <- integer()
  if (resumed) {
    header <- read_header(dir)
    check_header(header, dir)
    kinds <- read_table(meta_path(dir, "columns.parquet"))
    same <- identical(kinds$name[kinds$role == "by"], keys$by) &&
      identical(kinds$name[kinds$role == "t"], keys$t %||% character()) &&
      identical(as.integer(header[["Parts"]]), parts)
    if (!same) {
      abort(sprintf(paste("`dir` holds a store of %d parts by %s%s: write",
                          "it with the same `by`, `t` and `parts`, or give",
                          "another folder."), as.integer(header[["Parts"]]),
                    paste(kinds$name[kinds$role == "by"], collapse = " + "),
                    if (any(kinds$role == "t")) {
                      paste(" and", kinds$name[kinds$role == "t"])
                    } else ""))
    }
    remove_temporaries(dir)
    done <- chunks_done(dir)
  }
  # Results computed on a complete store hold for its chunks only.
  complete <- resumed && identical(header[["Complete"]], "yes")
  # The parts that hold rows, as the chunks show them: never more than
  # the rows, however many parts were asked for.
  filled <- integer()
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
    first <- chunk_kinds(df, keys$by, keys$t, "the first chunk")
    check_ids_periods_chunk(df, keys)
    if (resumed) {
      check_same_columns(first, kinds, "the first chunk", "the store")
      return(invisible())
    }
    dir.create(file.path(dir, "data"), recursive = TRUE, showWarnings = FALSE)
    dir.create(meta_path(dir, "chunks"), recursive = TRUE,
               showWarnings = FALSE)
    # The by columns in their order, then the period, then the rest.
    role_order <- c(match(keys$by, first$name), match(keys$t, first$name))
    first <- first[c(role_order, setdiff(seq_len(nrow(first)), role_order)), ]
    env$kinds <- first
    write_table(first, meta_path(dir, "columns.parquet"))
    write_header(dir, parts, complete = FALSE, chunks = 0L, rows = 0)
  }

  write <- function(df, chunk) {
    if (chunk > 1L) {
      now <- chunk_kinds(df, keys$by, keys$t, sprintf("chunk %d", chunk))
      check_same_columns(now, kinds, sprintf("chunk %d", chunk),
                         "the first chunk")
    }
    n <- nrow(df)
    df <- .subset(df, kinds$name)
    stored <- Map(to_storage, df, kinds$type)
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
      env$filled <- union(filled, rec$part[rec$part > 0L])
      return(invisible())
    }
    factors <- kinds$name[kinds$type == "factor"]
    has <- write_chunk(dir, chunk, stored, part, n, print,
                       lapply(.subset(df, factors), levels))
    env$filled <- union(filled, has)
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
    if (length(filled) < parts) {
      groups <- store_group_count(dir, kinds, sort(filled), parts, chunks)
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
write_chunk <- function(dir, chunk, stored, part, n, print, levels) {
  # The parts the chunk has rows in, numbered 1, 2, ... for the split, so
  # that nothing is sized by the number of parts.
  has <- sort(unique(part))
  split <- if (length(has)) {
    ops_split_parts(unname(stored), match(part, has), length(has))
  }
  counts <- split$counts %||% integer()
  ends <- cumsum(counts)
  rec <- data.frame(part = c(0L, has), rows = c(n, counts),
                    size = NA_real_, prints = c(print, rep("", length(has))),
                    stringsAsFactors = FALSE)
  classes <- lapply(stored, function(v) if (inherits(v, "integer64")) {
    "integer64"
  })
  for (i in seq_along(has)) {
    j <- has[[i]]
    rows <- (ends[[i]] - counts[[i]] + 1L):ends[[i]]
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
                    what, kind_label(b), ref_what, kind_label(a)))
    }
  }
}

kind_label <- function(kind) {
  label <- if (nzchar(kind$class)) {
    sprintf("<%s>", gsub(" ", "/", kind$class, fixed = TRUE))
  } else {
    sprintf("<%s>", kind$type)
  }
  extra <- c(if (!is.na(kind$tzone)) sprintf("time zone \"%s\"", kind$tzone),
             if (!is.na(kind$units)) sprintf("units \"%s\"", kind$units))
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
# that is asked), counted from the id columns of the parts `filled` that
# hold rows.
store_group_count <- function(dir, kinds, filled, parts, chunks) {
  by <- kinds$name[kinds$role == "by"]
  total <- 0
  for (j in filled) {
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
