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
#' @param cols A list of id columns of one length: logical, integer,
#'   double, character, factors or `integer64`.
#' @param parts The number of parts, a positive integer.
#' @return An integer vector of parts, one per row.
#' @export
ops_part_of <- function(cols, parts) {
  ops_part_of_cpp(cols, as.integer(parts))
}
