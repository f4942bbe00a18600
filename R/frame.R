# The data-frame form: a panel kept with a data frame as an attribute, its
# columns found by name on every call and the panel rebuilt when they
# changed; and the one-shot form, which names the columns in the call.

#' Keep a prepared panel with its data frame
#'
#' Attaches a prepared panel to a data frame, data.table or tibble, made
#' from its id columns `by` and its period column `t`. The grouped, lag and
#' group-statistics functions then take the data frame in place of the
#' values and the panel, and name its columns:
#'
#' ```r
#' pdf <- panel_frame(df, by = ~firm, t = ~year)
#' panel_lag(pdf, n = 1:2, cols = c("y", "z"))
#' panel_mean(pdf, cols = "y", w = "w", by_group = TRUE)
#' first_differences(pdf, x = "y", cell_weight = "w")
#' ```
#'
#' Without an attached panel, the same calls take `by` and `t` themselves
#' (the one-shot form), which prepares the panel for that call only:
#' `panel_lag(df, n = 1, by = ~firm, t = ~year)`.
#'
#' @param data A data frame, data.table or tibble.
#' @param by The id column or columns, whose combinations of values are the
#'   groups: a one-sided formula (`~firm`, `~firm + plant`) or a character
#'   vector of column names. `~firm + year` is one group per firm and year,
#'   not firm and year effects: for those, see [panel_demean()].
#' @param t The period column, as a one-sided formula (`~year`) or one
#'   name; leave it out for a panel without periods.
#' @param sorted Set to `TRUE` when the rows are already ordered by group and
#'   then period, as for [prepare_panel()]. It applies to this panel only:
#'   a panel rebuilt after the data changed checks the order again.
#' @param parts The number of parts, as for [prepare_panel()].
#'
#' @section The data-frame form:
#' Every argument after the data must be named (`panel_lag(pdf, n = 2)`,
#' not `panel_lag(pdf, 2)`, which is refused with a hint): with positional
#' vectors, ids and steps are easily swapped. Value arguments name columns:
#' `cols` for the lag and group-statistics functions (by default every
#' column other than the ids and the period), `w` for weights, `x`,
#' `w` and `cell_weight` for [rev_cumsum_by_group()],
#' [forward_weight_transform()] and [first_differences()]. The results are
#' those of the vector form on the same columns, to the bit; results by
#' group name their id columns as `by` does. A data frame of results takes
#' the class of the data (a data.table or tibble stays one), and with
#' `append = TRUE` the results come as new columns of a copy of the data,
#' which keeps its panel, so that calls can be chained. A result named
#' like a column of the data is refused.
#'
#' @section What is detected, and what is not:
#' The panel is an attribute, not a class, so every class keeps its own
#' `[`, `dplyr` verbs and printing. The attribute stays on the data through
#' whatever keeps a data frame's attributes (base `[` on rows such as
#' `df[order(df$year), ]` or `df[df$y > 0, ]`, `head()`, `rbind()`,
#' `dplyr::arrange()`, `filter()`, `mutate()`, data.table's `setorder()`,
#' `set()` and `:=`, `saveRDS()` and `readRDS()`), and may stay after rows
#' were reordered,
#' dropped or edited. So every call finds the id and period columns by name
#' and compares their fingerprint (a hash of their values in order) with
#' the one taken when the panel was made:
#' - when it matches, the panel's layout is used as it is;
#' - when it does not, the layout is rebuilt from the current columns,
#'   which is always right for the current rows, and a message of class
#'   `corvalen_panel_rebuilt` names the changed columns. A data.table gets
#'   the rebuilt panel in place; other data frames are copies, so call
#'   `panel_frame()` again to keep it.
#'
#' Operations that drop the attribute (base `[` that selects columns, such
#' as `df[c("id", "y")]` or `df[, 1:3]`, `subset()`, `merge()`) leave a
#' data frame without a panel, which the functions refuse unless `by` and
#' `t` are given. A change of the value columns needs no check: values are
#' read on each call. What a fingerprint cannot tell is a change that gives
#' the id and period columns the same values in the same order, which
#' leaves the layout right. (Vectors passed to [prepare_panel()] are
#' checked the same way, but a reordered *copy* of them, such as a
#' reordered data frame's new columns, is not detected: the panel frame is
#' the form that cannot go stale.)
#'
#' Refused, with what to do: a panel column renamed or dropped, `by` or
#' `t` that contradict the attached panel, and list or matrix columns.
#'
#' @return `data`, of its own class, with the panel attached as the
#'   attribute `"corvalen_panel"`.
#' @seealso [prepare_panel()] for a panel of vectors.
#' @export
#' @examples
#' ep <- example_panel[!duplicated(example_panel[c("unit", "period")]), ]
#' pdf <- panel_frame(ep, by = ~unit, t = ~period)
#' head(panel_lag(pdf, n = 1:2, cols = "y"))
#' head(panel_mean(pdf, cols = "y", w = "n", by_group = TRUE))
#' fd <- first_differences(pdf, x = "y", cell_weight = "n")
#' identical(fd, with(ep, first_differences(y, unit, period, n)))
#'
#' # Rows reordered since (base `[` keeps the attribute): the panel is
#' # rebuilt from the current columns, with a message.
#' shuffled <- pdf[nrow(pdf):1, ]
#' lagged <- panel_lag(shuffled, cols = "y")
#' identical(lagged, panel_lag(shuffled["y"], shuffled$unit, shuffled$period))
#'
#' # Results as new columns of a copy of the data, which keeps its panel.
#' more <- panel_lag(pdf, cols = "y", append = TRUE)
#' more <- panel_mean(more, cols = "y", w = "n", append = TRUE)
#' head(more[c("unit", "period", "y", "L1.y", "mean.y")])
panel_frame <- function(data, by, t, sorted = FALSE, parts = 1L) {
  if (missing(data)) abort_missing("data", "give a data frame.")
  check_data(data)
  if (missing(by)) {
    abort_missing("by", "name the id columns, as `by = ~firm`.")
  }
  keys <- frame_keys(data, by, if (!missing(t)) t)
  check_flag(sorted, "sorted")
  check_parts(parts)
  attr(data, "corvalen_panel") <- frame_build(data, keys, sorted, parts)
  if (inherits(data, "data.table") &&
      requireNamespace("data.table", quietly = TRUE)) {
    # `attr<-` made a copy without data.table's spare column slots, which
    # its `:=` would then warn about: over-allocate it as data.table does.
    data <- data.table::setalloccol(data)
  }
  data
}

