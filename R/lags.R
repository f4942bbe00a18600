# Lags, leads, differences and growth rates of any step. Each row's partner
# for step s is the row of its group whose period is its own period minus s
# (s < 0 looks forward); without periods, the row s places earlier in the
# group's input order. The partners are found once per step on the ordered
# layout of the panel, as positions, and the values are then gathered in the
# input order, so any atomic vector can be lagged.

#' Lags, leads, differences and growth rates within groups
#'
#' `panel_lag()` gives each row the value of its partner row `n` periods
#' earlier in its group (a lead for negative `n`), `panel_diff()` the
#' difference to it and `panel_growth()` the growth rate since it. Several
#' steps and several columns are computed in one call, on one layout of the
#' panel. Where every shorter step of the same sign is asked for too, as in
#' `n = 1:3`, each further step starts from the lags of the step before it,
#' which costs one pass over the values.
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
#' @param n The steps: a vector of non-zero whole numbers. Positive steps
#'   look back (lags), negative steps look forward (leads).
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
#'   `F1` for a lead; `D1` and `FD1` for differences; `G1` and `FG1` for
#'   growth. When `x` has names, the column's name follows: `L1.y`.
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
panel_lag <- function(x, g, t, n = 1L, sorted = FALSE) {
  if (missing(x)) abort_missing("x")
  if (missing(g)) abort_missing("g")
  cols <- check_lag_values(x, FALSE)
  links <- panel_links(cols, g, t, !missing(t), n, sorted)
  lag_result(cols, links, "L", "F", identity, function(v, lag, k) lag())
}

#' @rdname panel_lag
#' @export
panel_diff <- function(x, g, t, n = 1L, sorted = FALSE) {
  if (missing(x)) abort_missing("x")
  if (missing(g)) abort_missing("g")
  cols <- check_lag_values(x, TRUE)
  links <- panel_links(cols, g, t, !missing(t), n, sorted, "difference")
  lag_result(cols, links, "D", "FD", as_plain_double, function(v, lag, k) {
    if (links$by_routine[[k]]) {
      routine_difference(v, links)
    } else {
      step_difference(v, lag)
    }
  })
}

#' @rdname panel_lag
#' @export
panel_growth <- function(x, g, t, n = 1L, log = FALSE, scale = 1,
                         sorted = FALSE) {
  if (missing(x)) abort_missing("x")
  if (missing(g)) abort_missing("g")
  cols <- check_lag_values(x, TRUE)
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
  links <- panel_links(cols, g, t, !missing(t), n, sorted,
                       if (log) "difference" else "growth")
  take_log <- log
  values <- function(v) {
    v <- as_plain_double(v)
    # A negative value has no logarithm: its NaN becomes a missing rate.
    if (take_log) suppressWarnings(base::log(v)) else v
  }
  lag_result(cols, links, "G", "FG", values, function(v, lag, k) {
    if (take_log && scale == 1) {
      # The rate is the difference of the logarithms.
      return(if (links$by_routine[[k]]) routine_difference(v, links) else
        step_difference(v, lag))
    }
    # The difference, then the rate. The lags come straight from the gather
    # where nothing else needs them, so that R reuses them in place.
    if (links$by_routine[[k]]) {
      d <- routine_difference(v, links)
      out <- if (take_log) d * scale else if (scale == 1) d / lag() else
        (d / lag()) * scale
    } else if (take_log) {
      d <- v - lag()
      out <- d * scale
    } else {
      l <- lag()
      d <- v - l
      out <- if (scale == 1) d / l else (d / l) * scale
    }
    # Where the difference is missing or undefined, so is the rate; a zero
    # lag gives what the division gives.
    if (anyNA(d)) {
      out[is.na(d)] <- NA_real_
    }
    out
  })
}

# The difference of the values and their lags, with the rule of the
# difference routine: NA_real_, never NaN, where a value or its lag is
# missing or the difference is undefined.
step_difference <- function(v, lag) {
  # lag() comes straight from a gather, and R reuses it for the difference.
  d <- v - lag()
  if (anyNA(d)) {
    d[is.na(d)] <- NA_real_
  }
  d
}

