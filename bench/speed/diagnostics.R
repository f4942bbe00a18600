# Panel diagnostics against prepare_panel() on the same ids and periods,
# at 1e7 rows in 1e6 groups of ten years with about 3 % gaps, sorted and
# shuffled: panel_summary(), panel_repeated(), panel_gaps() and
# panel_complete() with g and t and on a prepared panel; and
# panel_complete(span = "panel") against data.table's CJ() of the ids and
# the years followed by a join, the way such grids are built today.
#   Rscript bench/speed/diagnostics.R [label] [n] [rounds]
# Time: medians of interleaved rounds after a garbage collection (bench/setup.R).
suppressPackageStartupMessages({
  library(Corvalen)
  library(data.table)
})
setDTthreads(1L)
args <- commandArgs(trailingOnly = TRUE)
label <- if (length(args) >= 1) args[[1]] else "system"
n <- if (length(args) >= 2) as.numeric(args[[2]]) else 1e7
rounds <- if (length(args) >= 3) as.integer(args[[3]]) else 5L
source(file.path("bench", "setup.R"))
bench_header(c("Corvalen", "CorvalenOps", "data.table", "bench"), label)

set.seed(1)
units <- ceiling(n / 10)
base_g <- rep(seq_len(units), each = 10L)[seq_len(n)]
first <- c(TRUE, base_g[-1L] != base_g[-n])
step <- 1 + (runif(n) < 0.03)
step[first] <- 1
start <- which(first)[cumsum(first)]
base_t <- 2000L + as.integer(cumsum(step) - (cumsum(step) - 1)[start])

rows <- list()
for (ord in c("sorted", "shuffled")) {
  s <- if (ord == "sorted") seq_len(n) else sample.int(n)
  g <- base_g[s]
  t <- base_t[s]
  p <- prepare_panel(g, t)
  dt <- data.table(g = g, t = t, row = seq_len(n))
  cj_join <- function() {
    grid <- CJ(g = unique(dt$g), t = seq(min(dt$t), max(dt$t)))
    grid[dt, row := i.row, on = c("g", "t")]
    grid
  }
  calls <- list(
    prepare = function() prepare_panel(g, t),
    summary = function() panel_summary(g, t),
    repeated = function() panel_repeated(g, t),
    gaps = function() panel_gaps(g, t),
    complete = function() panel_complete(g, t),
    complete_panel = function() panel_complete(g, t, span = "panel"),
    prepared_summary = function() summary(p),
    prepared_repeated = function() panel_repeated(p),
    prepared_gaps = function() panel_gaps(p),
    prepared_complete = function() panel_complete(p),
    cj_join = cj_join)
  # The same grid, so that the race is fair.
  a <- calls$complete_panel()
  b <- cj_join()
  stopifnot(nrow(a) == nrow(b), sum(!is.na(a$row)) == n,
            sum(!is.na(b$row)) == n)
  secs <- race(calls, 1L)
  rows[[length(rows) + 1L]] <- data.frame(order = ord, call = names(secs),
                                          ms = secs * 1e3)
  rm(p, dt, a, b)
  invisible(gc())
}
res <- do.call(rbind, rows)
dir.create(file.path("bench", "out"), showWarnings = FALSE, recursive = TRUE)
write.csv(res, file.path("bench", "out", sprintf("diagnostics-%s.csv", label)),
          row.names = FALSE)
out <- do.call(rbind, lapply(split(res, res$order), function(r) {
  ms <- setNames(r$ms, r$call)
  data.frame(order = r$order[[1L]], call = names(ms), ms = signif(ms, 3),
             vs_prepare = round(ms / ms[["prepare"]], 2))
}))
out$vs_cj_join <- ifelse(out$call == "complete_panel",
                         round(out$ms / out$ms[out$call == "cj_join"][
                           match(out$order, unique(out$order))], 2), NA)
cat(sprintf(paste("\n%.0e rows in %.0e groups. Time over prepare_panel()'s",
                  "on the same ids and periods (targets: at most 1.5 with g",
                  "and t, 0.5 on a prepared panel), medians of %d",
                  "interleaved rounds; complete_panel also over CJ() and a",
                  "join:\n"), n, units, rounds))
print(out, row.names = FALSE)
