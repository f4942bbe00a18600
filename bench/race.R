# Timing helpers shared by the benchmarks that race Corvalen against a
# peer. They read `rounds` from the calling script.

# Median seconds per call of each function in `fs`, timed round by round
# with the calls interleaved (their order rotates from round to round).
race <- function(fs, batch) {
  for (f in fs) f()
  times <- matrix(NA_real_, rounds, length(fs), dimnames = list(NULL, names(fs)))
  for (r in seq_len(rounds)) {
    turn <- (seq_along(fs) + r - 2L) %% length(fs) + 1L
    for (k in turn) {
      invisible(gc())
      start <- bench::hires_time()
      for (b in seq_len(batch)) fs[[k]]()
      times[r, k] <- (bench::hires_time() - start) / batch
    }
  }
  apply(times, 2, median)
}
mem_mb <- function(f) {
  as.numeric(bench::mark(f(), iterations = 1, check = FALSE,
                         filter_gc = FALSE)$mem_alloc) / 2^20
}

