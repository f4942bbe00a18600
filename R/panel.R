# The prepared panel: the layout of a panel computed once, with its ids,
# checked where it enters a call, and its print.

#' Prepare a panel once for several computations
#'
#' Codes the group ids and puts the rows in order of group and period once,
#' and returns an object that every function with `g` and `t` takes in
#' place of them: the grouped kernels [rev_cumsum_by_group()],
#' [forward_weight_transform()] and [first_differences()], the lag
#' functions [panel_lag()], [panel_diff()] and [panel_growth()], the group
#' statistics [panel_sum()], [panel_mean()], [panel_count()] and
#' [panel_within()], and the diagnostics [panel_summary()],
#' [panel_repeated()], [panel_gaps()] and [panel_complete()]. Every later
#' call then skips the coding and the ordering:
#' on rows already in order it costs little more than the compiled kernel,
#' on shuffled rows the kernel plus putting the value columns in order and
#' the results back. The results are the same, to the bit, as those of
#' calls with `g` and `t`.
#'
#' @param g Group ids, one per row: an atomic vector of ids of any class
#'   (integer, double, character, factor, logical, `Date`, `POSIXct`,
#'   `difftime`, `integer64`, ...), compared by their values; or a list or
#'   data frame of such columns, whose combinations of values are the
#'   groups. Distinct non-missing ids never merge; every missing id (`NA`,
#'   `NaN`) is one group. Complex and raw ids are refused, and so are
#'   matrices (pass their columns as a list).
#' @param t Optional periods, one per row, as for the grouped functions;
#'   leave it out for a panel without periods. Needed by
#'   [forward_weight_transform()] and [first_differences()].
#' @param sorted Set to `TRUE` when the rows are already ordered by group and
#'   then period, to skip the ordering step and its check.
#' @param parts The number of parts to cut the panel into, a whole number of
#'   at least 1. Each part holds whole groups: consecutive groups of the
#'   ordered rows, cut at about `n / parts` rows, so no part holds more than
#'   `ceiling(n / parts)` rows plus its largest group, and the parts of
#'   rows already in order are ranges of consecutive rows. The grouped
#'   functions then run once per part, in sequence or in parallel (see
#'   "Parts" below). The parts that hold rows are numbered first, in the
#'   order of the groups, and the empty parts after them: a panel of 3
#'   groups cut into 5 parts has parts 1 to 3 with rows and parts 4 and 5
#'   empty, and [panel_parts()] still numbers the parts 1 to 5. More parts
#'   than rows are cut down to one part per row.
#' @param x A prepared panel.
#' @param ... Ignored.
#'
#' @section Parts:
#' A panel cut into parts gives, part by part, exactly the results of one
#' call, to the bit: each group lies wholly in one part and no result of a
#' row depends on another group. When the future package is installed and
#' the user has set a [future::plan()] other than `sequential`
#' (`multisession`, `multicore`, `cluster`, or a batch scheduler through
#' future.batchtools), each part runs as one [future::future()], sent only
#' its own slices of the columns. Otherwise they run in this process one
#' after another, which
#' needs memory for one part's temporaries rather than the whole panel's;
#' rows that were already in order need no temporaries, and then run as one
#' call, which gives the same bits.
#' This package never sets a plan. A part that fails, whatever the reason
#' (an error of the routine, slices that cannot be taken, a worker that
#' dies, a scheduler's job that fails), stops the call with one error of
#' class `corvalen_error` that names the first such part and keeps the
#' underlying message, and no result.
#'
#' Panels of more than 2^31 - 1 rows, which R's radix order cannot sort in
#' one piece, are cut into parts of fewer rows without being asked, by
#' [prepare_panel()] and by direct calls of the grouped functions alike; a
#' single group of 2^31 rows or more is refused.
#'
#' @section Missing values:
#' Rows with a missing group id (`NA`, or `NaN` for doubles) form one group
#' of their own; with several id columns, a missing value in a column is
#' one more value of that column. Missing periods sort after all periods of
#' their group. The print counts rows with a missing period, rows that
#' repeat their group's previous period and rows after a gap; a missing
#' period is counted as neither.
#'
#' @section Stale panels:
#' A prepared panel describes the rows as they were when it was made. It
#' owns its layout: no write into the caller's vectors changes it. It also
#' keeps a fingerprint of the ids and periods it was made from, with a
#' reference to those very vectors (used for nothing else), and every call
#' hashes them again. So it sees every write *into those vectors*: when
#' they were changed in place since, the call stops with an error of class
#' `corvalen_stale_panel` rather than pair the wrong rows. Such writes are
#' data.table's `setorder()` and `setkey()` (which reorder every column in
#' place), `set(dt, i, j, value)` and `dt[i, j := value]` with rows `i`
#' (which write into the column), and changes made through compiled code.
#'
#' What it cannot see is a vector *replaced* by another, which leaves the
#' vectors it was made from as they were: a reordered or edited copy of
#' the data (`df[order(df$year), ]`, `dplyr::arrange()`,
#' `df$id <- rev(df$id)`), and data.table's assignments of a whole column,
#' which put a new vector in its place (`dt[, id := rev(id)]`,
#' `set(dt, j = "id", value = ...)` without `i`, `dt[, c("id", "yr") :=
#' .(yr, id)]`). Values of the same length are then paired by the old row
#' order. Prepare the panel again after such a change, or keep the panel
#' with the data by [panel_frame()], whose calls find the columns by name
#' and rebuild the panel whenever they changed, however they were changed.
#'
#' A panel whose fields were changed by hand is refused where it enters a
#' call: prepare it again.
#'
#' @return An object of class `corvalen_panel`. Printing it shows the rows,
#'   the groups, whether the rows were in order, and how many rows are at
#'   the period of the row before them in their group (of three rows at one
#'   period, two) or follow a gap in the periods: both leave a row without
#'   a first difference. (The summary, [panel_summary()], counts every row
#'   that shares its period with another row of its group: all three.) For a
#'   panel in parts, the number of parts and their smallest and largest
#'   numbers of rows; and whether the ids and periods it was made from
#'   changed in place since (see "Stale panels").
#' @export
#' @examples
#' p <- with(example_panel, prepare_panel(unit, period))
#' p
#' y_to_end <- rev_cumsum_by_group(example_panel$y, p)
#' fd <- first_differences(example_panel$y, p, cell_weight = example_panel$n)
#' identical(fd, with(example_panel, first_differences(y, unit, period, n)))
prepare_panel <- function(g, t, sorted = FALSE, parts = 1L) {
  if (missing(g)) {
    abort_missing("g", "give one group id per row, or a list of id columns.")
  }
  n <- if (is.list(g) && !inherits(g, "POSIXlt") && length(g)) {
    length(g[[1L]])
  } else {
    length(g)
  }
  check_group(g, n, "g")
  label <- id_label(substitute(g))
  t_label <- if (missing(t)) "t" else id_label(substitute(t), "t")
  t_given <- !missing(t)
  periods <- if (t_given) check_periods(t, n, "g", FALSE)
  if (!t_given) {
    t <- NULL
  }
  check_flag(sorted, "sorted")
  check_parts(parts)
  # The caller's own vectors are kept for their fingerprint only, to find
  # out on each later call whether they were changed in place.
  build_panel(g, t, periods, n, sorted, parts, c(g = label, t = t_label),
              keep_source = TRUE)
}

