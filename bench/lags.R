# Lags, differences and growth rates against collapse's flag(), fdiff() and
# fgrowth(), at 1e5 and 1e7 rows with integer ids, sorted and shuffled:
# direct calls with ids and periods, and calls on a grouping made once
# (prepare_panel() here, findex_by() in collapse), and steps 1:3 in one call
# against one step and against three calls. Medians of 5 calls after
# one untimed call, so that results land in reused memory; the memory of one
# call (bench::mark's mem_alloc) beside the size of its result. `make bench`
# runs it in both allocator regimes:
#   Rscript bench/lags.R [label] [max_n]
suppressPackageStartupMessages({
  library(Corvalen)
  library(collapse)
})
set_collapse(nthreads = 1L)
args <- commandArgs(trailingOnly = TRUE)
label <- if (length(args) >= 1) args[[1]] else "system"
max_n <- if (length(args) >= 2) as.numeric(args[[2]]) else 1e7
cat(sprintf("collapse %s, Corvalen %s, R %s, allocator: %s\n",
            packageVersion("collapse"), packageVersion("Corvalen"),
            getRversion(), label))

ms <- function(f, rounds = 5L) {
  f()
  times <- numeric(rounds)
  for (i in seq_len(rounds)) {
    invisible(gc())
    start <- bench::hires_time()
    f()
    times[i] <- bench::hires_time() - start
  }
  median(times) * 1e3
}
mb <- function(f) {
  as.numeric(bench::mark(f(), iterations = 1, check = FALSE,
                         filter_gc = FALSE)$mem_alloc) / 2^20
}

# Units of 10 years with about 3 % gaps and 2 % missing values; no repeated
# years, so that every method applies.
make_panel <- function(n) {
  set.seed(1)
  units <- ceiling(n / 10)
  g <- rep(seq_len(units), each = 10L)[seq_len(n)]
  first <- c(TRUE, g[-1L] != g[-n])
  step <- 1 + (runif(n) < 0.03)
  step[first] <- 1
  start <- which(first)[cumsum(first)]
  t <- 2000 + cumsum(step) - (cumsum(step) - 1)[start]
  x <- round(rnorm(n, 100, 30), 2)
  x[runif(n) < 0.02] <- NA
  list(g = g, t = t, x = x)
}

rows <- list()
for (n in c(1e5, 1e7)[c(1e5, 1e7) <= max_n]) {
  base <- make_panel(n)
  for (ord in c("sorted", "shuffled")) {
    s <- if (ord == "sorted") seq_len(n) else sample.int(n)
    g <- base$g[s]
    t <- base$t[s]
    x <- base$x[s]
    p <- prepare_panel(g, t)
    idx <- findex_by(data.frame(g = g, t = t, x = x), g, t)
    xi <- idx$x
    calls <- list(
      lag = list(
        direct = function() panel_lag(x, g, t),
        prepared = function() panel_lag(x, p),
        steps_1_3 = function() panel_lag(x, p, n = 1:3),
        three_calls = function() lapply(1:3, function(k) {
          panel_lag(x, p, n = k)
        }),
        collapse_direct = function() flag(x, 1L, g = g, t = t),
        collapse_index = function() flag(xi, 1L),
        collapse_1_3 = function() flag(xi, 1:3)),
      diff = list(
        direct = function() panel_diff(x, g, t),
        prepared = function() panel_diff(x, p),
        steps_1_3 = function() panel_diff(x, p, n = 1:3),
        three_calls = function() lapply(1:3, function(k) {
          panel_diff(x, p, n = k)
        }),
        collapse_direct = function() fdiff(x, 1L, g = g, t = t),
        collapse_index = function() fdiff(xi, 1L),
        collapse_1_3 = function() fdiff(xi, 1:3)),
      growth = list(
        direct = function() panel_growth(x, g, t, scale = 100),
        prepared = function() panel_growth(x, p, scale = 100),
        steps_1_3 = function() panel_growth(x, p, n = 1:3, scale = 100),
        three_calls = function() lapply(1:3, function(k) {
          panel_growth(x, p, n = k, scale = 100)
        }),
        collapse_direct = function() fgrowth(x, 1L, g = g, t = t),
        collapse_index = function() fgrowth(xi, 1L),
        collapse_1_3 = function() fgrowth(xi, 1:3)))
    for (op in names(calls)) {
      # The same numbers, so that the race is fair.
      stopifnot(isTRUE(all.equal(calls[[op]]$prepared(),
                                 as.vector(calls[[op]]$collapse_direct()))))
      times <- vapply(calls[[op]], ms, 0)
      mem <- vapply(calls[[op]], mb, 0)
      rows[[length(rows) + 1L]] <- data.frame(
        n = n, order = ord, op = op, method = names(times), ms = times,
        mem_mb = mem, result_mb = 8 * n / 2^20 *
          ifelse(grepl("1_3|three", names(times)), 3, 1))
    }
    rm(p, idx, xi)
    invisible(gc())
  }
}
res <- do.call(rbind, rows)
rownames(res) <- NULL
dir.create(file.path("bench", "out"), showWarnings = FALSE, recursive = TRUE)
write.csv(res, file.path("bench", "out", sprintf("lags-%s.csv", label)),
          row.names = FALSE)

# Ratios from this run: Corvalen's time over collapse's, < 1 is faster.
wide <- reshape(res[c("n", "order", "op", "method", "ms")], direction = "wide",
                idvar = c("n", "order", "op"), timevar = "method")
names(wide) <- sub("^ms\\.", "", names(wide))
ratios <- data.frame(
  n = format(wide$n, scientific = TRUE), order = wide$order, op = wide$op,
  prepared_ms = round(wide$prepared, 1),
  prepared_vs_index = round(wide$prepared / wide$collapse_index, 2),
  direct_vs_direct = round(wide$direct / wide$collapse_direct, 2),
  steps_1_3_vs_one = round(wide$steps_1_3 / wide$prepared, 2),
  steps_1_3_vs_three_calls = round(wide$steps_1_3 / wide$three_calls, 2),
  collapse_1_3_vs_one = round(wide$collapse_1_3 / wide$collapse_index, 2))
cat(paste("\nTime ratios (Corvalen / collapse; steps 1:3 / one step and",
          "/ three calls of one step each), medians of 5:\n"))
print(ratios, row.names = FALSE)
cat("\nMemory of one call (MB) against its result's size:\n")
mem <- reshape(res[c("n", "order", "op", "method", "mem_mb")],
               direction = "wide", idvar = c("n", "order", "op"),
               timevar = "method")
names(mem) <- sub("^mem_mb\\.", "", names(mem))
mem$result <- 8 * mem$n / 2^20
mem$n <- format(mem$n, scientific = TRUE)
num <- vapply(mem, is.numeric, NA)
mem[num] <- lapply(mem[num], round, 1)
print(mem, row.names = FALSE)
