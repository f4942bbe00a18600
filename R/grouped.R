# The four kernels as users call them: weighted_mean() and the grouped
# functions rev_cumsum_by_group(), forward_weight_transform() and
# first_differences(). Each checks all of its arguments before it does any
# work (plain doubles and integer ids pass the first, primitive test of each
# check; anything else gets the full check), lays the rows out for its
# kernel (or takes a prepared panel that holds that layout), calls the
# kernel once, puts the results back in the input order, and never modifies
# its arguments.

#' Weighted mean over the rows without missing values
#'
#' Computes `sum(w * x) / sum(w)` over the rows in which neither `x` nor `w`
#' is missing. Products and sums are formed in extended precision
#' (`long double`) and the quotient is rounded to double once, so the result
#' is reproducible to the last bit.
#'
#' @param x Numeric vector of values (double, integer or logical).
#' @param w Numeric vector of weights, the same length as `x`. Weights are
#'   used as they are: zero, negative and infinite weights are accepted.
#'
#' @section Missing values:
#' A row whose value or weight is `NA` or `NaN` is dropped from both sums.
#' The result is `NA` when there are no rows, when every row is dropped, or
#' when the weights of the kept rows sum to exactly zero. Infinite values are
#' not missing: they enter both sums, and a sum that becomes undefined
#' (`0 * Inf`, `Inf - Inf`) makes the result `NaN`.
#'
#' @return A double of length 1.
#' @seealso [stats::weighted.mean()], which does not drop rows with a
#'   missing weight.
#' @export
#' @examples
#' weighted_mean(c(1, 2, 3), c(1, 1, 2))
#' weighted_mean(c(1, NA, 3), c(1, 100, 1))
#' with(example_panel, weighted_mean(y, w))
weighted_mean <- function(x, w) {
  if (missing(x)) abort_missing("x")
  if (missing(w)) abort_missing("w")
  if (!is.double(x) || is.object(x)) check_numeric(x, "x")
  if (!is.double(w) || is.object(w)) check_numeric(w, "w")
  if (length(w) != length(x)) check_length(w, "w", length(x), "x")
  .Call(`_Corvalen_cpp_weighted_mean`, x, w)
}

