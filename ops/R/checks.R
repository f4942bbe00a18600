# Checks of layouts, for a caller that refuses a malformed one before any
# work (src/checks.cpp).

#' Whether a layout's rows are input rows
#'
#' @param o The input row of each layout position: an integer vector, or a
#'   double one of whole numbers.
#' @param n The number of rows.
#' @return `TRUE` when every element of `o` is a row from 1 to `n`, as
#'   every routine of the engine checks it; `FALSE` otherwise. (Its length
#'   is not checked: a part's slice holds rows of the whole panel.)
#' @keywords internal
#' @export
ops_rows_ok <- function(o, n) {
  ops_rows_ok_cpp(o, n)
}

#' Whether a prepared panel has the shape that the engine reads
#'
#' @param panel A prepared panel of Corvalen (a list).
#' @param rows Whether to check that its order holds rows of the panel only
#'   (one pass over it).
#' @return `TRUE` when its fields (`n`, `cuts`, `code`, `t`, `o`, `gid`,
#'   `ids`, and `source` where `fused`) have the types and lengths that
#'   Corvalen's `prepare_panel()` gives them; `FALSE` otherwise.
#' @keywords internal
#' @export
ops_panel_ok <- function(panel, rows = FALSE) {
  .Call(`_CorvalenOps_ops_panel_ok_cpp`, panel, rows)
}
