# Lags, leads, differences and growth rates of any step. Each row's partner
# for step s is the row of its group whose period is its own period minus s
# (s < 0 looks forward); without periods, the row s places earlier in the
# group's input order. The companion package's lag engine finds the
# partners of all steps in one pass over the ordered layout of the panel and
# computes the values of plain numeric columns in the same pass; this file
# checks the arguments, lays the rows out, runs the engine (part by part for
# a panel in parts) and shapes the result.

#' Lags, leads, differences and growth rates within groups
#'
#' `panel_lag()` gives each row the value of its partner row `n` periods
#' earlier in its group (a lead for negative `n`), `panel_diff()` the
#' difference to it and `panel_growth()` the growth rate since it. Several
#' steps and several columns are computed in one call: compiled code finds
#' the partners of every step in one pass over the rows in order of group
#' and period, and computes the lags, differences and rates of double,
#' integer and logical columns in the same pass. Columns of other types
#' (character, factor, `Date`, `integer64`, ...) are taken at the partners
#' by their class's own `[`.
#'
#' @inheritParams rev_cumsum_by_group
#' @param x The values: an atomic vector, or a data frame or named list of
#'   such columns, one element per row. `panel_lag()` takes vectors of any
#'   type (double, integer, logical, character, factor, `Date`, `POSIXct`,
#'   `integer64`, ...) and keeps their class and attributes;
#'   `panel_diff()` and `panel_growth()` take numeric columns (double,
#'   integer or logical).
#' @param t Optional periods, one per row: numbers of any class with numeric
#'   storage (integer, double, `Date`, `POSIXct`, `difftime`, or
#'   `integer64` within +-2^53), or zoo's `yearmon` and `yearqtr` as
#'   consecutive months and quarters. Leave it out to take the rows of each
#'   group in their input order, or when `g` is a prepared panel.
#' @param cols In the data-frame form (see [panel_frame()]), the names of
#'   the columns to take; by default every column other than the ids and
#'   the period.
#' @param append In the data-frame form, `TRUE` to return a copy of the
#'   data frame with the results added as new columns (never the data frame
#'   itself, changed in place); a result named like one of its columns is
#'   refused.
#' @param n The steps: a vector of distinct whole numbers of at most 2^53
#'   in size (beyond that, doubles no longer hold every whole number).
#'   Positive steps look back (lags), negative steps look forward (leads),
#'   and step 0 is the row itself, so that `n = -1:1` gives the lead, the
#'   column and the lag. A step longer than any group's span finds no
#'   partner. The result may have at most 2^31 - 1 columns (steps times
#'   value columns).
#' @param log For `panel_growth()`, `TRUE` to give the difference of the
#'   natural logarithms instead of the relative change.
#' @param scale For `panel_growth()`, one finite number that multiplies the
#'   rate: 100 gives percent.
#'
#' @section Partner rule:
#' With periods, the partner of row i for step `n` is the row of its group
#' whose period equals `t[i] - n` exactly, in double arithmetic. So with
#' yearly periods 2001, 2002 and 2004, the lag of 2002 is 2001, and 2004 has
#' no lag (2003 is missing) whatever row comes before it. For negative `n`
#' the rule is read the other way round: row i's lead is the row whose lag
#' of step `-n` is row i. A row with a missing period has no partner and is
#' no row's partner. Periods must not repeat within a group: a group with
#' two rows at one period has no single partner for them, and the call is
#' refused; aggregate or drop such rows first.
#'
#' Without periods, the partner is the row `n` places earlier (later, for
#' negative `n`) among the rows of its group, in their input order.
#'
#' At step 0 every row is its own partner, with or without a period: the
#' lag is the column itself, and the difference and growth rate follow the
#' rules below with `x[partner] = x[i]` (0 where the value is finite, a
#' growth rate of `NaN` where it is 0).
#'
#' One period is one unit of the number stored: a day for `Date`, a second
#' for `POSIXct`. Monthly or quarterly data held as dates have no period one
#' day apart; pass them through [period_index()] first.
#'
#' At `n = 1`, `panel_diff()` gives the `delta_D` of [first_differences()]
#' bit for bit wherever no period of a group lies strictly between a period
#' and that period minus one, which is always the case for whole-number
#' periods. [first_differences()] compares each row with the row just
#' before it in its group only: with periods 1, 1.5 and 2 it finds no
#' difference for period 2, while `panel_diff()` takes the row of period 1.
#'
#' @section Values:
#' `panel_diff()` is `x[i] - x[partner]` in double arithmetic.
#' `panel_growth()` is `(x[i] - x[partner]) / x[partner] * scale`, the
#' division and the product each rounded once; with `log = TRUE` it is
#' `(log(x[i]) - log(x[partner])) * scale`.
#'
#' @section Missing values:
#' Where a row has no partner, `panel_lag()` gives `NA` of the type of `x`
#' (`NA_character_`, a missing factor level, `NA` of class `Date`, ...), and
#' `panel_diff()` and `panel_growth()` give `NA_real_`. They also give
#' `NA_real_`, never `NaN`, where either value is `NA` or `NaN` or where the
#' difference is undefined (`Inf - Inf`). A partner whose value is zero
#' gives the growth rate that the division gives: `Inf` or `-Inf` for a
#' non-zero change and `NaN` for none. With `log = TRUE`, a negative value
#' (which has no logarithm) gives `NA_real_`, and zero has the logarithm
#' `-Inf`. Rows with a missing group id form one group.
#'
#' @return For one column `x` and one step `n`, a vector with one element
#'   per row, in the input order. For several steps, or for a data frame or
#'   list `x`, a data frame with one column per column of `x` and step, in
#'   that order. The columns are named by the step: `L1`, `L2` for lags and
#'   `F1` for a lead; `D1` and `FD1` for differences and `G1` and `FG1` for
#'   growth over one period, and over longer steps the lag or lead of the
#'   step followed by a first difference or rate, `L2D1`, `F2D1`, `L2G1`,
#'   `F2G1` (`D2` would read as a second difference), and step 0 `--`.
#'   When `x` has names, the column's name follows: `L1.y`; step 0 is named
#'   by the column alone, `y`. Lags
#'   keep the attributes of their column (its class, levels, names, ...),
#'   differences and growth rates its names. In the data-frame form (see
#'   [panel_frame()]) the data frame takes the class of the data (a
#'   data.table or tibble stays one), and with `append = TRUE` its columns
#'   are added to a copy of the data.
#'
#' @section Parts:
#' On a panel prepared with `parts` (see [prepare_panel()]), the lag
#' functions run like the grouped functions: part by part in this process,
#' holding the memory of about one part beside the result, or as futures
#' under the plan the user set, each part sent only its own slices. The
#' results are the bits of one call. A part that fails stops the call with
#' one error of class `corvalen_error` that names it.
#' @export
#' @examples
#' g <- c(1, 1, 1, 2, 2)
#' t <- c(2001, 2002, 2004, 2001, 2002)
#' panel_lag(c(10, 11, 13, 20, 22), g, t)
#' panel_lag(c(10, 11, 13, 20, 22), g, t, n = -1)
#' panel_diff(c(10, 11, 13, 20, 22), g, t, n = 1:2)
#' panel_growth(c(10, 11, 13, 20, 22), g, t, scale = 100)
#'
#' # Several variables and steps at once, on a panel prepared once. The
#' # example panel repeats a few years within units: drop those rows first.
#' ep <- example_panel[!duplicated(example_panel[c("unit", "period")]), ]
#' p <- with(ep, prepare_panel(unit, period))
#' head(panel_lag(ep[c("y", "n")], p, n = c(1, -1)))
panel_lag <- function(x, g, t, n = 1L, sorted = FALSE, cols = NULL,
                      by = NULL, append = FALSE) {
  if (!missing(x) && is_store(x)) {
    return(store_call("panel_lag"))
  }
  # The usual calls (one plain numeric column, a prepared panel in one
  # piece or integer ids with double periods) are checked and run in one
  # compiled call, since on small panels R's checks cost more than the
  # engine. It gives NULL for any other call and for one that must be
  # refused or rebuilt, which then takes the general path (lag_entry())
  # with its errors in their order; where the engine found the panel stale
  # or its periods repeated, a report to raise the error from.
  if (!missing(x) && !missing(g) && is.null(cols) && is.null(by) &&
      identical(append, FALSE) &&
      !is.null(out <- ops_lag_quick(x, g, if (!missing(t)) t, !missing(t), n,
                                    sorted, 1L, FALSE, 1, short_labels$lag))) {
    if (!is.list(out) || is.object(out)) return(out)
    quick_report(out, g, if (!missing(t)) t)
  }
  lag_entry("lag", x, g, t, n, sorted, cols, by, append, sys.call(),
            parent.frame())
}

