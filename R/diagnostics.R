# Panel diagnostics as data: the panel's dimensions and balance, the rows
# that repeat a period, the gaps in each group's periods, and the complete
# grid of (group, period) pairs. Compiled scans of the companion package
# read the ordered layout group by group; this file checks the arguments,
# lays the rows out (or takes a prepared panel's layout) and shapes the
# results with the ids and periods as the user gave them.

#' Check a panel: dimensions, balance, gaps, repeated periods
#'
#' `panel_summary()` describes a panel in numbers; `summary()` of a
#' prepared panel gives the same. `panel_repeated()` flags the rows whose
#' group has another row at their period, `panel_gaps()` lists the gaps in
#' each group's periods, and `panel_complete()` gives every (group, period)
#' pair of the grid with the row that holds it, to complete a panel.
#'
#' @param g Group ids, one per row (any kind the grouped functions take:
#'   an atomic vector, or a list or data frame of id columns), or a panel
#'   made by [prepare_panel()] with periods; or, in the data-frame form, a
#'   data frame with a panel attached by [panel_frame()] (`panel_gaps(pdf)`)
#'   or with `by` (and `t`) naming its columns
#'   (`panel_gaps(df, by = ~firm, t = ~year)`).
#' @param t Periods, one per row, as for the grouped functions (calendar
#'   periods such as zoo's `yearmon` included). Leave it out when `g` is a
#'   prepared panel; `panel_summary()` also takes ids alone. In the
#'   data-frame form, the period column, as `~year` or `"year"`.
#' @param by In the data-frame form, the id columns, as for
#'   [panel_frame()]; a data frame without `by` or an attached panel is
#'   read as id columns.
#' @param span For `panel_complete()`: `"group"` for each group's periods
#'   from its first to its last, or `"panel"` for every period from the
#'   panel's first to its last in every group (a balanced panel).
#' @param object A prepared panel.
#' @param x A panel summary.
#' @param row.names,optional,... Passed on or ignored, as usual for these
#'   methods.
#'
#' @section Rules:
#' Rows with a missing id form one group, as everywhere in the package.
#' Rows with a missing period are counted by `panel_summary()` and left out
#' of the gaps, the grids and the repeats. A gap lies between two
#' successive periods of a group that are more than one apart; one period
#' is one unit of the number stored (a day for a `Date`: pass monthly data
#' held as dates through [period_index()] first). A panel is balanced when
#' every group has every period that occurs in the panel, and consecutive
#' when no group has a gap.
#'
#' `panel_gaps()` and `panel_complete()` count periods in whole steps, so
#' they refuse periods that are not whole numbers, infinite periods, and
#' periods beyond +-2^53, where doubles no longer hold every whole number
#' (the summary counts gaps there exactly); `panel_complete()` also
#' refuses a panel whose groups repeat a period, which has no single row
#' per pair: find those rows with `panel_repeated()`.
#'
#' Groups come in the order of the panel's layout, as in the results by
#' group of [panel_sum()]: the same for a prepared panel and for `g` and
#' `t`, ascending for integer ids and factors.
#'
#' @return
#' `panel_summary()`: an object of class `corvalen_panel_summary` with a
#' print method and an `as.data.frame()` method (one row), holding `rows`,
#' `groups`, `periods` (distinct periods), `first` and `last` (periods of
#' the class of `t`), `rows_per_group` (minimum, median and maximum),
#' `balanced`, `consecutive`, `groups_with_gaps`, `rows_missing_id`,
#' `rows_missing_period` and `rows_repeated` (rows whose (group, period)
#' occurs more than once, the first of them included). Without periods,
#' the period fields are `NA`.
#'
#' `panel_repeated()`: a logical vector with one element per row, in the
#' input order.
#'
#' `panel_gaps()`: a data frame with one row per gap: the group's ids (the
#' column named as the argument `g`, or the columns of a list of ids), then
#' `from` and `to`, the first and last missing period, of the class of `t`,
#' and `missing`, their number.
#'
#' `panel_complete()`: a data frame with one row per (group, period) pair:
#' the ids, the period (named as the argument `t`, of its class), and
#' `row`, the input row of that pair or `NA` where the panel lacks it.
#' @export
#' @examples
#' g <- c("a", "a", "a", "b", "b")
#' t <- c(2001, 2002, 2005, 2001, 2001)
#' panel_summary(g, t)
#' panel_repeated(g, t)
#' panel_gaps(g[1:4], t[1:4])
#'
#' # Complete a panel: one row per unit and year, NA where a year is missing.
#' df <- data.frame(unit = g[1:4], year = t[1:4], y = c(1, 2, 5, 7))
#' grid <- panel_complete(df$unit, df$year)
#' full <- df[grid$row, ]
#' full$unit <- grid$unit
#' full$year <- grid$year
#' full
#'
#' # Check the example panel before taking lags.
#' with(example_panel, panel_summary(unit, period))
#' with(example_panel, example_panel[panel_repeated(unit, period), ])
panel_summary <- function(g, t, by = NULL) {
  if (!missing(g) && is_store(g)) {
    if (!missing(t) || !is.null(by)) {
      abort("A store has its ids and periods: leave `t` and `by` out.")
    }
    return(store_summary(g))
  }
  if (missing(g)) abort_missing("g")
  d <- diag_layout(g, t, !missing(t), FALSE, id_label(substitute(g)),
                   if (!missing(t)) id_label(substitute(t), "t"), by)
  summarise_layout(d)
}

