# The exported functions: argument checks, group codes and row ordering
# around the compiled kernels. Each function checks everything before it
# does any work, calls its kernel once, and never modifies its arguments.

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
  check_numeric(x, "x")
  check_numeric(w, "w")
  check_length(w, "w", length(x), "x")
  cpp_weighted_mean(x, w)
}

#' Reverse cumulative sum within groups
#'
#' For every row, sums `x` over that row and all later rows of its group:
#' the rows are taken in order of period `t` within each group `g`. The sum
#' is accumulated from the group's last row backwards in extended precision
#' (`long double`) and rounded to double once per row.
#'
#' @param x Numeric vector of values (double, integer or logical).
#' @param g Group ids, the same length as `x`: an integer, double,
#'   character, factor or logical vector. Two rows are in the same group when
#'   their ids are equal; ids are never truncated or merged.
#' @param t Optional numeric vector of periods, the same length as `x`. When
#'   `NULL`, the rows of each group keep their input order.
#' @param sorted Set to `TRUE` when the rows are already ordered by group and
#'   then period, to skip the ordering step and its check. Only adjacent rows
#'   are then compared: a group id that comes back after other ids starts a
#'   new group.
#'
#' @section Missing values:
#' A missing value of `x` (`NA` or `NaN`) adds nothing: its row receives the
#' sum of the later rows of its group, or 0 when there are none. A missing
#' period sorts after all periods of its group. Rows with a missing group id
#' form one group of their own. Infinite values are not missing.
#'
#' @section Ordering:
#' Unless `sorted = TRUE`, the rows are put in order of group and then
#' period by a stable radix sort (rows that share a group and a period keep
#' their input order), the kernel runs once on the ordered rows and the
#' results come back in the input order. Input that is already in order is
#' detected and not sorted.
#'
#' @return A double vector with one element per row, in the input order.
#' @export
#' @examples
#' rev_cumsum_by_group(c(1, 2, 3, 4), g = c("a", "a", "b", "b"))
#' # Unsorted periods are put in order within each group.
#' rev_cumsum_by_group(c(1, 2, 3), g = c(1, 1, 1), t = c(2003, 2001, 2002))
#' with(example_panel, head(rev_cumsum_by_group(y, unit, period)))
rev_cumsum_by_group <- function(x, g, t = NULL, sorted = FALSE) {
  check_panel(x, "x", g, t, sorted = sorted, t_required = FALSE)
  code <- group_codes(g)
  o <- panel_order(code, t, sorted)
  if (is.null(o)) {
    return(cpp_rev_cumsum_by_group(code, x))
  }
  restore_order(cpp_rev_cumsum_by_group(code[o], x[o]), o)
}

#' Forward-difference weight transform within groups
#'
#' Where a row is followed, within its group, by a row exactly one period
#' later (`t + 1 == t_next`), replaces its weight `w` by
#' `w - (cell_weight_next / cell_weight) * w_next`, computed as three
#' separately rounded double operations. Every other row keeps its weight.
#'
#' @inheritParams rev_cumsum_by_group
#' @param w Numeric vector of weights to transform.
#' @param t Numeric vector of periods, the same length as `w`.
#' @param cell_weight Numeric vector of cell weights, the same length as `w`.
#'
#' @section Period rule:
#' Two rows of a group are consecutive when the earlier period plus one
#' equals the later period exactly, in double arithmetic. So 0.5 and 1.5 are
#' consecutive, a gap or a repeated period is not, and a period so large that
#' adding one leaves it unchanged is consecutive with an equal period.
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
forward_weight_transform <- function(w, g, t, cell_weight, sorted = FALSE) {
  check_panel(w, "w", g, t, cell_weight, sorted)
  code <- group_codes(g)
  o <- panel_order(code, t, sorted)
  if (is.null(o)) {
    return(cpp_fdtr_wtilde2(code, t, w, cell_weight))
  }
  restore_order(cpp_fdtr_wtilde2(code[o], t[o], w[o], cell_weight[o]), o)
}

#' First differences within groups
#'
#' For every row whose group has a row exactly one period earlier, takes the
#' difference `d = x - x_previous` and returns it with its absolute value,
#' its sign and its absolute value times the row's cell weight.
#'
#' @inheritParams forward_weight_transform
#' @param x Numeric vector of the variable to difference.
#' @param t Numeric vector of periods, the same length as `x`.
#' @param cell_weight Numeric vector of cell weights, the same length as
#'   `x`; only the later row's weight is used.
#'
#' @section Period rule:
#' A row has a predecessor when the previous row in its group has a period
#' equal, in double arithmetic, to its own period minus one. So 1.5 follows
#' 0.5, but 1.1 does not follow 0.1 (1.1 - 1 is not 0.1 in double
#' arithmetic); a gap or a repeated period breaks the chain.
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
#'     \item{nat_weight}{the cell weight times the absolute difference;}
#'     \item{keep}{`TRUE` where a difference exists.}
#'   }
#' @export
#' @examples
#' first_differences(x = c(1, 3, 4, 9), g = c(1, 1, 1, 2), t = c(1, 2, 4, 1),
#'                   cell_weight = c(1, 2, 2, 1))
#' fd <- with(example_panel, first_differences(y, unit, period, n))
#' head(cbind(example_panel, fd))
first_differences <- function(x, g, t, cell_weight, sorted = FALSE) {
  check_panel(x, "x", g, t, cell_weight, sorted)
  code <- group_codes(g)
  o <- panel_order(code, t, sorted)
  res <- if (is.null(o)) {
    cpp_feS_delta(code, t, x, cell_weight)
  } else {
    lapply(cpp_feS_delta(code[o], t[o], x[o], cell_weight[o]),
           restore_order, o = o)
  }
  new_data_frame(res, length(x))
}

