# Group sums, means, counts and the within transform. The companion
# package's engine reads each group's rows in layout order (by period where
# there are periods, otherwise in input order), so that a result never
# depends on the input order of the rows; this file checks the arguments,
# lays the rows out, runs the engine (part by part for a panel in parts)
# and shapes the result.

#' Group sums, means, counts and the within transform
#'
#' `panel_sum()`, `panel_mean()` and `panel_count()` compute one statistic
#' per group, weighted or not, and give it to every row of the group, or
#' one row per group with `by_group = TRUE`. `panel_within()` subtracts the
#' group mean from every row: the within transform of fixed-effects
#' estimators. Compiled code reads each group's rows once, in the order of
#' the panel's layout, and gives the same bits as R's own `sum()` and this
#' package's [weighted_mean()] applied group by group.
#'
#' @inheritParams rev_cumsum_by_group
#' @param x The values: a numeric vector (double, integer or logical; the
#'   last two are taken as double), or a data frame or named list of such
#'   columns, one element per row.
#' @param t Optional periods, one per row, as for [panel_lag()]. They only
#'   order each group's rows, which fixes the order of the additions and so
#'   the last bit of the result; without them a group's rows are taken in
#'   input order. Leave it out when `g` is a prepared panel.
#' @param w Optional weights, one numeric per row, used as they are: zero,
#'   negative and infinite weights are accepted. In the data-frame form,
#'   the name of the weight column.
#' @param cols In the data-frame form (see [panel_frame()]), the names of
#'   the value columns; by default every column other than the ids, the
#'   period and the weights.
#' @param append In the data-frame form, `TRUE` to return a copy of the
#'   data frame with one new column per value column, named by the
#'   statistic and the column (`mean.y`, `within.y`); a name the data frame
#'   has already is refused, and so is `by_group = TRUE`.
#' @param by_group `FALSE` for one value per row, in the input order;
#'   `TRUE` for one row per group.
#' @param add_mean For `panel_within()`, `TRUE` to add the mean of `x` over
#'   the whole panel back, `weighted_mean(x, w)`, so that the transformed
#'   column keeps the level of `x`.
#'
#' @section Rule:
#' A group's rows are taken in the order of the panel's layout: in order of
#' period where `t` is given (rows that share a period in input order), and
#' otherwise in input order. Over those rows:
#' * `panel_sum()` without weights is `sum(x[rows], na.rm = TRUE)`: R's own
#'   extended-precision (`long double`) sum, taken forward and rounded once,
#'   infinite beyond the largest double. With weights it is the sum of
#'   `w * x` over the rows where neither is missing, products and sum in
#'   long double, rounded once in the same way.
#' * `panel_mean(x, g, w = w)` is `weighted_mean(x[rows], w[rows])`; without
#'   weights it is `weighted_mean(x[rows], rep(1, length(rows)))`: the long
#'   double sum over the number of values, rounded once. This can differ in
#'   the last bit from `mean()`, which refines its result in a second pass.
#' * `panel_count()` counts the rows whose `x` is not missing.
#' * `panel_within()` is `x - panel_mean(x, g, t, w)`, in double; with
#'   `add_mean = TRUE`, `(x - panel_mean(x, g, t, w)) + weighted_mean(x, w)`
#'   with `weighted_mean()` over the whole panel (with weights of 1 when `w`
#'   is left out), each operation rounded once.
#'
#' @section Several id columns:
#' Several id columns (a list or data frame `g`, or `by = ~firm + year` in
#' the data-frame form) make one group of each combination of their
#' values: `panel_within(df, by = ~firm + year)` removes the mean of each
#' firm-year, not firm effects and year effects. Where every group has one
#' row, as on a panel with one row per firm and year, the within transform
#' is 0 for every row (the panel's mean with `add_mean`), and
#' `panel_within()` warns with a `corvalen_warning`. For the effects of
#' firms and of years at once, the two-way transform of fixed-effects
#' regressions, use [panel_demean()].
#'
#' @section Missing values:
#' A row whose `x` or `w` is `NA` or `NaN` drops out of its group's
#' statistic, and its own row of `panel_within()` is `NA_real_`. A group
#' without such rows has the sum 0, the count 0 and the mean `NA_real_`,
#' and so has a group whose weights sum to exactly zero, as in
#' [weighted_mean()]. Infinite values are not missing: they enter the sums,
#' and a sum that becomes undefined (`Inf - Inf`, `0 * Inf`) makes the sum
#' and the mean `NaN`. Rows with a missing group id form one group.
#'
#' @section Parts:
#' On a panel prepared with `parts` (see [prepare_panel()]), the functions
#' run part by part in this process, or as futures under the plan the user
#' set, each part sent only its own slices; the results are the bits of one
#' call.
#'
#' @return With `by_group = FALSE`, for a vector `x` a double vector (an
#'   integer vector for `panel_count()`) with one element per row, in the
#'   input order and with the names of `x`; for a data frame or list `x`, a
#'   data frame of such columns with the names of `x`.
#'
#'   With `by_group = TRUE`, a data frame with one row per group, in the
#'   order of the panel's layout, the same for a prepared panel and for a
#'   direct call on the same ids: ascending for integer ids and factors (by
#'   level), but for other ids possibly the order in which they first
#'   appear; sort the result where the order matters. First the group's
#'   ids, as the
#'   column (named after the argument: `unit` for `g = unit` or
#'   `g = df$unit`, otherwise `g`) or the columns of a list or data frame
#'   `g`, with their class; then the statistic, named `sum`, `mean` or
#'   `count` for a vector `x` and after the columns of a data frame `x`. A
#'   statistic whose name an id column has already is named by the
#'   statistic and the column, so that every name is unique:
#'   `panel_sum(mtcars, mtcars[c("cyl", "am")], by_group = TRUE)` has the
#'   columns `cyl`, `am`, ..., `sum.cyl`, `sum.am`, ....
#'
#'   In the data-frame form (see [panel_frame()]) the data frame takes the
#'   class of the data (a data.table or tibble stays one).
#' @seealso [weighted_mean()], whose rule the means follow;
#'   [prepare_panel()] to lay out the rows once for many calls.
#' @export
#' @examples
#' g <- c("a", "a", "b", "b", "b")
#' x <- c(1, 2, 3, NA, 5)
#' panel_sum(x, g)
#' panel_mean(x, g, by_group = TRUE)
#' panel_count(x, g, by_group = TRUE)
#' panel_within(x, g)
#'
#' # The same bits as sum() and weighted_mean() group by group.
#' w <- c(1, 3, 1, 1, 2)
#' identical(panel_mean(x, g, w = w, by_group = TRUE)$mean,
#'           c(weighted_mean(x[1:2], w[1:2]), weighted_mean(x[3:5], w[3:5])))
#'
#' # Several columns on a panel prepared once.
#' p <- with(example_panel, prepare_panel(unit, period))
#' head(panel_mean(example_panel[c("y", "n")], p, w = example_panel$w,
#'                 by_group = TRUE))
panel_sum <- function(x, g, t, w = NULL, by_group = FALSE, sorted = FALSE,
                      cols = NULL, by = NULL, append = FALSE) {
  if (!missing(x) && is_store(x)) {
    return(store_call("panel_sum"))
  }
  if (missing(x)) abort_missing("x")
  if (is.list(x) &&
      frame_form(x, by, sys.call(), "cols", missing(g),
                 if (!missing(g)) g)) {
    return(frame_stat("sum", x, by, if (!missing(t)) t, w, by_group, sorted,
                      cols, append = append))
  }
  if (missing(g)) abort_missing("g")
  if (!is.null(cols) || !is.null(by) || !identical(append, FALSE)) {
    check_vector_form(cols, by, append)
  }
  stat_call("sum", x, g, t, !missing(t), w, by_group, sorted,
            label = id_label(substitute(g)))
}

