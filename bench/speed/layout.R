# How long laying out the rows takes: prepare_panel(g, t) against
# collapse's findex_by() (ids and periods) and GRP() (ids alone), and the
# direct calls that lay out the rows each time, a lag and a weighted group
# mean, against collapse's flag(x, 1, g, t) and fmean(x, g, w, TRA =
# "fill"), on the same ids, at 1e5 and 1e7 rows, sorted and shuffled, with
# integer, factor and string ids (year_panel() of bench/setup.R).
# `make bench` runs it in both allocator regimes:
#   Rscript bench/speed/layout.R [label] [max_n] [rounds]
# Prints the median milliseconds of each call and the ratios (ours over
# collapse's: below 1 Corvalen is faster), and writes
# bench/out/layout-<label>.csv.
suppressPackageStartupMessages({
  library(Corvalen)
  library(collapse)
})
set_collapse(nthreads = 1L)
args <- commandArgs(trailingOnly = TRUE)
label <- if (length(args) >= 1) args[[1]] else "system"
max_n <- if (length(args) >= 2) as.numeric(args[[2]]) else 1e7
rounds <- if (length(args) >= 3) as.integer(args[[3]]) else 7L
source(file.path("bench", "setup.R"))
bench_header(c("Corvalen", "CorvalenOps", "collapse", "bench"), label)

rows <- list()
for (n in c(1e5, 1e7)[c(1e5, 1e7) <= max_n]) {
  pnl <- year_panel(n)
  batch <- if (n <= 1e5) 20L else 1L
  for (ord in c("sorted", "shuffled")) {
    set.seed(2)
    s <- if (ord == "sorted") seq_len(n) else sample.int(n)
    t <- pnl$t[s]
    x <- pnl$x[s]
    w <- pnl$w[s]
    for (ids in c("int", "factor", "char")) {
      g <- pnl[[ids]][s]
      d <- data.frame(g = g, t = t)
      stopifnot(identical(panel_lag(x, g, t), flag(x, 1, g, t)),
                isTRUE(all.equal(panel_mean(x, g, w = w),
                                 fmean(x, g, w, TRA = "fill"))))
      calls <- list(
        prepare = function() prepare_panel(g, t),
        findex_by = function() findex_by(d, g, t),
        GRP = function() GRP(g),
        lag = function() panel_lag(x, g, t),
        flag = function() flag(x, 1, g, t),
        mean = function() panel_mean(x, g, w = w),
        fmean = function() fmean(x, g, w, TRA = "fill"))
      secs <- race(calls, batch)
      rows[[length(rows) + 1L]] <- data.frame(
        n = n, order = ord, ids = ids, method = names(secs),
        ms = secs * 1e3)
    }
  }
}
res <- do.call(rbind, rows)
dir.create(file.path("bench", "out"), showWarnings = FALSE)
write.csv(res, file.path("bench", "out", paste0("layout-", label, ".csv")),
          row.names = FALSE)
wide <- reshape(res, idvar = c("n", "order", "ids"), timevar = "method",
                direction = "wide")
names(wide) <- sub("^ms\\.", "", names(wide))
wide$prepare_vs_findex_by <- wide$prepare / wide$findex_by
wide$prepare_vs_GRP <- wide$prepare / wide$GRP
wide$lag_vs_flag <- wide$lag / wide$flag
wide$mean_vs_fmean <- wide$mean / wide$fmean
rownames(wide) <- NULL
options(width = 200)
print(format(wide[c("n", "order", "ids", "prepare", "findex_by", "GRP",
                    "lag", "flag", "mean", "fmean")], digits = 3),
      right = FALSE)
print(format(wide[c("n", "order", "ids", "prepare_vs_findex_by",
                    "prepare_vs_GRP", "lag_vs_flag", "mean_vs_fmean")],
             digits = 3), right = FALSE)