#' @rdname panel_lag
#' @export
panel_diff <- function(x, g, t, n = 1L, sorted = FALSE, cols = NULL,
                       by = NULL, append = FALSE) {
  if (!missing(x) && is_store(x)) {
    return(store_call("panel_diff"))
  }
  if (!missing(x) && !missing(g) && is.null(cols) && is.null(by) &&
      identical(append, FALSE) &&
      !is.null(out <- ops_lag_quick(x, g, if (!missing(t)) t, !missing(t), n,
                                    sorted, 2L, FALSE, 1, short_labels$diff))) {
    if (!is.list(out) || is.object(out)) return(out)
    quick_report(out, g, if (!missing(t)) t)
  }
  lag_entry("diff", x, g, t, n, sorted, cols, by, append, sys.call(),
            parent.frame())
}

#' @rdname panel_lag
#' @export
panel_growth <- function(x, g, t, n = 1L, log = FALSE, scale = 1,
                         sorted = FALSE, cols = NULL, by = NULL,
                         append = FALSE) {
  if (!missing(x) && is_store(x)) {
    return(store_call("panel_growth"))
  }
  if (!missing(x) && !missing(g) && is.null(cols) && is.null(by) &&
      identical(append, FALSE) &&
      !is.null(out <- ops_lag_quick(x, g, if (!missing(t)) t, !missing(t), n,
                                    sorted, 3L, log, scale,
                                    short_labels$growth))) {
    if (!is.list(out) || is.object(out)) return(out)
    quick_report(out, g, if (!missing(t)) t)
  }
  lag_entry("growth", x, g, t, n, sorted, cols, by, append, sys.call(),
            parent.frame(), log, scale)
}