#' Reverse cumulative sum within groups
#'
#' For every row, sums `x` over that row and all later rows of its group:
#' the rows are taken in order of period `t` within each group `g`. The sum
#' is accumulated from the group's last row backwards in extended precision
#' (`long double`) and rounded to double once per row.
#'
#' @param x Numeric vector of values (double, integer or logical).
#' @param g Group ids, one per row: an atomic vector of ids of any class
#'   (integer, double, character, factor, logical, `Date`, `POSIXct`,
#'   `difftime`, `integer64`, ...), compared by their values; or a list or
#'   data frame of such columns, whose combinations of values are the
#'   groups; or a panel made once by [prepare_panel()], which also holds the
#'   periods. Distinct non-missing ids never merge; every missing id (`NA`,
#'   `NaN`) is one group. Complex and raw ids are refused.
#' @param t Optional periods, one per row: numbers of any class with numeric
#'   storage (integer, double, `Date`, `POSIXct`, `difftime`, or
#'   `integer64` within +-2^53), or zoo's `yearmon` and `yearqtr`, taken
#'   as consecutive months and quarters as [period_index()] numbers them.
#'   Leave it out for no periods: the rows of each group then keep their
#'   input order. Leave it out also when `g` is a prepared panel.
#' @param sorted Set to `TRUE` when the rows are already ordered by group and
#'   then period, to skip the ordering step and its check. Only adjacent rows
#'   are then compared: a group id that comes back after other ids starts a
#'   new group. A prepared panel holds its own order and ignores it.
#' @param by In the data-frame form (see [panel_frame()]) on a data frame
#'   without an attached panel: its id columns, as a one-sided formula
#'   (`~firm`) or names, with `t` its period column (`t = ~year`). The
#'   value arguments then name columns (`x = "y"`), and every argument
#'   after the data must be named.
#' @param append In the data-frame form, `TRUE` to return a copy of the
#'   data frame with the result added as new columns (never the data frame
#'   itself, changed in place): `rev_cumsum.y` for `rev_cumsum_by_group(x =
#'   "y")`, `fwd_weight.w` for `forward_weight_transform(w = "w")`, and the
#'   five columns of [first_differences()]. A name the data frame has
#'   already is refused.
#'
#' @section Missing values:
#' A missing value of `x` (`NA` or `NaN`) adds nothing: its row receives the
#' sum of the later rows of its group, or 0 when there are none. A missing
#' period sorts after all periods of its group. Rows with a missing group id
#' form one group of their own; with several id columns, a missing value in
#' a column is one more value of that column. Infinite values are not
#' missing.
#'
#' @section Ordering:
#' Unless `sorted = TRUE`, the rows are put in order of group and then
#' period by a stable radix sort (rows that share a group and a period keep
#' their input order), the kernel runs once on the ordered rows and the
#' results come back in the input order. Input that is already in order is
#' detected by one scan and not sorted. To compute several things on one
#' panel, prepare it once with [prepare_panel()] and pass it as `g`.
#'
#' @return A double vector with one element per row, in the input order.
#' @export
#' @examples
#' rev_cumsum_by_group(c(1, 2, 3, 4), g = c("a", "a", "b", "b"))
#' # Unsorted periods are put in order within each group.
#' rev_cumsum_by_group(c(1, 2, 3), g = c(1, 1, 1), t = c(2003, 2001, 2002))
#' with(example_panel, head(rev_cumsum_by_group(y, unit, period)))
rev_cumsum_by_group <- function(x, g, t, sorted = FALSE, by = NULL,
                                append = FALSE) {
  if (!missing(x) && is_store(x) || !missing(g) && is_store(g)) {
    return(store_call("rev_cumsum_by_group"))
  }
  if (missing(x)) abort_missing("x")
  t_given <- !missing(t)
  f <- NULL
  if (!is.double(x) || is.object(x)) {
    f <- frame_kernel(x, if (!missing(g)) g, by, if (t_given) t, sorted,
                      sys.call(), "x")
    if (!is.null(f)) {
      x <- f$values[[1L]]
      g <- f$panel
      t_given <- FALSE
      sorted <- FALSE
    }
  }
  if (missing(g)) abort_missing("g")
  if (is.null(f) && (!is.null(by) || !identical(append, FALSE))) {
    check_vector_form(NULL, by, append)
  }
  finish <- if (is.null(f)) identity else function(out) {
    frame_result(f$data, out, append, paste0("rev_cumsum.", f$names[[1L]]))
  }
  if (!is.double(x) || is.object(x)) check_numeric(x, "x")
  n <- length(x)
  prepared <- is.list(g) && is_prepared(g)
  if (prepared) {
    # The ids and periods are checked beside the kernel (fresh_start()).
    check_prepared(g, n, "x", t_given, FALSE, fresh = FALSE,
                   rows = TRUE)
  } else {
    if (length(g) != n && !is.list(g) && t_given) {
      check_first_length("x", n, list(g = g, t = t))
    }
    t <- check_ids_periods(g, t, t_given, n, "x", FALSE)
  }
  if (!is.logical(sorted) || length(sorted) != 1L || is.na(sorted)) {
    check_flag(sorted, "sorted")
  }
  # unclass(): `$` on a classed list would look for a method at each use.
  # Plain integer ids in order, the most common panel, skip the call of
  # layout_rows(), which would find the same layout.
  p <- if (prepared) {
    unclass(g)
  } else if (is.integer(g) && !is.object(g) && !is.object(t) &&
             (sorted || in_order(g, t))) {
    list(code = g, t = t, o = NULL)
  } else {
    layout_rows(g, t, sorted, FALSE)
  }
  pending <- if (prepared) fresh_start(g)
  o <- p$o
  out <- if (!is.null(p$cuts) && by_parts(p)) {
    # (Parts may run in forked processes: the check is finished first.)
    pending <- fresh_wait(pending, g)
    run_parts("rev", p, list(x))
  } else if (is.null(o)) {
    .Call(`_Corvalen_cpp_rev_cumsum_by_group`, p$code, x)
  } else {
    restore_order(.Call(`_Corvalen_cpp_rev_cumsum_by_group`, p$code, x[o]),
                  o)
  }
  if (!fresh_check(pending, g)) {
    # A panel frame whose columns changed: the call on the panel rebuilt.
    out <- rev_cumsum_by_group(x, p$rebuild())
  }
  finish(out)
}

