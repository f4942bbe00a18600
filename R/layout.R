# The layout of a panel's rows: the kernels read rows in order of group
# and then period and compare each row with its neighbours only; these
# functions put the rows in that order when they are not in it already,
# and put results back in the input order.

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