# The error of a quick call whose engine found the prepared panel stale or
# the periods repeated (see ops_lag_quick()), as the general path raises
# it, without running the engine again.
quick_report <- function(r, g, t) {
  if (isTRUE(r$stale)) {
    abort_stale()
  }
  rep <- r$repeated
  prepared <- is_prepared(g)
  abort_repeated(rep[[1L]], rep[[2L]], rep[[3L]], r$o, if (!prepared) g,
                 if (prepared) unclass(g)$t else t, prepared)
}

# The general path of the three lag functions: the data-frame form or the
# vector form, with every argument checked in the order of the signature.
# `call` and `env` are the exported function's call and its caller's frame,
# for telling positional arguments from named ones.
lag_entry <- function(kind, x, g, t, n, sorted, cols, by, append, call, env,
                      log = FALSE, scale = 1) {
  if (missing(x)) abort_missing("x")
  frame <- is.list(x) &&
    frame_form(x, by, call, c("n", "cols"), missing(g),
               if (!missing(g)) g, env = env)
  if (frame) {
    f <- frame_lag_args(x, by, if (!missing(t)) t, sorted, cols,
                        defer = TRUE)
    g <- f$panel
    values <- check_lag_values(f$values, kind != "lag")
  } else {
    if (missing(g)) abort_missing("g")
    if (!is.null(cols) || !is.null(by) || !identical(append, FALSE)) {
      check_vector_form(cols, by, append)
    }
    values <- check_lag_values(x, kind != "lag")
  }
  if (kind == "growth") {
    check_flag(log, "log")
    if (!is.numeric(scale) || is.object(scale) || length(scale) != 1L ||
        !is.finite(scale)) {
      abort(sprintf("`scale` must be one finite number, not %s.",
                    if (length(scale) == 1L && is.atomic(scale) &&
                        (is.numeric(scale) || is.na(scale))) {
                      format(scale)
                    } else {
                      describe(scale)
                    }))
    }
  }
  t_given <- !frame && !missing(t)
  # A result of many steps may be larger than memory: said in terms of `n`
  # rather than R's bare failure to allocate.
  out <- tryCatch(
    lag_call(values, g, if (t_given) t, t_given, n,
             if (frame) FALSE else sorted, kind, log, as.double(scale)),
    error = function(e) {
      if (!startsWith(conditionMessage(e), "cannot allocate")) stop(e)
      abort(sprintf(paste("The result of %s steps of %s does not fit in",
                          "memory (%s): give fewer steps in `n`."),
                    fmt_count(length(n)), count_of(values$rows, "row"),
                    conditionMessage(e)))
    })
  if (frame) frame_result(x, out, append) else out
}

