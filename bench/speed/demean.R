# The within transform of several factors: panel_demean() against fixest's
# demean() and collapse's fhdwithin() (which calls fixest's demean()), on
# one thread, at the same tolerance, two columns at a time:
# - two-way: n rows of n / 10 firms and 20 years (spans of about ten
#   consecutive years, 3 % skipped), unweighted and weighted;
# - three-way: n rows of n / 10 workers, n / 100 firms and 20 years,
#   workers changing firm in one year of ten;
# each with the rows sorted (by firm or worker, then year) and shuffled.
# collapse is handed the factors made beforehand (it needs factors).
# `make bench` runs it in both allocator regimes:
#   Rscript bench/speed/demean.R [label] [n] [rounds]
#
# Time: medians of interleaved rounds. Accuracy: the largest distance of
# each result from a solution to 1e-12, over the largest absolute value of
# the column. Memory: bench/memory/demean-memory.R.
suppressPackageStartupMessages({
  library(Corvalen)
  library(collapse)
  library(fixest)
})
set_collapse(nthreads = 1L)
args <- commandArgs(trailingOnly = TRUE)
label <- if (length(args) >= 1) args[[1]] else "system"
n <- if (length(args) >= 2) as.numeric(args[[2]]) else 1e7
rounds <- if (length(args) >= 3) as.integer(args[[3]]) else 3L
tol <- 1e-8
source(file.path("bench", "setup.R"))
bench_header(c("Corvalen", "CorvalenOps", "fixest", "collapse", "bench"),
             label)

panels <- fe_panels(n)
rows <- list()
add_row <- function(...) rows[[length(rows) + 1L]] <<- data.frame(...)
for (ways in names(panels)) {
  pnl <- panels[[ways]]
  for (weighted in if (ways == "two") c(FALSE, TRUE) else FALSE) {
    for (ord in c("sorted", "shuffled")) {
      case <- fe_case(pnl, ord, weighted)
      f <- case$f
      x <- case$x
      xm <- as.matrix(x)
      w <- case$w
      ff <- lapply(f, qF)
      exact <- panel_demean(x, f, w = w, tol = 1e-12, max_iter = 2000)
      calls <- list(
        corvalen = function() panel_demean(x, f, w = w, tol = tol),
        fixest = function() {
          fixest::demean(xm, f, weights = w, tol = tol, nthreads = 1,
                         notes = FALSE)
        },
        collapse = function() {
          fhdwithin(xm, ff, w = w, tol = tol, nthreads = 1)
        })
      err <- vapply(calls, function(call) {
        r <- as.matrix(as.data.frame(call()))
        max(vapply(seq_len(ncol(xm)), function(k) {
          max(abs(r[, k] - exact[[k]])) / max(abs(xm[, k]))
        }, 0))
      }, 0)
      secs <- race(calls, 1L)
      ours <- calls$corvalen()
      add_row(panel = paste0(ways, "-way", if (weighted) ", weighted"),
              order = ord, method = names(secs), ms = secs * 1e3,
              iterations = c(paste(attr(ours, "iterations"), collapse = "/"),
                             NA, NA),
              error = err)
      rm(exact, ours, ff)
      invisible(gc())
    }
  }
}

res <- do.call(rbind, rows)
key <- paste(res$panel, res$order)
res$vs_ours <- NA_real_
for (k in unique(key)) {
  res$vs_ours[key == k] <- res$ms[key == k] /
    res$ms[key == k & res$method == "corvalen"]
}
cat(sprintf("n = %.0f, tol = %g, one thread\n", n, tol))
print(res, digits = 3, row.names = FALSE)
