# Row order and the prepared panel. The kernels read rows in order of group
# and then period and compare each row with its neighbours only; these
# functions put the rows in that order when they are not in it already, and
# keep the result for reuse.

# Rows per block in the blocked scan of run_starts(): big enough that R's
# per-call overhead vanishes, small enough that its temporaries stay modest.
block_rows <- 65536L

# Largest number of rows for which in_order() proves the order by a scan of
# a computed key rather than leaving it to the radix order. The scan costs
# about three quarters of the radix order up to 3e5 rows with either
# allocator regime of the benchmark; from 1e6 rows, with R's default
# allocator, its temporary is taken as fresh pages and costs more.
key_rows <- 131072L

# Largest number of rows whose string or fractional ids are numbered by one
# hash. On more rows, numbering the runs of equal neighbouring ids is
# cheaper (it needs no table as large as the panel), and ids in no order are
# radix-sorted: both measured faster than the hash from about 2^18 rows.
hash_rows <- 262144L

# Lays out the rows for a kernel. Returns a list with `code` and `t`, the
# group codes and periods in the order the kernel reads them, and `o`, the
# permutation that puts the rows in that order, or NULL when they are in it
# already (then `code` and `t` are in row order). Missing codes and periods
# sort last; rows that share a group and a period keep their input order.
# With gather = FALSE, rows put in order by integer codes keep `code` and
# `t` in input order, marked `gathered = FALSE`, for prepare_panel() to
# gather part by part.
# With need_t = FALSE the periods only order the rows and `t` is left out of
# the result, which saves putting them in order.
#
# On more rows than R orders at once, rows not in order come with `cuts`:
# the parts, of at least `parts`, that the rows are cut into (see
# part_cuts()), each ordered on its own; prepare_panel() cuts other panels
# itself.
layout_rows <- function(g, t, sorted, need_t = TRUE, parts = 1L,
                        gather = TRUE) {
  if (is.object(t)) {
    t <- unclass(t)
  }
  key <- if (is.integer(g) && !is.object(g)) g else group_key(g)
  # Rows in order need no sorting, at any length.
  integer_key <- is.integer(key)
  if (integer_key && (sorted || in_order(key, t))) {
    return(list(code = key, t = t, o = NULL))
  }
  if (length(key) > limits$split_rows) {
    return(layout_long(key, t, sorted, parts))
  }
  if (!integer_key && length(key) <= hash_rows) {
    # On small panels one hash is cheaper than comparing neighbouring
    # strings: each id's code is the row of its first appearance, so codes
    # ascend where no id comes back.
    key <- match(key, key)
    if (sorted || in_order(key, t)) {
      return(list(code = key, t = t, o = NULL))
    }
  }
  if (is.integer(key)) {
    return(sort_rows(key, t, need_t, gather))
  }
  # Many ids with no integer form: number the runs of equal ids, which needs
  # no hash table as large as the panel. When no id comes back after other
  # ids, the run numbers are the codes and rows in order need no sorting.
  if (sorted) {
    return(list(code = run_codes(key), t = t, o = NULL))
  }
  starts <- run_starts(key, give_up = TRUE)
  if (!is.null(starts) && !anyDuplicated(key[starts])) {
    code <- codes_from_starts(starts, length(key))
    if (in_order(code, t)) {
      return(list(code = code, t = t, o = NULL))
    }
    return(sort_rows(code, t, need_t, gather))
  }
  o <- radix_order(key, t)
  list(code = run_codes(key[o]), t = if (need_t) t[o], o = o)
}

# Sorts rows by integer code and period.
sort_rows <- function(code, t, need_t, gather = TRUE) {
  o <- radix_order(code, t)
  if (!is.unsorted(o)) {
    return(list(code = code, t = t, o = NULL))
  }
  if (!gather) {
    # Codes and periods stay in input order, for split_layout() to gather
    # part by part.
    return(list(code = code, t = if (need_t) t, o = o, gathered = FALSE))
  }
  list(code = code[o], t = if (need_t) t[o], o = o)
}

radix_order <- function(key, t) {
  if (is.null(t)) {
    order(key, na.last = TRUE, method = "radix")
  } else {
    order(key, t, na.last = TRUE, method = "radix")
  }
}

