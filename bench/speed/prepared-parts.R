# A call with a prepared panel against its parts, on 1e7 rows with integer
# ids, in a process that holds only this panel: on sorted rows the routine
# alone, on shuffled rows the gathers of the value columns, the routine and
# the scatters of the results. Medians of 9 calls after one untimed call, so
# that results land in reused memory rather than in fresh pages (the user
# benchmark's single calls at 1e7 rows, interleaved with a hundred others,
# often do not). `make bench` runs it in both allocator regimes:
#   Rscript bench/speed/prepared-parts.R [n]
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
routine <- function(name) getNativeSymbolInfo(name, "Corvalen")
r_rev <- routine("_Corvalen_cpp_rev_cumsum_by_group")
r_fdtr <- routine("_Corvalen_cpp_fdtr_wtilde2")
r_fes <- routine("_Corvalen_cpp_feS_delta")
ms <- function(f, rounds = 9L) {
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
cat(sprintf("Corvalen %s, %.0e rows, integer ids; medians in ms\n",
            packageVersion("Corvalen"), n))
for (ord in c("sorted", "shuffled")) {
  s <- if (ord == "sorted") seq_len(n) else sample.int(n)
  xs <- x[s]
  ws <- w[s]
  Ns <- N[s]
  pp <- prepare_panel(g[s], t[s])
  o <- if (is.null(pp$o)) seq_len(n) else pp$o
  code <- pp$code
  ox <- xs[o]
  ow <- ws[o]
  oN <- Ns[o]
  gather <- if (ord == "sorted") 0 else ms(function() xs[o])
  scatter <- if (ord == "sorted") 0 else ms(function() {
    out <- xs
    out[o] <- xs
    out
  })
  # Columns each call gathers and scatters: the transform reads weights and
  # cell sizes (periods come ordered with the panel) and returns one
  # column; the differences read values and cell sizes and return five:
  # three doubles, an integer and a logical, which move half the bytes of
  # a double each.
  jobs <- list(
    rev_cumsum = list(
      call = function() rev_cumsum_by_group(xs, pp),
      routine = function() .Call(r_rev, code, ox), gathers = 1, scatters = 1),
    forward_transform = list(
      call = function() forward_weight_transform(ws, pp, cell_weight = Ns),
      routine = function() .Call(r_fdtr, code, pp$t, ow, oN),
      gathers = 2, scatters = 1),
    first_differences = list(
      call = function() first_differences(xs, pp, cell_weight = Ns),
      routine = function() .Call(r_fes, code, pp$t, ox, oN),
      gathers = 2, scatters = 4))
  cat(sprintf("\n%s rows%s\n", ord, if (ord == "shuffled") sprintf(
    ": one gather %.2f, one scatter %.2f", gather, scatter) else ""))
  cat(sprintf("  %-18s %9s %9s %9s %7s\n", "function", "call", "routine",
              "parts", "x parts"))
  for (job in names(jobs)) {
    j <- jobs[[job]]
    call <- ms(j$call)
    rt <- ms(j$routine)
    parts <- rt + j$gathers * gather + j$scatters * scatter
    cat(sprintf("  %-18s %9.2f %9.2f %9.2f %7.2f\n", job, call, rt, parts,
                call / parts))
  }
}