check_data <- function(data, arg = "data") {
  if (!is.data.frame(data)) {
    abort(sprintf("`%s` must be a data frame, not %s.", arg, describe(data)))
  }
}

# The id and period column names of `by` and `t` (formulas or names),
# checked against the columns of `data`.
frame_keys <- function(data, by, t) {
  keys <- list(by = frame_names(by, "by"),
               t = if (!is.null(t)) frame_names(t, "t"))
  if (length(keys$t) > 1L) {
    abort(sprintf("`t` must name one period column, not %d.",
                  length(keys$t)))
  }
  for (arg in c("by", "t")) {
    check_columns(data, keys[[arg]], arg)
  }
  keys
}

frame_names <- function(x, arg) {
  if (inherits(x, "formula")) {
    if (length(x) != 2L) {
      abort(sprintf("`%s` must be a one-sided formula such as `~%s`.", arg,
                    if (arg == "t") "year" else "firm + plant"))
    }
    x <- all.vars(x)
  }
  if (!is.character(x) || !length(x) || anyNA(x) ||
      !all(nzchar(x))) {
    abort(sprintf(paste("`%s` must name columns, as a one-sided formula",
                        "(`~%s`) or a character vector, not %s."), arg,
                  if (arg == "t") "year" else "firm", describe(x)))
  }
  if (anyDuplicated(x)) {
    abort(sprintf("`%s` names the column `%s` twice.", arg,
                  x[anyDuplicated(x)]))
  }
  x
}