#' @rdname panel_summary
#' @export
summary.corvalen_panel <- function(object, ...) {
  check_panel_shape(object, "object")
  summarise_layout(diag_layout(object, NULL, FALSE, FALSE))
}

summarise_layout <- function(d) {
  has_t <- !is.null(d$t)
  s <- on_layout(ops_panel_scan(d$code, if (has_t) d$t else
                                   rep.int(NA_real_, d$n)), !is.null(d$panel))
  fresh_check(d$pending, d$panel)
  groups <- length(s$size)
  sizes <- s$rows_per_group
  nt <- function(v) if (has_t) v else NA
  structure(list(
    rows = d$n, groups = groups, periods = nt(s$periods),
    first = periods_back(s$first, d$t_proto),
    last = periods_back(s$last, d$t_proto),
    rows_per_group = c(min = sizes[[1L]], median = sizes[[2L]],
                       max = sizes[[3L]]),
    balanced = nt(s$complete == groups),
    consecutive = nt(s$with_gaps == 0),
    groups_with_gaps = nt(s$with_gaps),
    rows_missing_id = rows_missing_id(d, s$size),
    rows_missing_period = nt(s$missing),
    rows_repeated = nt(s$repeated)),
    class = "corvalen_panel_summary")
}

# The rows with a missing id (in any id column): from the ids of each group
# of a prepared panel and the groups' sizes, otherwise row by row from the
# ids as given, which spares gathering each group's ids.
rows_missing_id <- function(d, size) {
  if (!is.null(d$ids)) {
    return(sum(size[missing_ids(d$ids)]))
  }
  cols <- Filter(anyNA, id_columns(d$g, d$label))
  if (!length(cols)) 0L else sum(missing_ids(cols))
}

#' @rdname panel_summary
#' @export
print.corvalen_panel_summary <- function(x, ...) {
  cat(sprintf("<panel summary> %s in %s\n", count_of(x$rows, "row"),
              count_of(x$groups, "group")))
  r <- x$rows_per_group
  if (x$groups) {
    cat(sprintf("rows per group: %s to %s, median %s\n", fmt_count(r[[1L]]),
                fmt_count(r[[3L]]), fmt_count(r[[2L]])))
  }
  if (is.na(x$periods) || x$periods == 0) {
    cat("periods: none\n")
  } else {
    cat(sprintf("periods: %s, from %s to %s\n", fmt_count(x$periods),
                format(x$first), format(x$last)))
    yes <- function(v) if (v) "yes" else "no"
    cat(sprintf("balanced: %s; consecutive: %s (%s with gaps)\n",
                yes(x$balanced), yes(x$consecutive),
                count_of(x$groups_with_gaps, "group")))
    cat(sprintf("rows sharing a period with another row of their group: %s\n",
                fmt_count(x$rows_repeated)))
    cat(sprintf("rows with a missing period: %s\n",
                fmt_count(x$rows_missing_period)))
  }
  cat(sprintf("rows with a missing id: %s\n", fmt_count(x$rows_missing_id)))
  invisible(x)
}