# TRUE when the rows are in order: integer codes ascend without missing
# values and the periods rise within each group. May answer FALSE for rows
# that are in order (the caller then sorts them, which finds that out), never
# TRUE for rows that are not.
#
# The codes are tested first: on shuffled rows that test stops at their
# first fall. Then, up to key_rows rows, one scan of key = code * span + t,
# where span exceeds the range of the periods, so that all keys of a group
# lie below those of a higher code and above those of a lower one. Rounding
# is monotone, so a period that falls within a group can only make the key
# fall or stay equal: keys that rise strictly prove the periods in order.
# With integer periods of a span up to 2^21 the key is exact (below 2^53),
# so equal keys are equal periods and repeated periods pass too. On more
# rows the temporary key costs more than the radix order that the caller
# falls back to, so only the allocation-free test of the periods is made:
# periods that never fall (one group, say).
in_order <- function(code, t) {
  n <- length(code)
  if (n < 2L) {
    return(TRUE)
  }
  if (anyNA(code) || is.unsorted(code)) {
    return(FALSE)
  }
  if (is.null(t) || n > key_rows) {
    return(is.null(t) || (!anyNA(t) && !is.unsorted(t)))
  }
  span <- max(t) + 1 - min(t)
  if (is.na(span) || span == Inf) {
    return(FALSE)
  }
  unsorted <- is.unsorted(code * span + t,
                          strictly = !is.integer(t) || span > 2^21)
  !is.na(unsorted) && !unsorted
}

# First row of every run of equal values of an atomic key (missing values
# equal to each other), scanned in blocks that overlap by one row. With
# give_up = TRUE, returns NULL as soon as an id of the first block comes
# back within it: rows in no order are then not scanned to the end.
run_starts <- function(key, give_up = FALSE) {
  n <- length(key)
  if (n < 2L) {
    return(seq_len(n))
  }
  if (n <= block_rows) {
    return(c(1L, run_breaks(key, 1L, n)))
  }
  found <- list(1L)
  for (start in seq.int(1L, n - 1L, by = block_rows)) {
    found[[length(found) + 1L]] <- run_breaks(key, start,
                                             min(start + block_rows, n))
    if (give_up && start == 1L &&
        anyDuplicated(key[c(1L, found[[2L]])])) {
      return(NULL)
    }
  }
  unlist(found, use.names = FALSE)
}

# Rows in start + 1, ..., end whose key differs from the row before.
run_breaks <- function(key, start, end) {
  a <- key[start:(end - 1L)]
  b <- key[(start + 1L):end]
  differ <- a != b
  if (anyNA(differ)) {
    na <- is.na(differ)
    differ[na] <- is.na(a[na]) != is.na(b[na])
  }
  which(differ) + start
}

codes_from_starts <- function(starts, n) {
  rep.int(seq_along(starts), c(starts[-1L], n + 1L) - starts)
}

run_codes <- function(key) {
  codes_from_starts(run_starts(key), length(key))
}

# Puts results computed on ordered rows back in the input order.
restore_order <- function(x, o) {
  out <- x
  out[o] <- x
  out
}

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
  p <- layout_rows(g, t, sorted, parts = parts, gather = parts < 2)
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
                 fingerprint = if (keep_source) fingerprints(source),
                 fused = is.null(p$o) && is.null(p$cuts) &&
                   same_layout(source, code, t)),
            class = "corvalen_panel")
}