# Checks the arguments that locate the partners, lays the rows out and runs
# the engine. Plain double, integer and logical columns have their lags,
# differences or rates computed by the engine in its pass; lags of any
# other column (character, factor, Date, integer64, ...) are gathered by
# their class's `[` at the partners the engine found.
lag_call <- function(cols, g, t, t_given, n, sorted, kind,
                     log = FALSE, scale = 1) {
  rows <- cols$rows
  prepared <- is.list(g) && is_prepared(g)
  # A panel whose ids and periods are its layout has them checked by the
  # engine's pass over them (see lag_whole()).
  fused <- prepared && isTRUE(.subset2(g, "fused")) &&
    !is.null(.subset2(g, "source"))
  if (prepared) {
    check_prepared(g, rows, "x", t_given, FALSE, "n", fresh = !fused)
  } else {
    if (length(g) != rows && !is.list(g) && t_given) {
      check_first_length("x", rows, list(g = g, t = t))
    }
    t <- check_ids_periods(g, t, t_given, rows, "x", FALSE)
  }
  steps <- check_steps(n, length(cols$values))
  check_flag(sorted, "sorted")
  if (prepared) {
    p <- unclass(g)
  } else {
    p <- lag_layout(g, t, sorted)
    p$n <- rows
  }
  values <- cols$values
  engine <- if (kind != "lag") {
    rep.int(TRUE, length(values))
  } else if (length(values) == 1L) {
    engine_column(values[[1L]])
  } else {
    vapply(values, engine_column, TRUE)
  }
  # Step 0 is each row itself, which lag_shape() adds; the engine runs the
  # other steps, or step 1 where there are none, so that every call checks
  # the panel (repeated periods, changed ids) alike.
  run <- steps[steps != 0]
  if (!length(run)) run <- 1
  found <- if (!is.null(p$cuts) && by_parts(p)) {
    lag_parts(p, cols$values, engine, run, kind, log, scale)
  } else {
    on_layout(lag_whole(p, cols$values, engine, run, kind, log, scale, fused),
              prepared)
  }
  if (fused && !identical(found$fingerprints, p$fingerprint)) {
    # The ids or periods changed: no result. A panel frame's panel is
    # rebuilt from the current columns and the call made again.
    if (is.null(p$rebuild)) {
      abort_stale()
    }
    return(lag_call(cols, p$rebuild(), NULL, FALSE, n, FALSE, kind,
                    log, scale))
  }
  if (!is.null(found$repeated)) {
    r <- found$repeated
    abort_repeated(r[[1L]], r[[2L]], r[[3L]], found$o,
                   if (!prepared) g, if (prepared) found$t else t, prepared)
  }
  lag_shape(cols, found, engine, steps, kind, log, scale)
}

# Columns whose lags the engine gathers itself: double, integer and logical
# vectors without a class. Their other attributes (names) are kept.
engine_column <- function(v) {
  (is.double(v) || is.integer(v) || is.logical(v)) && !is.object(v)
}