#' @rdname panel_summary
#' @export
as.data.frame.corvalen_panel_summary <- function(x, row.names = NULL,
                                                 optional = FALSE, ...) {
  r <- x$rows_per_group
  cols <- list(rows = x$rows, groups = x$groups, periods = x$periods,
               first = x$first, last = x$last, min_rows = r[["min"]],
               median_rows = r[["median"]], max_rows = r[["max"]],
               balanced = x$balanced, consecutive = x$consecutive,
               groups_with_gaps = x$groups_with_gaps,
               rows_missing_id = x$rows_missing_id,
               rows_missing_period = x$rows_missing_period,
               rows_repeated = x$rows_repeated)
  out <- as_frame(cols, 1L)
  if (!is.null(row.names)) row.names(out) <- row.names
  out
}

#' @rdname panel_summary
#' @export
panel_repeated <- function(g, t, by = NULL) {
  if (!missing(g) && is_store(g)) {
    return(store_call("panel_repeated"))
  }
  if (missing(g)) abort_missing("g")
  d <- diag_layout(g, t, !missing(t), TRUE, by = by)
  out <- on_layout(ops_panel_repeated(d$code, d$t, d$o), !is.null(d$panel))
  fresh_check(d$pending, d$panel)
  out
}

#' @rdname panel_summary
#' @export
panel_gaps <- function(g, t, by = NULL) {
  if (!missing(g) && is_store(g)) {
    return(store_call("panel_gaps"))
  }
  if (missing(g)) abort_missing("g")
  d <- diag_layout(g, t, !missing(t), TRUE, id_label(substitute(g)),
                   if (!missing(t)) id_label(substitute(t), "t"), by)
  r <- on_layout(ops_panel_gaps(d$code, d$t, d$o), !is.null(d$panel))
  fresh_check(d$pending, d$panel)
  refuse_steps(r, d$t)
  # Ids by group for a prepared panel, otherwise from the rows as given.
  ids <- if (!is.null(d$ids)) lapply(d$ids, `[`, r$group) else
    lapply(id_columns(d$g, d$label), `[`, r$row)
  as_frame(c(ids, list(from = periods_back(r$from, d$t_proto),
                       to = periods_back(r$to, d$t_proto),
                       missing = r$to - r$from + 1)), length(r$group))
}

#' @rdname panel_summary
#' @export
panel_complete <- function(g, t, span = c("group", "panel"), by = NULL) {
  if (!missing(g) && is_store(g)) {
    # Each group's own periods lie in its part; the panel's do not.
    if (!missing(span) && identical(span[[1L]], "panel")) {
      refuse_store("panel_complete", paste(
        "with `span = \"panel\"` its grid takes the periods of every part.",
        "Use the default `span = \"group\"`, or read the ids and periods",
        "with panel_store_read()."))
    }
    return(store_call("panel_complete"))
  }
  if (missing(g)) abort_missing("g")
  d <- diag_layout(g, t, !missing(t), TRUE, id_label(substitute(g)),
                   if (!missing(t)) id_label(substitute(t), "t"), by)
  if (!is.character(span) || !length(span) || anyNA(span) ||
      !span[[1L]] %in% c("group", "panel")) {
    abort(sprintf("`span` must be \"group\" or \"panel\", not %s.",
                  if (is.character(span) && length(span) == 1L) {
                    encodeString(span, quote = "\"")
                  } else {
                    describe(span)
                  }))
  }
  span <- span[[1L]]
  # The grid's size follows the span of the periods, not the number of
  # rows: periods counted in seconds or days can ask for more than memory
  # holds.
  src <- grid_id_source(d)
  r <- tryCatch(on_layout(ops_panel_grid(d$code, d$t, d$o, span == "panel",
                                         is.integer(d$t_proto), src$cols,
                                         src$protos, isTRUE(src$per_row)),
                          !is.null(d$panel)),
                error = function(e) {
                  if (!grepl("cannot allocate", conditionMessage(e))) stop(e)
                  list(whole = TRUE, repeated = 0, size = NA)
                })
  fresh_check(d$pending, d$panel)
  refuse_steps(r, d$t)
  if (!is.null(r$size)) {
    abort(sprintf(paste("The grid would hold %s rows, more than memory or",
                        "R's 2^31 - 1 rows allow: its periods span too",
                        "many steps. Count dates in months, quarters or",
                        "years with period_index(), or complete the panel",
                        "in pieces."),
                  if (is.na(r$size)) "too many" else
                    format(r$size, big.mark = ",", scientific = FALSE)))
  }
  if (r$repeated) {
    abort(sprintf(paste("%s share a group and a period, so a pair has no",
                        "single row. Find them with panel_repeated(), and",
                        "aggregate or drop them first."),
                  count_of(r$repeated, "row")))
  }
  ids <- if (is.null(src)) lapply(group_columns(d), `[`, r$group) else
    `names<-`(r$ids, names(src$cols))
  period <- list(periods_back(r$period, d$t_proto))
  names(period) <- d$t_label
  as_frame(c(ids, period, list(row = r$row)), length(r$row))
}

