#' Corvalen: exact and fast kernels for panel data
#'
#' Compiled kernels for panel data held as parallel vectors, one element per
#' row:
#' * [weighted_mean()]: a weighted mean that skips rows with a missing value
#'   or weight;
#' * [rev_cumsum_by_group()]: the sum of a variable from each row to the end
#'   of its group;
#' * [forward_weight_transform()]: a weight minus the next period's weight
#'   scaled by the ratio of their cell weights;
#' * [first_differences()]: differences against the previous period within
#'   each group, with their sign, magnitude and weighted magnitude;
#' * [prepare_panel()]: the group codes and row order of a panel, computed
#'   once for several of the grouped functions, optionally cut into parts of
#'   whole groups ([panel_parts()] tells which part holds each row);
#' * [panel_roll()], [panel_cumsum()] and [panel_fill()]: rolling windows
#'   over the last periods, running sums and filling within groups;
#' * [period_index()]: dates as consecutive calendar periods.
#'
#' With periods, grouped functions accept rows in any order: they sort by
#' group and period when needed and return results in the input order;
#' without periods, each group's rows keep their input order. Sums are accumulated in
#' extended precision (`long double`) and rounded to double once; every other
#' operation is plain double arithmetic with one rounding per operation and
#' no fused multiply-add, so the results do not depend on the compiler flags
#' the package was built with.
#'
#' @seealso [example_panel], a small panel to try the functions on, and
#'   `vignette("panel-kernels", package = "Corvalen")`, a walk through the
#'   functions on it, and
#'   `vignette("panels-beyond-one-process", package = "Corvalen")`, on
#'   panels in parts run in sequence, in parallel or on a cluster.
#' @keywords internal
#' @useDynLib Corvalen, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom CorvalenOps ops_lag ops_group_stat ops_group_stat_ids
#'   ops_input_groups ops_dense_groups ops_panel_scan ops_panel_repeated
#'   ops_panel_gaps ops_panel_grid ops_fingerprint ops_own ops_set_attr
#'   ops_is_altrep ops_lag_quick ops_fingerprint_start ops_fingerprint_finish
#'   ops_panel_ok ops_roll ops_cumsum ops_fill ops_demean ops_id_codes
#'   ops_order_rows ops_in_order ops_part_of ops_canonical_na
#'   ops_split_parts
"_PACKAGE"
