# Panels in parts. Every grouped computation is local to a group, so a panel
# cut into parts that each hold whole groups gives, part by part, the same
# bits as one call. Parts are consecutive groups of the ordered layout, cut
# at about n / k rows; they run one after another in this process, or as
# futures under the plan the user set when the future package is installed.

# Limits that tests may lower. `split_rows` is the most rows R's radix order
# sorts (vectors of 2^31 rows or more are refused): panels with more rows
# are cut into parts of at most that many rows, each ordered on its own.
limits <- new.env(parent = emptyenv())
limits$split_rows <- 2^31 - 1
# Rows per chunk where base functions are applied to a long vector piece by
# piece (unique(), tabulate(), writeBin()).
limits$chunk_rows <- 2^27
# Parts of at least this many rows, run in sequence, are followed by a
# minor garbage collection (see run_parts()).
limits$collect_rows <- 2^16

# Starts, in the ordered layout, of k parts of consecutive groups: part j
# begins with the first group that has at least ceiling(j * n / k) rows
# before it, so no part holds more than ceiling(n / k) rows plus its largest
# group. `starts` are the first rows of the groups in the ordered layout.
# Returns k + 1 cut points; part j holds rows cuts[j] to cuts[j + 1] - 1.
# Parts that hold rows come first and empty parts after them. Row counts
# are doubles, so that j * n never overflows.
part_cuts <- function(starts, n, k) {
  if (k < 2L) {
    return(c(1, n + 1))
  }
  want <- ceiling(as.double(seq_len(k - 1L)) * n / k)
  first <- findInterval(want, starts - 1, left.open = TRUE) + 1L
  at <- starts[first[first <= length(starts)]]
  # Several targets can fall on one group start when groups are large
  # against n / k: their parts would be empty between parts with rows.
  at <- unique(at)
  c(1, at, rep(n + 1, k - length(at)))
}

# Cuts into at least k parts of at most limits$split_rows rows each,
# doubling k until every part fits. A group larger than the limit can never
# fit and is refused.
fitting_cuts <- function(starts, n, k) {
  lim <- limits$split_rows
  size <- diff(c(starts, n + 1))
  if (length(size) && max(size) > lim) {
    abort(sprintf(paste("A group holds %s rows, more than the %s rows that",
                        "one group may hold (R's radix order sorts at most",
                        "2^31 - 1 rows at a time)."),
                  fmt_count(max(size)), fmt_count(lim)))
  }
  k <- max(k, ceiling(n / lim))
  repeat {
    cuts <- part_cuts(starts, n, k)
    if (max(diff(cuts)) <= lim) {
      return(cuts)
    }
    k <- 2 * k
  }
}

# Layout of a panel of more rows than R can order at once: the groups are
# numbered, counted and assigned to parts in order of their codes without
# sorting, then each part is ordered on its own. The parts concatenated are
# the layout that one radix order by code and period would give. `key` is
# what group_key() returned.
layout_long <- function(key, t, sorted, k) {
  n <- length(key)
  if (!is.integer(key)) {
    key <- self_match(key)
  }
  if (sorted || in_order(key, t)) {
    cuts <- fitting_cuts(run_starts(key), n, k)
    return(list(code = key, t = t, o = NULL, cuts = cuts))
  }
  d <- dense_codes(key)
  bin <- d$v + 1L
  counts <- chunked_tabulate(bin, d$size)
  present <- which(counts > 0)
  starts <- cumsum(c(1, counts[present]))[seq_along(present)]
  cuts <- fitting_cuts(starts, n, k)
  # Each code's part, then each row's.
  part_of_bin <- integer(d$size)
  part_of_bin[present] <- findInterval(starts, cuts)
  part <- part_of_bin[bin]
  o <- vector("list", length(cuts) - 1L)
  for (j in seq_along(o)) {
    rows <- which(part == j)
    o[[j]] <- rows[radix_order(bin[rows], t[rows])]
  }
  rm(part)
  list(code = lapply(o, function(rows) bin[rows]),
       t = if (!is.null(t)) lapply(o, function(rows) t[rows]), o = o,
       cuts = cuts)
}

