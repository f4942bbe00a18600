# Parted calls against the one-part call, on 1e7 rows with integer ids,
# sorted and shuffled: prepare_panel() with 1 part and with 16 parts, and
# the three grouped functions with a prepared panel of 1 part and of 16
# parts, run in sequence; then the 16 parts under
# plan(multicore, workers = 2) against sequential, with the time split into
# cutting the slices, the futures (forking, the kernels, sending results
# back) and placing the results. Medians of 5 calls after one untimed call.
# `make bench` runs it in both allocator regimes:
#   Rscript bench/speed/parts-speed.R [n]
suppressPackageStartupMessages(library(Corvalen))
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args)) as.numeric(args[[1]]) else 1e7
set.seed(1)
units <- ceiling(n / 10)
g <- rep(seq_len(units), each = 10L)[seq_len(n)]
t <- rep(2001:2010, units)[seq_len(n)] + 0
x <- rnorm(n)
w <- runif(n)
N <- as.double(sample.int(500L, n, TRUE))

ms <- function(f, rounds = 5L) {
  f()
  times <- numeric(rounds)
  for (i in seq_len(rounds)) {
    invisible(gc())
    start <- Sys.time()
    f()
    times[i] <- as.double(Sys.time() - start, units = "secs")
  }
  median(times) * 1e3
}

calls <- function(p, xs, ws, Ns) {
  list(rev_cumsum_by_group = function() rev_cumsum_by_group(xs, p),
       forward_weight_transform = function() {
         forward_weight_transform(ws, p, cell_weight = Ns)
       },
       first_differences = function() first_differences(xs, p,
                                                        cell_weight = Ns))
}

has_future <- requireNamespace("future", quietly = TRUE) &&
  future::supportsMulticore()
cat(sprintf("Corvalen %s, %.0e rows, integer ids; medians in ms\n",
            packageVersion("Corvalen"), n))
cat(sprintf("%-9s %-25s %9s %9s %7s\n", "rows", "function", "1 part",
            "16 parts", "ratio"))
for (ord in c("sorted", "shuffled")) {
  s <- if (ord == "sorted") seq_len(n) else sample.int(n)
  xs <- x[s]
  ws <- w[s]
  Ns <- N[s]
  gs <- g[s]
  ts <- t[s]
  a <- ms(function() prepare_panel(gs, ts))
  b <- ms(function() prepare_panel(gs, ts, parts = 16))
  cat(sprintf("%-9s %-25s %9.1f %9.1f %7.2f\n", ord, "prepare_panel", a, b,
              b / a))
  one <- calls(prepare_panel(g[s], t[s]), xs, ws, Ns)
  p16 <- prepare_panel(g[s], t[s], parts = 16)
  sixteen <- calls(p16, xs, ws, Ns)
  for (f in names(one)) {
    stopifnot(identical(one[[f]](), sixteen[[f]]()))
    a <- ms(one[[f]])
    b <- ms(sixteen[[f]])
    cat(sprintf("%-9s %-25s %9.1f %9.1f %7.2f\n", ord, f, a, b, b / a))
  }
  if (has_future) {
    seq_ms <- ms(sixteen$first_differences)
    future::plan(future::multicore, workers = 2)
    par_ms <- ms(sixteen$first_differences)
    stopifnot(identical(sixteen$first_differences(), one$first_differences()))
    # The pieces of the parallel call, timed apart.
    pp <- unclass(p16)
    cuts <- pp$cuts
    todo <- which(diff(cuts) > 0)
    slice_ms <- ms(function() {
      lapply(todo, function(j) {
        Corvalen:::part_task("fes", pp, list(xs, Ns), cuts, j,
                             Corvalen:::part_rows(pp, cuts, j))
      })
    })
    tasks <- lapply(todo, function(j) {
      Corvalen:::part_task("fes", pp, list(xs, Ns), cuts, j,
                             Corvalen:::part_rows(pp, cuts, j))
    })
    kernel_ms <- ms(function() lapply(tasks, Corvalen:::run_task))
    futures_ms <- ms(function() {
      Corvalen:::run_futures("fes", pp, list(xs, Ns), cuts, todo)
    }) - slice_ms
    future::plan(future::sequential)
    cat(sprintf(paste("%-9s first_differences, 16 parts: sequential %.1f,",
                      "multicore x2 %.1f (ratio %.2f); of which slices",
                      "%.1f, futures %.1f (kernels alone, in sequence:",
                      "%.1f), placing results about %.1f\n"),
                ord, seq_ms, par_ms, par_ms / seq_ms, slice_ms, futures_ms,
                kernel_ms, par_ms - slice_ms - futures_ms))
  }
}
