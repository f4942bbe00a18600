# Argument checks. Every check first tests its argument with primitives that
# cost next to nothing on good input and builds its message only on failure,
# so that a call on ten rows pays a few hundred nanoseconds for all of them.

# Raises an error of class "corvalen_error" that carries the user's call to
# the exported function it came from, so that R prints "Error in
# first_differences(x, g, t, n) : ..." whichever helper found the fault.
# Finding the call walks the frames, which costs only on the error path.
abort <- function(message, call = user_call()) {
  stop(errorCondition(message, class = "corvalen_error", call = call))
}

# The call of the innermost frame that runs one of the exported functions,
# as the user wrote it (sys.call(), not match.call()); NULL when none does.
user_call <- function() {
  ns <- topenv()
  exported <- lapply(c(getNamespaceExports(ns), "print.corvalen_panel"),
                     get, envir = ns)
  for (i in rev(seq_len(sys.nframe()))) {
    f <- sys.function(i)
    for (e in exported) {
      if (identical(f, e)) {
        return(sys.call(i))
      }
    }
  }
  NULL
}

# Warns with a condition of class "corvalen_warning" that carries the
# user's call, as abort() does for errors.
warn <- function(message, call = user_call()) {
  warning(warningCondition(message, class = "corvalen_warning", call = call))
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# A required argument left out: says what to pass.
abort_missing <- function(arg, what = NULL) {
  what <- what %||% switch(arg,
    x = "give one value per row.",
    w = "give one weight per row.",
    g = paste("give one group id per row, a list of id columns, or a panel",
              "made by prepare_panel()."),
    t = paste("give one period per row, or pass a panel made by",
              "prepare_panel(g, t) as `g`."),
    cell_weight = "give one cell weight per row.",
    "give it a value.")
  abort(sprintf("`%s` is missing: %s", arg, what))
}

# Values, weights and cell weights: double, integer or logical vectors.
# Attributes such as names or dimensions are ignored; factors and 64-bit
# integers (whose doubles hold bits, not numbers) are refused.
check_numeric <- function(x, arg) {
  if ((is.double(x) || is.integer(x) || is.logical(x)) &&
      (!is.object(x) || !inherits(x, c("factor", "integer64")))) {
    return(invisible())
  }
  hint <- if (is.null(x)) {
    ". A misspelt column of a data frame is NULL: check its name"
  } else if (inherits(x, "integer64")) {
    "; convert it with as.double() first"
  } else if (is.data.frame(x)) {
    sprintf("; pass one of its columns, such as `df$%s`",
            if (arg == "x") "y" else arg)
  } else if (is.list(x)) {
    "; pass an atomic vector (a list column holds one object per row)"
  } else {
    ""
  }
  abort(sprintf("`%s` must be a numeric vector, not %s%s.", arg, describe(x),
                hint))
}

check_length <- function(x, arg, n, ref) {
  if (length(x) != n) {
    abort(length_message(sprintf("`%s`", arg), ref, n, length(x)))
  }
}

# Ids or periods of length 1 beside longer values are most often a column's
# name in place of the column, or a call made once per group under
# data.table's `by =` or a grouped dplyr verb, where each call sees one id.
length_message <- function(what, ref, n, len) {
  msg <- sprintf("%s must have the same length as `%s` (%.0f), not %.0f.",
                 what, ref, n, len)
  if (len == 1 && n > 1 && !grepl("^`(x|w|cell_weight)`$", what)) {
    msg <- paste(msg, "Pass the column itself (`df$unit`), not its name;",
                 "under data.table's `by =` or a grouped dplyr verb each",
                 "call sees one id, so call the function on the whole table",
                 "without grouping.")
  }
  msg
}

check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    abort(sprintf("`%s` must be TRUE or FALSE.", arg))
  }
}

check_parts <- function(parts) {
  if (!is.numeric(parts) || length(parts) != 1L || !is.finite(parts) ||
      parts < 1 || parts != round(parts) || is.object(parts)) {
    abort(sprintf("`parts` must be one whole number of at least 1, not %s.",
                  if (is.numeric(parts) && length(parts) == 1L) {
                    format(parts)
                  } else {
                    describe(parts)
                  }))
  }
}