# Codes by first appearance, equal exactly where the values are equal
# (missing values too), like match(x, x). match() takes a long `x` but not
# a long table, so on long vectors the table of distinct values is built
# chunk by chunk. Strings and doubles (whose NaN are NA already) are coded
# in compiled code, by one hash.
self_match <- function(x) {
  n <- length(x)
  if (n <= limits$split_rows) {
    if (is.character(x) || is.double(x)) {
      return(ops_id_codes(x, 0L)$code)
    }
    return(match(x, x))
  }
  step <- limits$chunk_rows
  seen <- NULL
  for (start in seq(1, n, by = step)) {
    seen <- unique(c(seen, unique(x[start:min(start + step - 1, n)])))
  }
  match(x, seen)
}

# tabulate() on a long vector of bins, with counts summed as doubles.
chunked_tabulate <- function(bin, nbins) {
  n <- length(bin)
  step <- limits$chunk_rows
  if (n <= step) {
    return(as.double(tabulate(bin, nbins)))
  }
  counts <- double(nbins)
  for (start in seq(1, n, by = step)) {
    counts <- counts + tabulate(bin[start:min(start + step - 1, n)], nbins)
  }
  counts
}

#' Which part each row of a prepared panel belongs to
#'
#' Returns, for every row of a panel made by [prepare_panel()] with
#' `parts`, the number of the part that holds it, in the input order of the
#' rows. Use it to split data at rest: one file per part, or a partitioning
#' column for a database or a distributed engine. Each part holds whole
#' groups, so every part can be computed on its own.
#'
#' @param p A panel made by [prepare_panel()].
#' @return An integer vector with one element per row, each in `1..k` for a
#'   panel of `k` parts.
#' @export
#' @examples
#' p <- with(example_panel, prepare_panel(unit, period, parts = 3))
#' part <- panel_parts(p)
#' table(part)
#' # Every unit lies in one part.
#' all(tapply(part, example_panel$unit, function(v) length(unique(v))) == 1)
panel_parts <- function(p) {
  if (missing(p)) abort_missing("p", "give a panel made by prepare_panel().")
  if (!is_prepared(p)) {
    abort(sprintf("`p` must be a panel made by prepare_panel(), not %s.",
                  describe(p)))
  }
  p <- unclass(p)
  check_fresh(p)
  cuts <- p$cuts %||% c(1, p$n + 1)
  k <- length(cuts) - 1L
  if (is.null(p$o)) {
    return(rep.int(seq_len(k), diff(cuts)))
  }
  out <- integer(p$n)
  for (j in seq_len(k)) {
    out[part_rows(p, cuts, j)] <- j
  }
  out
}

# Runs a kernel on each part of a panel and assembles the results in the
# input order. `kernel` names the routine ("rev", "fdtr" or "fes"), `cols`
# are its value columns in input order. Each part gets only its own slices.
# Under the sequential plan (or without the future package) the parts run
# here one at a time, so that only one part's slices exist at once; under
# any other plan each part runs as one future. A part that fails, whatever
# the reason (its slices, the routine, a worker that dies, a scheduler's
# job), stops the call with one error that names it, and no result.
run_parts <- function(kernel, p, cols) {
  cuts <- p$cuts
  k <- length(cuts) - 1L
  todo <- which(diff(cuts) > 0)
  res <- NULL
  if (use_futures()) {
    res <- run_futures(kernel, p, cols, cuts, todo)
    stop_on_failure(res, todo, k)
  }
  # The results are placed in vectors local to this frame, which R then
  # modifies in place.
  n <- length(cols[[1L]])
  if (kernel == "fes") {
    delta_D <- double(n)
    s_gt <- integer(n)
    abs_delta_D <- double(n)
    nat_weight <- double(n)
    keep <- logical(n)
  } else {
    out <- double(n)
  }
  for (i in seq_along(todo)) {
    j <- todo[[i]]
    rows <- part_rows(p, cuts, j)
    if (is.null(res)) {
      r <- run_part(kernel, p, cols, cuts, j, rows)
      check_part(r, j, k)
    } else {
      r <- res[[i]]
      res[i] <- list(NULL)
    }
    if (kernel == "fes") {
      delta_D[rows] <- r$delta_D
      s_gt[rows] <- r$s_gt
      abs_delta_D[rows] <- r$abs_delta_D
      nat_weight[rows] <- r$nat_weight
      keep[rows] <- r$keep
    } else {
      out[rows] <- r
    }
    r <- NULL
    # The part's slices and the routine's results are garbage now. They are
    # the youngest objects, so a minor collection frees them at little cost
    # and the next part reuses their memory, where R's collector would let
    # several parts' worth pile up first. Tiny parts are left to it.
    if (length(rows) >= limits$collect_rows && is.null(res)) {
      rows <- NULL
      gc(verbose = FALSE, full = FALSE)
    }
  }
  if (kernel == "fes") {
    list(delta_D = delta_D, s_gt = s_gt, abs_delta_D = abs_delta_D,
         nat_weight = nat_weight, keep = keep)
  } else {
    out
  }
}

