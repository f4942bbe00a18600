# Lags, differences and growth rates against collapse's flag(), fdiff() and
# fgrowth(), with integer ids at 1e3, 1e5 and 1e7 rows, sorted and shuffled:
# calls on a grouping made once (prepare_panel() here, findex_by() in
# collapse), for one step and for steps 1:3, and direct calls with ids and
# periods. `make bench` runs it in both allocator regimes:
#   Rscript bench/speed/lags.R [label] [max_n] [rounds]
#
# Time: every round times each call once, the two packages' calls
# interleaved, after a garbage collection, so that every call finds the
# memory that earlier results freed (with the reuse tunables of the
# Makefile, malloc hands it out again without fresh pages). Small panels
# time a batch of calls per sample. Ratios are medians of one run.
# Memory: bench::mark's mem_alloc of one call against the size of its
# result.
suppressPackageStartupMessages({
  library(Corvalen)
  library(collapse)
})
set_collapse(nthreads = 1L)
args <- commandArgs(trailingOnly = TRUE)
label <- if (length(args) >= 1) args[[1]] else "system"
max_n <- if (length(args) >= 2) as.numeric(args[[2]]) else 1e7
rounds <- if (length(args) >= 3) as.integer(args[[3]]) else 9L
source(file.path("bench", "setup.R"))
bench_header(c("Corvalen", "CorvalenOps", "collapse", "bench"), label)

# Units of 10 years with about 3 % gaps and 2 % missing values; no repeated
# years, so that every method applies.
rows <- list()
sizes <- c(1e3, 1e5, 1e7)
for (n in sizes[sizes <= max_n]) {
  base <- year_panel(n)
  batch <- max(1L, as.integer(1e5 / n))
  for (ord in c("sorted", "shuffled")) {
    s <- if (ord == "sorted") seq_len(n) else sample.int(n)
    g <- base$int[s]
    t <- base$t[s]
    x <- base$x[s]
    p <- prepare_panel(g, t)
    xi <- findex_by(data.frame(g = g, t = t, x = x), g, t)$x
    ops <- list(
      lag = list(corvalen = function(...) panel_lag(x, ...),
                 collapse = function(...) flag(...)),
      diff = list(corvalen = function(...) panel_diff(x, ...),
                  collapse = function(...) fdiff(...)),
      growth = list(corvalen = function(...) panel_growth(x, ..., scale = 100),
                    collapse = function(...) fgrowth(...)))
    for (op in names(ops)) {
      cv <- ops[[op]]$corvalen
      cl <- ops[[op]]$collapse
      calls <- list(
        prepared = function() cv(p),
        prepared_1_3 = function() cv(p, n = 1:3),
        index = function() cl(xi, 1L),
        index_1_3 = function() cl(xi, 1:3),
        direct = function() cv(g, t),
        collapse_direct = function() cl(x, 1L, g = g, t = t))
      # The same numbers, so that the race is fair.
      stopifnot(isTRUE(all.equal(calls$prepared(),
                                 as.vector(calls$collapse_direct()))),
                isTRUE(all.equal(unname(as.list(calls$prepared_1_3())),
                                 unname(lapply(1:3, function(k) {
                                   as.vector(unclass(calls$index_1_3())[, k])
                                 })))))
      secs <- race(calls, batch)
      rows[[length(rows) + 1L]] <- data.frame(
        n = n, order = ord, op = op, method = names(secs), ms = secs * 1e3,
        mem_mb = c(mem_mb(calls$prepared), mem_mb(calls$prepared_1_3),
                   NA, NA, NA, NA),
        result_mb = 8 * n / 2^20 * c(1, 3, 1, 3, 1, 1))
    }
    rm(p, xi)
    invisible(gc())
  }
}
res <- do.call(rbind, rows)
rownames(res) <- NULL
dir.create(file.path("bench", "out"), showWarnings = FALSE, recursive = TRUE)
write.csv(res, file.path("bench", "out", sprintf("lags-%s.csv", label)),
          row.names = FALSE)

wide <- reshape(res[c("n", "order", "op", "method", "ms")], direction = "wide",
                idvar = c("n", "order", "op"), timevar = "method")
names(wide) <- sub("^ms\\.", "", names(wide))
mem <- res[res$method == "prepared_1_3", ]
one <- res[res$method == "prepared", ]
ratios <- data.frame(
  n = format(wide$n, scientific = TRUE), order = wide$order, op = wide$op,
  prepared_ms = signif(wide$prepared, 3),
  index_ms = signif(wide$index, 3),
  prepared_vs_index = round(wide$prepared / wide$index, 2),
  steps_1_3_vs_index = round(wide$prepared_1_3 / wide$index_1_3, 2),
  direct_vs_direct = round(wide$direct / wide$collapse_direct, 2),
  mem_vs_result = round(one$mem_mb / one$result_mb, 2),
  mem_1_3_vs_result = round(mem$mem_mb / mem$result_mb, 2))
cat(paste("\nCorvalen's time over collapse's (< 1 is faster), medians of",
          rounds, "interleaved rounds; memory of a prepared call (mem_alloc)",
          "over its result's size:\n"))
print(ratios, row.names = FALSE)