# Group ids and periods of a grouped function; returns the periods as the
# kernels take them (NULL when they are optional and left out). `t` is not
# touched when it was left out, so a missing argument is never evaluated.
check_ids_periods <- function(g, t, t_given, n, ref, t_required) {
  # Plain integer ids and factors of the right length need no more checks
  # (is.integer() is FALSE for factors), unless held as a matrix.
  if (length(g) != n || !(is.factor(g) || is.integer(g) && !is.object(g)) ||
      !is.null(dim(g))) {
    check_group(g, n, ref)
  }
  if (!t_given) {
    if (t_required) abort_missing("t")
    return(NULL)
  }
  if (is.double(t) && !is.object(t) && length(t) == n) {
    return(t)
  }
  check_periods(t, n, ref, t_required)
}

# Group ids: an atomic vector of ids, or a list or data frame of id columns.
# Any class over integer, double, character or logical storage is accepted:
# group_key() compares such ids by their values.
check_group <- function(g, n, ref) {
  if (is_id_vector(g)) {
    if (length(dim(g)) == 2L) abort_matrix_ids(g, "`g`")
    return(check_length(g, "g", n, ref))
  }
  if (is.list(g) && (!is.object(g) || is.data.frame(g))) {
    return(check_id_columns(g, n, ref))
  }
  abort(group_message(g, "`g`"))
}

check_id_columns <- function(g, n, ref) {
  if (length(g) == 0L) {
    abort("`g` must hold at least one id column, not an empty list.")
  }
  # A list with one element per row is more likely a list column than that
  # many id columns.
  hint <- if (!is.data.frame(g) && length(g) == n && n > 1) {
    paste0(" `g` looks like a list column (one element per row): pass an ",
           "atomic vector of ids, or a list of id columns.")
  } else {
    ""
  }
  for (k in seq_along(g)) {
    col <- g[[k]]
    if (!is_id_vector(col)) {
      abort(paste0(group_message(col, column_label(g, k)), hint))
    }
    if (length(dim(col)) == 2L) abort_matrix_ids(col, column_label(g, k))
    if (length(col) != n) {
      abort(if (nzchar(hint)) {
        paste0(sprintf("%s must have the same length as `%s` (%.0f), not %.0f.",
                       column_label(g, k), ref, n, length(col)), hint)
      } else {
        length_message(column_label(g, k), ref, n, length(col))
      })
    }
  }
}

# Ids held as a matrix, even of one column, are refused: its elements
# would be read as one vector of ids.
abort_matrix_ids <- function(g, what) {
  abort(sprintf(paste("%s must not be a matrix (it has %s): pass id",
                      "columns as a data frame or a list, such as",
                      "`list(firm, plant)`, whose combinations of values",
                      "are the groups."), what,
                count_of(ncol(g), "column")))
}

# is.integer() is FALSE for factors, whose codes are integers.
is_id_vector <- function(x) {
  is.integer(x) || is.double(x) || is.character(x) || is.logical(x) ||
    is.factor(x)
}

column_label <- function(g, k) {
  label <- names(g)[k]
  if (is.null(label) || is.na(label) || !nzchar(label)) {
    sprintf("Column %d of `g`", k)
  } else {
    sprintf("Column `%s` of `g`", label)
  }
}

group_message <- function(g, what) {
  if (inherits(g, "POSIXlt")) {
    return(sprintf(paste("%s must not be a POSIXlt date-time: convert it",
                         "with as.POSIXct() first."), what))
  }
  hint <- if (is.null(g)) {
    " A misspelt column of a data frame is NULL: check its name."
  } else if (is.list(g)) {
    " Pass an atomic vector (a list column holds one object per row)."
  } else {
    ""
  }
  sprintf(paste0("%s must be a vector of group ids (integer, double, ",
                 "character, factor, logical, Date, POSIXct, difftime or ",
                 "integer64) or a list or data frame of such columns, ",
                 "not %s.%s"), what, describe(g), hint)
}