# Every column named must exist and hold one atomic value per row.
check_columns <- function(data, cols, arg) {
  absent <- setdiff(cols, names(data))
  if (length(absent)) {
    abort(sprintf("`%s` names %s that `data` does not have: %s.", arg,
                  if (length(absent) == 1L) "a column" else "columns",
                  paste0("`", absent, "`", collapse = ", ")))
  }
  for (col in cols) {
    v <- .subset2(data, col)
    if (is.list(v) && !inherits(v, "POSIXlt") || length(dim(v)) == 2L) {
      abort(sprintf(paste("The column `%s` of `data`, named by `%s`, is a",
                          "%s column: give a column of one atomic value",
                          "per row."), col, arg,
                    if (is.list(v)) "list" else "matrix"))
    }
  }
}

# A panel for the id and period columns `keys` of `data` (the list of their
# names, `by` and `t`), with their fingerprints.
frame_build <- function(data, keys, sorted = FALSE, parts = 1L,
                        fingerprints = frame_fingerprints(data, keys)) {
  n <- nrow(data)
  g <- frame_ids(data, keys$by)
  check_group(g, n, "g")
  t <- if (!is.null(keys$t)) .subset2(data, keys$t)
  periods <- if (!is.null(t)) check_periods(t, n, "g", FALSE)
  panel <- build_panel(g, t, periods, n, sorted, parts,
                       c(g = keys$by[[1L]], t = keys$t %||% "t"),
                       keep_source = FALSE)
  structure(list(by = keys$by, t = keys$t, parts = parts,
                 fingerprints = fingerprints, panel = panel),
            class = "corvalen_frame_panel")
}

frame_ids <- function(data, by) {
  if (length(by) == 1L) .subset2(data, by) else .subset(data, by)
}

frame_fingerprints <- function(data, keys) {
  cols <- c(keys$by, keys$t)
  `names<-`(ops_fingerprint(.subset(data, cols), each = TRUE), cols)
}

# The prepared panel of a call in the data-frame form: the attached one
# while its columns are unchanged, else rebuilt from the current columns
# (with a message), or for a data frame without a panel, one made from
# `by` and `t` for this call.
#
# With `defer`, for the lag and group-statistics engines and the kernels:
# where the id and period columns can be read as the layout (see
# same_layout()), they are not checked here but beside the work of the
# call, and the panel comes with the current columns as its source and a
# `rebuild` function for the caller to use when their fingerprints differ.
frame_panel <- function(data, by, t, sorted, defer = FALSE) {
  kept <- attr(data, "corvalen_panel", exact = TRUE)
  if (is.null(kept)) {
    if (is.null(by)) {
      abort(paste("`data` carries no panel: attach one with",
                  "`panel_frame(data, by = ~id, t = ~year)`, or give `by`",
                  "(and `t`) in this call."))
    }
    check_flag(sorted, "sorted")
    return(frame_build(data, frame_keys(data, by, t), sorted,
                       fingerprints = NULL)$panel)
  }
  if (!inherits(kept, "corvalen_frame_panel")) {
    abort(paste("The attribute \"corvalen_panel\" of `data` is not a panel",
                "made by panel_frame(): attach one again."))
  }
  keys <- kept[c("by", "t")]
  contradict(by, keys$by, "by")
  contradict(t, keys$t, "t")
  absent <- setdiff(c(keys$by, keys$t), names(data))
  if (length(absent)) {
    abort(sprintf(paste("`data` has no column %s, which its panel was made",
                        "from (renamed or dropped?): attach the panel again",
                        "with panel_frame(), or remove it with",
                        "`attr(data, \"corvalen_panel\") <- NULL` and give",
                        "`by` and `t`."),
                  paste0("`", absent, "`", collapse = ", ")))
  }
  if (defer) {
    p <- deferred_panel(data, kept, keys)
    if (!is.null(p)) {
      p$rebuild <- function() frame_panel(data, by, t, sorted)
      return(structure(p, class = "corvalen_panel"))
    }
  }
  now <- frame_fingerprints(data, keys)
  if (identical(now, kept$fingerprints)) {
    return(kept$panel)
  }
  check_columns(data, c(keys$by, keys$t), "by")
  changed <- names(now)[now != kept$fingerprints]
  fresh <- frame_build(data, keys, FALSE, kept$parts, now)
  in_place <- inherits(data, "data.table")
  if (in_place) {
    # A data.table is changed by reference: so is its panel, once.
    ops_set_attr(data, "corvalen_panel", fresh)
  }
  rebuilt(changed, in_place)
  fresh$panel
}

