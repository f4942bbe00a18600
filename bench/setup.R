# The set-up shared by the benchmarks in bench/speed and bench/memory, run
# from the repository root (`make bench` runs each speed script twice: with
# R's default allocator, label "system", and with freed memory reused by
# malloc, label "reuse", through the GLIBC_TUNABLES of the Makefile).
#
# - bench_header(): the versions of R and of the packages raced, and the
#   allocator setting, as the first line of the output;
# - year_panel(): the panel of the benchmarks, in units of ten years (or
#   of `years`);
# - race() and mem_mb(): times of calls interleaved round by round (race()
#   reads `rounds` from the calling script), and the memory a call
#   allocates.

bench_header <- function(pkgs, label) {
  versions <- vapply(pkgs, function(p) format(packageVersion(p)), "")
  cat(sprintf("R %s; %s; allocator: %s\n", getRversion(),
              paste(names(versions), versions, collapse = ", "), label))
}

# A sorted panel of n rows: units of `years` years from 2001, about 3 % of the
# years skipped (no repeated periods, so that every peer applies), 2 %
# missing values, 1 % missing weights and cell sizes. The units as integer
# ids (`int`), as a factor and as strings (`char`).
year_panel <- function(n, seed = 1, years = 10L) {
  set.seed(seed)
  units <- ceiling(n / years)
  unit <- rep(seq_len(units), each = years)[seq_len(n)]
  first <- c(TRUE, unit[-1L] != unit[-n])
  step <- 1 + (runif(n) < 0.03)
  step[first] <- 1
  start <- which(first)[cumsum(first)]
  year <- 2000 + cumsum(step) - (cumsum(step) - 1)[start]
  x <- round(rnorm(n, 100, 30), 2)
  x[runif(n) < 0.02] <- NA
  w <- round(runif(n, 0.5, 2), 3)
  w[runif(n) < 0.01] <- NA
  N <- as.double(sample.int(500L, n, replace = TRUE))
  N[runif(n) < 0.01] <- NA
  label <- sprintf("firm%07d", seq_len(units))
  list(int = unit, factor = factor(label[unit], levels = label),
       char = label[unit], t = year, x = x, w = w, N = N)
}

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