# The layout of a direct call. Integer ids in order are their own layout:
# the engine reads each group's rows in order of period whatever their
# order, so such rows need no sorting; periods with a class go through the
# layout, where the calendar check reads them in order.
lag_layout <- function(g, t, sorted) {
  if (is.integer(g) && !is.object(g) && !is.object(t) &&
      (sorted || (!anyNA(g) && !is.unsorted(g)))) {
    return(list(code = g, t = engine_periods(t), o = NULL))
  }
  p <- layout_rows(g, t, sorted)
  if (is.object(t)) {
    check_calendar_steps(t, p$code, p$t)
  }
  if (!is.null(p$t)) {
    p$t <- if (is.list(p$t)) lapply(p$t, engine_periods) else
      engine_periods(p$t)
  }
  p
}

# Periods as the engine reads them: double or integer storage, whatever the
# class (the engine ignores attributes).
engine_periods <- function(t) {
  if (is.logical(t)) as.integer(t) else t
}

# The engine over the whole layout in one call. Returns the values of the
# engine's columns (column by column, step by step), the partners for the
# other columns, and where periods repeat, the engine's report with the
# order of the layout it refers to.
#
# With `fused`, the layout is read from the ids and periods the panel was
# made from, which hold it bit for bit while they are unchanged, and the
# engine takes their fingerprints in the same pass: the result is returned
# with them, for the caller to keep only when they match the panel's.
lag_whole <- function(p, values, engine, steps, kind, log, scale,
                      fused = FALSE) {
  if (fused) {
    code <- p$source$g
    t <- p$source$t
  } else {
    code <- whole_layout(p$code)
    t <- p$t
    if (is.list(t)) t <- whole_layout(t)
  }
  o <- p$o
  if (is.list(o)) o <- whole_layout(o)
  out <- list(values = NULL, partners = NULL)
  if (any(engine)) {
    r <- ops_lag(code, t, o, steps, values[engine], kind, log, scale,
                 hash = fused)
    out$fingerprints <- r$fingerprints
    if (!is.null(r$repeated)) {
      out$repeated <- r$repeated
      return(c(out, list(o = o, t = if (fused) p$t else t)))
    }
    out$values <- r$values
  }
  if (!all(engine)) {
    r <- ops_lag(code, t, o, steps, list(), "partners",
                 hash = fused && is.null(out$fingerprints))
    out$fingerprints <- out$fingerprints %||% r$fingerprints
    if (!is.null(r$repeated)) {
      out$repeated <- r$repeated
      return(c(out, list(o = o, t = if (fused) p$t else t)))
    }
    out$partners <- r$values
  }
  out
}

# The engine part by part, as the grouped functions run parts: in sequence,
# holding one part's slices at a time, or as futures under the user's plan.
# Each part's results are placed at its rows. Periods that repeat in any
# part are reported as one whole call would report them.
lag_parts <- function(p, values, engine, steps, kind, log, scale) {
  n <- p$n
  cuts <- p$cuts
  k <- length(cuts) - 1L
  todo <- which(diff(cuts) > 0)
  plain <- values[engine]
  extra <- list(steps = steps, kind = kind, log = log, scale = scale,
                partners = !all(engine))
  res <- NULL
  if (use_futures()) {
    res <- run_futures("lag", p, plain, cuts, todo, extra)
    stop_on_failure(res, todo, k)
  }
  out <- list(
    values = if (length(plain)) {
      rep(lapply(plain, function(v) {
        vector(if (kind == "lag") typeof(v) else "double", n)
      }), each = length(steps))
    },
    partners = if (!all(engine)) {
      rep(list(integer(n)), length(steps))
    })
  for (i in seq_along(todo)) {
    j <- todo[[i]]
    rows <- part_rows(p, cuts, j)
    if (is.null(res)) {
      r <- run_part("lag", p, plain, cuts, j, rows, extra)
      check_part(r, j, k)
    } else {
      r <- res[[i]]
      res[i] <- list(NULL)
    }
    if (!is.null(r$repeated)) {
      return(part_repeats(p, r$repeated, j, todo[-seq_len(i)]))
    }
    for (m in seq_along(r$values)) {
      out$values[[m]][rows] <- r$values[[m]]
    }
    for (m in seq_along(r$partners)) {
      out$partners[[m]][rows] <- rows[r$partners[[m]]]
    }
    r <- NULL
    if (length(rows) >= limits$collect_rows && is.null(res)) {
      rows <- NULL
      gc(verbose = FALSE, full = FALSE)
    }
  }
  # As in one call: lags keep their column's attributes, differences and
  # rates its names.
  for (m in seq_along(out$values)) {
    col <- plain[[(m - 1L) %/% length(steps) + 1L]]
    if (kind == "lag") {
      attributes(out$values[[m]]) <- attributes(col)
    } else if (!is.null(names(col))) {
      names(out$values[[m]]) <- names(col)
    }
  }
  out
}