# Lays out a panel of checked ids `g` and periods `t` (NULL for none; as
# check_periods() gives them in `periods`) of `n` rows. With keep_source,
# the panel keeps a reference to `g` and `t` with their fingerprint, for
# check_fresh().
build_panel <- function(g, t, periods, n, sorted, parts, labels,
                        keep_source) {
  source <- list(g = g, t = t)
  t_proto <- if (!is.null(t)) period_proto(t)
  t <- periods
  # At most one part per row: more could only be empty.
  parts <- min(parts, max(n, 1))
  p <- layout_rows(g, t, sorted, parts = parts, gather = parts < 2,
                   print = keep_source)
  if (parts > 1L && is.null(p$cuts)) {
    p$cuts <- layout_cuts(p$code, if (isFALSE(p$gathered)) p$o, n, parts)
    p <- split_layout(p)
  }
  if (is.object(t)) {
    check_calendar_steps(t, p$code, p$t)
  }
  code <- p$code
  if (!is.list(code) && !is.null(attributes(code))) {
    attributes(code) <- NULL
  }
  t <- p$t
  if (!is.null(t)) {
    t <- if (is.list(t)) lapply(t, as.double) else as.double(t)
  }
  # Whether the layout is the caller's ids and periods themselves (found
  # before the panel takes its own copies, while identical() can see that
  # they are the same vectors without comparing their elements).
  fused <- is.null(p$o) && is.null(p$cuts) && same_layout(source, code, t)
  # Rows in order keep the caller's ids or periods as the layout; a panel
  # must own them, or a write in place (data.table's setorder(), set() or
  # :=) would change the panel too.
  if (is.null(p$o)) {
    code <- ops_own(code, source)
    if (!is.null(t)) {
      t <- ops_own(t, source)
    }
  }
  # The ids of each group, in layout order, for results by group; and for
  # rows not in order, each row's group number where that lets group
  # statistics read the rows in input order (see stat_call()).
  first <- group_firsts(code, p$o)
  ids <- group_ids(g, first, labels[["g"]])
  gid <- if (is.integer(p$o)) ops_input_groups(code, p$o)
  structure(list(n = n, code = code, t = t,
                 o = p$o, sorted = sorted, cuts = p$cuts, ids = ids,
                 groups = length(first), gid = gid,
                 labels = labels, t_proto = t_proto,
                 source = if (keep_source) source,
                 fingerprint = if (keep_source)
                   fingerprints(source, p$print),
                 fused = fused),
            class = "corvalen_panel")
}