#' Forward-difference weight transform within groups
#'
#' Where a row is followed, within its group, by a row exactly one period
#' later (`t + 1 == t_next`), replaces its weight `w` by
#' `w - (cell_weight_next / cell_weight) * w_next`, computed as three
#' separately rounded double operations. Every other row keeps its weight.
#'
#' @inheritParams rev_cumsum_by_group
#' @param w Numeric vector of weights to transform, one per row.
#' @param t Periods, one per row: numbers of any class with numeric storage
#'   (integer, double, `Date`, `POSIXct`, `difftime`, or `integer64` within
#'   +-2^53). Leave it out when `g` is a prepared panel.
#' @param cell_weight Numeric vector of cell weights, one per row; pass it
#'   by name when `g` is a prepared panel.
#'
#' @section Period rule:
#' Two rows of a group are consecutive when the earlier period plus one
#' equals the later period exactly, in double arithmetic (`t + 1 == t_next`).
#' So 0.5 and 1.5 are consecutive, a gap or a repeated period is not, and a
#' period so large that adding one leaves it unchanged is consecutive with
#' an equal period: two periods of 2^53, or two of `Inf`.
#'
#' [first_differences()] asks the other way round, whether the later period
#' minus one equals the earlier (`t - 1 == t_prev`), and the two rules part
#' on some fractional periods: 0.1 and 1.1 are consecutive here, because
#' `0.1 + 1 == 1.1` in double arithmetic, but not for the differences,
#' because `1.1 - 1` is 0.10000000000000009. Whole-number periods below
#' 2^53 behave the same under both rules.
#'
#' One period is one unit of the number stored: a day for `Date`, a second
#' for `POSIXct`, the unit of a `difftime`. Monthly, quarterly or yearly
#' data held as dates therefore have no consecutive periods; pass them
#' through [period_index()], as in `period_index(date, "month")`.
#'
#' @section Missing values:
#' A row keeps its weight unchanged when its period or the next row's period
#' is missing, when its cell weight is missing or zero, when the next row's
#' cell weight or weight is missing, or when the formula does not give a
#' finite number; a missing weight therefore stays missing (`NA` stays `NA`,
#' `NaN` stays `NaN`). Missing periods sort after all periods of their group
#' and are never consecutive. Rows with a missing group id form one group.
#'
#' @inheritSection rev_cumsum_by_group Ordering
#' @return A double vector with one element per row, in the input order.
#' @export
#' @examples
#' forward_weight_transform(w = c(10, 20, 30), g = c(1, 1, 1),
#'                          t = c(1, 2, 4), cell_weight = c(2, 4, 5))
#' with(example_panel, head(forward_weight_transform(w, unit, period, n)))
forward_weight_transform <- function(w, g, t, cell_weight, sorted = FALSE,
                                     by = NULL, append = FALSE) {
  if (!missing(w) && is_store(w) || !missing(g) && is_store(g)) {
    return(store_call("forward_weight_transform"))
  }
  if (missing(w)) abort_missing("w")
  t_given <- !missing(t)
  f <- NULL
  if (!is.double(w) || is.object(w)) {
    f <- frame_kernel(w, if (!missing(g)) g, by, if (t_given) t, sorted,
                      sys.call(), "w",
                      list(cell_weight = if (!missing(cell_weight))
                        cell_weight))
    if (!is.null(f)) {
      w <- f$values[[1L]]
      cell_weight <- f$values$cell_weight
      g <- f$panel
      t_given <- FALSE
      sorted <- FALSE
      by <- NULL
    }
  }
  if (missing(g)) abort_missing("g")
  if (is.null(f) && (!is.null(by) || !identical(append, FALSE))) {
    check_vector_form(NULL, by, append)
  }
  finish <- if (is.null(f)) identity else function(out) {
    frame_result(f$data, out, append, paste0("fwd_weight.", f$names[[1L]]))
  }
  p <- weighted_panel(w, "w", g, t, t_given, cell_weight, sorted)
  o <- p$o
  out <- if (!is.null(p$cuts) && by_parts(p)) {
    p$pending <- fresh_wait(p$pending, p)
    run_parts("fdtr", p, list(w, cell_weight))
  } else if (is.null(o)) {
    .Call(`_Corvalen_cpp_fdtr_wtilde2`, p$code, p$t, w, cell_weight)
  } else {
    restore_order(.Call(`_Corvalen_cpp_fdtr_wtilde2`, p$code, p$t, w[o],
                        cell_weight[o]), o)
  }
  if (!fresh_check(p$pending, p)) {
    out <- forward_weight_transform(w, p$rebuild(), cell_weight = cell_weight)
  }
  finish(out)
}

