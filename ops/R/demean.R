# The within transform of several factors at once (src/demean.cpp).

#' The within transform of several factors
#'
#' The demeaning engine of Corvalen: each column less the effects of every
#' factor, the residual of a (weighted) regression on the dummies of all
#' factors. The effects of the factor of most levels follow from the
#' others', whose coefficients solve a symmetric linear system, solved by
#' conjugate gradients. Corvalen's `panel_demean()` checks the arguments
#' and calls it; call that.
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
#' @param tol The tolerance: the iteration stops once the sum over the
#'   factors of the largest change of one of their coefficients is at most
#'   `tol` times the largest absolute value of the column.
#' @param max_iter The most iterations.
#' @param drop_singletons `TRUE` to leave out, repeatedly, the rows that are
#'   alone in a level of some factor.
#'
#' @section Rule:
#' The rows are read in one order: by the levels of the factor of most
#' levels (the first factor below), then by the other factors in turn,
#' then by `tkey`, ties in input order; each factor's levels ordered by
#' their keys. A factor in which another is nested is left out. The first
#' factor's sums of `w * x` and of `w`, and every other level's sum of `w`,
#' are long double, rounded once, as are the right-hand side's sums of
#' `w * (x - the first factor's mean)`. The other factors' coefficients
#' `z` solve `A z = b`, `A = D'W(I - P)D`, where `D` gives each row the sum
#' of its levels' coefficients and `P` takes the weighted means of the
#' first factor's levels: preconditioned conjugate gradients from `z = 0`,
#' the preconditioner each level's sum of weights, in plain double in a
#' fixed order, the residual kept free of the directions in which `A` is
#' singular. The first factor's coefficients are then each level's sum of
#' `w * (x - D z)` over its sum of weights, and a row's result is `x` less
#' each factor's effect in the order of `keys`.
#'
#' @return A list: `values`, one double vector per column in input order;
#'   per column `iterations`, `change` (the last iteration's),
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
