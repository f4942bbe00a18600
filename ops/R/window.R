# Rolling windows, running sums and filling over an ordered layout
# (src/window.cpp).

#' Rolling windows, running sums and filling over an ordered layout
#'
#' The window engine of Corvalen. Each group's rows (a run of equal codes in
#' the layout) are read in order of period. `ops_roll()` gives each row a
#' statistic of the values of its group whose period lies in
#' `(t - width, t]`; `ops_cumsum()` the running sum from the group's first
#' row; `ops_fill()` the row whose value fills a missing one. Corvalen's
#' `panel_roll()`, `panel_cumsum()` and `panel_fill()` check the arguments
#' and call them; call those.
#'
#' @inheritParams ops_group_stat
#' @param t Periods in layout order (double or integer), or `NULL`, where
#'   each row's place in its group (0, 1, 2, ...) is its period.
#' @param w `NULL`, or double weights in input order (sums and means only).
#' @param stat `"sum"`, `"mean"`, `"count"`, `"min"`, `"max"`, `"sd"` or
#'   `"var"`.
#' @param width The window's length in periods: a whole number from 1 to
#'   2^53.
#' @param min_obs The fewest values a window needs for a result: a whole
#'   number from 1 to `width`.
#' @param missing Logical, one per row in input order: `TRUE` where the
#'   value is missing.
#' @param down `TRUE` to fill from the nearest earlier row, `FALSE` from the
#'   nearest later one.
#' @param max_gap The largest distance in periods from which a value fills
#'   (`Inf` for any).
#'
#' @section Rule:
#' A window's values are those of its rows where `x` (and `w`) is not
#' missing, in period order. Its sum is their long double sum (of `w * x`,
#' each product in long double), rounded once as `sum()` rounds; its mean
#' that sum over the number of values (over the long double sum of the
#' weights), rounded once, `NA` where the weights sum to zero; its count the
#' number of values; its minimum and maximum the first of the smallest and
#' largest values, as `min()` and `max()` give them; its variance as
#' `var()` forms it (a mean in two passes, then the sum of squared
#' deviations over the count less one, in long double) and its standard
#' deviation the square root of that. A window of fewer than `min_obs`
#' values (two, for the variance) gives `NA_real_`, and so does a row with a
#' missing period. The running sum of a row is the long double sum of its
#' group's values up to it, converted to double as `cumsum()` converts it;
#' its own is `NA_real_` where its value is missing. A missing value is
#' filled from the nearest row of its group in period order (before it, or
#' after it) that is not missing, where that row's period is at most
#' `max_gap` away; rows with a missing period neither fill nor are filled.
#'
#' @return `ops_roll()`: a list with `values`, one double vector per column
#'   in input order, and `repeated`, `NULL` or, where a group repeats a
#'   period (and no values are computed), the count of such rows and the
#'   layout positions of the first and of the row whose period it repeats.
#'   `ops_cumsum()`: a list of one double vector per column.
#'   `ops_fill()`: a list with `from`, per input row the input row whose
#'   value fills it or 0, and `repeated`.
#' @keywords internal
#' @export
ops_roll <- function(code, t, o, cols, w = NULL,
                     stat = c("sum", "mean", "count", "min", "max", "sd",
                              "var"),
                     width, min_obs = width) {
  code_of <- match(stat[[1L]], roll_stats) - 1L
  if (is.na(code_of)) {
    stop("`stat` must be one of ", paste0('"', roll_stats, '"',
                                          collapse = ", "), call. = FALSE)
  }
  ops_roll_cpp(code, t, o, cols, w, code_of, width, min_obs)
}

roll_stats <- c("sum", "mean", "count", "min", "max", "sd", "var")

#' @rdname ops_roll
#' @export
ops_cumsum <- function(code, t, o, cols) {
  ops_cumsum_cpp(code, t, o, cols)
}

#' @rdname ops_roll
#' @export
ops_fill <- function(code, t, o, missing, down = TRUE, max_gap = Inf) {
  ops_fill_cpp(code, t, o, missing, down, max_gap)
}
