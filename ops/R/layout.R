# Group numbers of rows for the group statistics (src/layout.cpp).

#' @rdname ops_group_stat_ids
#' @export
ops_input_groups <- function(code, o) {
  ops_input_groups_cpp(code, o)
}

#' @rdname ops_group_stat_ids
#' @export
ops_dense_groups <- function(key, t = NULL) {
  ops_dense_groups_cpp(key, t)
}