# Periods: numbers of any class with numeric storage. Returns the periods as
# the kernels take them: the vector itself, or for 64-bit integers the same
# values as doubles, converted exactly.
check_periods <- function(t, n, ref, t_required = TRUE) {
  if (inherits(t, c("yearmon", "yearqtr"))) {
    # zoo's months and quarters count years in fractions: number them as
    # consecutive months and quarters, as period_index() does.
    check_length(t, "t", n, ref)
    return(zoo_periods(t, if (inherits(t, "yearmon")) "month" else "quarter"))
  }
  if ((is.double(t) || is.integer(t) || is.logical(t)) &&
      (!is.object(t) || !inherits(t, c("factor", "integer64")))) {
    check_length(t, "t", n, ref)
    return(t)
  }
  if (inherits(t, "integer64")) {
    check_length(t, "t", n, ref)
    return(int64_to_double(t, "t"))
  }
  hint <- if (inherits(t, "POSIXlt")) {
    " Convert it with as.POSIXct() first."
  } else if (is.factor(t) || is.character(t)) {
    paste(" Convert it to a numeric period index first:",
          "as.integer(as.character(t)) for numbers stored as text or as",
          "factor levels (as.integer() of a factor gives its level codes),",
          "period_index() for dates.")
  } else if (is.null(t)) {
    paste0(" A misspelt column of a data frame is NULL: check its name",
           if (t_required) "." else ", or leave `t` out for no periods.")
  } else if (inherits(t, "formula")) {
    paste(" A formula names a column of a data frame: give the data frame",
          "first, with `by` (and `t`) naming its columns.")
  } else {
    ""
  }
  abort(sprintf(paste0("`t` must be a numeric vector of periods (integer, ",
                       "double, Date, POSIXct or difftime), not %s.%s"),
                describe(t), hint))
}

describe <- function(x) {
  if (is.null(x)) {
    return("NULL")
  }
  if (is.factor(x)) {
    return("a factor")
  }
  if (is.data.frame(x)) {
    return("a data frame")
  }
  if (is.object(x)) {
    return(sprintf("an object of class <%s>", paste(class(x),
                                                     collapse = "/")))
  }
  type <- typeof(x)
  if (type %in% c("closure", "builtin", "special")) {
    return("a function")
  }
  article <- if (grepl("^[aeiou]", type)) "an" else "a"
  kind <- if (is.atomic(x)) paste(type, "vector") else type
  paste(article, kind)
}

# The values of the lag functions: an atomic vector, or a data frame or
# named list of atomic columns of one length. Returns the columns, their
# names (NULL for one vector), whether a frame was given and the number of
# rows. With `numeric = TRUE` every column must be numeric.
check_lag_values <- function(x, numeric) {
  frame <- is.list(x) && !inherits(x, "POSIXlt")
  if (!frame) {
    check_lag_column(x, "x", numeric)
    return(list(values = list(x), names = NULL, frame = FALSE,
                rows = length(x)))
  }
  if (is.object(x) && !is.data.frame(x)) {
    abort(sprintf(paste("`x` must be an atomic vector, or a data frame or",
                        "named list of columns, not %s."), describe(x)))
  }
  label <- names(x)
  if (!length(x) || is.null(label) || anyNA(label) || !all(nzchar(label))) {
    abort(paste("`x` must be an atomic vector, or a data frame or named",
                "list of at least one column, each with a name."))
  }
  rows <- length(x[[1L]])
  x <- unclass(x)
  for (k in seq_along(x)) {
    col <- x[[k]]
    what <- sprintf("Column `%s` of `x`", label[[k]])
    check_lag_column(col, what, numeric)
    if (length(col) != rows) {
      abort(sprintf("%s has %.0f rows, not %.0f as the first column.",
                    what, length(col), rows))
    }
  }
  list(values = x, names = label, frame = TRUE, rows = rows)
}

