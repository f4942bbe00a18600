#' Lags, leads, differences and growth rates over an ordered layout
#'
#' The lag engine of Corvalen: for every step and every value column, one
#' pass over the ordered layout of a panel finds each row's partner and
#' gathers its value, or computes the difference or the growth rate, with
#' the results in the input order. Corvalen's `panel_lag()`, `panel_diff()`
#' and `panel_growth()` check the arguments and call it; call those.
#'
#' @param code Integer group codes in layout order (see `input_order`).
#'   Adjacent equal codes (`NA` equal to `NA`) are one group.
#' @param t Periods in layout order (double or integer, see `input_order`),
#'   or `NULL` to take the rows of each group in layout order.
#' @param o The input row of each layout position (integer, 1-based), or
#'   `NULL` when the layout is the input order.
#' @param steps Non-zero whole numbers within +-2^53, as doubles: positive
#'   for lags, negative for leads.
#' @param cols A list of double, integer or logical columns in input order.
#' @param kind `"lag"`, `"diff"`, `"growth"`, or `"partners"` for the
#'   partners' input rows.
#' @param log,scale For growth rates: the difference of the logarithms, and
#'   one finite number that multiplies the rate.
#' @param hash `TRUE` to take, in the same pass, the fingerprints of `code`
#'   and `t` as [ops_fingerprint()] gives them, for a layout in input order
#'   (`o` `NULL`): a caller that reads the ids and periods it was made from
#'   as the layout finds out whether they still are what they were without
#'   a second pass over them.
#' @param expect With `hash`, `NULL` or the two fingerprints that the caller
#'   expects: where the fingerprints taken are not those, no values are
#'   returned. With `source`, the fingerprints expected of its elements.
#' @param source `NULL`, or (without `hash`) a list of the vectors that the
#'   layout was made from, whose fingerprints, as
#'   `ops_fingerprint(source, each = TRUE)` gives them, are compared with
#'   `expect` before the pass: where they differ, no pass is made and no
#'   values are returned.
#' @param labels `NULL`, or one name for each vector of `values`, which then
#'   form a data frame with those names.
#' @param input_order `TRUE` when `code` and `t` are given in input order:
#'   the engine then takes them in the order of `o` itself (without
#'   `hash`).
#'
#' @section Partner rule:
#' The partner of a row for step `s > 0` is the row of its group whose
#' period equals its own minus `s` in double arithmetic, other than itself;
#' for `s < 0` it is the row whose partner for `-s` is this row (the last
#' such row where rounding gives several). Rows of a group are read in
#' order of period whatever their order in the layout; rows with a missing
#' period have no partner and are no row's partner. Without periods the
#' partner is the row `|s|` places away in the group.
#'
#' @section Missing values:
#' Where a row has no partner, a lag is `NA` of the column's type and a
#' difference or rate `NA_real_`. A difference is `NA_real_` where it is
#' missing or undefined (`NA`, `NaN`, `Inf - Inf`); a growth rate is
#' `NA_real_` where its difference is, and otherwise what the division and
#' the scale give (`NaN` for `0 / 0`).
#'
#' @return A list: `values`, one vector per step for `"partners"` and
#'   otherwise one per column and step, column by column (lags with the
#'   column's attributes, differences and rates with its names); and
#'   `repeated`,
#'   `NULL`, or where periods repeat within a group (then `values` is
#'   `NULL`) the number of rows that repeat a period and the layout
#'   positions of the first such row met and of the row it repeats; and
#'   `fingerprints`, with `hash`, those of `code` and `t` (else `NULL`;
#'   `expect` itself where they are those). Where they, or those of
#'   `source`, differ from `expect`, `values` is `NULL` too.
#' @keywords internal
#' @export
ops_lag <- function(code, t, o, steps, cols,
                    kind = c("lag", "diff", "growth", "partners"),
                    log = FALSE, scale = 1, hash = FALSE, expect = NULL,
                    source = NULL, labels = NULL, input_order = FALSE) {
  # A switch rather than match.arg(): this runs once per call of the lag
  # functions, on panels of a few rows too.
  code_of_kind <- switch(kind[[1L]], partners = 0L, lag = 1L, diff = 2L,
                         growth = 3L,
                         stop("`kind` must be one of \"lag\", \"diff\", ",
                              "\"growth\", \"partners\"", call. = FALSE))
  # (.Call() itself, not the wrapper of RcppExports.R: one closure call
  # less.)
  .Call(`_CorvalenOps_ops_lag_cpp`, code, t, o, steps, cols, code_of_kind,
        log, scale, hash, expect, source, labels, input_order)
}

#' The usual lag calls, checked and run in one call
#'
#' For Corvalen's `panel_lag()`, `panel_diff()` and `panel_growth()`: on
#' small panels their checks in R cost more than the engine, so the usual
#' calls are checked here, in compiled code, and run by the engine of
#' [ops_lag()]. The usual calls are one plain numeric column `x` (double,
#' integer or logical, without a class, and for lags without dimensions),
#' one to nine distinct steps, and either a prepared panel in one piece or
#' integer ids with double periods.
#'
#' @param x The column.
#' @param g A prepared panel (with `t_given` `FALSE`), or integer ids.
#' @param t Double periods, with `t_given`.
#' @param t_given Whether the caller gave periods.
#' @param n The steps, as the caller gave them.
#' @param sorted `TRUE` or `FALSE`, as the caller gave it.
#' @param kind 1 for lags, 2 differences, 3 growth rates.
#' @param log,scale For growth rates, as the caller gave them: `log`
#'   `TRUE` or `FALSE`, `scale` one finite number (double or integer,
#'   without a class).
#' @param labels The names of steps -9 to 9 for the kind (19 strings, the
#'   middle one unused).
#'
#' @return The values as [ops_lag()] gives them (for one step, the vector
#'   itself; for several, a data frame named by `labels`). Where the engine
#'   ran but gave no values, a report, a plain list without a class:
#'   `list(stale = TRUE)` where the ids or periods of the prepared panel
#'   changed since it was made, or `list(repeated, o)` where periods repeat
#'   within a group (`repeated` as [ops_lag()] gives it, `o` the input row
#'   of each layout position, `NULL` for the input order), for the caller
#'   to raise its error without running the engine again. `NULL`, before
#'   any work, for any other call, which the caller's general path then
#'   checks and runs: invalid steps, more than nine steps or steps beyond
#'   9, a panel in parts or with fields the engine refuses. Direct calls on ids out of order are laid out by a
#'   counting sort of the ids and a sort of each id's periods, in the order
#'   that R's radix order gives; on more than 2^20 rows (where R's radix
#'   order takes less time) and for ids spread over more than four times
#'   as many values as there are rows, by R's `order()` itself.
#' @keywords internal
#' @export
ops_lag_quick <- function(x, g, t, t_given, n, sorted, kind, log, scale,
                          labels) {
  .Call(`_CorvalenOps_ops_lag_quick_cpp`, x, g, t, t_given, n, sorted, kind,
        log, scale, labels)
}