# One part of a lag call, in this process or on a worker: the engine on the
# part's layout, whose rows are the part's slices in layout order.
run_lag_task <- function(task) {
  out <- list(values = NULL, partners = NULL, repeated = NULL)
  if (length(task$cols)) {
    r <- ops_lag(task$code, task$t, NULL, task$steps, task$cols, task$kind,
                 task$log, task$scale)
    out$values <- r$values
    out$repeated <- r$repeated
  }
  if (is.null(out$repeated) && task$partners) {
    r <- ops_lag(task$code, task$t, NULL, task$steps, list(), "partners")
    out$partners <- r$values
    out$repeated <- r$repeated
  }
  out
}

# Periods repeat in part j (the engine's report `r`, positions in the
# part's layout): counts the repeats of the later parts `rest` too, and
# gives the report as the whole layout would, with the part's rows as its
# order.
part_repeats <- function(p, r, j, rest) {
  count <- r[[1L]]
  for (i in rest) {
    task <- part_task("lag", p, list(), p$cuts, i, integer(), NULL)
    more <- ops_lag(task$code, task$t, NULL, 1, list(), "partners")$repeated
    if (!is.null(more)) count <- count + more[[1L]]
  }
  rows <- part_rows(p, p$cuts, j)
  t <- if (is.list(p$t)) p$t[[j]] else p$t[part_positions(p$cuts, j)]
  list(repeated = c(count, r[[2L]], r[[3L]]), o = rows, t = t)
}

# Builds the result from the engine's values and partners: a vector for one
# column and one step, otherwise a data frame with one column per column of
# x and step, named by the step (and the column).
lag_shape <- function(cols, values, engine, steps, kind, log = FALSE,
                      scale = 1) {
  ns <- length(steps)
  # The engine's k-th step of each column is the k-th non-zero step.
  run <- cumsum(steps != 0)
  per_col <- max(run[[ns]], 1L)
  out <- vector("list", length(cols$values) * ns)
  at <- 0L
  for (v in seq_along(cols$values)) {
    col <- cols$values[[v]]
    for (k in seq_len(ns)) {
      r <- if (steps[[k]] == 0) {
        step_zero(col, kind, log, scale)
      } else if (engine[[v]]) {
        # The engine gave lags the column's attributes and differences and
        # rates its names.
        values$values[[at + run[[k]]]]
      } else {
        gather(col, values$partners[[run[[k]]]])
      }
      out[[(v - 1L) * ns + k]] <- r
    }
    if (engine[[v]]) at <- at + per_col
  }
  if (!cols$frame && ns == 1L) {
    return(out[[1L]])
  }
  label <- step_labels(steps, kind)
  names(out) <- if (is.null(cols$names)) label else
    paste0(label, ".", rep(cols$names, each = ns))
  if (!is.null(cols$names) && any(steps == 0)) {
    # Step 0 is named by its column alone, as in other panel packages.
    names(out)[rep(steps == 0, length(cols$names))] <- cols$names
  }
  class(out) <- "data.frame"
  attr(out, "row.names") <- if (cols$rows) c(NA_integer_, -cols$rows) else
    integer()
  out
}

# Step 0 of a column: the row itself as its own partner. Lags are the
# column; differences and growth rates follow the rules of their values
# (see ?panel_lag): 0 where the value is finite and NA_real_ elsewhere, a
# growth rate of 0 / 0 NaN, with the column's names.
step_zero <- function(col, kind, log, scale) {
  if (kind == "lag") {
    return(col)
  }
  x <- as.double(col)
  ok <- is.finite(x)
  if (kind == "growth" && log) ok <- ok & x > 0
  r <- rep.int(NA_real_, length(x))
  r[ok] <- if (kind == "diff") {
    0
  } else if (log) {
    0 * scale
  } else {
    0 / x[ok] * scale
  }
  names(r) <- names(col)
  r
}

