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
#' panel.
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
#'   `integer64` within +-2^53). Leave it out to take the rows of each group
#'   in their input order, or when `g` is a prepared panel.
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
#'   that order, named `L<n>` for lags and `F<n>` for leads (`D<n>`, `FD<n>`
#'   for differences, `G<n>`, `FG<n>` for growth), with the column's name as
#'   a suffix when `x` has names: `L1.y`.
#' @export
#' @examples
#' g <- c(1, 1, 1, 2, 2)
#' t <- c(2001, 2002, 2004, 2001, 2002)
#' panel_lag(c(10, 11, 13, 20, 22), g, t)
#' panel_lag(c(10, 11, 13, 20, 22), g, t, n = -1)
#' panel_diff(c(10, 11, 13, 20, 22), g, t, n = 1:2)
#' panel_growth(c(10, 11, 13, 20, 22), g, t, scale = 100)
#'
#' # Several variables and steps at once, on a panel prepared once.
#' p <- with(example_panel, prepare_panel(unit, period))
#' head(panel_lag(example_panel[c("y", "n")], p, n = c(1, -1)))
panel_lag <- function(x, g, t, n = 1L, sorted = FALSE) {
  if (missing(x)) abort_missing("x")
  if (missing(g)) abort_missing("g")
  cols <- check_lag_values(x, FALSE)
  links <- panel_links(cols, g, t, !missing(t), n, sorted)
  lag_result(cols, links, "L", "F", function(v, j) {
    out <- v[j]
    attributes(out) <- attributes(v)
    out
  })
}

#' @rdname panel_lag
#' @export
panel_diff <- function(x, g, t, n = 1L, sorted = FALSE) {
  if (missing(x)) abort_missing("x")
  if (missing(g)) abort_missing("g")
  cols <- check_lag_values(x, TRUE)
  links <- panel_links(cols, g, t, !missing(t), n, sorted)
  lag_result(cols, links, "D", "FD", function(v, j) {
    v <- as_plain_double(v)
    step_difference(v, v[j])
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
                  if (is.numeric(scale) && length(scale) == 1L) {
                    format(scale)
                  } else {
                    describe(scale)
                  }))
  }
  links <- panel_links(cols, g, t, !missing(t), n, sorted)
  take_log <- log
  lag_result(cols, links, "G", "FG", function(v, j) {
    v <- as_plain_double(v)
    if (take_log) {
      # A negative value has no logarithm: its NaN becomes a missing rate.
      v <- suppressWarnings(base::log(v))
      d <- step_difference(v, v[j])
      out <- d * scale
    } else {
      prev <- v[j]
      d <- step_difference(v, prev)
      out <- (d / prev) * scale
    }
    if (anyNA(d)) {
      out[is.na(d)] <- NA_real_
    }
    out
  })
}

# The difference of a row and its partner, with the rule of the difference
# routine: NA_real_, never NaN, where a value or the partner is missing or
# the difference is undefined.
step_difference <- function(v, prev) {
  d <- v - prev
  if (anyNA(d)) {
    d[is.na(d)] <- NA_real_
  }
  d
}

as_plain_double <- function(v) {
  if (is.double(v) && is.null(attributes(v))) v else as.double(unclass(v))
}

# Builds the result: `f(column, partner)` for every column and step, as a
# vector for one column and one step, otherwise as a data frame.
lag_result <- function(cols, links, back, forward, f) {
  steps <- links$steps
  partners <- links$partners
  if (!cols$frame && length(steps) == 1L) {
    return(f(cols$values[[1L]], partners[[1L]]))
  }
  label <- ifelse(steps > 0, paste0(back, steps), paste0(forward, -steps))
  out <- vector("list", length(cols$values) * length(steps))
  nm <- character(length(out))
  k <- 0L
  for (v in seq_along(cols$values)) {
    for (s in seq_along(steps)) {
      k <- k + 1L
      out[[k]] <- f(cols$values[[v]], partners[[s]])
      nm[[k]] <- if (is.null(cols$names)) label[[s]] else
        paste0(label[[s]], ".", cols$names[[v]])
    }
  }
  names(out) <- nm
  class(out) <- "data.frame"
  attr(out, "row.names") <- if (links$rows) c(NA_integer_, -links$rows) else
    integer()
  out
}

# Checks the arguments that locate the partners and finds them: returns the
# steps and, for each step, every row's partner row in input order (NA where
# there is none).
panel_links <- function(cols, g, t, t_given, n, sorted) {
  rows <- cols$rows
  prepared <- is.list(g) && is_prepared(g)
  if (prepared) {
    check_prepared(g, rows, "x", t_given, FALSE)
  } else {
    t <- check_ids_periods(g, t, t_given, rows, "x", FALSE)
  }
  steps <- check_steps(n)
  check_flag(sorted, "sorted")
  if (prepared) {
    p <- unclass(g)
    sorted <- isTRUE(p$sorted)
  } else {
    p <- layout_rows(g, t, sorted)
  }
  code <- whole_layout(p$code)
  o <- if (is.list(p$o)) unlist(p$o, use.names = FALSE) else p$o
  tt <- p$t
  if (!is.null(tt)) {
    tt <- as.double(whole_layout(tt))
  }
  at <- layout_partners(code, tt, sorted, steps)
  if (!is.null(at$repeated)) {
    abort_repeated(at$repeated, o, if (!prepared) g, if (!prepared) t)
  }
  partners <- lapply(at$partners, function(j) {
    if (is.null(o)) {
      return(j)
    }
    out <- integer(rows)
    out[o] <- o[j]
    out
  })
  list(steps = steps, partners = partners, rows = rows)
}