# Differences at step 1 by the difference routine, on a layout whose groups'
# periods are whole numbers that rise (checked by period_runs()): there the
# row before in the group is the partner whenever the periods are one
# apart, which is the routine's own test, and it applies the same rule for
# missing values.
routine_difference <- function(v, links) {
  o <- links$o
  d <- cpp_feS_delta(links$code, links$t, if (is.null(o)) v else v[o],
                     links$t)$delta_D
  if (is.null(o)) d else restore_order(d, o)
}

as_plain_double <- function(v) {
  if (is.double(v) && is.null(attributes(v))) v else as.double(unclass(v))
}

# Builds the result. For every column, `prep(column)` gives the values to
# work on, and `f(values, lag, k)` the result for step k (its index in
# `links$steps`), where `lag()` gives the lags of that step if f needs them.
# Steps run shortest first, and the lags that chained steps start from
# (`links$keep_lags`) are kept; the others come straight from the gather,
# so that R can reuse them in place. A vector for one column and one step,
# otherwise a data frame.
lag_result <- function(cols, links, back, forward, prep, f) {
  steps <- links$steps
  out <- vector("list", length(cols$values) * length(steps))
  for (v in seq_along(cols$values)) {
    values <- prep(cols$values[[v]])
    lags <- vector("list", length(steps))
    for (k in order(abs(steps))) {
      if (links$keep_lags[[k]]) {
        lags[[k]] <- step_lags(values, lags, k, links)
      }
      lag <- function() {
        if (is.null(lags[[k]])) step_lags(values, lags, k, links) else
          lags[[k]]
      }
      out[[(v - 1L) * length(steps) + k]] <- f(values, lag, k)
    }
  }
  if (!cols$frame && length(steps) == 1L) {
    return(out[[1L]])
  }
  label <- paste0(ifelse(steps > 0, back, forward),
                  sprintf("%.0f", abs(steps)))
  names(out) <- if (is.null(cols$names)) label else
    paste0(label, ".", rep(cols$names, each = length(steps)))
  class(out) <- "data.frame"
  attr(out, "row.names") <- if (links$rows) c(NA_integer_, -links$rows) else
    integer()
  out
}

# The values of every row's partner for step k, of the type and with the
# attributes of `values` (NA of that type where there is no partner). A
# chained step takes the lags one step shorter at each row's partner one
# step away: on whole-number periods, the partner s periods back is the
# partner s - 1 periods back of the row one period back, whenever that row
# exists. It does not where a run follows a gap of G periods in its group:
# there the first row's partner s periods back is the partner s - G periods
# back of the last row before the gap (that row itself for s = G), and
# leads mirror this. Chaining needs every shorter step of its sign, and
# costs one gather per step instead of finding the partners.
step_lags <- function(values, lags, k, links) {
  chain <- links$chain[[k]]
  if (is.null(chain)) {
    return(take_lags(values, links$partners[[k]]))
  }
  out <- take_lags(lags[[chain$prev]], links$partners[[chain$unit]])
  if (length(chain$bridges)) {
    kept <- attributes(out)
    attributes(out) <- NULL
    for (b in chain$bridges) {
      out[b$to] <- .subset(if (b$source) lags[[b$source]] else values, b$from)
    }
    attributes(out) <- kept
  }
  out
}

# The values at the partners `j` (NA of their type where j is NA), with the
# attributes of `values`.
take_lags <- function(values, j) {
  out <- values[j]
  attributes(out) <- attributes(values)
  out
}

