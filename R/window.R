# Rolling windows over periods, running sums and filling within groups.
# Each group's rows are read in order of period; a window, a running sum
# or a fill never reaches across groups. The companion package's window
# engine works on the ordered layout of the panel, as the lag engine does;
# this file checks the arguments, lays the rows out (or takes a prepared
# panel's layout), runs the engine (part by part for a panel in parts) and
# shapes the result.

#' Rolling statistics over the last periods of each group
#'
#' For every row, `panel_roll()` takes the rows of its group whose period
#' lies in `(t - width, t]`: the last `width` periods, this one included.
#' Gaps in the periods shorten the window; it never reaches into earlier
#' periods to make up its length. Over the window's values it gives their
#' sum, mean, count, minimum, maximum, standard deviation or variance, with
#' the bits of R's own `sum()`, [weighted_mean()], `min()`, `max()`, `sd()`
#' and `var()` applied to those values in period order.
#'
#' @inheritParams panel_sum
#' @param x The values: a numeric vector (double, integer or logical; the
#'   last two are taken as double), or a data frame or named list of such
#'   columns, one element per row.
#' @param t Optional periods, one per row, as for [panel_lag()]. Without
#'   them each row's place in its group's input order is its period, so the
#'   window is the row and the `width - 1` rows before it. Leave it out
#'   when `g` is a prepared panel.
#' @param width The window's length in periods: a positive whole number of
#'   at most 2^53. One period is one unit of the number stored (a day for
#'   `Date`): pass monthly dates through [period_index()] first.
#' @param stat The statistic: `"mean"` (the default), `"sum"`, `"count"`,
#'   `"min"`, `"max"`, `"sd"` or `"var"`.
#' @param w Optional weights for `"sum"` and `"mean"`, one numeric per row,
#'   as for [panel_mean()]. In the data-frame form, the name of the weight
#'   column.
#' @param min_obs The fewest values a window needs for a result: a whole
#'   number from 1 to `width`. The default, `width`, gives results only for
#'   full windows of values; `min_obs = 1` gives partial windows too.
#' @param cols In the data-frame form (see [panel_frame()]), the names of
#'   the value columns; by default every column other than the ids, the
#'   period and the weights.
#' @param append In the data-frame form, `TRUE` to return a copy of the
#'   data frame with one new column per value column, named by the
#'   statistic, the width and the column: `roll_mean3.y`. A name the data
#'   frame has already is refused.
#'
#' @section Rule:
#' The window of row i is the rows of its group whose period p satisfies
#' `t[i] - width < p` and `p <= t[i]`, in double arithmetic, taken in order
#' of period. Its values are the values of those rows that are not missing
#' (where `w` is given, rows whose weight is missing drop out too). Then,
#' bit for bit:
#' * `"sum"` is `sum(values)`: a long double sum in period order, rounded
#'   once; with weights, the long double sum of the products `w * x`, as
#'   [panel_sum()] forms it.
#' * `"mean"` is `weighted_mean(values, weights)`, with weights of 1
#'   without `w`: the long double sum over the long double sum of the
#'   weights (over the count), rounded once; `NA_real_` where the weights
#'   sum to zero.
#' * `"count"` is the number of values (a double).
#' * `"min"` and `"max"` are `min(values)` and `max(values)`: of equal
#'   values the first, so `-0` and `0` keep the sign of the earlier one.
#' * `"var"` is `var(values)` and `"sd"` is `sd(values)`: the mean in two
#'   passes, then the sum of squared deviations over the count less one,
#'   in long double; `NA_real_` for a window of one value.
#'
#' A window of fewer than `min_obs` values gives `NA_real_`. Each window is
#' summed afresh in period order: a running total updated by adding the
#' newest value and taking away the oldest would round differently from
#' `sum()`. The cost is the number of rows times the width for sums,
#' means, standard deviations and variances, and the number of rows for
#' counts, minima and maxima.
#'
#' @section Missing values:
#' Missing values (`NA`, `NaN`) and their rows' weights are left out of the
#' window, and count towards no `min_obs`; the row itself still has its
#' window. Infinite values are not missing: they enter the sums, and a sum
#' that becomes undefined (`Inf - Inf`) is `NaN`. A row with a missing
#' period has no window and gives `NA_real_`; its value enters no other
#' row's window. Rows with a missing group id form one group.
#'
#' Periods must not repeat within a group, as for [panel_lag()]: such rows
#' have no single place in the group's timeline, and the call is refused.
#'
#' @inheritSection panel_sum Parts
#' @return For a vector `x`, a double vector with one element per row, in
#'   the input order and with the names of `x`; for a data frame or list
#'   `x`, a data frame of such columns with the names of `x`. In the
#'   data-frame form the data frame takes the class of the data.
#' @seealso [panel_cumsum()] for sums from a group's first period,
#'   [panel_lag()] for single earlier periods.
#' @export
#' @examples
#' g <- c(1, 1, 1, 1, 2, 2)
#' t <- c(2001, 2002, 2004, 2005, 2001, 2002)
#' x <- c(1, 2, 3, 4, 10, 20)
#' # Three-year windows: 2004's window holds 2002 and 2004 (2003 is missing).
#' panel_roll(x, g, t, width = 3, stat = "sum", min_obs = 1)
#' panel_roll(x, g, t, width = 2, stat = "mean")
#'
#' # The bits of sum() over each window.
#' identical(panel_roll(x, g, t, 3, "sum", min_obs = 1)[[3]], sum(x[2:3]))
#'
#' # On a panel prepared once, in the data-frame form.
#' ep <- example_panel[!duplicated(example_panel[c("unit", "period")]), ]
#' pf <- panel_frame(ep, by = ~unit, t = ~period)
#' head(panel_roll(pf, width = 3, cols = "y", min_obs = 1, append = TRUE))
panel_roll <- function(x, g, t, width, stat = "mean", w = NULL,
                       min_obs = width, sorted = FALSE, cols = NULL,
                       by = NULL, append = FALSE) {
  if (!missing(x) && is_store(x)) {
    return(store_call("panel_roll"))
  }
  if (missing(x)) abort_missing("x")
  if (is.list(x) &&
      frame_form(x, by, sys.call(), c("width", "cols"), missing(g),
                 if (!missing(g)) g)) {
    if (missing(width)) abort_missing("width")
    w <- if (!is.null(w)) frame_names(w, "w")
    args <- roll_args(width, stat, min_obs)
    f <- frame_lag_args(x, by, if (!missing(t)) t, sorted, cols, skip = w,
                        defer = TRUE)
    weights <- frame_column(x, w, "w", required = FALSE)
    out <- window_call("roll", f$values, f$panel, NULL, FALSE, FALSE,
                       c(args, list(w = weights)))
    return(frame_result(x, out, append,
                        paste0("roll_", args$stat,
                               format(args$width, scientific = FALSE),
                               ".", names(out))))
  }
  if (missing(g)) abort_missing("g")
  if (!is.null(cols) || !is.null(by) || !identical(append, FALSE)) {
    check_vector_form(cols, by, append)
  }
  # (A width given by place after a prepared panel lands in `t`: the
  # prepared panel's check says so.)
  if (missing(width) && (missing(t) || !is_prepared(g))) {
    abort_missing("width")
  }
  window_call("roll", x, g, t, !missing(t), sorted,
              c(roll_args(width, stat, min_obs), list(w = w)))
}