# The kept panel with the current id and period columns as its source, to
# be checked by the lag engine as it reads them; NULL where they cannot be
# read as its layout.
deferred_panel <- function(data, kept, keys) {
  p <- unclass(kept$panel)
  if (!isTRUE(p$fused) || length(keys$by) != 1L || nrow(data) != p$n) {
    return(NULL)
  }
  g <- .subset2(data, keys$by)
  t <- if (!is.null(keys$t)) .subset2(data, keys$t)
  if (!fused_ids(g) || !fused_periods(t)) {
    return(NULL)
  }
  p$source <- list(g = g, t = t)
  p$fingerprint <- c(kept$fingerprints[[1L]],
                     if (is.null(t)) ops_fingerprint(NULL) else
                       kept$fingerprints[[2L]])
  p
}

# `by` or `t` given in a call on data with a panel must name its columns.
contradict <- function(given, kept, arg) {
  if (is.null(given)) {
    return(invisible())
  }
  names <- frame_names(given, arg)
  if (!identical(names, kept)) {
    abort(sprintf(paste("`%s` (%s) contradicts the panel attached to",
                        "`data`, made with `%s = ~%s`: leave `%s` out, or",
                        "attach another panel with panel_frame()."), arg,
                  paste(names, collapse = ", "), arg,
                  paste(kept %||% "(none)", collapse = " + "), arg))
  }
}

rebuilt <- function(changed, in_place) {
  cols <- paste0("`", changed, "`", collapse = ", ")
  msg <- sprintf(paste("The %s %s of `data` changed since its panel was",
                       "made (rows reordered, dropped or edited): the",
                       "panel was rebuilt from the current columns%s"),
                 if (length(changed) == 1L) "column" else "columns", cols,
                 if (in_place) {
                   ", and kept in the data.table."
                 } else {
                   ". Attach it again with panel_frame() to keep it."
                 })
  message(structure(class = c("corvalen_panel_rebuilt", "message",
                              "condition"),
                    list(message = paste0(msg, "\n"), call = user_call())))
}

# TRUE when a call is in the data-frame form: its data is a data frame
# that carries a panel, or `by` is given, or `frame` says the call names
# columns. Then checks that every argument after the data is named: `hint`
# holds the arguments that an unnamed one most likely meant, the likelier
# first. `g`, when given,
# is the call's second argument: the vector form when it is named `g` or
# holds ids for the data's rows (the columns of a panel frame passed with
# their ids keep its attribute).
frame_form <- function(data, by, call, hint, frame = FALSE, g = NULL,
                       env = parent.frame(2L)) {
  args <- call_args(call, env)
  named <- names(args) %||% character(length(args))
  if (!is.data.frame(data) || "g" %in% named || fits_rows(g, data) ||
      !(frame || !is.null(by) ||
        !is.null(attr(data, "corvalen_panel", exact = TRUE)))) {
    return(FALSE)
  }
  unnamed <- which(!nzchar(named))
  if (length(unnamed) > 1L) {
    # The first argument of `hint` that the call does not name already.
    free <- setdiff(hint, named)
    hint <- if (length(free)) free[[1L]] else hint[[1L]]
    value <- paste(deparse(args[[unnamed[[2L]]]], width.cutoff = 40L),
                   collapse = " ")
    if (nchar(value) > 40L) {
      value <- paste0(substr(value, 1L, 37L), "...")
    }
    abort(sprintf(paste("Every argument after the data must be named: did",
                        "you mean `%s = %s`?"), hint, value))
  }
  TRUE
}

