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
# each result from a solution to 1e-13, over the largest absolute value of
# the column. Memory: the peak resident memory of each call above what the
# process held before it (/proc/self/status, the peak reset before each
# call), against the result's size.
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

# Units (firms or workers) of about ten consecutive years from 20, 3 % of
# the years skipped.
unit_years <- function(n, units) {
  unit <- sort(sample.int(units, n, replace = TRUE))
  first <- c(TRUE, unit[-1L] != unit[-n])
  start <- which(first)[cumsum(first)]
  year <- seq_len(n) - start + sample.int(11L, units, replace = TRUE)[unit]
  year <- pmin(year + (runif(n) < 0.03), 20L)
  keep <- !duplicated(cbind(unit, year))
  list(unit = unit[keep], year = year[keep])
}

fe_panels <- function(n) {
  set.seed(1)
  a <- unit_years(n, n / 10)
  m <- length(a$unit)
  two <- list(f = list(firm = a$unit, year = a$year),
              x = data.frame(y = rnorm(n / 10)[a$unit] + a$year / 4 +
                               rnorm(m),
                             x1 = rnorm(m) + a$year / 10),
              w = runif(m, 0.5, 2))
  b <- unit_years(n, n / 10)
  m <- length(b$unit)
  firms <- n / 100
  home <- sample.int(firms, n / 10, replace = TRUE)[b$unit]
  move <- runif(m) < 0.1
  firm <- ifelse(move, sample.int(firms, m, replace = TRUE), home)
  three <- list(f = list(worker = b$unit, firm = firm, year = b$year),
                x = data.frame(y = rnorm(n / 10)[b$unit] + rnorm(firms)[firm] +
                                 b$year / 4 + rnorm(m),
                               x1 = rnorm(m) + b$year / 10),
                w = NULL)
  list(two = two, three = three)
}

# The peak resident memory of a call, in MiB, above the memory held before.
status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"),
               value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}
peak_mb <- function(f) {
  invisible(gc())
  writeLines("5", "/proc/self/clear_refs")
  before <- status_kb("VmRSS")
  r <- f()
  (status_kb("VmHWM") - before) / 1024
}

panels <- fe_panels(n)
rows <- list()
add_row <- function(...) rows[[length(rows) + 1L]] <<- data.frame(...)
for (ways in names(panels)) {
  pnl <- panels[[ways]]
  for (weighted in if (ways == "two") c(FALSE, TRUE) else FALSE) {
    for (ord in c("sorted", "shuffled")) {
      m <- length(pnl$f[[1L]])
      s <- if (ord == "sorted") seq_len(m) else sample.int(m)
      f <- lapply(pnl$f, `[`, s)
      x <- pnl$x[s, ]
      xm <- as.matrix(x)
      w <- if (weighted) pnl$w[s]
      ff <- lapply(f, qF)
      exact <- panel_demean(x, f, w = w, tol = 1e-13, max_iter = 1e5)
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
      mem <- vapply(calls, peak_mb, 0)
      ours <- calls$corvalen()
      add_row(panel = paste0(ways, "-way", if (weighted) ", weighted"),
              order = ord, method = names(secs), ms = secs * 1e3,
              iterations = c(paste(attr(ours, "iterations"), collapse = "/"),
                             NA, NA),
              error = err, peak_mb = mem, result_mb = 8 * length(xm) / 2^20)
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