#' Running sums within groups
#'
#' For every row, the sum of `x` over the rows of its group from the
#' group's first period to this row, in order of period: the bits of R's
#' `cumsum()` over the group's values. It completes
#' [rev_cumsum_by_group()], which sums from the row to the group's end.
#'
#' @inheritParams panel_roll
#' @param t Optional periods, one per row, as for [panel_lag()]; without
#'   them each group's rows are summed in input order. Leave it out when
#'   `g` is a prepared panel.
#' @param append In the data-frame form, `TRUE` to return a copy of the
#'   data frame with one new column per value column, named `cumsum.y`.
#'
#' @section Rule:
#' A group's rows are taken in the order of the panel's layout: by period
#' (rows that share a period in input order, rows with a missing period
#' last), or in input order without periods. The running sum is a long
#' double sum of the values, converted to double at every row, as
#' `cumsum()` forms it. A gap in the periods does nothing: the sum runs on.
#'
#' @section Missing values:
#' A missing value (`NA` or `NaN`) gives `NA_real_` at its own row and is
#' left out of the sum, which runs on at the next row, as
#' `collapse::fcumsum()` does by default (R's `cumsum()` would be missing
#' from there on). Infinite values enter the sum. Rows with a missing group
#' id form one group.
#'
#' @inheritSection panel_sum Parts
#' @inherit panel_roll return
#' @export
#' @examples
#' g <- c("a", "a", "a", "b", "b")
#' panel_cumsum(c(1, 2, NA, 4, 5), g, t = c(3, 1, 2, 1, 2))
#'
#' p <- with(example_panel, prepare_panel(unit, period))
#' head(panel_cumsum(example_panel$y, p))
panel_cumsum <- function(x, g, t, sorted = FALSE, cols = NULL, by = NULL,
                         append = FALSE) {
  if (!missing(x) && is_store(x)) {
    return(store_call("panel_cumsum"))
  }
  if (missing(x)) abort_missing("x")
  if (is.list(x) &&
      frame_form(x, by, sys.call(), "cols", missing(g),
                 if (!missing(g)) g)) {
    f <- frame_lag_args(x, by, if (!missing(t)) t, sorted, cols,
                        defer = TRUE)
    out <- window_call("cumsum", f$values, f$panel, NULL, FALSE, FALSE)
    return(frame_result(x, out, append, paste0("cumsum.", names(out))))
  }
  if (missing(g)) abort_missing("g")
  if (!is.null(cols) || !is.null(by) || !identical(append, FALSE)) {
    check_vector_form(cols, by, append)
  }
  window_call("cumsum", x, g, t, !missing(t), sorted)
}

