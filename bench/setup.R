# The set-up shared by the benchmarks in bench/speed and bench/memory, run
# from the repository root (`make bench` runs each speed script twice: with
# R's default allocator, label "system", and with freed memory reused by
# malloc, label "reuse", through the GLIBC_TUNABLES of the Makefile).
#
# - bench_header(): the versions of R and of the packages raced, and the
#   allocator setting, as the first line of the output;
# - year_panel(): the panel of the benchmarks, in units of ten years (or
#   of `years`);
# - fe_panels() and fe_case(): the two-way and three-way panels of the
#   demeaning benchmarks, and one case of them (rows sorted or shuffled,
#   weighted or not);
# - race() and mem_mb(): times of calls interleaved round by round (race()
#   reads `rounds` from the calling script), and the memory a call
#   allocates; status_bytes(): a field of /proc/self/status in bytes.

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

# Units (firms or workers) of about ten consecutive years from 20, 3 % of
# the years skipped.
unit_years <- function(n, units) {
  unit <- sort(sample.int(units, n, replace = TRUE))
  first <- c(TRUE, unit[-1L] != unit[-n])
  start <- which(first)[cumsum(first)]
  year <- seq_len(n) - start + sample.int(11L, units, replace = TRUE)[unit]
  year <- pmin(year + (runif(n) < 0.03), 20L)
  keep <- !duplicated(unit * 32 + year)
  list(unit = unit[keep], year = year[keep])
}

fe_panels <- function(n) {
  set.seed(1)
  a <- unit_years(n, n / 10)
  m <- length(a$unit)
  two <- list(f = list(firm = a$unit, year = a$year),
              x = data.frame(y = rnorm(n / 10)[a$unit] + a$year / 4 +
                               rnorm(m),
                             x1 = rnorm(m) + a$year / 10),
              w = runif(m, 0.5, 2))
  b <- unit_years(n, n / 10)
  m <- length(b$unit)
  firms <- n / 100
  home <- sample.int(firms, n / 10, replace = TRUE)[b$unit]
  move <- runif(m) < 0.1
  firm <- ifelse(move, sample.int(firms, m, replace = TRUE), home)
  three <- list(f = list(worker = b$unit, firm = firm, year = b$year),
                x = data.frame(y = rnorm(n / 10)[b$unit] + rnorm(firms)[firm] +
                                 b$year / 4 + rnorm(m),
                               x1 = rnorm(m) + b$year / 10),
                w = NULL)
  list(two = two, three = three)
}

# One case of a panel of fe_panels(): its factors, values and weights (NULL
# unless `weighted`), the rows in order or shuffled.
fe_case <- function(pnl, order, weighted) {
  m <- length(pnl$f[[1L]])
  s <- if (order == "sorted") seq_len(m) else sample.int(m)
  list(f = lapply(pnl$f, `[`, s), x = pnl$x[s, ],
       w = if (weighted) pnl$w[s])
}

# A field of /proc/self/status (VmRSS, VmHWM, ...) in bytes.
status_bytes <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"),
               value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) * 1024
}