#' @rdname panel_sum
#' @export
panel_mean <- function(x, g, t, w = NULL, by_group = FALSE, sorted = FALSE,
                       cols = NULL, by = NULL, append = FALSE) {
  if (!missing(x) && is_store(x)) {
    return(store_call("panel_mean"))
  }
  if (missing(x)) abort_missing("x")
  if (is.list(x) &&
      frame_form(x, by, sys.call(), "cols", missing(g),
                 if (!missing(g)) g)) {
    return(frame_stat("mean", x, by, if (!missing(t)) t, w, by_group, sorted,
                      cols, append = append))
  }
  if (missing(g)) abort_missing("g")
  if (!is.null(cols) || !is.null(by) || !identical(append, FALSE)) {
    check_vector_form(cols, by, append)
  }
  stat_call("mean", x, g, t, !missing(t), w, by_group, sorted,
            label = id_label(substitute(g)))
}

#' @rdname panel_sum
#' @export
panel_count <- function(x, g, t, by_group = FALSE, sorted = FALSE,
                        cols = NULL, by = NULL, append = FALSE) {
  if (!missing(x) && is_store(x)) {
    return(store_call("panel_count"))
  }
  if (missing(x)) abort_missing("x")
  if (is.list(x) &&
      frame_form(x, by, sys.call(), "cols", missing(g),
                 if (!missing(g)) g)) {
    return(frame_stat("count", x, by, if (!missing(t)) t, NULL, by_group,
                      sorted, cols, append = append))
  }
  if (missing(g)) abort_missing("g")
  if (!is.null(cols) || !is.null(by) || !identical(append, FALSE)) {
    check_vector_form(cols, by, append)
  }
  stat_call("count", x, g, t, !missing(t), NULL, by_group, sorted,
            label = id_label(substitute(g)))
}

