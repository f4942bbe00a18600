# Group sums, means, counts and the within transform against collapse's
# fsum(), fmean(), fnobs() and fwithin() with TRA = "fill" (one value per
# row), at 1e7 rows in 1e6 and in 1e3 groups, sorted and shuffled: calls on
# a grouping made once (prepare_panel(g) here, GRP(g) in collapse) and
# direct calls with the ids, and for the within transform also collapse's
# fmean(TRA = "-"). Sums, means and the within transform are weighted.
# `make bench` runs it in both allocator regimes:
#   Rscript bench/speed/stats.R [label] [n] [rounds]
#
# Time: every round times each call once, the two packages' calls
# interleaved, after a garbage collection (see bench/setup.R). Ratios are medians
# of one run. Memory: bench::mark's mem_alloc of a prepared call against
# the size of its result.
suppressPackageStartupMessages({
  library(Corvalen)
  library(collapse)
})
set_collapse(nthreads = 1L)
args <- commandArgs(trailingOnly = TRUE)
label <- if (length(args) >= 1) args[[1]] else "system"
n <- if (length(args) >= 2) as.numeric(args[[2]]) else 1e7
rounds <- if (length(args) >= 3) as.integer(args[[3]]) else 7L
source(file.path("bench", "setup.R"))
bench_header(c("Corvalen", "CorvalenOps", "collapse", "bench"), label)

rows <- list()
for (groups in c(1e6, 1e3)) {
  set.seed(1)
  base_g <- rep(seq_len(groups), each = ceiling(n / groups))[seq_len(n)]
  base_x <- round(rnorm(n, 100, 30), 2)
  base_x[runif(n) < 0.02] <- NA
  base_w <- runif(n)
  for (ord in c("sorted", "shuffled")) {
    s <- if (ord == "sorted") seq_len(n) else sample.int(n)
    g <- base_g[s]
    x <- base_x[s]
    w <- base_w[s]
    p <- prepare_panel(g)
    G <- GRP(g)
    ops <- list(
      sum = list(cv = function(by) panel_sum(x, by, w = w),
                 cl = function(by) fsum(x, by, w, TRA = "fill")),
      mean = list(cv = function(by) panel_mean(x, by, w = w),
                  cl = function(by) fmean(x, by, w, TRA = "fill")),
      count = list(cv = function(by) panel_count(x, by),
                   cl = function(by) fnobs(x, by, TRA = "fill")),
      within = list(cv = function(by) panel_within(x, by, w = w),
                    cl = function(by) fwithin(x, by, w)))
    for (op in names(ops)) {
      cv <- ops[[op]]$cv
      cl <- ops[[op]]$cl
      calls <- list(prepared = function() cv(p), grp = function() cl(G),
                    direct = function() cv(g),
                    collapse_direct = function() cl(g))
      if (op == "within") {
        # collapse's other route to the same values, x minus the group's
        # weighted mean, which is faster than fwithin() on shuffled rows.
        calls$grp_minus <- function() fmean(x, G, w, TRA = "-")
      }
      # The same numbers, so that the race is fair (collapse sums in double,
      # so the last bits may differ; a group without values has the sum 0
      # here and NA in collapse).
      a <- calls$prepared()
      b <- as.vector(calls$grp())
      stopifnot(isTRUE(all.equal(a[!is.na(b)], b[!is.na(b)])))
      if (!is.null(calls$grp_minus)) {
        stopifnot(isTRUE(all.equal(a, as.vector(calls$grp_minus()))))
      }
      secs <- race(calls, 1L)
      rows[[length(rows) + 1L]] <- data.frame(
        groups = groups, order = ord, op = op, method = names(secs),
        ms = secs * 1e3,
        mem_mb = c(mem_mb(calls$prepared), rep(NA, length(calls) - 1L)),
        result_mb = (if (op == "count") 4 else 8) * n / 2^20)
    }
    rm(p, G)
    invisible(gc())
  }
}
res <- do.call(rbind, rows)
rownames(res) <- NULL
dir.create(file.path("bench", "out"), showWarnings = FALSE, recursive = TRUE)
write.csv(res, file.path("bench", "out", sprintf("stats-%s.csv", label)),
          row.names = FALSE)

wide <- reshape(res[c("groups", "order", "op", "method", "ms")],
                direction = "wide", idvar = c("groups", "order", "op"),
                timevar = "method")
names(wide) <- sub("^ms\\.", "", names(wide))
one <- res[res$method == "prepared", ]
ratios <- data.frame(
  groups = format(wide$groups, scientific = TRUE), order = wide$order,
  op = wide$op, prepared_ms = signif(wide$prepared, 3),
  grp_ms = signif(wide$grp, 3),
  prepared_vs_grp = round(wide$prepared / wide$grp, 2),
  direct_ms = signif(wide$direct, 3),
  collapse_direct_ms = signif(wide$collapse_direct, 3),
  direct_vs_direct = round(wide$direct / wide$collapse_direct, 2),
  mem_vs_result = round(one$mem_mb / one$result_mb, 2),
  prepared_vs_minus = round(wide$prepared / wide$grp_minus, 2))
cat(sprintf(paste("\n%.0e rows. Corvalen's time over collapse's (< 1 is",
                  "faster), medians of %d interleaved rounds; memory of a",
                  "prepared call (mem_alloc) over its result's size:\n"),
            n, rounds))
print(ratios, row.names = FALSE)