# Checks the arguments that locate the partners and finds them: returns the
# steps and, for each step, every row's partner row in input order (NA where
# there is none), or for a chained step (see step_lags()) the steps it
# starts from (`chain`) and the gaps it bridges (`gaps`, input rows). With
# `routine` = "difference" or "growth", a step of 1 on whole-number periods
# is marked in `by_routine`, for routine_difference() on the layout (`code`,
# `t`, `o`) that comes back too; "difference" then needs no partners for
# that step, unless chained steps start from it. Steps that chained steps
# start from are marked in `keep_lags`.
panel_links <- function(cols, g, t, t_given, n, sorted, routine = "none") {
  rows <- cols$rows
  prepared <- is.list(g) && is_prepared(g)
  if (prepared) {
    check_prepared(g, rows, "x", t_given, FALSE, "n")
  } else {
    if (length(g) != rows && !is.list(g) && t_given) {
      check_first_length("x", rows, list(g = g, t = t))
    }
    t <- check_ids_periods(g, t, t_given, rows, "x", FALSE)
  }
  steps <- check_steps(n)
  check_flag(sorted, "sorted")
  chained <- if (rows) chain_steps(steps) else logical(length(steps))
  source <- chain_sources(steps, chained)
  skip <- chained | (routine == "difference" & steps == 1 & !source)
  found <- NULL
  if (prepared) {
    p <- unclass(g)
    sorted <- isTRUE(p$sorted)
  } else if (!sorted && rows && !is.null(t) && is.integer(g) &&
             !is.object(g) && !anyNA(g) && !is.unsorted(g)) {
    # Integer ids in order: finding the runs checks that the periods rise
    # within each group, so rows already in order need no sorting. Should
    # they not rise, the rows are laid out below.
    p <- list(code = g, t = as.double(unclass(t)), o = NULL)
    found <- period_partners(p$code, p$t, NULL, steps, FALSE, TRUE, skip)
  }
  if (!prepared && is.null(found)) {
    p <- layout_rows(g, t, sorted)
  }
  if (!prepared && is.object(t)) {
    check_calendar_steps(t, p$code, p$t)
  }
  code <- whole_layout(p$code)
  o <- if (is.list(p$o)) unlist(p$o, use.names = FALSE) else p$o
  tt <- p$t
  if (!is.null(tt)) {
    tt <- as.double(whole_layout(tt))
  }
  if (!is.null(found)) {
    # Found above.
  } else if (!rows) {
    found <- list(at = lapply(steps, function(s) integer()))
  } else if (is.null(tt)) {
    # Without periods the runs are the groups, with no gaps between them.
    at <- vector("list", length(steps))
    at[!chained] <- run_partners(group_runs(code), o, steps[!chained])
    found <- list(at = at, runs = TRUE)
  } else {
    found <- period_partners(code, tt, o, steps, sorted, FALSE, skip)
  }
  if (!is.null(found$repeated)) {
    abort_repeated(found$repeated, found$earlier, o,
                   if (!prepared) g, if (prepared) tt else t, prepared)
  }
  by_runs <- isTRUE(found$runs)
  # Growth needs the lags anyway: where chained steps keep those of step 1,
  # the rate from them costs less than the routine's pass.
  by_routine <- rep.int(by_runs && !is.null(tt) && routine != "none",
                        length(steps)) & steps == 1 &
    !(routine == "growth" & source)
  chain <- vector("list", length(steps))
  if (by_runs && any(chained)) {
    reach <- max(abs(steps[chained]))
    gaps <- chain_gaps(found$gaps, o, reach)
    # Where the steps 1, 2, ..., reach - 1 of each sign are among the steps
    # (all are there, since chained steps need them).
    back <- match(seq_len(reach - 1), steps)
    forward <- match(-seq_len(reach - 1), steps)
    for (k in which(chained)) {
      s <- steps[[k]]
      at <- if (s > 0) back else forward
      chain[[k]] <- list(prev = at[[abs(s) - 1]], unit = at[[1L]],
                         bridges = chain_bridges(s, at, gaps))
    }
  } else {
    source <- FALSE
  }
  list(steps = steps, partners = found$at, rows = rows,
       by_routine = by_routine,
       keep_lags = rep_len(source, length(steps)),
       chain = chain, code = code, t = tt, o = o)
}

# The steps whose lags can be chained from shorter ones (see step_lags()):
# those of two or more periods where every shorter step of the same sign is
# also asked for.
chain_steps <- function(steps) {
  # For each sign, every step up to `full` periods is asked for: the longest
  # stretch 1, 2, ... of the distinct lengths in order.
  full <- vapply(c(-1, 1), function(d) {
    a <- sort(unique(abs(steps[sign(steps) == d])))
    sum(a == seq_along(a))
  }, 0)
  a <- abs(steps)
  a >= 2 & a - 1 <= ifelse(steps < 0, full[[1L]], full[[2L]])
}

# The steps that chained steps start from: the shorter steps of their sign.
chain_sources <- function(steps, chained) {
  if (!any(chained)) {
    return(logical(length(steps)))
  }
  longest <- vapply(c(-1, 1), function(d) {
    max(0, abs(steps[chained & sign(steps) == d]))
  }, 0)
  abs(steps) < ifelse(steps < 0, longest[[1L]], longest[[2L]])
}