# TRUE when the ids and periods a panel was made from hold, bit for bit,
# its layout in input order: plain integer ids and double periods, neither
# of them ALTREP (whose data the engine would expand). The lag engine can
# then read them as the layout and take their fingerprints in the same
# pass, instead of hashing them in a pass of their own.
same_layout <- function(source, code, t) {
  fused_ids(source$g) && !is.list(code) && fused_periods(source$t) &&
    (is.null(t) || identical(t, as.vector(unclass(source$t))))
}

fused_ids <- function(g) {
  is.integer(g) && !is.object(g) && !ops_is_altrep(g)
}

fused_periods <- function(t) {
  is.null(t) ||
    (is.double(t) && !inherits(t, "integer64") && !ops_is_altrep(t))
}


is_prepared <- function(g) {
  inherits(g, "corvalen_panel")
}

# A prepared panel as prepare_panel() makes it, checked once where it
# enters a call (in compiled code, one call: this runs on every call of a
# prepared panel, small ones too): its fields of the right types and
# lengths, so that a panel altered by hand is refused rather than read out
# of range. With `rows`, for the callers that index with `o` in R, also its
# rows within the panel; the engine checks them itself, beside its work,
# and on_layout() turns its refusal into this one.
check_panel_shape <- function(g, arg = "g", rows = FALSE) {
  if (!ops_panel_ok(g, rows)) abort_malformed(arg)
}

abort_malformed <- function(arg = "g") {
  abort(sprintf(paste("`%s` is not a panel as prepare_panel() makes it",
                      "(its fields were changed): prepare it again."), arg))
}

# An engine call on the layout of a prepared panel (`prepared`), where the
# engine's own checks of the layout stand for those of check_panel_shape():
# their refusal, of a panel whose fields were changed by hand, is raised as
# that function's.
on_layout <- function(expr, prepared) {
  if (!prepared) {
    return(expr)
  }
  tryCatch(expr, error = function(e) {
    if (grepl("^`(code|t|o|gid|groups)` ", conditionMessage(e))) {
      abort_malformed()
    }
    stop(e)
  })
}