#' @rdname panel_sum
#' @export
panel_within <- function(x, g, t, w = NULL, add_mean = FALSE,
                         sorted = FALSE, cols = NULL, by = NULL,
                         append = FALSE) {
  if (!missing(x) && is_store(x)) {
    return(store_call("panel_within"))
  }
  if (missing(x)) abort_missing("x")
  if (is.list(x) &&
      frame_form(x, by, sys.call(), "cols", missing(g),
                 if (!missing(g)) g)) {
    check_flag(add_mean, "add_mean")
    return(frame_stat("within", x, by, if (!missing(t)) t, w, FALSE, sorted,
                      cols, add_mean, append))
  }
  if (missing(g)) abort_missing("g")
  if (!is.null(cols) || !is.null(by) || !identical(append, FALSE)) {
    check_vector_form(cols, by, append)
  }
  check_flag(add_mean, "add_mean")
  stat_call("within", x, g, t, !missing(t), w, FALSE, sorted,
            add_mean = add_mean)
}

# A group statistic in the data-frame form: `w` names the weight column,
# which the default `cols` leave out.
frame_stat <- function(stat, data, by, t, w, by_group, sorted, cols,
                       add_mean = FALSE, append = FALSE) {
  check_append_by_group(append, by_group)
  w <- if (!is.null(w)) frame_names(w, "w")
  f <- frame_lag_args(data, by, t, sorted, cols, skip = w, defer = TRUE)
  weights <- frame_column(data, w, "w", required = FALSE)
  out <- stat_call(stat, f$values, f$panel, NULL, FALSE, weights, by_group,
                   FALSE, add_mean)
  # Appended, the columns are named by the statistic: `mean.y`.
  frame_result(data, out, append,
               if (isTRUE(append)) paste0(stat, ".", names(out)))
}

# The name of the id column of a by-group result: the argument's own name
# for `g = unit`, `g = df$unit` or `g = df[["unit"]]`, otherwise `default`.
id_label <- function(expr, default = "g") {
  if (is.name(expr)) {
    return(as.character(expr))
  }
  if (is.call(expr) && length(expr) == 3L &&
      (identical(expr[[1L]], as.name("$")) ||
       identical(expr[[1L]], as.name("[["))) &&
      (is.name(expr[[3L]]) || is.character(expr[[3L]]))) {
    return(as.character(expr[[3L]]))
  }
  default
}

