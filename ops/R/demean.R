# The within transform of several factors at once (src/demean.cpp).

#' The within transform of several factors
#'
#' The demeaning engine of Corvalen: each column less the effects of every
#' factor, the residual of a (weighted) regression on the dummies of all
#' factors, found by alternating projections on the factors' coefficients
#' with Irons and Tuck's acceleration. Corvalen's `panel_demean()` checks
#' the arguments and calls it; call that.
#'
#' @param keys One list per factor of integer vectors in input order, one
#'   element per row: the factor's keys, equal exactly where the ids are
#'   equal, whose value order (by the first vector, then the next) fixes
#'   the order in which the rows are read.
#' @param drop `NULL`, or a logical vector, `TRUE` for the rows left out
#'   (their results are `NA_real_`).
#' @param tkey `NULL`, or integer keys of periods, which only order the
#'   rows of equal ids.
#' @param cols A list of double, integer or logical columns.
#' @param w `NULL`, or double weights, not missing on the rows used.
#' @param tol The tolerance: the iteration stops once a sweep changes no
#'   row's fitted effects by more than `tol` times the largest absolute
#'   value of the column.
#' @param max_iter The most sweeps.
#' @param drop_singletons `TRUE` to leave out, repeatedly, the rows that are
#'   alone in a level of some factor.
#'
#' @section Rule:
#' The rows are read in one order: by the levels of the factor of most
#' levels, then by the other factors in turn, then by `tkey`, ties in
#' input order; each factor's levels ordered by their keys. A factor in
#' which another is nested is left out. Each level's sums of `w * x` and
#' of `w` are long double, rounded once. A sweep sets each factor's
#' coefficients, the factor of most levels first and then the others in
#' their order, to its level's sum of `w * (x - the other factors'
#' effects)` over its sum of weights, in double, in that row order. Its
#' change is the sum over the factors of the largest change of a
#' coefficient, which bounds the change of any row's fitted effects. A
#' row's result is `x` less each factor's effect in the order of `keys`.
#'
#' @return A list: `values`, one double vector per column in input order;
#'   per column `iterations` (the sweeps), `change` (the last sweep's),
#'   `converged` and `singletons` (the rows alone in a level, or left out
#'   as such); `nested`, pairs of 1-based factor numbers (a factor, the
#'   factor it is nested in and that was left out); `levels`, the number
#'   of levels of each factor.
#' @keywords internal
#' @export
ops_demean <- function(keys, drop, tkey, cols, w, tol, max_iter,
                       drop_singletons) {
  ops_demean_cpp(keys, drop, tkey, cols, w, as.double(tol),
                 as.integer(max_iter), isTRUE(drop_singletons))
}