# Whether a panel in parts runs part by part. Rows already in order need no
# temporaries in one call, which gives the same bits as the parts, so in
# sequence they run as one call; under a parallel plan they run by parts.
by_parts <- function(p) {
  !is.null(p$o) || use_futures()
}

use_futures <- function() {
  requireNamespace("future", quietly = TRUE) &&
    !inherits(future::plan(), "sequential")
}

# One future per part, each given only its part's task. Building a task
# (slicing the columns) and collecting its value are both guarded, so every
# failure comes back as a value for stop_on_failure() to report.
run_futures <- function(kernel, p, cols, cuts, todo, extra = NULL) {
  k <- length(cuts) - 1L
  futures <- lapply(todo, function(j) {
    tryCatch({
      task <- part_task(kernel, p, cols, cuts, j, part_rows(p, cuts, j),
                        extra)
      future::future(quote(run_task(task)), substitute = FALSE,
                     globals = list(run_task = run_task, task = task),
                     packages = "Corvalen", seed = NULL,
                     label = sprintf("corvalen-part-%d-of-%d", j, k))
    }, error = part_failure)
  })
  lapply(futures, function(f) {
    if (inherits(f, "corvalen_part_failure")) f else part_value(f)
  })
}

# The value of a part's future, or its failure. Warnings raised on the way
# to a failure (a forked worker that died warns that it delivered nothing
# before the future fails) belong to that failure and are dropped; those of
# a part that succeeds are passed on.
part_value <- function(f) {
  warned <- list()
  r <- withCallingHandlers(
    tryCatch(future::value(f), error = part_failure),
    warning = function(w) {
      warned[[length(warned) + 1L]] <<- w
      invokeRestart("muffleWarning")
    })
  if (!inherits(r, "corvalen_part_failure")) {
    for (w in warned) warning(w)
  }
  r
}

part_failure <- function(e) {
  structure(list(condition = e), class = "corvalen_part_failure")
}

# Stops with one error for the first part that failed, naming it and
# keeping its message: the same error whether the parts ran in sequence
# (which stops at the first failure) or as futures.
stop_on_failure <- function(res, parts, k) {
  for (i in seq_along(res)) {
    check_part(res[[i]], parts[[i]], k)
  }
}

# Positions of part j in the ordered layout, and its rows in input order.
part_positions <- function(cuts, j) {
  from <- cuts[[j]]
  to <- cuts[[j + 1L]] - 1
  if (to < from) {
    return(integer())
  }
  # An integer range is a compact sequence, which R subsets without
  # building the index.
  if (to <= .Machine$integer.max) as.integer(from):as.integer(to) else
    seq.int(from, to)
}

# Rows that are not in order keep their layout part by part (see
# split_layout()); rows in order keep one layout, sliced when needed.
part_rows <- function(p, cuts, j) {
  if (is.list(p$o)) p$o[[j]] else part_positions(cuts, j)
}

# `extra` holds what a kernel needs beyond its slices (the steps of a lag
# call, say).
part_task <- function(kernel, p, cols, cuts, j, rows, extra = NULL) {
  if (is.list(p$code)) {
    code <- p$code[[j]]
    t <- if (!kernel %in% c("rev", "stat")) p$t[[j]]
  } else {
    pos <- part_positions(cuts, j)
    code <- p$code[pos]
    t <- if (!kernel %in% c("rev", "stat")) p$t[pos]
  }
  c(list(kernel = kernel, code = code, t = t,
         cols = lapply(cols, `[`, rows)), extra)
}