#' Fill missing values within groups
#'
#' Each missing value takes the nearest earlier (`direction = "down"`) or
#' later (`"up"`) value of its group that is not missing, in order of
#' period, when that value's period is at most `max_gap` periods away.
#' Values of any atomic class are filled, their class and attributes kept.
#'
#' @inheritParams panel_roll
#' @param x The values: an atomic vector of any class (double, integer,
#'   logical, character, factor, `Date`, `POSIXct`, `integer64`, ...), or a
#'   data frame or named list of such columns.
#' @param t Optional periods, one per row, as for [panel_lag()]; without
#'   them each row's place in its group's input order is its period. Leave
#'   it out when `g` is a prepared panel.
#' @param direction `"down"` to carry the last value forward in time,
#'   `"up"` to carry the next value back.
#' @param max_gap The largest distance, in periods, from which a value
#'   fills: one number of at least 0, `Inf` (the default) for any. With
#'   yearly periods, `max_gap = 1` fills a missing year only from the year
#'   just before it (after it, for `"up"`).
#' @param append In the data-frame form, `TRUE` to return a copy of the
#'   data frame with one new column per value column, named `fill.y`.
#'
#' @section Rule:
#' A missing value of row i takes the value of row j, the nearest row of
#' its group before it in period order (after it, for `"up"`) whose value
#' is not missing, where `t[i] - t[j]` (`t[j] - t[i]`) is at most
#' `max_gap`; otherwise it stays missing. A filled value is taken by the
#' class's own `[<-`, so a filled `NaN` is `NaN` and a filled factor level
#' keeps the levels. Only missing values change. Periods must not repeat
#' within a group, as for [panel_lag()]: the call is refused.
#'
#' @section Missing values:
#' Missing is what `is.na()` says of the value, so its class decides: `NA`
#' and `NaN` for doubles, `NA` for strings and factors. Rows with a missing
#' period have no place in the group's timeline: they neither take nor give
#' a value. Rows with a missing group id form one group.
#'
#' @inheritSection panel_sum Parts
#' @return `x` with its missing values filled: a vector of the class of `x`
#'   with its attributes and names, or for a data frame or list `x` a data
#'   frame of such columns. In the data-frame form the data frame takes the
#'   class of the data.
#' @export
#' @examples
#' g <- c(1, 1, 1, 1, 2, 2)
#' t <- c(2001, 2002, 2003, 2005, 2001, 2002)
#' x <- c(5, NA, NA, NA, NA, 7)
#' panel_fill(x, g, t)
#' panel_fill(x, g, t, direction = "up")
#' panel_fill(x, g, t, max_gap = 1)
#' panel_fill(factor(c("a", NA, "b", NA, NA, "c")), g, t)
panel_fill <- function(x, g, t, direction = c("down", "up"), max_gap = Inf,
                       sorted = FALSE, cols = NULL, by = NULL,
                       append = FALSE) {
  if (!missing(x) && is_store(x)) {
    return(store_call("panel_fill"))
  }
  if (missing(x)) abort_missing("x")
  if (is.list(x) &&
      frame_form(x, by, sys.call(), "cols", missing(g),
                 if (!missing(g)) g)) {
    args <- fill_args(direction, max_gap)
    f <- frame_lag_args(x, by, if (!missing(t)) t, sorted, cols,
                        defer = TRUE)
    out <- window_call("fill", f$values, f$panel, NULL, FALSE, FALSE, args)
    return(frame_result(x, out, append, paste0("fill.", names(out))))
  }
  if (missing(g)) abort_missing("g")
  if (!is.null(cols) || !is.null(by) || !identical(append, FALSE)) {
    check_vector_form(cols, by, append)
  }
  window_call("fill", x, g, t, !missing(t), sorted,
              fill_args(direction, max_gap))
}

