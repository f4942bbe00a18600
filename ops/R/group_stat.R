# Group statistics over an ordered layout and over rows in input order by
# group number (src/group_stat.cpp, src/group_stat_ids.cpp).

#' Group sums, means, counts and the within transform over an ordered layout
#'
#' The group-statistics engine of Corvalen: one pass per column over the
#' ordered layout of a panel. Corvalen's `panel_sum()`, `panel_mean()`,
#' `panel_count()` and `panel_within()` check the arguments and call it;
#' call those.
#'
#' @param code Integer group codes in layout order. Adjacent equal codes
#'   (`NA` equal to `NA`) are one group.
#' @param o The input row of each layout position (integer, 1-based), or
#'   `NULL` when the layout is the input order.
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
  ops_group_stat_cpp(code, o, cols, w, stat_code(stat), by_group, add)
}

#' Group statistics over rows in input order, and the group numbers they use
#'
#' Where each group's rows in input order are its rows in layout order (no
#' periods, or periods that rise within each group in input order), group
#' statistics can be formed in input order from one group number per row,
#' reading the rows in sequence: `ops_group_stat_ids()` gives the same bits
#' as [ops_group_stat()] then. `ops_input_groups()` finds the numbers from
#' an ordered layout, `ops_dense_groups()` from integer ids without
#' ordering them; both give `NULL` where the condition fails (or the ids
#' span too many values), and the caller then goes through the layout.
#'
#' @inheritParams ops_group_stat
#' @param gid Integer group numbers `1..groups`, one per row in input
#'   order, numbered in the groups' layout order.
#' @param groups The number of groups.
#' @param key Integer ids, one per row; `NA` is one id, numbered last.
#' @param t `NULL`, or double or integer periods in input order.
#' @return `ops_group_stat_ids()`: a list with `values`, one vector per
#'   column. `ops_input_groups()`: `gid`, or `NULL`. `ops_dense_groups()`:
#'   `NULL`, or a list of `gid`, `groups` and `first`, the first input row
#'   of each group.
#' @keywords internal
#' @export
ops_group_stat_ids <- function(gid, groups, cols, w = NULL,
                               stat = c("sum", "mean", "count", "within"),
                               by_group = FALSE, add = NULL) {
  ops_group_stat_ids_cpp(gid, groups, cols, w, stat_code(stat), by_group,
                         add)
}

# The routines' number of a statistic. A switch rather than match.arg():
# this runs once per call, on panels of a few rows too.
stat_code <- function(stat) {
  switch(stat[[1L]], sum = 0L, mean = 1L, count = 2L, within = 3L,
         stop("`stat` must be one of \"sum\", \"mean\", \"count\", ",
              "\"within\"", call. = FALSE))
}