# The rows whose chained lag of step s lies over a gap (see step_lags()),
# grouped by where the lag comes from: for a lag, the first row of a run
# after a gap of G <= |s| periods (`to`) takes from the last row before the
# gap (`from`) its value (`source` 0) for G = |s|, or otherwise its lag of
# |s| - G (`source`: that step's index among the steps, `at[[|s| - G]]`);
# leads the other way round.
chain_bridges <- function(s, at, gaps) {
  bridged <- which(gaps$size <= abs(s))
  if (!length(bridged)) {
    return(list())
  }
  to <- if (s > 0) gaps$head[bridged] else gaps$tail[bridged]
  from <- if (s > 0) gaps$tail[bridged] else gaps$head[bridged]
  rest <- abs(s) - gaps$size[bridged]
  if (all(rest == rest[[1L]])) {
    values <- rest[[1L]]
    groups <- list(seq_along(rest))
  } else {
    groups <- split(seq_along(rest), rest)
    values <- as.numeric(names(groups))
  }
  Map(function(r, rows) {
    list(to = to[rows], from = from[rows],
         source = if (r == 0) 0L else at[[r]])
  }, values, groups, USE.NAMES = FALSE)
}

# The gaps within groups that chained steps up to `reach` bridge: for each
# run after a gap of at most `reach` periods in its group, its first row
# (`head`), the last row before the gap (`tail`) and the size of the gap in
# periods (`size`), as input rows. Without periods there are none.
chain_gaps <- function(runs, o, reach) {
  if (is.null(runs)) {
    return(list(head = integer(), tail = integer(), size = numeric()))
  }
  size <- runs$gap_to - runs$gap_from
  keep <- which(size <= reach)
  head <- runs$after_gap[keep]
  tail <- head - 1L
  if (!is.null(o)) {
    head <- o[head]
    tail <- o[tail]
  }
  list(head = head, tail = tail, size = size[keep])
}

# Group codes of a layout ordered by code (missing codes last) as codes that
# rise strictly from group to group: the missing code becomes one more code.
# A layout with sorted = TRUE is numbered by runs instead, which rise too.
ascending_ids <- function(code) {
  if (!anyNA(code)) {
    return(code)
  }
  top <- suppressWarnings(max(code, na.rm = TRUE))
  if (!is.finite(top)) {
    return(rep.int(1L, length(code)))
  }
  code <- as.double(code)
  code[is.na(code)] <- top + 1
  code
}

# Partners by period, as `at`. On the ordered layout, whole-number periods
# are cut into runs of consecutive periods (see period_runs()), and then
# `runs` is TRUE and steps marked in `skip` get no partners; any other
# periods, periods too large to count exactly, or rows that turn out not
# to be ordered by period (possible only with sorted = TRUE), go through
# matched_partners(). With in_order = TRUE, for rows that may or may not be
# in order, gives NULL instead of matching. Periods that repeat within a
# group come back as `repeated` and `earlier` (layout positions).
period_partners <- function(code, t, o, steps, sorted, in_order = FALSE,
                            skip = FALSE) {
  n <- length(t)
  lo <- suppressWarnings(min(t, na.rm = TRUE))
  hi <- suppressWarnings(max(t, na.rm = TRUE))
  if (lo == Inf) {
    # No period at all: no partners.
    return(list(at = lapply(steps, function(s) rep.int(NA_integer_, n))))
  }
  if (max(-lo, hi) + max(abs(steps)) < 2^53) {
    runs <- period_runs(code, t, lo, hi)
    if (!is.null(runs$repeated)) {
      return(runs)
    }
    if (!is.null(runs)) {
      skip <- rep_len(skip, length(steps))
      at <- vector("list", length(steps))
      if (!all(skip)) {
        at[!skip] <- run_partners(runs, o, steps[!skip], code, t)
      }
      return(list(at = at, runs = TRUE, gaps = runs))
    }
  }
  if (in_order) {
    # Rows only hoped to be in order: let the caller lay them out.
    return(NULL)
  }
  gid <- if (sorted) run_codes(code) else ascending_ids(code)
  at <- matched_partners(gid, t, steps)
  if (!is.null(at$repeated)) {
    return(at)
  }
  if (!is.null(o)) {
    at <- lapply(at, function(j) {
      out <- integer(n)
      out[o] <- o[j]
      out
    })
  }
  list(at = at)
}