roll_stats <- c("mean", "sum", "count", "min", "max", "sd", "var")

# The arguments of a rolling window, checked in the order of the signature
# (the weights are checked with the values).
roll_args <- function(width, stat, min_obs) {
  if (!is.numeric(width) || is.object(width) || length(width) != 1L ||
      !is_whole_in(width, 1, 2^53)) {
    abort(sprintf(paste("`width` must be one positive whole number of at",
                        "most 2^53, not %s."), show_value(width)))
  }
  if (!is.character(stat) || length(stat) != 1L ||
      !stat %in% roll_stats) {
    abort(sprintf("`stat` must be one of %s, not %s.",
                  and_list(paste0("\"", roll_stats, "\"")),
                  show_value(stat)))
  }
  if (!is.numeric(min_obs) || is.object(min_obs) || length(min_obs) != 1L ||
      !is_whole_in(min_obs, 1, width)) {
    abort(sprintf(paste("`min_obs` must be one whole number from 1 to",
                        "`width` (%s), not %s."), format(width),
                  show_value(min_obs)))
  }
  list(width = as.double(width), stat = stat, min_obs = as.double(min_obs))
}

is_whole_in <- function(v, lo, hi) {
  !is.na(v) && v >= lo && v <= hi && v == trunc(v)
}

fill_args <- function(direction, max_gap) {
  direction <- choice_arg(direction, c("down", "up"), "direction")
  if (!is.numeric(max_gap) || is.object(max_gap) || length(max_gap) != 1L ||
      is.na(max_gap) || max_gap < 0) {
    abort(sprintf(paste("`max_gap` must be one number of at least 0 (`Inf`",
                        "for any distance), not %s."), show_value(max_gap)))
  }
  list(down = direction == "down", max_gap = as.double(max_gap))
}

# A short account of an argument's value for messages: the value itself
# where it is one plain number or string, otherwise what it is.
show_value <- function(v) {
  if (length(v) == 1L && is.atomic(v) && !is.object(v) &&
      (is.numeric(v) || is.character(v) || is.na(v))) {
    if (is.character(v)) encodeString(v, quote = "\"") else format(v)
  } else {
    describe(v)
  }
}

# Checks the arguments in the order of the signature, lays the rows out (or
# takes a prepared panel's layout), runs the window engine and shapes the
# result. `op` is "roll", "cumsum" or "fill"; `args` holds the checked
# arguments of the operation and, for "roll", the weights `w` (read as
# args[["w"]]: `$` would match `width` where `w` is absent).
window_call <- function(op, x, g, t, t_given, sorted, args = list()) {
  cols <- check_lag_values(x, op != "fill")
  rows <- cols$rows
  prepared <- is.list(g) && is_prepared(g)
  if (prepared) {
    check_prepared(g, rows, "x", t_given, FALSE,
                   if (op == "roll") "width" else "cols", fresh = FALSE)
  } else {
    if (length(g) != rows && !is.list(g) && t_given) {
      check_first_length("x", rows, list(g = g, t = t))
    }
    t <- check_ids_periods(g, t, t_given, rows, "x", FALSE)
  }
  w <- args[["w"]]
  if (!is.null(w)) {
    if (!args$stat %in% c("sum", "mean")) {
      abort(sprintf(paste("`w` weights sums and means only: leave it out",
                          "for `stat = \"%s\"`."), args$stat))
    }
    if (!is.double(w) || is.object(w)) {
      check_numeric(w, "w")
      w <- as.double(w)
    }
    if (length(w) != rows) check_length(w, "w", rows, "x")
    args[["w"]] <- w
  }
  check_flag(sorted, "sorted")
  if (prepared) {
    p <- unclass(g)
  } else {
    p <- lag_layout(g, t, sorted)
    p$n <- rows
  }
  pending <- if (prepared) fresh_start(g)
  values <- if (op == "fill") {
    lapply(cols$values, function(v) is.na(v))
  } else {
    cols$values
  }
  found <- if (!is.null(p$cuts) && by_parts(p)) {
    # (Parts may run in forked processes: the check is finished first.)
    if (!fresh_check(pending, g)) {
      return(window_call(op, x, p$rebuild(), NULL, FALSE, FALSE, args))
    }
    pending <- NULL
    window_parts(op, p, values, args)
  } else {
    on_layout(window_whole(op, p, values, args), prepared)
  }
  if (!fresh_check(pending, g)) {
    return(window_call(op, x, p$rebuild(), NULL, FALSE, FALSE, args))
  }
  if (!is.null(found$repeated)) {
    r <- found$repeated
    abort_repeated(r[[1L]], r[[2L]], r[[3L]], found$o,
                   if (!prepared) g, if (prepared) found$t else t, prepared,
                   lacks = "place in its group's timeline")
  }
  out <- if (op == "fill") {
    Map(fill_from, cols$values, found$values)
  } else {
    found$values
  }
  if (!cols$frame) {
    v <- out[[1L]]
    if (op != "fill" && !is.null(names(x))) names(v) <- names(x)
    return(v)
  }
  as_frame(`names<-`(out, cols$names), rows)
}

