#' Group sums, means, counts and the within transform over an ordered layout
#'
#' The group-statistics engine of Corvalen: one pass per column over the
#' ordered layout of a panel. Corvalen's `panel_sum()`, `panel_mean()`,
#' `panel_count()` and `panel_within()` check the arguments and call it;
#' call those.
#'
#' @param code Integer group codes in layout order. Adjacent equal codes
#'   (`NA` equal to `NA`) are one group.
#' @param o The input row of each layout position (integer or double,
#'   1-based), or `NULL` when the layout is the input order.
#' @param cols A list of double, integer or logical columns in input order.
#' @param w `NULL`, or double weights in input order.
#' @param stat `"sum"`, `"mean"`, `"count"` or `"within"`.
#' @param by_group `TRUE` for one value per group, in layout order, rather
#'   than one per row in input order (not for `"within"`).
#' @param add `NULL`, or one double per column that the within transform
#'   adds to every row.
#'
#' @section Rule:
#' A group's rows are read in layout order. Its sum is the sum of `x` (of
#' `w * x`) over the rows where neither is missing, formed in long double
#' and rounded once as R's `sum()` rounds, so that a sum beyond the largest
#' double is infinite. Its mean is that sum over the sum of the weights
#' (the number of rows without weights), the quotient formed in long double
#' and rounded once, and `NA` where the weights sum to zero. Its count is
#' the number of rows where `x` (and `w`) is not missing. The within
#' transform of a row is `x - mean` (then `+ add`) in double, `NA` where `x`
#' or `w` is missing.
#'
#' @return A list: `values`, one vector per column (double; integer for
#'   counts); and `first`, by group, the input row of each group's first
#'   layout row, otherwise `NULL`.
#' @keywords internal
#' @export
ops_group_stat <- function(code, o, cols, w = NULL,
                           stat = c("sum", "mean", "count", "within"),
                           by_group = FALSE, add = NULL) {
  code_of_stat <- switch(stat[[1L]], sum = 0L, mean = 1L, count = 2L,
                         within = 3L,
                         stop("`stat` must be one of \"sum\", \"mean\", ",
                              "\"count\", \"within\"", call. = FALSE))
  ops_group_stat_cpp(code, o, cols, w, code_of_stat, by_group, add)
}