# A layout of rows not in order, cut into parts, held as one vector of
# codes, periods and rows per part: each part's kernel then reads its own
# vectors without slicing them out of the whole on every call.
split_layout <- function(p) {
  if (is.null(p$o) || is.null(p$cuts)) {
    return(p)
  }
  pos <- lapply(seq_len(length(p$cuts) - 1L), part_positions, cuts = p$cuts)
  if (isFALSE(p$gathered)) {
    # Codes and periods in input order: each part gathers its own rows, so
    # that the whole panel is never gathered once more before splitting.
    o <- lapply(pos, function(i) p$o[i])
    p$code <- lapply(o, function(rows) p$code[rows])
    if (!is.null(p$t)) {
      p$t <- lapply(o, function(rows) p$t[rows])
    }
    p$o <- o
    p$gathered <- NULL
    return(p)
  }
  for (field in c("code", "t", "o")) {
    v <- p[[field]]
    if (!is.null(v)) {
      p[[field]] <- lapply(pos, function(i) v[i])
    }
  }
  p
}

# Cut points of k parts of an ordered layout, as part_cuts() gives them,
# found by looking at the codes only near each target row rather than at
# every group start. `code` is in layout order, or in input order with `o`
# the permutation into layout order. Many parts go through part_cuts().
layout_cuts <- function(code, o, n, k) {
  if (k < 2L || k > 1024L) {
    if (!is.null(o)) {
      code <- code[o]
    }
    return(part_cuts(run_starts(code), n, k))
  }
  want <- ceiling(as.double(seq_len(k - 1L)) * n / k)
  at <- double(k - 1L)
  last <- 1
  for (j in seq_along(want)) {
    # A target before the last cut found shares it: no group starts between.
    from <- want[[j]] + 1
    last <- if (from <= last) last else next_start(code, o, from, n)
    at[[j]] <- last
  }
  at <- unique(at[at <= n])
  c(1, at, rep(n + 1, k - length(at)))
}

# The first row at or after `from` (at least 2) whose code differs from the
# row before it, or n + 1: scanned in windows that double in length.
next_start <- function(code, o, from, n) {
  len <- 64
  while (from <= n) {
    to <- min(from + len - 1, n)
    rows <- (from - 1):to
    v <- if (is.null(o)) code[rows] else code[o[rows]]
    m <- length(v)
    a <- v[-m]
    b <- v[-1L]
    differ <- a != b
    if (anyNA(differ)) {
      na <- is.na(differ)
      differ[na] <- is.na(a[na]) != is.na(b[na])
    }
    hit <- which(differ)
    if (length(hit)) {
      return(from + hit[[1L]] - 1)
    }
    from <- to + 1
    len <- 2 * len
  }
  n + 1
}

# The ordered layout as one vector, from either form.
whole_layout <- function(v) {
  if (is.list(v)) unlist(v, use.names = FALSE) else v
}

# Runs part j in this process. Taking its slices is guarded like the
# routine, so that a failing `[` method is reported as the part's failure.
run_part <- function(kernel, p, cols, cuts, j, rows, extra = NULL) {
  task <- tryCatch(part_task(kernel, p, cols, cuts, j, rows, extra),
                   error = part_failure)
  if (inherits(task, "corvalen_part_failure")) task else run_task(task)
}

# Runs one part; an error comes back as a value, so that the caller can
# say which part failed.
run_task <- function(task) {
  tryCatch(
    switch(task$kernel,
      rev = .Call(`_Corvalen_cpp_rev_cumsum_by_group`, task$code,
                  task$cols[[1L]]),
      fdtr = .Call(`_Corvalen_cpp_fdtr_wtilde2`, task$code, task$t,
                   task$cols[[1L]], task$cols[[2L]]),
      fes = .Call(`_Corvalen_cpp_feS_delta`, task$code, task$t,
                  task$cols[[1L]], task$cols[[2L]]),
      lag = run_lag_task(task),
      stat = run_stat_task(task),
      window = run_window_task(task)),
    error = part_failure)
}

check_part <- function(r, j, k) {
  if (inherits(r, "corvalen_part_failure")) {
    abort(sprintf("Part %d of %d failed: %s", j, k,
                  conditionMessage(r$condition)))
  }
}