# `x` with each row whose `from` is not 0 given the value of row `from`,
# by the class's own `[<-`.
fill_from <- function(x, from) {
  take <- which(from != 0L)
  if (length(take)) {
    x[take] <- x[from[take]]
  }
  x
}

# The window engine over the whole layout: list(values, repeated, o, t),
# where `repeated` is the engine's report of periods that repeat, with the
# layout's order and periods it refers to.
window_whole <- function(op, p, values, args) {
  code <- whole_layout(p$code)
  t <- p$t
  if (is.list(t)) t <- whole_layout(t)
  o <- p$o
  if (is.list(o)) o <- whole_layout(o)
  out <- window_engine(op, code, t, o, values, args)
  if (!is.null(out$repeated)) {
    out$o <- o
    out$t <- t
  }
  out
}

# One engine call of operation `op` on a layout: list(values, repeated),
# the values of each column in input order.
window_engine <- function(op, code, t, o, values, args) {
  switch(op,
    roll = ops_roll(code, t, o, values, args[["w"]], args$stat, args$width,
                    args$min_obs),
    cumsum = list(values = ops_cumsum(code, t, o, values)),
    fill = {
      out <- list(values = vector("list", length(values)))
      for (k in seq_along(values)) {
        r <- ops_fill(code, t, o, values[[k]], args$down, args$max_gap)
        if (!is.null(r$repeated)) {
          return(r)
        }
        out$values[[k]] <- r$from
      }
      out
    })
}

# The engine part by part, as the other grouped functions run parts: in
# sequence, holding one part's slices at a time, or as futures under the
# user's plan. Each part's values are placed at its rows (for a fill, the
# rows that fill are turned from the part's into the panel's). Periods that
# repeat in any part are reported as one whole call would report them.
window_parts <- function(op, p, values, args) {
  n <- p$n
  cuts <- p$cuts
  k <- length(cuts) - 1L
  todo <- which(diff(cuts) > 0)
  w <- args[["w"]]
  cols <- if (is.null(w)) values else c(values, list(w))
  extra <- list(op = op, args = args[names(args) != "w"],
                weighted = !is.null(w))
  res <- NULL
  if (use_futures()) {
    res <- run_futures("window", p, cols, cuts, todo, extra)
    stop_on_failure(res, todo, k)
  }
  out <- list(values = rep(list(if (op == "fill") integer(n) else double(n)),
                           length(values)))
  for (i in seq_along(todo)) {
    j <- todo[[i]]
    rows <- part_rows(p, cuts, j)
    if (is.null(res)) {
      r <- run_part("window", p, cols, cuts, j, rows, extra)
      check_part(r, j, k)
    } else {
      r <- res[[i]]
      res[i] <- list(NULL)
    }
    if (!is.null(r$repeated)) {
      return(part_repeats(p, r$repeated, j, todo[-seq_len(i)]))
    }
    for (m in seq_along(r$values)) {
      v <- r$values[[m]]
      if (op == "fill") {
        v[v != 0L] <- rows[v[v != 0L]]
      }
      out$values[[m]][rows] <- v
    }
    r <- NULL
    if (length(rows) >= limits$collect_rows && is.null(res)) {
      rows <- NULL
      gc(verbose = FALSE, full = FALSE)
    }
  }
  out
}

# One part of a window call, in this process or on a worker: the engine on
# the part's slices, which are in layout order.
run_window_task <- function(task) {
  cols <- task$cols
  args <- task$args
  if (task$weighted) {
    args[["w"]] <- cols[[length(cols)]]
    cols <- cols[-length(cols)]
  }
  window_engine(task$op, task$code, task$t, NULL, cols, args)
}