# The runs of a layout ordered by group and then period: maximal stretches
# of rows of one group whose periods rise by exactly one from row to row.
# Returns the first and last row of each run (`starts`, `ends`); for each
# run after the first, whether it belongs to the group of the run before it
# (`same`); and for the runs that follow a gap in their group, their first
# rows (`after_gap`) and the periods on either side of the gap (`gap_from`,
# `gap_to`).
#
# With whole-number periods that rise strictly within each group, the
# partner of step s of a row at least s rows into its run is the row s
# places before it; any other row's partner lies in an earlier run of its
# group, fewer than s rows back. That is what makes the runs enough.
#
# The forward-difference routine finds the runs: it keeps row i's weight
# exactly where row i + 1 is not the next period of the same group, and
# otherwise gives w[i] - (w[i + 1] / w[i]) * w[i + 1], which differs from
# w[i] whenever w[i] is a whole number other than 0 and -1 below 2^53 (and
# for ones, where it is 0). So the periods serve as the weights when they
# hold no such value, and ones otherwise.
#
# Between runs of one group, the periods must rise by more than one or turn
# missing (missing periods sort last). Periods that repeat there come back
# as `repeated` (layout positions, and the row the first one repeats);
# fractions, or periods that fall (with sorted = TRUE), give NULL.
period_runs <- function(code, t, lo, hi) {
  n <- length(t)
  w <- if ((lo >= 1 || hi <= -2) && !anyNA(t)) t else rep.int(1, n)
  ends <- which(cpp_fdtr_wtilde2(code, t, w, w) == w)
  before <- ends[-length(ends)]
  after <- before + 1L
  starts <- c(1L, after)
  first_t <- t[starts]
  if (!all(first_t == trunc(first_t), na.rm = TRUE)) {
    return(NULL)
  }
  same <- same_code(code[before], code[after])
  inner <- after[same]
  a <- t[inner - 1L]
  b <- t[inner]
  if (any(is.na(a) & !is.na(b)) || any(b < a, na.rm = TRUE)) {
    return(NULL)
  }
  rep_at <- which(a == b)
  if (length(rep_at)) {
    return(list(repeated = inner[rep_at], earlier = inner[[rep_at[[1L]]]] - 1L))
  }
  list(starts = starts, ends = ends, same = same, after_gap = inner,
       gap_to = b, gap_from = a)
}

# Groups as runs, for lags without periods: the runs of equal codes.
group_runs <- function(code) {
  starts <- run_starts(code)
  list(starts = starts, ends = c(starts[-1L] - 1L, length(code)),
       same = rep.int(FALSE, length(starts) - 1L))
}

# Adjacent codes that are the same group: equal, or both missing.
same_code <- function(a, b) {
  eq <- a == b
  if (anyNA(eq)) {
    na <- is.na(eq)
    eq[na] <- is.na(a[na]) & is.na(b[na])
  }
  eq
}

# Steps up to this long find their lags over gaps by walking back from each
# gap row by row, for all steps of a call at once, and mark the rows near
# the start of a run slice by slice; longer steps take a binary search and
# one vector of rows each.
walk_steps <- 32L