# Partners as positions in the ordered layout, one vector per step. Groups
# are runs of equal codes (the layout holds each group's rows together; with
# sorted = TRUE a run is a group by definition). Returns the positions of
# rows that repeat a period of their group instead, as `repeated`.
layout_partners <- function(code, t, sorted, steps) {
  n <- length(code)
  gid <- if (sorted) run_codes(code) else ascending_ids(code)
  if (is.null(t)) {
    return(list(partners = lapply(steps, shifted_partners, gid = gid)))
  }
  missing_t <- if (anyNA(t)) is.na(t)
  if (!is.null(missing_t) && all(missing_t)) {
    return(list(partners = lapply(steps, function(s) {
      rep.int(NA_integer_, n)
    })))
  }
  key <- period_key(gid, t, missing_t, max(abs(steps)))
  if (is.null(key) || (sorted && is.unsorted(key))) {
    return(matched_partners(gid, t, missing_t, steps))
  }
  # Keys rise within a group and from group to group; equal keys are rows
  # that share a group and a period, or rows whose period is missing.
  if (is.unsorted(key, strictly = TRUE)) {
    tie <- which(key[-1L] == key[-n]) + 1L
    if (!is.null(missing_t)) {
      tie <- tie[!missing_t[tie]]
    }
    if (length(tie)) {
      return(list(repeated = tie))
    }
  }
  list(partners = lapply(steps, function(s) {
    target <- key - s
    j <- findInterval(target, key)
    j[j == 0L] <- NA_integer_
    hit <- key[j] == target
    j[is.na(hit) | !hit] <- NA_integer_
    if (!is.null(missing_t)) {
      j[missing_t] <- NA_integer_
    }
    j
  }))
}

# Group codes of a layout ordered by code (missing codes last) as codes that
# rise strictly from group to group: the missing code becomes one more code.
ascending_ids <- function(code) {
  if (!anyNA(code)) {
    return(code)
  }
  top <- max(code, na.rm = TRUE)
  if (!is.finite(top)) {
    return(rep.int(1L, length(code)))
  }
  code <- as.double(code)
  code[is.na(code)] <- top + 1
  code
}

# Positions `s` places earlier (later for s < 0) within the run of the same
# group id; the ids rise from run to run, so equal ids `s` apart are one run.
shifted_partners <- function(s, gid) {
  n <- length(gid)
  if (abs(s) >= n) {
    return(rep.int(NA_integer_, n))
  }
  if (s > 0) {
    j <- c(rep.int(NA_integer_, s), seq_len(n - s))
  } else {
    j <- c(seq.int(1L - s, n), rep.int(NA_integer_, -s))
  }
  same <- gid[j] == gid
  j[is.na(same) | !same] <- NA_integer_
  j
}

# An exact double key for whole-number periods: group id * span + period,
# with a margin of the largest step on each side of every group's periods,
# so that a period minus a step never reaches another group's keys, and a
# missing period placed in the top slot of its group, which no target
# reaches. NULL when the periods are not whole numbers or the keys would pass
# 2^53, beyond which doubles no longer hold every whole number.
period_key <- function(gid, t, missing_t, margin) {
  r <- range(t, na.rm = TRUE)
  if (!all(is.finite(r))) {
    return(NULL)
  }
  if (!is.integer(t) && !all(t == trunc(t), na.rm = TRUE)) {
    return(NULL)
  }
  span <- r[[2L]] - r[[1L]] + 1 + 2 * margin + 1
  top <- max(gid)
  if ((abs(top) + 1) * span + span >= 2^53 || min(gid) < 0) {
    return(NULL)
  }
  key <- gid * span + t + (margin - r[[1L]])
  if (!is.null(missing_t)) {
    key[missing_t] <- gid[missing_t] * span + (span - 1)
  }
  key
}

# Partners by an exact match of (group, period - step) against (group,
# period), as complex numbers, whose halves match() compares as doubles
# (-0 equal to 0). For periods of any kind and rows in any order.
matched_partners <- function(gid, t, missing_t, steps) {
  gid <- as.double(gid)
  tab <- complex(real = gid, imaginary = t)
  if (!is.null(missing_t)) {
    tab[missing_t] <- NA
  }
  dup <- duplicated(tab)
  if (!is.null(missing_t)) {
    dup <- dup & !missing_t
  }
  if (any(dup)) {
    return(list(repeated = which(dup)))
  }
  self <- seq_along(t)
  list(partners = lapply(steps, function(s) {
    j <- match(complex(real = gid, imaginary = t - s), tab)
    if (!is.null(missing_t)) {
      j[missing_t] <- NA_integer_
    }
    # A period so large (or infinite) that subtracting the step leaves it
    # unchanged finds its own row, which is no partner.
    j[!is.na(j) & j == self] <- NA_integer_
    j
  }))
}

# Refuses a panel whose groups repeat a period, naming the first such row
# and the row whose period it repeats, with the group's id and the period
# when the ids and periods are at hand.
abort_repeated <- function(at, o, g, t) {
  row <- function(i) if (is.null(o)) i else o[[i]]
  first <- at[[1L]]
  later <- row(first)
  what <- sprintf("rows %s and %s", fmt_count(row(first - 1L)),
                  fmt_count(later))
  if (!is.null(g)) {
    what <- paste0(what, ", group ", describe_id(g, later))
  }
  if (!is.null(t)) {
    what <- paste0(what, ", period ", format(t[later], digits = 15))
  }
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