# Argument checks -----------------------------------------------------------

# Checks the arguments of a grouped function, in the order of its signature:
# `values` (named `arg`) decides the length that the others must have.
check_panel <- function(values, arg, g, t, cell_weight = NULL, sorted,
                        t_required = TRUE) {
  check_numeric(values, arg)
  n <- length(values)
  check_group(g, n, arg)
  if (t_required || !is.null(t)) {
    check_numeric(t, "t")
    check_length(t, "t", n, arg)
  }
  if (!missing(cell_weight)) {
    check_numeric(cell_weight, "cell_weight")
    check_length(cell_weight, "cell_weight", n, arg)
  }
  check_flag(sorted, "sorted")
}

check_numeric <- function(x, arg) {
  if (!(typeof(x) %in% c("double", "integer", "logical")) || is.factor(x)) {
    stop(sprintf("`%s` must be a numeric vector, not %s.", arg, describe(x)),
         call. = FALSE)
  }
}

check_length <- function(x, arg, n, ref) {
  if (length(x) != n) {
    stop(sprintf("`%s` must have the same length as `%s` (%.0f), not %.0f.",
                 arg, ref, n, length(x)), call. = FALSE)
  }
}

check_group <- function(g, n, ref) {
  if (!(typeof(g) %in% c("integer", "double", "character", "logical"))) {
    stop(sprintf(paste("`g` must be a vector of group ids (integer, double,",
                       "character, factor or logical), not %s."),
                 describe(g)), call. = FALSE)
  }
  check_length(g, "g", n, ref)
}

check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    stop(sprintf("`%s` must be TRUE or FALSE.", arg), call. = FALSE)
  }
}

describe <- function(x) {
  if (is.null(x)) {
    return("NULL")
  }
  if (is.factor(x)) {
    return("a factor")
  }
  type <- typeof(x)
  if (type %in% c("closure", "builtin", "special")) {
    return("a function")
  }
  article <- if (grepl("^[aeiou]", type)) "an" else "a"
  kind <- if (is.atomic(x)) paste(type, "vector") else type
  paste(article, kind)
}

# Group codes and row order -------------------------------------------------

# Maps group ids, already checked by check_group(), to integer codes without
# merging distinct ids. Integer ids and factors are used as they are
# (unclass() does not copy the data); whole doubles within the integer range
# are converted exactly; any other doubles and character ids are numbered by
# first appearance. Every missing id maps to NA_integer_,
# which the kernels treat as one group.
group_codes <- function(g) {
  switch(typeof(g),
    integer = unclass(g),
    logical = as.integer(g),
    double = {
      whole <- g == trunc(g) & abs(g) <= .Machine$integer.max
      if (all(whole, na.rm = TRUE)) {
        as.integer(g)
      } else {
        g[is.na(g)] <- NA_real_
        match(g, unique(g))
      }
    },
    character = match(g, unique(g))
  )
}

# Returns NULL when the rows can be passed to a kernel as they are, or the
# permutation that orders them by group code and then period. Missing codes
# and periods sort last; ties keep their input order. Rows whose codes
# ascend without missing values and whose periods never fall (a single
# group, say) are recognised without allocating anything. Otherwise the
# stable radix order is computed: on rows that are already in order it
# costs a few nanoseconds per row, less than any test of the periods within
# groups written in R, and when it is the identity the rows are used as they
# are. Input whose groups are contiguous but not ascending is sorted, which
# changes nothing in the results.
panel_order <- function(code, t, sorted) {
  if (is.object(t)) {
    t <- unclass(t)
  }
  if (sorted || length(code) < 2L) {
    return(NULL)
  }
  if (!anyNA(code) && !is.unsorted(code) &&
      (is.null(t) || (!anyNA(t) && !is.unsorted(t)))) {
    return(NULL)
  }
  o <- if (is.null(t)) {
    order(code, na.last = TRUE, method = "radix")
  } else {
    order(code, t, na.last = TRUE, method = "radix")
  }
  if (is.unsorted(o)) o else NULL
}

restore_order <- function(x, o) {
  out <- x
  out[o] <- x
  out
}

new_data_frame <- function(cols, n) {
  structure(cols, class = "data.frame", row.names = .set_row_names(n))
}
