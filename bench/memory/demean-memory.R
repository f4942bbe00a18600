# Peak memory of the demeaning calls of bench/speed/demean.R (ours,
# fixest's demean() and collapse's fhdwithin(), one thread), on the same
# panels: the peak resident size above what the process held before the
# call (the peak reset through /proc/self/clear_refs, which needs Linux 4.0
# and a process allowed to write it), against the size of the result (two
# double columns). Run it with
#   GLIBC_TUNABLES=glibc.malloc.mmap_threshold=131072 \
#     Rscript bench/memory/demean-memory.R [n]
# so that every large vector is mapped afresh and returned when freed:
# with glibc's default, freed vectors of up to 32 MB stay in the heap and
# a call's temporaries can reuse memory that the baseline already counts.
suppressPackageStartupMessages({
  library(Corvalen)
  library(collapse)
  library(fixest)
})
set_collapse(nthreads = 1L)
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.numeric(args[[1]]) else 1e7
tol <- 1e-8
source(file.path("bench", "setup.R"))

peak_mb <- function(call) {
  invisible(gc())
  writeLines("5", "/proc/self/clear_refs")
  before <- status_bytes("VmRSS")
  r <- call()
  (status_bytes("VmHWM") - before) / 2^20
}

panels <- fe_panels(n)
rows <- list()
for (ways in names(panels)) {
  for (weighted in if (ways == "two") c(FALSE, TRUE) else FALSE) {
    for (ord in c("sorted", "shuffled")) {
      case <- fe_case(panels[[ways]], ord, weighted)
      xm <- as.matrix(case$x)
      ff <- lapply(case$f, qF)
      calls <- list(
        corvalen = function() {
          panel_demean(case$x, case$f, w = case$w, tol = tol)
        },
        fixest = function() {
          fixest::demean(xm, case$f, weights = case$w, tol = tol,
                         nthreads = 1, notes = FALSE)
        },
        collapse = function() {
          fhdwithin(xm, ff, w = case$w, tol = tol, nthreads = 1)
        })
      result <- 8 * length(xm) / 2^20
      peak <- vapply(calls, peak_mb, 0)
      rows[[length(rows) + 1L]] <- data.frame(
        panel = paste0(ways, "-way", if (weighted) ", weighted"),
        order = ord, method = names(calls), peak_mb = peak,
        result_mb = result, peak_over_result = peak / result)
      rm(case, xm, ff)
    }
  }
}
cat(sprintf("n = %.0f, tol = %g, one thread\n", n, tol))
print(do.call(rbind, rows), digits = 3, row.names = FALSE)