#' First differences within groups
#'
#' For every row whose group has a row exactly one period earlier, takes the
#' difference `d = x - x_previous` and returns it with its absolute value,
#' its sign and its absolute value times the row's cell weight.
#'
#' @inheritParams forward_weight_transform
#' @param x Numeric vector of the variable to difference, one per row.
#' @param cell_weight Numeric vector of cell weights, one per row; only the
#'   later row's weight is used. Pass it by name when `g` is a prepared
#'   panel.
#'
#' @section Period rule:
#' A row has a predecessor when the previous row in its group has a period
#' equal, in double arithmetic, to its own period minus one
#' (`t - 1 == t_prev`). So 1.5 follows 0.5, but 1.1 does not follow 0.1
#' (`1.1 - 1` is 0.10000000000000009); a gap or a repeated period breaks the
#' chain. Two periods of `Inf` count as consecutive (`Inf - 1 == Inf`),
#' though a prepared panel's print counts the later one as repeating its
#' period.
#'
#' [forward_weight_transform()] asks the other way round, whether the
#' earlier period plus one equals the later (`t + 1 == t_next`), so 0.1 and
#' 1.1 are consecutive there, and so are two periods of 2^53 (`2^53 + 1`
#' rounds to 2^53), which are not consecutive here. Whole-number periods
#' below 2^53 behave the same under both rules.
#'
#' One period is one unit of the number stored: a day for `Date`, a second
#' for `POSIXct`, the unit of a `difftime`. Monthly, quarterly or yearly
#' data held as dates therefore have no consecutive periods; pass them
#' through [period_index()], as in `period_index(date, "month")`.
#'
#' @section Missing values:
#' A row has no difference when it is the first of its group, when its
#' period or its predecessor's is missing, when its value or its
#' predecessor's is missing, or when the difference is undefined
#' (`Inf - Inf`); a missing value therefore removes its own row and the next.
#' A missing cell weight makes `nat_weight` `NA` but keeps the row. Missing
#' periods sort after all periods of their group. Rows with a missing group
#' id form one group.
#'
#' @inheritSection rev_cumsum_by_group Ordering
#' @return A data frame with one row per input row, in the input order, and
#'   the columns
#'   \describe{
#'     \item{delta_D}{the difference `d`, `NA` where there is none;}
#'     \item{s_gt}{its sign as an integer: 1, -1, or 0 for a zero difference
#'       and where there is none;}
#'     \item{abs_delta_D}{the absolute difference, `NA` where there is none;}
#'     \item{nat_weight}{the cell weight times the absolute difference,
#'       `NA` where there is no difference or the cell weight is missing;}
#'     \item{keep}{`TRUE` where a difference exists.}
#'   }
#' @export
#' @examples
#' first_differences(x = c(1, 3, 4, 9), g = c(1, 1, 1, 2), t = c(1, 2, 4, 1),
#'                   cell_weight = c(1, 2, 2, 1))
#' fd <- with(example_panel, first_differences(y, unit, period, n))
#' head(cbind(example_panel, fd))
first_differences <- function(x, g, t, cell_weight, sorted = FALSE,
                              by = NULL, append = FALSE) {
  if (!missing(x) && is_store(x) || !missing(g) && is_store(g)) {
    return(store_call("first_differences"))
  }
  if (missing(x)) abort_missing("x")
  t_given <- !missing(t)
  f <- NULL
  if (!is.double(x) || is.object(x)) {
    f <- frame_kernel(x, if (!missing(g)) g, by, if (t_given) t, sorted,
                      sys.call(), "x",
                      list(cell_weight = if (!missing(cell_weight))
                        cell_weight))
    if (!is.null(f)) {
      x <- f$values[[1L]]
      cell_weight <- f$values$cell_weight
      g <- f$panel
      t_given <- FALSE
      sorted <- FALSE
      by <- NULL
    }
  }
  if (missing(g)) abort_missing("g")
  if (is.null(f) && (!is.null(by) || !identical(append, FALSE))) {
    check_vector_form(NULL, by, append)
  }
  p <- weighted_panel(x, "x", g, t, t_given, cell_weight, sorted)
  o <- p$o
  if (!is.null(p$cuts) && by_parts(p)) {
    p$pending <- fresh_wait(p$pending, p)
    res <- run_parts("fes", p, list(x, cell_weight))
  } else if (is.null(o)) {
    res <- .Call(`_Corvalen_cpp_feS_delta`, p$code, p$t, x, cell_weight)
  } else {
    res <- .Call(`_Corvalen_cpp_feS_delta`, p$code, p$t, x[o], cell_weight[o])
    for (k in seq_along(res)) {
      res[[k]] <- restore_order(res[[k]], o)
    }
  }
  if (!fresh_check(p$pending, p)) {
    res <- unclass(first_differences(x, p$rebuild(), cell_weight = cell_weight))
  }
  # A data frame without the cost of data.frame(): the columns are vectors
  # of length n already.
  class(res) <- "data.frame"
  attr(res, "row.names") <- if (length(x)) c(NA_integer_, -length(x)) else
    integer()
  if (is.null(f)) res else frame_result(f$data, res, append)
}

