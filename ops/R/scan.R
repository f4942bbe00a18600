# The diagnostics' scans and the complete grid (src/scan.cpp, src/grid.cpp).

#' Diagnostics of a panel from its ordered layout
#'
#' The compiled scans behind Corvalen's `panel_summary()`,
#' `panel_repeated()`, `panel_gaps()` and `panel_complete()`. Each reads
#' the groups of the ordered layout one by one, with each group's rows in
#' order of period (sorted here where the layout's periods fall).
#'
#' @inheritParams ops_group_stat
#' @param t Double periods in layout order.
#' @param span_panel `FALSE` for each group's own first to last period,
#'   `TRUE` for the panel's first to last period in every group.
#' @param int_periods `TRUE` for the grid's periods as integers where they
#'   fit.
#' @param ids `NULL`, or a list of id vectors (logical, integer, double or
#'   character) to write as the grid's id columns: one element per input
#'   row with `id_rows`, otherwise one per group in layout order.
#' @param protos A list of zero-length vectors of the types of `ids`, whose
#'   attributes the id columns take.
#' @param id_rows Whether `ids` are per input row.
#' @return `ops_panel_scan()`: `size`, the rows of each group (integer),
#'   and the panel's `periods` (distinct), `complete` (groups with every
#'   period), `with_gaps` (groups), `missing` (rows without a period),
#'   `repeated` (rows that share their period within their group), `first`
#'   and `last` period, `whole`, whether all periods are whole numbers,
#'   and `rows_per_group`, the minimum, median and maximum of `size` (`NA`
#'   without groups).
#'   `ops_panel_repeated()`: one logical per row in input order.
#'   `ops_panel_gaps()`: `whole`, and `group`, `row` (the input row of the
#'   group's first layout row), `from` and `to` per gap; `beyond`, `TRUE`
#'   alone where a period is infinite or beyond +-2^53.
#'   `ops_panel_grid()`: `whole`, `beyond` (as for the gaps) and
#'   `repeated` (rows sharing their period
#'   within their group), and where periods are whole and none repeats,
#'   `group` (or with `ids`, `ids`, the list of id columns), `period` and
#'   `row` (the input row, or `NA`) per pair of the grid, or only its
#'   `size` where that exceeds 2^31 - 1 rows.
#' @keywords internal
#' @export
ops_panel_scan <- function(code, t) {
  ops_panel_scan_cpp(code, t)
}

#' @rdname ops_panel_scan
#' @export
ops_panel_repeated <- function(code, t, o) {
  ops_panel_repeated_cpp(code, t, o)
}

#' @rdname ops_panel_scan
#' @export
ops_panel_gaps <- function(code, t, o = NULL) {
  ops_panel_gaps_cpp(code, t, o)
}

#' @rdname ops_panel_scan
#' @export
ops_panel_grid <- function(code, t, o, span_panel = FALSE,
                           int_periods = FALSE, ids = NULL, protos = NULL,
                           id_rows = FALSE) {
  ops_panel_grid_cpp(code, t, o, span_panel, int_periods, ids, protos,
                     id_rows)
}