# The data-frame form of a diagnostic: for a data frame with a panel
# attached by panel_frame(), or with `by` (and `t`) naming its columns, the
# prepared panel of the call; NULL for ids and periods as vectors (a data
# frame without `by` or a panel is a data frame of id columns).
diag_frame <- function(g, t, by, t_required = TRUE) {
  if (!is.data.frame(g) ||
      is.null(by) && is.null(attr(g, "corvalen_panel", exact = TRUE))) {
    if (!is.null(by)) check_vector_form(NULL, by)
    return(NULL)
  }
  p <- frame_panel(g, by, t, FALSE)
  if (t_required && is.null(unclass(p)$t)) {
    abort_missing("t", paste("name the period column, as `t = ~year`, or",
                             "attach a panel with periods by",
                             "`panel_frame(data, by, t)`."))
  }
  p
}

# The layout of a diagnostic: group codes, double periods and the input
# row of each layout position (of a data frame's panel in the data-frame
# form, see diag_frame()), with the ids of the groups (lazily, for the
# functions that report them) and the class of the periods.
diag_layout <- function(g, t, t_given, t_required, label = "g",
                        t_label = NULL, by = NULL) {
  p <- diag_frame(g, if (t_given) t, by, t_required)
  if (!is.null(p)) {
    return(diag_layout(p, NULL, FALSE, t_required))
  }
  if (is.list(g) && is_prepared(g)) {
    check_panel_shape(g)
    if (t_given) {
      abort(paste("`t` must not be given with a prepared panel: `g` holds",
                  "the periods already."))
    }
    p <- unclass(g)
    if (t_required && is.null(p$t)) {
      abort(paste("The prepared panel `g` has no periods: prepare it with",
                  "`prepare_panel(g, t)`."))
    }
    if (is.null(p$ids)) {
      abort(paste("The prepared panel `g` holds no ids (it was made by an",
                  "older version): prepare it again."))
    }
    # The ids and periods are checked beside the diagnostic's pass: its
    # caller passes `pending` to fresh_check() before using the result.
    o <- p$o
    return(list(pending = fresh_start(p), panel = p,
                n = p$n, code = whole_layout(p$code),
                t = if (!is.null(p$t)) whole_layout(p$t),
                o = if (is.list(o)) whole_layout(o) else o, ids = p$ids,
                t_proto = p$t_proto,
                t_label = p$labels[["t"]] %||% "t"))
  }
  n <- if (is.list(g) && !inherits(g, "POSIXlt") && length(g)) {
    length(g[[1L]])
  } else {
    length(g)
  }
  check_group(g, n, "g")
  if (!t_given) {
    if (t_required) abort_missing("t")
    t <- NULL
  }
  proto <- NULL
  if (t_given) {
    # Checked before its class is read: `t` may be anything.
    periods <- check_periods(t, n, "g")
    proto <- period_proto(t)
    t <- periods
  }
  p <- layout_rows(g, t, FALSE)
  if (is.object(t)) {
    check_calendar_steps(t, p$code, p$t)
  }
  code <- whole_layout(p$code)
  o <- p$o
  if (is.list(o)) o <- whole_layout(o)
  lt <- p$t
  if (!is.null(lt)) lt <- as.double(whole_layout(lt))
  list(n = n, code = code, t = lt, o = o, g = g, label = label,
       t_proto = proto, t_label = t_label %||% "t")
}

