# Growth rates of steps 1:3 on a long panel of sorted rows, prepared in
# parts, under a limit on the address space, as `make bench` runs it:
#   prlimit --as=8000000000 Rscript bench/memory/lags-memory.R [rows] [parts]
# Prints the result's size and R's peak memory; fails if the call does not
# fit.
suppressPackageStartupMessages(library(Corvalen))
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.numeric(args[[1]]) else 1e8
parts <- if (length(args) >= 2) as.integer(args[[2]]) else 16L
g <- rep(seq_len(n / 10), each = 10L)
t <- rep.int(as.double(2001:2010), n / 10)
set.seed(1)
x <- runif(n, 50, 150)
p <- prepare_panel(g, t, parts = parts)
rm(g, t)
invisible(gc(reset = TRUE))
start <- proc.time()[["elapsed"]]
out <- panel_growth(x, p, n = 1:3)
secs <- proc.time()[["elapsed"]] - start
peak <- sum(gc()[, 6])
cat(sprintf(paste("panel_growth(n = 1:3) on %.0e sorted rows in %d parts:",
                  "%.1f s, result %.2f GB, R's peak %.2f GB\n"),
            n, parts, secs, as.numeric(object.size(out)) / 1e9, peak / 1e3))