# The arguments of `call`, made in `env`, as written: a `...` passed on
# by a wrapper function stands for the arguments of the wrapper's own `...`,
# with their names, so that positional ones are still told from named ones.
call_args <- function(call, env) {
  args <- as.list(call)[-1L]
  dots <- vapply(args, identical, TRUE, quote(...))
  if (!any(dots)) {
    return(args)
  }
  passed <- as.list(eval(quote(substitute(list(...))), env))[-1L]
  at <- which(dots)[[1L]]
  c(args[seq_len(at - 1L)], passed, args[-seq_len(at)][!dots[-seq_len(at)]])
}

# TRUE when `g` holds group ids for the rows of `data`, or is a prepared
# panel.
fits_rows <- function(g, data) {
  if (is.null(g)) {
    return(FALSE)
  }
  if (is_prepared(g)) {
    return(TRUE)
  }
  rows <- if (is.list(g) && !inherits(g, "POSIXlt") && length(g)) {
    length(g[[1L]])
  } else {
    length(g)
  }
  rows == nrow(data) && rows != 1L
}

# The panel and value columns of a lag or group-statistics call in the
# data-frame form.
frame_lag_args <- function(data, by, t, sorted, cols, skip = NULL,
                           defer = FALSE) {
  p <- frame_panel(data, by, t, sorted, defer)
  skip <- c(frame_skip(data, by, t), skip)
  list(panel = p, values = frame_values(data, cols, skip))
}

# For the grouped functions, whose value arguments name columns in the
# data-frame form (`first_differences(pdf, x = "y", cell_weight = "w")`):
# the data is the call's first unnamed argument, which lands in the value
# argument `v`, or in `g` when that is named. Returns NULL for a call in
# the vector form, else the panel and the named columns.
frame_kernel <- function(v, g, by, t, sorted, call, arg, other = list()) {
  data <- if (is.data.frame(v)) {
    v
  } else if (is.character(v) && is.data.frame(g)) {
    g
  }
  if (!frame_form(data, by, call, arg, env = parent.frame(2L),
                  frame = !is.data.frame(v),
                  g = if (is.data.frame(v)) g)) {
    return(NULL)
  }
  if (identical(data, v)) {
    v <- NULL
  }
  p <- frame_panel(data, by, t, sorted, defer = TRUE)
  values <- list(frame_column(data, v, arg))
  for (name in names(other)) {
    values[[name]] <- frame_column(data, other[[name]], name)
  }
  list(panel = p, values = values, data = data, names = v)
}

# The columns `cols` of `data` (by default every column but the panel's),
# as a list for the vector form.
frame_values <- function(data, cols, skip, arg = "cols") {
  if (is.null(cols)) {
    cols <- setdiff(names(data), skip)
    if (!length(cols)) {
      abort(sprintf("`data` has no columns besides its ids and periods: %s",
                    "nothing to compute."))
    }
  } else if (!is.character(cols) || anyNA(cols)) {
    abort(sprintf("`%s` must name columns of `data`, not %s.", arg,
                  describe(cols)))
  }
  check_columns(data, cols, arg)
  .subset(data, cols)
}