check_lag_column <- function(col, what, numeric) {
  if (numeric) {
    if ((is.double(col) || is.integer(col) || is.logical(col)) &&
        (!is.object(col) || !inherits(col, c("factor", "integer64")))) {
      return(invisible())
    }
    need <- "a numeric vector"
  } else {
    if (is.atomic(col) && !is.null(col) && is.null(dim(col))) {
      return(invisible())
    }
    need <- "an atomic vector"
  }
  arg <- if (what == "x") "`x`" else what
  hint <- if (is.null(col)) {
    " A misspelt column of a data frame is NULL: check its name."
  } else if (inherits(col, "POSIXlt")) {
    " Convert it with as.POSIXct() first."
  } else if (inherits(col, "integer64")) {
    " Convert it with as.double() first."
  } else if (!is.null(dim(col))) {
    " Pass a data frame or a named list of its columns."
  } else if (is.list(col)) {
    " A list column holds one object per row: pass an atomic vector."
  } else {
    ""
  }
  abort(sprintf("%s must be %s, not %s.%s", arg, need,
                if (is.null(dim(col))) describe(col) else "a matrix", hint))
}

# Steps of the lag functions: distinct non-zero whole numbers within
# +-2^53 (beyond that, doubles no longer hold every whole number), returned
# as doubles.
check_steps <- function(n, columns = 1L) {
  # The result has one column per step and value column: more than a data
  # frame holds is refused before the steps are read.
  if (is.numeric(n) && length(n) * columns > .Machine$integer.max) {
    abort(sprintf(paste("`n` gives %s steps, which with %s would make %s",
                        "columns, more than the 2^31 - 1 that R holds."),
                  fmt_count(length(n)), count_of(columns, "value column"),
                  fmt_count(length(n) * columns)))
  }
  if (!whole_steps(n)) {
    what <- if ((is.integer(n) || is.double(n)) && !is.object(n) &&
                length(n) && length(n) <= 5L) {
      paste(format(n, trim = TRUE, digits = 15), collapse = ", ")
    } else if (is.numeric(n) && !is.object(n) && !length(n)) {
      "an empty vector"
    } else {
      describe(n)
    }
    abort(sprintf(paste("`n` must be whole numbers of at most 2^53 in",
                        "size (positive for lags, negative for leads, 0 for",
                        "the column itself), not %s."), what))
  }
  if (!distinct_steps(n)) {
    abort(sprintf(paste("`n` must not repeat a step: %s is given more than",
                        "once."), format(n[[anyDuplicated(n)]],
                                         digits = 15)))
  }
  as.double(n)
}

# Whether `n` holds whole numbers within +-2^53 (integers are whole and
# within it already; an infinite double is beyond it).
whole_steps <- function(n) {
  (is.integer(n) || is.double(n)) && !is.object(n) && length(n) &&
    !anyNA(n) && (is.integer(n) || all(n == trunc(n) & abs(n) <= 2^53))
}

# Whether the steps `n` (whole numbers) are distinct. (The default method
# itself: the dispatch of anyDuplicated() costs more than the test on a
# few steps.)
distinct_steps <- function(n) {
  length(n) == 1L || !anyDuplicated.default(n)
}

# On a length mismatch between the first argument and the ids: when the ids
# and every other per-row argument agree with each other, the first
# argument is the odd one out, and the message says so rather than blaming
# the ids. `others` are the other per-row arguments, by name.
check_first_length <- function(arg, n, others) {
  lens <- vapply(others, length, 0)
  if (length(lens) >= 2L && all(lens == lens[[1L]]) && lens[[1L]] != n) {
    abort(sprintf("`%s` has %.0f rows, but %s have %.0f: give one %s per row.",
                  arg, n, and_list(paste0("`", names(others), "`")),
                  lens[[1L]], if (arg == "w") "weight" else "value"))
  }
}

# One of the strings `choices`, the first where the argument was left at
# its default (all the choices), as match.arg() takes it but without
# partial matching.
choice_arg <- function(x, choices, arg) {
  if (identical(x, choices)) {
    return(choices[[1L]])
  }
  if (!is.character(x) || length(x) != 1L || !x %in% choices) {
    quoted <- paste0("\"", choices, "\"")
    abort(sprintf("`%s` must be %s, not %s.", arg,
                  if (length(choices) == 2L) {
                    paste(quoted, collapse = " or ")
                  } else {
                    paste("one of", and_list(quoted))
                  },
                  show_value(x)))
  }
  x
}

and_list <- function(x) {
  if (length(x) < 2L) {
    return(x)
  }
  paste(paste(x[-length(x)], collapse = ", "), "and", x[[length(x)]])
}