# Every row's partner for each step, from the runs of the layout: rows at
# least |s| rows into their run take the row |s| places away, some rows at
# the start of a run (after a gap in the periods) take a row before it, and
# the rest have none. Leads are the inverse of lags: row j's lead is the row
# whose lag is j. Positions are turned into input rows when the layout has
# an order `o`. Without periods (`t` NULL) the runs are the groups and no
# partner lies over a gap. The runs, and the rows near gaps, are found once
# for all steps.
run_partners <- function(runs, o, steps, code = NULL, t = NULL) {
  n <- as.double(runs$ends[[length(runs$ends)]])
  len <- runs$ends - runs$starts + 1L
  reach <- max(abs(steps))
  gaps <- if (!is.null(t) && reach > 1 && any(runs$same)) {
    if (reach <= walk_steps) {
      gap_pairs(runs, code, t, reach)
    } else {
      gap_windows(runs, t)
    }
  }
  lapply(steps, function(s) {
    a <- as.integer(abs(s))
    back <- s > 0
    if (a >= n) {
      # No row lies that many rows away, but over gaps in the periods one
      # may still lie that many periods away.
      j <- rep.int(NA_integer_, n)
    } else if (as.double(a) * length(len) > n / 2 &&
               sum(pmin(len, a)) > n / 2) {
      # Most rows are fewer than a rows into their run: fill in the others.
      long <- which(len > a)
      count <- len[long] - a
      rows <- rep.int(runs$starts[long] + if (back) a else 0L, count) +
        (sequence(count) - 1L)
      j <- rep.int(NA_integer_, n)
      j[rows] <- if (back) rows - a else rows + a
    } else {
      j <- if (back) seq.int(1L - a, n - a) else seq.int(1L + a, n + a)
      # The first (last) a rows of each run have no lag (lead) a rows away.
      for (rows in run_rows(if (back) runs$starts else runs$ends, len, a,
                            back)) {
        j[rows] <- NA_integer_
      }
    }
    if (!is.null(gaps) && a > 1L) {
      gap <- gap_partners(gaps, t, a)
      if (back) j[gap$from] <- gap$to else j[gap$to] <- gap$from
    }
    if (is.null(o)) {
      return(j)
    }
    out <- integer(n)
    out[o] <- o[j]
    out
  })
}

# The rows fewer than a rows into their run, counted from its first row
# (`back`) or from its last, given the runs' first or last rows (`anchor`)
# and lengths: a list of slices, k rows in for k = 0, 1, ..., a - 1, which
# shrink as runs run out. Long steps take all in one slice instead.
run_rows <- function(anchor, len, a, back) {
  if (a > walk_steps) {
    count <- pmin(len, a)
    k <- sequence(count) - 1L
    return(list(if (back) rep.int(anchor, count) + k else
      rep.int(anchor, count) - k))
  }
  slices <- list(anchor)
  live <- NULL
  for (k in seq_len(a - 1L)) {
    live <- if (is.null(live)) which(len > k) else live[len[live] > k]
    if (!length(live)) break
    slices[[k + 1L]] <- if (back) anchor[live] + k else anchor[live] - k
  }
  slices
}

# The rows that may be lags over a gap, for steps up to `reach`. For a run
# that starts at row r, period p, after a gap in its group, the rows
# d = 1, 2, ... before it, while they are in the group and their period q
# is at least p - reach: for step a, such a row is the lag of row
# r + a - (p - q) of the run, where a >= p - q and the run is that long.
# Periods rise strictly, so no other row is the lag of a row fewer than a
# rows into a run after a gap, and such lags are fewer than a rows back.
# Returns, for every such row `j`, its run (`run`) and `back` = p - q,
# with each run's first row `r` and length `len`.
gap_pairs <- function(runs, code, t, reach) {
  r <- runs$after_gap
  p <- runs$gap_to
  q <- runs$gap_from
  len <- runs$ends[-1L][runs$same] - r + 1L
  if (anyNA(p)) {
    keep <- which(!is.na(p))
    r <- r[keep]
    p <- p[keep]
    q <- q[keep]
    len <- len[keep]
  }
  # The row just before a run after a gap is in its group.
  j <- r - 1L
  gap <- p - q
  live <- which(gap <= reach)
  run <- list(live)
  rows <- list(j[live])
  back <- list(gap[live])
  d <- 2L
  while (length(live) && d < reach) {
    live <- live[r[live] > d]
    j <- r[live] - d
    gap <- p[live] - t[j]
    # The row d - 1 places back was in the group; this one may not be.
    ok <- which(gap <= reach & same_code(code[j], code[r[live]]))
    live <- live[ok]
    run[[d]] <- live
    rows[[d]] <- j[ok]
    back[[d]] <- gap[ok]
    d <- d + 1L
  }
  list(walked = TRUE, run = unlist(run), j = unlist(rows),
       back = unlist(back), r = r, len = len)
}

# The rows of runs after a gap whose lag of step a > 1 lies over the gap
# (`from`), and those lags (`to`), from gap_pairs() or gap_windows().
gap_partners <- function(gaps, t, a) {
  if (is.null(gaps$walked)) {
    return(gap_search(gaps, t, a))
  }
  sel <- which(gaps$back <= a)
  run <- gaps$run[sel]
  offset <- as.integer(a - gaps$back[sel])
  ok <- which(offset < gaps$len[run])
  list(from = gaps$r[run[ok]] + offset[ok], to = gaps$j[sel[ok]])
}