# One named column of `data`, for the arguments of the grouped functions
# that name a column in the data-frame form.
frame_column <- function(data, col, arg, required = TRUE) {
  if (is.null(col)) {
    if (required) {
      abort_missing(arg, sprintf("name its column, as `%s = \"%s\"`.", arg,
                                 if (arg == "x") "y" else arg))
    }
    return(NULL)
  }
  if (!is.character(col) || length(col) != 1L || is.na(col)) {
    abort(sprintf(paste("`%s` must name one column of `data` in the",
                        "data-frame form, not %s."), arg, describe(col)))
  }
  check_columns(data, col, arg)
  .subset2(data, col)
}

# The columns of a call's panel, left out of the default `cols`: those of
# the attached panel, or of `by` and `t` in the one-shot form.
frame_skip <- function(data, by, t) {
  kept <- attr(data, "corvalen_panel", exact = TRUE)
  if (inherits(kept, "corvalen_frame_panel")) {
    return(c(kept$by, kept$t))
  }
  c(frame_names(by, "by"), if (!is.null(t)) frame_names(t, "t"))
}

# In the vector form, the arguments of the data-frame form have no place.
check_vector_form <- function(cols, by, append = FALSE) {
  if (!is.null(cols) || !is.null(by)) {
    abort(sprintf(paste("`%s` names columns of a data frame: give the data",
                        "frame first, with its panel attached by",
                        "panel_frame() or with `by` (and `t`)."),
                  if (!is.null(cols)) "cols" else "by"))
  }
  if (!identical(append, FALSE)) {
    check_flag(append, "append")
    abort(paste("`append = TRUE` adds the results to a data frame: give the",
                "data frame first, with its panel attached by panel_frame()",
                "or with `by` (and `t`)."))
  }
}

# What the data-frame form returns for `data`. Without `append`: the
# results as they come, a data frame taking the class of `data` (a
# data.table or tibble stays one; other classes give a plain data frame).
# With `append`: a copy of `data`, never `data` itself, with the results
# added as new columns named `names` (by default the results' own names);
# a name that `data` has already is refused. `data` keeps its attributes,
# its attached panel among them.
frame_result <- function(data, out, append, names = NULL) {
  if (!identical(append, FALSE)) {
    check_flag(append, "append")
  }
  if (!append) {
    return(if (is.data.frame(out)) frame_of_class(data, out) else out)
  }
  cols <- if (is.data.frame(out)) unclass(out) else list(out)
  cols <- cols[seq_along(cols)]
  attributes(cols) <- NULL
  names(cols) <- names %||% names(out)
  clash <- intersect(names(cols), names(data))
  if (length(clash)) {
    abort(sprintf(paste("`append = TRUE` would add %s that `data` has",
                        "already: %s. Rename or drop %s first, or take the",
                        "result without `append`."),
                  if (length(clash) == 1L) "a column" else "columns",
                  paste0("`", clash, "`", collapse = ", "),
                  if (length(clash) == 1L) "it" else "them"))
  }
  if (inherits(data, "data.table") &&
      requireNamespace("data.table", quietly = TRUE)) {
    res <- data.table::copy(data)
    for (name in names(cols)) {
      data.table::set(res, j = name, value = cols[[name]])
    }
    return(res)
  }
  res <- data
  for (name in names(cols)) {
    res[[name]] <- cols[[name]]
  }
  attr(res, "corvalen_panel") <- attr(data, "corvalen_panel", exact = TRUE)
  res
}

# A data frame of results with the class of `data`: a data.table or a
# tibble, or else a plain data frame.
frame_of_class <- function(data, out) {
  if (inherits(data, "data.table") &&
      requireNamespace("data.table", quietly = TRUE)) {
    data.table::setDT(out)
    return(out)
  }
  if (inherits(data, "tbl_df")) {
    class(out) <- c("tbl_df", "tbl", "data.frame")
  }
  out
}

# `append = TRUE` adds one value per row.
check_append_by_group <- function(append, by_group) {
  if (isTRUE(append) && isTRUE(by_group)) {
    abort(paste("`append = TRUE` adds one value per row: leave `by_group`",
                "FALSE, or take the groups' results without `append`."))
  }
}