# Column names of the steps: `L2` and `F1` for lags; for differences and
# growth rates `D1`, `FD1`, `G1` and `FG1` at steps of one and, for longer
# steps, the lag or lead of the step followed by a first difference or
# rate (`L2D1`, `F3G1`), as other panel packages name them: `D2` would
# read as a second difference.
step_labels <- function(steps, kind) {
  if (length(steps) <= 9L && all(abs(steps) <= 9)) {
    return(short_labels[[kind]][steps + 10])
  }
  make_labels(steps, kind)
}

make_labels <- function(steps, kind) {
  stubs <- label_stubs[[kind]]
  back <- steps > 0
  size <- sprintf("%.0f", abs(steps))
  if (kind == "lag") {
    out <- paste0(stubs[2L - back], size)
  } else {
    out <- paste0(c("F", "L")[back + 1L], size, stubs[[1L]], "1")
    one <- abs(steps) == 1
    out[one] <- paste0(stubs[2L - back[one]], "1")
  }
  # Step 0, the column itself, as other panel packages label it.
  out[steps == 0] <- "--"
  out
}

# The stubs of each kind's labels, for a lag and for a lead of one period.
label_stubs <- list(lag = c("L", "F"), diff = c("D", "FD"),
                    growth = c("G", "FG"))

# The labels of steps -9 to 9, made once: the
# steps of most calls are among them, and looking them up costs less than
# making them.
short_labels <- sapply(names(label_stubs), function(kind) {
  make_labels(-9:9, kind)
}, simplify = FALSE)

# The values at the rows `j` (NA of their type where j is NA), by the
# class's own `[`, with the attributes of `values`. A failing `[` method
# stops the call with the user's call.
gather <- function(values, j) {
  out <- tryCatch(values[j], error = function(e) {
    abort(sprintf("Taking the lags of %s failed: %s", describe(values),
                  conditionMessage(e)))
  })
  attributes(out) <- attributes(values)
  out
}

# Refuses a panel whose groups repeat a period, naming how many rows repeat
# one (`count`), what they lack (`lacks`: a partner, for lags), the first
# such row and the row whose period it repeats (`first` and `earlier`,
# positions in the layout whose input rows are `o`, or the input rows when
# `o` is NULL), with the group's id when the ids are at hand, and the
# period.
abort_repeated <- function(count, first, earlier, o, g, t,
                           layout_periods = FALSE, lacks = "partner row") {
  row <- function(i) if (is.null(o)) i else o[[i]]
  later <- row(first)
  what <- sprintf("rows %s and %s", fmt_count(row(earlier)),
                  fmt_count(later))
  if (!is.null(g)) {
    what <- paste0(what, ", group ", describe_id(g, later))
  }
  # A prepared panel holds its periods in layout order, as numbers.
  period <- if (layout_periods) t[first] else t[later]
  what <- paste0(what, ", period ", format(period, digits = 15))
  abort(sprintf(paste("%s %s a period of %s group, so %s no single %s",
                      "(the first: %s). Aggregate the rows that share",
                      "a group and a period, or drop them, first;",
                      "panel_repeated() flags them all."),
                fmt_count(count),
                if (count == 1) "row repeats" else "rows repeat",
                if (count == 1) "its" else "their",
                if (count == 1) "it has" else "they have", lacks, what))
}

# The id of a row as the user gave it, for messages.
describe_id <- function(g, i) {
  if (is.list(g)) {
    label <- names(g)
    if (is.null(label)) label <- rep("", length(g))
    label[!nzchar(label)] <- paste0("column ", which(!nzchar(label)))
    return(paste0("(", paste0(label, " = ", vapply(g, describe_id, "", i = i),
                              collapse = ", "), ")"))
  }
  v <- g[i]
  if (is.character(v) || is.factor(v)) {
    return(if (is.na(v)) "NA" else encodeString(as.character(v), quote = "\""))
  }
  format(v, digits = 15)
}
