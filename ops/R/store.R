# The part function of panel stores (src/store.cpp).

#' The part of each row of a panel store
#'
#' `ops_part_of()` gives, for each row of the id columns `cols`, a part
#' from 1 to `parts`, from a hash of the id values (version 1) that depends
#' on nothing but those values: not on the session, the machine, the order
#' of the rows or the encoding of a string. Numbers are hashed as doubles
#' (-0 as 0, every NaN as `NA`), so an integer and a double of one value
#' agree; `integer64` by its 64 bits; strings and factor labels by their
#' UTF-8 bytes.
#'
#' `ops_canonical_na()` gives the double vector `x`, or a copy of it where
#' some of its `NA` values are not R's `NA_real_` bit for bit (arithmetic
#' on `NA` keeps its payload but may set the quiet bit), with those set to
#' `NA_real_`: the values a parquet file gives back. Other NaNs are kept.
#'
#' `ops_split_parts()` puts the rows of the columns `cols` in the order of
#' their parts `part`, the rows of one part in input order, and returns
#' `list(cols, rows, counts)`: the columns so ordered (without attributes),
#' the 1-based numbers of the rows in that order, and the rows of each part.
#'
#' @param cols A list of id columns of one length: logical, integer,
#'   double, character, factors or `integer64`.
#' @param parts The number of parts, a positive integer.
#' @param x A double vector.
#' @param part The part of each row, from 1 to `parts`.
#' @return `ops_part_of()`: an integer vector of parts, one per row.
#'   `ops_canonical_na()`: `x` or its copy. `ops_split_parts()`: see
#'   Description.
#' @export
ops_part_of <- function(cols, parts) {
  ops_part_of_cpp(cols, as.integer(parts))
}

#' @rdname ops_part_of
#' @export
ops_canonical_na <- function(x) {
  ops_canonical_na_cpp(x)
}

#' @rdname ops_part_of
#' @export
ops_split_parts <- function(cols, part, parts) {
  `names<-`(ops_split_parts_cpp(cols, part, as.integer(parts)),
            c("cols", "rows", "counts"))
}