# Checks a prepared panel passed as `g` against the other arguments; with
# fresh = FALSE, leaves the check of its ids and periods to the caller.
check_prepared <- function(g, n, ref, t_given, t_required,
                           by_name = "cell_weight", fresh = TRUE,
                           rows = FALSE) {
  check_panel_shape(g, rows = rows)
  if (t_given) {
    abort(sprintf(paste("`t` must not be given with a prepared panel: `g`",
                        "holds the periods already (pass `%s` by name)."),
                  by_name))
  }
  if (.subset2(g, "n") != n) {
    abort(sprintf("`%s` has %.0f rows but the prepared panel `g` has %.0f.",
                  ref, n, .subset2(g, "n")))
  }
  if (t_required && is.null(.subset2(g, "t"))) {
    abort(paste("The prepared panel `g` has no periods: prepare it with",
                "`prepare_panel(g, t)`."))
  }
  if (fresh && !is.null(.subset2(g, "source"))) {
    check_fresh(g)
  }
}

#' @rdname prepare_panel
#' @export
print.corvalen_panel <- function(x, ...) {
  check_panel_shape(x, "x")
  s <- layout_counts(x)
  cat(sprintf("<prepared panel> %s in %s\n", count_of(x$n, "row"),
              count_of(s$groups, "group")))
  order <- if (isTRUE(x$sorted)) {
    "taken as given (sorted = TRUE), not checked"
  } else if (is.null(x$o)) {
    "yes"
  } else {
    "no"
  }
  cat(sprintf("rows were in order: %s\n", order))
  if (is.null(x$t)) {
    cat("periods: none\n")
  } else {
    cat(sprintf("rows at the period of the row before them: %s\n",
                fmt_count(s$repeated)))
    cat(sprintf("rows after a gap in their group's periods: %s\n",
                fmt_count(s$gaps)))
    if (s$missing) {
      cat(sprintf("rows with a missing period: %s\n", fmt_count(s$missing)))
    }
  }
  if (!is.null(x$cuts)) {
    size <- diff(x$cuts)
    cat(sprintf("parts: %s, of %s to %s rows\n", fmt_count(length(size)),
                fmt_count(min(size)), fmt_count(max(size))))
  }
  if (!is.null(x$source)) {
    fresh <- identical(fingerprints(x$source), x$fingerprint)
    cat(sprintf("ids and periods changed in place since: %s\n",
                if (fresh) "no" else "yes: prepare the panel again"))
    cat(paste("(checked on every call; a reordered copy of the data is not",
              "detected: see ?panel_frame)\n"))
  }
  invisible(x)
}

# Counts of a prepared panel's ordered rows: groups, and rows that repeat
# or skip a period within their group.
layout_counts <- function(p) {
  n <- p$n
  code <- whole_layout(p$code)
  same <- if (n > 1L) {
    a <- code[-n]
    b <- code[-1L]
    eq <- a == b
    (!is.na(eq) & eq) | (is.na(a) & is.na(b))
  } else {
    logical()
  }
  out <- list(groups = if (n) sum(!same) + 1 else 0, repeated = 0, gaps = 0,
              missing = 0)
  if (!is.null(p$t) && n) {
    t <- whole_layout(p$t)
    prev <- t[-n]
    cur <- t[-1L]
    out$repeated <- sum(same & cur == prev, na.rm = TRUE)
    out$gaps <- sum(same & cur - 1 > prev, na.rm = TRUE)
    out$missing <- sum(is.na(t))
  }
  out
}

count_of <- function(x, noun) {
  paste(fmt_count(x), if (x == 1) noun else paste0(noun, "s"))
}

fmt_count <- function(x) {
  format(x, big.mark = ",", scientific = FALSE, trim = TRUE)
}
