#' CorvalenOps: compiled panel operations for Corvalen
#'
#' The compiled engine behind Corvalen's operations beyond its four kernels.
#' Its functions are called by Corvalen, which checks every argument, names
#' the results and shapes them; they are exported for that package only and
#' are not meant to be called directly.
#'
#' @keywords internal
#' @useDynLib CorvalenOps, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
