# Argument checks. Every check first tests its argument with primitives that
# cost next to nothing on good input and builds its message only on failure,
# so that a call on ten rows pays a few hundred nanoseconds for all of them.

# Values, weights and cell weights: double, integer or logical vectors.
# Attributes such as names or dimensions are ignored; factors and 64-bit
# integers (whose doubles hold bits, not numbers) are refused.
check_numeric <- function(x, arg) {
  if ((is.double(x) || is.integer(x) || is.logical(x)) &&
      (!is.object(x) || !inherits(x, c("factor", "integer64")))) {
    return(invisible())
  }
  hint <- if (inherits(x, "integer64")) {
    "; convert it with as.double() first"
  } else {
    ""
  }
  stop(sprintf("`%s` must be a numeric vector, not %s%s.", arg, describe(x),
               hint), call. = FALSE)
}

check_length <- function(x, arg, n, ref) {
  if (length(x) != n) {
    stop(sprintf("`%s` must have the same length as `%s` (%.0f), not %.0f.",
                 arg, ref, n, length(x)), call. = FALSE)
  }
}

check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    stop(sprintf("`%s` must be TRUE or FALSE.", arg), call. = FALSE)
  }
}

# Group ids and periods of a grouped function; returns the periods as the
# kernels take them (NULL when they are optional and not given).
check_ids_periods <- function(g, t, n, ref, t_required) {
  # Plain integer ids and factors of the right length need no more checks
  # (is.integer() is FALSE for factors).
  if (length(g) != n || !(is.factor(g) || is.integer(g) && !is.object(g))) {
    check_group(g, n, ref)
  }
  if (is.double(t) && !is.object(t) && length(t) == n) {
    return(t)
  }
  if (is.null(t) && !t_required) {
    return(NULL)
  }
  check_periods(t, n, ref)
}

# Group ids: an atomic vector of ids, or a list or data frame of id columns.
# Any class over integer, double, character or logical storage is accepted:
# group_key() compares such ids by their values.
check_group <- function(g, n, ref) {
  if (is_id_vector(g)) {
    return(check_length(g, "g", n, ref))
  }
  if (is.list(g) && (!is.object(g) || is.data.frame(g))) {
    return(check_id_columns(g, n, ref))
  }
  stop(group_message(g, "`g`"), call. = FALSE)
}

check_id_columns <- function(g, n, ref) {
  if (length(g) == 0L) {
    stop("`g` must hold at least one id column, not an empty list.",
         call. = FALSE)
  }
  for (k in seq_along(g)) {
    col <- g[[k]]
    if (!is_id_vector(col)) {
      stop(group_message(col, column_label(g, k)), call. = FALSE)
    }
    if (length(col) != n) {
      stop(sprintf("%s must have the same length as `%s` (%.0f), not %.0f.",
                   column_label(g, k), ref, n, length(col)), call. = FALSE)
    }
  }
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
  sprintf(paste("%s must be a vector of group ids (integer, double,",
                "character, factor, logical, Date or POSIXct) or a list or",
                "data frame of such columns, not %s."), what, describe(g))
}

# Periods: numbers of any class with numeric storage. Returns the periods as
# the kernels take them: the vector itself, or for 64-bit integers the same
# values as doubles, converted exactly.
check_periods <- function(t, n, ref) {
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
    " Convert it to an integer period index first."
  } else {
    ""
  }
  stop(sprintf(paste0("`t` must be a numeric vector of periods (integer, ",
                      "double, Date, POSIXct or difftime), not %s.%s"),
               describe(t), hint), call. = FALSE)
}

describe <- function(x) {
  if (is.null(x)) {
    return("NULL")
  }
  if (is.factor(x)) {
    return("a factor")
  }
  if (is.object(x) && !is.data.frame(x)) {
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