# Checks the arguments in the order of the signature, lays the rows out (or
# takes a prepared panel's layout), runs the engine and shapes the result.
stat_call <- function(stat, x, g, t, t_given, w, by_group, sorted,
                      add_mean = FALSE, label = "g") {
  cols <- check_lag_values(x, TRUE)
  rows <- cols$rows
  prepared <- is.list(g) && is_prepared(g)
  if (prepared) {
    # The ids and periods are checked beside the engine's pass.
    check_prepared(g, rows, "x", t_given, FALSE, "w", fresh = FALSE)
  } else {
    if (length(g) != rows && !is.list(g) && t_given) {
      check_first_length("x", rows, list(g = g, t = t))
    }
    t <- check_ids_periods(g, t, t_given, rows, "x", FALSE)
  }
  if (!is.null(w)) {
    if (!is.double(w) || is.object(w)) {
      check_numeric(w, "w")
      w <- as.double(w)
    }
    if (length(w) != rows) check_length(w, "w", rows, "x")
  }
  check_flag(by_group, "by_group")
  check_flag(sorted, "sorted")
  if (prepared) {
    p <- unclass(g)
    if (by_group && is.null(p$ids)) {
      abort(paste("The prepared panel `g` holds no ids (it was made by an",
                  "older version): prepare it again."))
    }
  } else {
    p <- stat_layout(g, t, sorted, by_group)
    p$n <- rows
  }
  pending <- if (prepared) fresh_start(g)
  # For a panel frame whose columns changed: its panel rebuilt from them,
  # and the call made again.
  again <- function() {
    stat_call(stat, x, p$rebuild(), NULL, FALSE, w, by_group, FALSE,
              add_mean, label)
  }
  add <- if (add_mean) {
    # (Zero rows have no mean to add, and no row to add it to.)
    vapply(cols$values, function(v) {
      if (!rows) {
        return(NA_real_)
      }
      ops_group_stat(integer(rows), NULL, list(v), w, "mean", TRUE)$values[[1L]]
    }, 0)
  }
  found <- if (!is.null(p$gid)) {
    r <- on_layout(ops_group_stat_ids(p$gid, p$groups, cols$values, w, stat,
                                      by_group, add), prepared)
    r$first <- p$first
    r
  } else if (!is.null(p$cuts) && by_parts(p)) {
    # (Parts may run in forked processes: the check is finished first.)
    if (!fresh_check(pending, g)) {
      return(again())
    }
    pending <- NULL
    stat_parts(p, cols$values, w, stat, by_group, add)
  } else {
    code <- whole_layout(p$code)
    o <- p$o
    if (is.list(o)) o <- whole_layout(o)
    on_layout(ops_group_stat(code, o, cols$values, w, stat, by_group, add),
              prepared)
  }
  if (!fresh_check(pending, g)) {
    return(again())
  }
  values <- found$values
  if (stat == "within" && rows > 1L && all_single(p)) {
    warn(paste("Every group of the within transform has one row, so every",
               "result is 0 (or the mean, with `add_mean`). Several id",
               "columns (`by = ~firm + year`) form one group per",
               "combination of their values, not one set of effects per",
               "column: panel_demean() removes the effects of several",
               "factors at once."))
  }
  if (!by_group) {
    if (!cols$frame) {
      v <- values[[1L]]
      if (!is.null(names(x))) names(v) <- names(x)
      return(v)
    }
    return(as_frame(`names<-`(values, cols$names), rows))
  }
  ids <- if (prepared) {
    p$ids
  } else {
    group_ids(g, found$first, label)
  }
  names(values) <- cols$names %||% stat
  # A value column named like an id column is named by the statistic too,
  # so that no two columns of the result share a name.
  clash <- names(values) %in% names(ids)
  if (any(clash)) {
    names(values)[clash] <- paste0(stat, ".", names(values)[clash])
  }
  as_frame(c(ids, values), length(values[[1L]]))
}

# Whether every group of a layout has one row: from the number of groups
# where the layout knows it, otherwise from its codes, whose equal codes
# are adjacent (the first rows usually settle it).
all_single <- function(p) {
  if (!is.null(p$groups)) {
    return(p$groups == p$n)
  }
  code <- whole_layout(p$code)
  n <- length(code)
  head <- code[seq_len(min(n, 64L))]
  if (anyDuplicated(head)) {
    return(FALSE)
  }
  !anyDuplicated(code)
}