# The front of the grouped functions that take periods and cell weights:
# checks the arguments in the order of the signature, then lays out the
# rows (or takes the layout of a prepared panel, with the check of its ids
# and periods begun as `pending`). `t` is evaluated only when `g` is not a
# prepared panel.
weighted_panel <- function(values, arg, g, t, t_given, cell_weight, sorted) {
  if (!is.double(values) || is.object(values)) check_numeric(values, arg)
  n <- length(values)
  prepared <- is.list(g) && is_prepared(g)
  if (prepared) {
    check_prepared(g, n, arg, t_given, TRUE, fresh = FALSE,
                   rows = TRUE)
  } else {
    if (length(g) != n && !is.list(g) && t_given && !missing(cell_weight)) {
      check_first_length(arg, n, list(g = g, t = t,
                                      cell_weight = cell_weight))
    }
    t <- check_ids_periods(g, t, t_given, n, arg, TRUE)
  }
  if (missing(cell_weight)) abort_missing("cell_weight")
  if (!is.double(cell_weight) || is.object(cell_weight)) {
    check_numeric(cell_weight, "cell_weight")
  }
  if (length(cell_weight) != n) check_length(cell_weight, "cell_weight", n, arg)
  if (!is.logical(sorted) || length(sorted) != 1L || is.na(sorted)) {
    check_flag(sorted, "sorted")
  }
  # unclass(): `$` on a classed list would look for a method at each use.
  # The ids and periods of a prepared panel are checked beside the kernel:
  # the caller passes `pending` to fresh_check() before using its result.
  if (prepared) {
    p <- unclass(g)
    p$pending <- fresh_start(g)
    return(p)
  }
  # Plain integer ids in order, as in rev_cumsum_by_group().
  if (is.integer(g) && !is.object(g) && !is.object(t) &&
      (sorted || in_order(g, t))) {
    return(list(code = g, t = t, o = NULL))
  }
  p <- layout_rows(g, t, sorted)
  if (is.object(t)) {
    check_calendar_steps(t, p$code, p$t)
  }
  p
}