# The id columns of each group in layout order, named as the user gave
# them.
group_columns <- function(d) {
  if (!is.null(d$ids)) {
    return(d$ids)
  }
  group_ids(d$g, group_firsts(d$code, d$o), d$label)
}

# The id columns that the grid's compiled code can write itself, spreading
# each group's ids over its pairs without a gather in R: a prepared panel's
# ids per group, or the ids as given, per input row. Only vectors that `[`
# subsets as a plain vector of their type with the attributes of `x[0]`
# (bare vectors, factors, dates, ...); NULL where some column is not one.
grid_id_source <- function(d) {
  per_row <- is.null(d$ids)
  cols <- if (per_row) id_columns(d$g, d$label) else d$ids
  protos <- lapply(cols, function(x) {
    if (!is.atomic(x) || !typeof(x) %in% c("logical", "integer", "double",
                                           "character")) {
      return(NULL)
    }
    proto <- x[0L]
    if (!identical(typeof(proto), typeof(x))) {
      return(NULL)
    }
    names(proto) <- NULL
    proto
  })
  if (any(vapply(protos, is.null, NA))) {
    return(NULL)
  }
  list(cols = cols, protos = protos, per_row = per_row)
}

# Which groups have a missing id (in any id column).
missing_ids <- function(ids) {
  Reduce(`|`, lapply(ids, is.na))
}

# Gaps and grids list every period between two periods, in steps of one:
# they refuse periods that are fractional, infinite, or beyond +-2^53,
# where doubles no longer hold every whole number. `r` is the scan's
# answer, `t` the periods it read.
refuse_steps <- function(r, t) {
  if (isTRUE(r$beyond)) {
    if (any(is.infinite(t))) {
      abort(paste("`t` holds infinite periods, which have no steps to",
                  "count: set them to NA or drop those rows first."))
    }
    abort(paste("`t` holds periods beyond +-2^53, where doubles no longer",
                "hold every whole number, so the periods between them",
                "cannot be counted or listed one by one: count periods",
                "from a nearer origin (subtract the first period) first."))
  }
  if (!r$whole) {
    abort(paste("`t` must hold whole-number periods, since gaps and grids",
                "count periods in steps of one: number dates or fractional",
                "periods with period_index() first."))
  }
}

# A zero-length copy of the periods as given, whose class numbers are
# turned back into (NULL for plain numbers).
period_proto <- function(t) {
  if (!is.object(t)) {
    return(if (is.integer(t)) integer())
  }
  a <- attributes(t)
  a[c("names", "dim", "dimnames")] <- NULL
  proto <- vector(typeof(t), 0L)
  attributes(proto) <- a
  proto
}

# Periods computed as numbers (layout periods, gap bounds) in the class of
# the periods the user gave: zoo's months and quarters from their numbers,
# other classes by their attributes, integer periods as integers.
periods_back <- function(v, proto) {
  if (is.null(proto)) {
    return(v)
  }
  if (inherits(proto, "yearmon")) {
    return(structure(v / 12, class = "yearmon"))
  }
  if (inherits(proto, "yearqtr")) {
    return(structure(v / 4, class = "yearqtr"))
  }
  if (inherits(proto, "integer64")) {
    return(double_to_int64(v))
  }
  if (is.integer(proto) && !is.integer(v) &&
      all(abs(v) <= .Machine$integer.max, na.rm = TRUE)) {
    v <- as.integer(v)
  }
  a <- attributes(proto)
  a$names <- NULL
  attributes(v) <- a
  v
}
