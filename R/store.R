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
  parts <- check_part_count(parts)
  cols <- if (is_id_vector(ids)) list(ids) else ids
  n <- if (length(cols)) length(cols[[1L]]) else 0L
  check_group(if (is_id_vector(ids)) ids else cols, n, "ids")
  ops_part_of(unname(as.list(cols)), parts)
}

# The number of parts of a store, as an integer: at most the largest
# integer, whatever the panel.
check_part_count <- function(parts) {
  check_parts(parts)
  if (parts > .Machine$integer.max) {
    abort(sprintf("`parts` must be at most %d, not %s.",
                  .Machine$integer.max, format(parts)))
  }
  as.integer(parts)
}

# --- The classes of the columns ---------------------------------------

# What is kept of a column: its storage `type` (logical, integer, double,
# character, factor or integer64), its class and the attributes that come
# with it. NULL for a column that a store cannot hold exactly.
column_kind <- function(x) {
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

# The kinds of a chunk's columns, as a data frame of one row per column,
# with the role of each (by, t or value). Refuses a column that a store
# cannot hold, naming it.
chunk_kinds <- function(chunk, by, t, what) {
  kinds <- lapply(names(chunk), function(col) {
    kind <- column_kind(.subset2(chunk, col))
    if (is.null(kind)) {
      abort(sprintf(paste("The column `%s` of %s is %s, which a store does",
                          "not hold: give logical, integer, double,",
                          "character, factor, Date, POSIXct, difftime or",
                          "integer64 columns."), col, what,
                    describe(.subset2(chunk, col))))
    }
    kind
  })
  data.frame(name = names(chunk),
             role = ifelse(names(chunk) %in% by, "by",
                           ifelse(names(chunk) %in% t, "t", "value")),
             type = vapply(kinds, `[[`, "", "type"),
             class = vapply(kinds, `[[`, "", "class"),
             tzone = vapply(kinds, `[[`, "", "tzone"),
             units = vapply(kinds, `[[`, "", "units"),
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

# A column as R held it, from its storage and its row of `kinds`.
from_storage <- function(v, kind, levels = NULL) {
  if (kind$type == "factor") {
    classes <- strsplit(kind$class, " ", fixed = TRUE)[[1L]]
    return(factor(v, levels = levels, ordered = "ordered" %in% classes))
  }
  if (kind$type == "integer64") {
    return(v)
  }
  if (nzchar(kind$class)) {
    if (!is.na(kind$tzone)) attr(v, "tzone") <- kind$tzone
    if (!is.na(kind$units)) attr(v, "units") <- kind$units
    class(v) <- strsplit(kind$class, " ", fixed = TRUE)[[1L]]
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