# The fingerprints of a panel's ids and periods, one each (that of NULL
# for a panel without periods).
fingerprints <- function(source) {
  ops_fingerprint(source, each = TRUE)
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

# The input row of the first row of each group, in layout order, from a
# layout whole or in parts.
group_firsts <- function(code, o) {
  if (!is.list(code)) {
    return(ops_group_stat(code, o, list(), NULL, "sum", TRUE)$first)
  }
  # Each part's `o` holds input rows of the whole panel.
  unlist(lapply(seq_along(code), function(j) {
    o[[j]][ops_group_stat(code[[j]], NULL, list(), NULL, "sum", TRUE)$first]
  }), use.names = FALSE)
}

is_prepared <- function(g) {
  inherits(g, "corvalen_panel")
}

# The ids and periods of a panel whose layout they are (see same_layout()).
fused_source <- function(source, n) {
  is.list(source) && fused_ids(source$g) && length(source$g) == n &&
    fused_periods(source$t) && (is.null(source$t) || length(source$t) == n)
}

# A prepared panel as prepare_panel() makes it, checked once where it
# enters a call: its fields of the right types and lengths, and its rows
# within the panel, so that a panel altered by hand is refused rather than
# read out of range. The fields of a panel in parts are lists of the
# parts' slices, whose own types each part checks.
check_panel_shape <- function(g, arg = "g") {
  p <- unclass(g)
  n <- .subset2(p, "n")
  field <- function(v, types, optional = TRUE) {
    if (is.null(v)) {
      return(optional)
    }
    if (is.list(v)) {
      return(!is.null(cuts) && sum(lengths(v)) == n)
    }
    typeof(v) %in% types && length(v) == n
  }
  cuts <- .subset2(p, "cuts")
  ok <- is.list(p) && is.numeric(n) && length(n) == 1L && !is.na(n) &&
    n >= 0 && (is.null(cuts) || is.numeric(cuts) && length(cuts) >= 2L) &&
    field(.subset2(p, "code"), "integer", FALSE) &&
    field(.subset2(p, "t"), "double") &&
    field(.subset2(p, "o"), c("integer", "double")) &&
    field(.subset2(p, "gid"), "integer") &&
    (is.null(.subset2(p, "ids")) || is.list(.subset2(p, "ids"))) &&
    (!isTRUE(.subset2(p, "fused")) || is.null(.subset2(p, "source")) ||
       fused_source(.subset2(p, "source"), n))
  o <- .subset2(p, "o")
  if (ok && !is.null(o)) {
    ok <- if (is.list(o)) {
      all(vapply(o, ops_rows_ok, NA, n = n))
    } else {
      ops_rows_ok(o, n)
    }
  }
  if (!ok) {
    abort(sprintf(paste("`%s` is not a panel as prepare_panel() makes it",
                        "(its fields were changed): prepare it again."),
                  arg))
  }
}

# Stops with an error of class "corvalen_stale_panel" when the ids or
# periods that a prepared panel was made from were changed in place since
# (reordered by data.table's setorder(), edited by set() or :=): its layout
# would pair the wrong rows. A panel kept by panel_frame() holds no
# reference of its own; its columns are checked by the frame's call.
check_fresh <- function(p) {
  source <- .subset2(p, "source")
  if (!is.null(source) &&
      !identical(fingerprints(source), .subset2(p, "fingerprint"))) {
    abort_stale()
  }
}

# check_fresh() in two halves around the work of a call, so that the
# fingerprints of a large panel's ids and periods are taken on a helper
# thread while the work runs: fresh_start() before it, fresh_check() once
# it is done, before its result is used. fresh_check() gives FALSE for a
# stale panel that can be rebuilt (a panel frame's), and otherwise stops.
fresh_start <- function(p) {
  source <- .subset2(p, "source")
  if (!is.null(source)) ops_fingerprint_start(source)
}

fresh_check <- function(pending, p) {
  # (Few ids and periods were hashed at once: `pending` is their
  # fingerprints.)
  if (is.null(pending) ||
      identical(if (is.character(pending)) pending else
                  ops_fingerprint_finish(pending),
                .subset2(p, "fingerprint"))) {
    return(TRUE)
  }
  if (is.null(.subset2(p, "rebuild"))) {
    abort_stale()
  }
  FALSE
}

# fresh_check() of a panel that cannot be rebuilt, before work that may
# fork (a helper thread does not survive into a forked process): NULL, the
# `pending` left for the fresh_check() after the work.
fresh_wait <- function(pending, p) {
  fresh_check(pending, p)
  NULL
}

abort_stale <- function() {
  stop(errorCondition(
    paste("The ids or periods that the prepared panel was made from have",
          "changed since it was prepared (reordered or edited in place),",
          "so its layout no longer fits the rows: prepare it again with",
          "prepare_panel(), or keep the panel with the data by",
          "panel_frame(), which rebuilds it when the columns change."),
    class = c("corvalen_stale_panel", "corvalen_error"),
    call = user_call()))
}

# Checks a prepared panel passed as `g` against the other arguments; with
# fresh = FALSE, leaves the check of its ids and periods to the caller.
check_prepared <- function(g, n, ref, t_given, t_required,
                           by_name = "cell_weight", fresh = TRUE) {
  check_panel_shape(g)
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