# For long steps, where gap_pairs() would walk back row by row through long
# groups: the runs after a gap with the first row of their group, for a
# binary search of each step's lags.
gap_windows <- function(runs, t) {
  first <- c(TRUE, !runs$same)
  head <- which(first)
  group_start <- runs$starts[head[cumsum(first)]]
  later <- which(!first)
  later <- later[!is.na(t[runs$starts[later]])]
  r <- runs$starts[later]
  list(r = r, len = runs$ends[later] - r + 1L,
       group_start = group_start[later])
}

# The lags over a gap of the first a - 1 rows of each run after a gap: the
# row of the group before the run, fewer than a rows back, whose period is
# the row's own minus a. The periods there rise, so a binary search finds
# it.
gap_search <- function(gaps, t, a) {
  short <- pmin(gaps$len, a - 1L)
  from <- rep.int(gaps$r, short) + (sequence(short) - 1L)
  target <- t[from] - a
  lo <- pmax(from - a + 1L, rep.int(gaps$group_start, short))
  hi <- rep.int(gaps$r, short) - 1L
  # The first row in lo..hi whose period is not below the target.
  while (any(open <- lo < hi)) {
    mid <- (lo + hi) %/% 2L
    up <- open & t[mid] < target
    lo[up] <- mid[up] + 1L
    down <- open & !up
    hi[down] <- mid[down]
  }
  hit <- which(t[lo] == target)
  list(from = from[hit], to = lo[hit])
}

# Partners by an exact match of (group, period - step) against (group,
# period), as complex numbers, whose halves match() compares as doubles
# (-0 equal to 0). For periods of any kind and rows in any order.
matched_partners <- function(gid, t, steps) {
  missing_t <- if (anyNA(t)) is.na(t)
  tab <- complex(real = as.double(gid), imaginary = t)
  if (!is.null(missing_t)) {
    tab[missing_t] <- NA
  }
  dup <- duplicated(tab)
  if (!is.null(missing_t)) {
    dup <- dup & !missing_t
  }
  if (any(dup)) {
    at <- which(dup)
    return(list(repeated = at, earlier = match(tab[[at[[1L]]]], tab)))
  }
  self <- seq_along(t)
  lapply(steps, function(s) {
    j <- match(complex(real = as.double(gid), imaginary = t - abs(s)), tab)
    if (!is.null(missing_t)) {
      j[missing_t] <- NA_integer_
    }
    # A period so large (or infinite) that subtracting the step leaves it
    # unchanged finds its own row, which is no partner.
    j[!is.na(j) & j == self] <- NA_integer_
    if (s > 0) {
      return(j)
    }
    # A lead is the inverse of the lag: the row whose lag is this row. So
    # the rule stays "later period minus step equals the earlier", which
    # differs from "earlier plus step equals the later" for some fractions.
    lead <- rep.int(NA_integer_, length(j))
    has <- which(!is.na(j))
    lead[j[has]] <- has
    lead
  })
}

# Refuses a panel whose groups repeat a period, naming the first such row
# and the row whose period it repeats (`at` and `earlier` are positions in
# the layout), with the group's id when the ids are at hand, and the period.
abort_repeated <- function(at, earlier, o, g, t, layout_periods = FALSE) {
  row <- function(i) if (is.null(o)) i else o[[i]]
  first <- at[[1L]]
  later <- row(first)
  what <- sprintf("rows %s and %s", fmt_count(row(earlier)),
                  fmt_count(later))
  if (!is.null(g)) {
    what <- paste0(what, ", group ", describe_id(g, later))
  }
  # A prepared panel holds its periods in layout order, as numbers.
  period <- if (layout_periods) t[first] else t[later]
  what <- paste0(what, ", period ", format(period, digits = 15))
  abort(sprintf(paste("%s %s a period of %s group, so %s no single partner",
                      "row (the first: %s). Aggregate the rows that share",
                      "a group and a period, or drop them, first."),
                fmt_count(length(at)),
                if (length(at) == 1L) "row repeats" else "rows repeat",
                if (length(at) == 1L) "its" else "their",
                if (length(at) == 1L) "it has" else "they have", what))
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
