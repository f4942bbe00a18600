# Codes of ids and the order of rows by code and period (src/order.cpp).

#' Codes of ids and the order of rows by group and period
#'
#' `ops_id_codes()` numbers string or double ids by one hash of their
#' values (`NaN` as `NA`, -0 as 0, strings equal but for their declared
#' encoding as one id). `mode` 0 gives the row of each id's first
#' appearance, as `match(x, x)`; 1 the number of each run of equal ids; 2
#' the number of each id by first appearance where no id comes back after
#' another, and otherwise its number in the order of the values (strings
#' by their UTF-8 bytes, the missing id last). It returns `list(code,
#' back, print)`, `back` whether an id comes back, and `print`, with
#' `print = TRUE`, the fingerprint of `x` as [ops_fingerprint()] gives it,
#' taken in the same pass where it can be (strings each in their canonical
#' encoding), or `NULL`.
#'
#' `ops_order_rows()` orders rows by integer code and period as
#' `order(code, t, na.last = TRUE, method = "radix")` does, and returns
#' `list(code, t, o)`: `o` is `NULL` where the rows are in that order
#' already, and otherwise the permutation, with `code` and `t` gathered
#' into it when `gather` is `TRUE`. `ops_in_order()` tells whether the
#' rows are in that order.
#'
#' @param x A character or double vector of ids.
#' @param mode 0, 1 or 2, as above.
#' @param print Whether to take the fingerprint of `x` too.
#' @param code Integer group codes, one per row.
#' @param t Periods, one per row (double, integer or logical), or `NULL`.
#' @param need_t Whether to return the periods in order.
#' @param gather Whether to return the codes and periods in order.
#' @return See Description.
#' @export
ops_id_codes <- function(x, mode, print = FALSE) {
  ops_id_codes_cpp(x, as.integer(mode), print)
}

#' @rdname ops_id_codes
#' @export
ops_order_rows <- function(code, t = NULL, need_t = TRUE, gather = TRUE) {
  ops_order_rows_cpp(code, t, need_t, gather)
}

#' @rdname ops_id_codes
#' @export
ops_in_order <- function(code, t = NULL) {
  ops_in_order_cpp(code, t)
}
