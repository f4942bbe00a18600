# Rolling sums and means by period and running sums within groups, against
# data.table's frollsum() and frollmean() with adaptive window lengths that
# reproduce the period windows (algo "exact" and "fast"), slider's
# slide_index_dbl() group by group on a sample, and collapse's fcumsum(),
# on a panel of n rows in units of 20 years with about 3 % of the years
# skipped, sorted and shuffled, widths 3, 12 and 60. Ours run on a
# prepared panel, the peers on what they need made beforehand: the rows in
# order with each row's window length for data.table (computed outside
# the timing; for shuffled rows the call gathers the rows and puts the
# result back in input order), the grouping and the order for fcumsum().
# `dt_complete` also finds the window lengths in the call, as a data.table
# user has to.
# `make bench` runs it in both allocator regimes:
#   Rscript bench/speed/window.R [label] [n] [rounds]
#
# Time: medians of interleaved rounds, one thread for every package
# (data.table also at its default thread count, as `dt_threads`). Memory:
# bench::mark's mem_alloc of our prepared call against its result.
suppressPackageStartupMessages({
  library(Corvalen)
  library(collapse)
  library(data.table)
})
set_collapse(nthreads = 1L)
default_threads <- getDTthreads()
args <- commandArgs(trailingOnly = TRUE)
label <- if (length(args) >= 1) args[[1]] else "system"
n <- if (length(args) >= 2) as.numeric(args[[2]]) else 1e7
rounds <- if (length(args) >= 3) as.integer(args[[3]]) else 5L
source(file.path("bench", "setup.R"))
bench_header(c("Corvalen", "CorvalenOps", "data.table", "collapse", "slider",
               "bench"), label)

panel <- year_panel(n, years = 20L)
rows <- list()
add_row <- function(...) rows[[length(rows) + 1L]] <<- data.frame(...)
for (ord in c("sorted", "shuffled")) {
  s <- if (ord == "sorted") seq_len(n) else sample.int(n)
  g <- panel$int[s]
  t <- panel$t[s]
  x <- panel$x[s]
  p <- prepare_panel(g, t)
  o <- order(g, t)
  G <- GRP(g)
  for (width in c(3, 12, 60)) {
    # Each row's window length in rows, in layout order, for data.table.
    lens <- as.integer(panel_roll(rep(1, n), p, width = width,
                                  stat = "count", min_obs = 1)[o])
    xo <- x[o]
    dt_call <- function(f, algo) {
      if (ord == "sorted") {
        function() f(x, lens, adaptive = TRUE, algo = algo, na.rm = TRUE)
      } else {
        function() {
          r <- f(x[o], lens, adaptive = TRUE, algo = algo, na.rm = TRUE)
          out <- double(n)
          out[o] <- r
          out
        }
      }
    }
    # The complete equivalent: the window lengths found as a data.table
    # user would find them (each row's first row in its window by one
    # findInterval() over the ordered keys), then the exact algorithm.
    dt_complete <- function(f) {
      function() {
        key <- g[o] * 1e5 + t[o]
        len <- seq_len(n) - findInterval(key - width, key)
        r <- f(x[o], len, adaptive = TRUE, algo = "exact", na.rm = TRUE)
        out <- double(n)
        out[o] <- r
        out
      }
    }
    for (stat in c("sum", "mean")) {
      f <- if (stat == "sum") frollsum else frollmean
      calls <- list(
        corvalen = function() panel_roll(x, p, width = width, stat = stat,
                                         min_obs = 1),
        dt_exact = dt_call(f, "exact"),
        dt_fast = dt_call(f, "fast"),
        dt_complete = dt_complete(f))
      stopifnot(identical(calls$dt_complete(), calls$dt_exact()))
      # The same numbers where both have a value (data.table's fast sums
      # round differently; windows without values differ in kind).
      a <- calls$corvalen()
      b <- calls$dt_exact()
      keep <- !is.na(a) & !is.na(b)
      stopifnot(isTRUE(all.equal(a[keep], b[keep])))
      setDTthreads(1L)
      secs <- race(calls, 1L)
      setDTthreads(default_threads)
      many <- race(calls[c("dt_exact", "dt_fast", "dt_complete")], 1L)
      add_row(order = ord, op = paste0("roll_", stat), width = width,
              method = names(secs), ms = secs * 1e3,
              dt_threads_ms = c(NA, many * 1e3),
              mem_mb = c(mem_mb(calls$corvalen), NA, NA, NA),
              result_mb = 8 * n / 2^20)
    }
  }
  # fcumsum() takes the ordering itself with check.o = FALSE (checked, `o`
  # would be each row's time, to be ordered on every call).
  calls <- list(corvalen = function() panel_cumsum(x, p),
                collapse = function() fcumsum(x, G, o = o, check.o = FALSE))
  stopifnot(isTRUE(all.equal(calls$corvalen(), calls$collapse())))
  secs <- race(calls, 1L)
  add_row(order = ord, op = "cumsum", width = NA, method = names(secs),
          ms = secs * 1e3, dt_threads_ms = NA,
          mem_mb = c(mem_mb(calls$corvalen), NA), result_mb = 8 * n / 2^20)
  rm(p, G, o, lens, xo)
  invisible(gc())
}

# slider on a sample of 1e5 rows, group by group as a dplyr user would.
m <- min(n, 1e5)
sg <- panel$int[seq_len(m)]
st <- panel$t[seq_len(m)]
sx <- panel$x[seq_len(m)]
sp <- prepare_panel(sg, st)
groups <- split(seq_len(m), sg)
for (width in c(3, 12)) {
  calls <- list(
    corvalen = function() panel_roll(sx, sp, width = width, stat = "mean",
                                     min_obs = 1),
    slider = function() {
      out <- double(m)
      for (rows in groups) {
        out[rows] <- slider::slide_index_dbl(
          sx[rows], st[rows], function(v) mean(v, na.rm = TRUE),
          .before = width - 1)
      }
      out
    })
  secs <- race(calls, 1L)
  add_row(order = "sorted, 1e5 rows", op = "roll_mean", width = width,
          method = names(secs), ms = secs * 1e3, dt_threads_ms = NA,
          mem_mb = NA, result_mb = 8 * m / 2^20)
}

res <- do.call(rbind, rows)
res$vs_ours <- NA_real_
for (key in unique(paste(res$order, res$op, res$width))) {
  k <- paste(res$order, res$op, res$width) == key
  res$vs_ours[k] <- res$ms[k] / res$ms[k & res$method == "corvalen"]
}
cat(sprintf("n = %.0f, data.table's default threads: %d\n", n,
            default_threads))
print(res, digits = 3, row.names = FALSE)
