# The layout of a panel's rows: the kernels read rows in order of group
# and then period and compare each row with its neighbours only; these
# functions put the rows in that order when they are not in it already,
# and put results back in the input order.

# Rows per block in the blocked scan of run_starts(): big enough that R's
# per-call overhead vanishes, small enough that its temporaries stay modest.
block_rows <- 65536L

# Largest number of rows whose string or fractional ids are coded by the
# row of each id's first appearance, as match() codes them; on more rows,
# ids that come back after other ids are coded by the order of their
# values, so that the layout puts their groups in that order.
hash_rows <- 262144L

# Lays out the rows for a kernel. Returns a list with `code` and `t`, the
# group codes and periods in the order the kernel reads them, and `o`, the
# permutation that puts the rows in that order, or NULL when they are in it
# already (then `code` and `t` are in row order). Missing codes and periods
# sort last; rows that share a group and a period keep their input order.
# With gather = FALSE, rows put in order keep `code` and `t` in input
# order, marked `gathered = FALSE`, for prepare_panel() to gather part by
# part.
# With groups = TRUE (the group statistics), ids coded here (strings,
# fractions) may give instead ops_dense_groups()'s group numbers of the rows
# in input order, where the periods rise within each group as they are.
# With ordered = FALSE the groups may come in any order (each row's result
# is the same whatever the order): ids are then coded by first appearance,
# without putting them in order of value.
# With need_t = FALSE the periods only order the rows and `t` is left out of
# the result, which saves putting them in order. With print = TRUE, string
# ids come with `print`, their fingerprint as fingerprints() takes it,
# taken while they are coded (NULL where it could not be).
#
# Ids are coded and rows ordered in compiled code (ops_id_codes(),
# ops_order_rows()): strings by one hash of their cached addresses, rows
# by counting passes over the codes and, group by group, the periods.
#
# On more rows than R orders at once, rows not in order come with `cuts`:
# the parts, of at least `parts`, that the rows are cut into (see
# part_cuts()), each ordered on its own; prepare_panel() cuts other panels
# itself.
layout_rows <- function(g, t, sorted, need_t = TRUE, parts = 1L,
                        gather = TRUE, print = FALSE, groups = FALSE,
                        ordered = TRUE) {
  if (is.object(t)) {
    t <- unclass(t)
  }
  key <- if (is.integer(g) && !is.object(g)) g else group_key(g)
  integer_key <- is.integer(key)
  # Rows in order need no sorting, at any length.
  if (integer_key && sorted) {
    return(list(code = key, t = t, o = NULL))
  }
  if (length(key) > limits$split_rows) {
    if (integer_key && in_order(key, t)) {
      return(list(code = key, t = t, o = NULL))
    }
    return(layout_long(key, t, sorted, parts))
  }
  ids_print <- NULL
  if (!integer_key) {
    # Run numbers where the rows are taken as sorted; otherwise codes by
    # first appearance while no id comes back after another, so that rows
    # in order need no sorting, and by value where one does.
    mode <- if (length(key) <= hash_rows || !ordered) 0L else
      if (sorted) 1L else 2L
    # (The fingerprint of a list of one column is not that of the column.)
    coded <- ops_id_codes(key, mode, print && is.character(g))
    key <- coded$code
    ids_print <- coded$print
    if (sorted) {
      return(list(code = key, t = t, o = NULL, print = ids_print))
    }
    if (groups && !in_order(key, t)) {
      # The codes are at most the rows in number: group numbers in input
      # order need no sorting where the periods allow it.
      d <- ops_dense_groups(key, if (is.logical(t)) as.integer(t) else t)
      if (!is.null(d)) {
        return(d)
      }
    }
  }
  p <- sort_rows(key, t, need_t, gather)
  p$print <- ids_print
  p
}

# Sorts rows by integer code and period, as a radix order of both would.
sort_rows <- function(code, t, need_t, gather = TRUE) {
  p <- ops_order_rows(code, t, need_t, gather)
  if (!gather && !is.null(p$o)) {
    # Codes and periods stay in input order, for split_layout() to gather
    # part by part.
    p$gathered <- FALSE
  }
  p
}

radix_order <- function(key, t) {
  if (is.null(t)) {
    order(key, na.last = TRUE, method = "radix")
  } else {
    order(key, t, na.last = TRUE, method = "radix")
  }
}

# TRUE when the rows are in order: integer codes ascend, missing codes
# last, and the periods rise or repeat within each group, missing periods
# last; one compiled pass.
in_order <- function(code, t) {
  ops_in_order(code, t)
}

# First row of every run of equal values of an atomic key (missing values
# equal to each other), scanned in blocks that overlap by one row.
run_starts <- function(key) {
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

# Puts results computed on ordered rows back in the input order.
restore_order <- function(x, o) {
  out <- x
  out[o] <- x
  out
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