# How a direct call reads its rows. Integer ids and factors not in order,
# whose groups' rows are in layout order as they stand (no periods, or
# periods that never fall within a group), are numbered group by group
# without ordering the rows: list(gid, groups, first), for the engine to
# read the rows in sequence. Otherwise, and for ids in order, the layout,
# which numbers string and fractional ids so too where it can (by their
# first appearance where the groups' order does not matter: no results
# `by_group`).
stat_layout <- function(g, t, sorted, by_group) {
  if (!sorted && (is.integer(g) && !is.object(g) || is.factor(g))) {
    if (is.null(t) && ops_in_order(g, NULL)) {
      # Ids in order are their own layout.
      return(list(code = if (is.object(g)) unclass(g) else g, o = NULL))
    }
    d <- ops_dense_groups(g, if (is.logical(t)) as.integer(t) else t)
    if (!is.null(d)) {
      return(d)
    }
  }
  layout_rows(g, t, sorted, need_t = FALSE, groups = TRUE,
              ordered = by_group)
}

# The ids of the groups whose first rows are `first`, as a list of columns
# named as the user gave them: an atomic `g` as one column named `label`,
# a list or data frame as its columns.
group_ids <- function(g, first, label) {
  lapply(id_columns(g, label), `[`, first)
}

# The id columns as given, one element per row, named as in the
# results.
id_columns <- function(g, label) {
  if (is.list(g) && !inherits(g, "POSIXlt")) {
    return(`names<-`(unclass(g), vapply(seq_along(g), column_name, "", g = g)))
  }
  `names<-`(list(g), label)
}

column_name <- function(g, k) {
  label <- names(g)[k]
  if (is.null(label) || is.na(label) || !nzchar(label)) {
    label <- paste0("g", k)
  }
  label
}

# A data frame without the cost of data.frame(): the columns are vectors of
# `rows` elements already.
as_frame <- function(cols, rows) {
  class(cols) <- "data.frame"
  attr(cols, "row.names") <- if (rows) c(NA_integer_, -rows) else integer()
  cols
}

# The engine part by part, as the other grouped functions run parts: in
# sequence, holding one part's slices at a time, or as futures under the
# user's plan. Per row, each part's results are placed at its rows; by
# group, the parts' groups follow each other in layout order.
stat_parts <- function(p, values, w, stat, by_group, add) {
  n <- p$n
  cuts <- p$cuts
  k <- length(cuts) - 1L
  todo <- which(diff(cuts) > 0)
  cols <- if (is.null(w)) values else c(values, list(w))
  extra <- list(stat = stat, by_group = by_group, add = add,
                weighted = !is.null(w))
  res <- NULL
  if (use_futures()) {
    res <- run_futures("stat", p, cols, cuts, todo, extra)
    stop_on_failure(res, todo, k)
  }
  type <- if (stat == "count") "integer" else "double"
  out <- if (by_group) {
    list(values = rep(list(list()), length(values)), first = list())
  } else {
    list(values = rep(list(vector(type, n)), length(values)))
  }
  for (i in seq_along(todo)) {
    j <- todo[[i]]
    rows <- part_rows(p, cuts, j)
    if (is.null(res)) {
      r <- run_part("stat", p, cols, cuts, j, rows, extra)
      check_part(r, j, k)
    } else {
      r <- res[[i]]
      res[i] <- list(NULL)
    }
    for (m in seq_along(r$values)) {
      if (by_group) {
        out$values[[m]][[i]] <- r$values[[m]]
      } else {
        out$values[[m]][rows] <- r$values[[m]]
      }
    }
    if (by_group) {
      out$first[[i]] <- rows[r$first]
    }
    r <- NULL
    if (length(rows) >= limits$collect_rows && is.null(res)) {
      rows <- NULL
      gc(verbose = FALSE, full = FALSE)
    }
  }
  if (by_group) {
    out$values <- lapply(out$values, function(v) {
      if (length(v)) unlist(v, use.names = FALSE) else vector(type)
    })
    out$first <- unlist(out$first, use.names = FALSE)
  }
  out
}

# One part of a statistics call, in this process or on a worker: the engine
# on the part's slices, which are in layout order.
run_stat_task <- function(task) {
  cols <- task$cols
  w <- NULL
  if (task$weighted) {
    w <- cols[[length(cols)]]
    cols <- cols[-length(cols)]
  }
  ops_group_stat(task$code, NULL, cols, w, task$stat, task$by_group,
                 task$add)
}
