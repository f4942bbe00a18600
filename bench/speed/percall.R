# Per-call cost of the exported functions on 10 and 1e3 sorted rows with
# integer ids, against the raw .Call of their routines and against a bare R
# function around that .Call (the floor of any R-level wrapper). Each number
# is the fastest of 9 timings of a loop of many calls, which on a noisy
# machine is steadier than a median of single calls:
#   Rscript bench/speed/percall.R
suppressPackageStartupMessages(library(Corvalen))
loop_us <- function(expr, reps = 20000L) {
  f <- eval(bquote(function() { for (i in seq_len(.(reps))) .(substitute(expr)) }), parent.frame())
  f <- compiler::cmpfun(f); f(); f()
  ts <- replicate(9, system.time(f())[["elapsed"]]); min(ts) / reps * 1e6
}
k <- function(nm) getNativeSymbolInfo(nm, "Corvalen")
kr <- k("_Corvalen_cpp_rev_cumsum_by_group"); kf <- k("_Corvalen_cpp_fdtr_wtilde2"); ke <- k("_Corvalen_cpp_feS_delta"); kw <- k("_Corvalen_cpp_weighted_mean")
w_wm <- compiler::cmpfun(function(x, w) .Call(kw, x, w))
w_rev <- compiler::cmpfun(function(x, g, t = NULL, sorted = FALSE) .Call(kr, g, x))
w_fdtr <- compiler::cmpfun(function(w, g, t, cell_weight, sorted = FALSE) .Call(kf, g, t, w, cell_weight))
w_fes <- compiler::cmpfun(function(x, g, t, cell_weight, sorted = FALSE) { r <- .Call(ke, g, t, x, cell_weight); class(r) <- "data.frame"; attr(r, "row.names") <- c(NA_integer_, -length(x)); r })
out <- NULL
for (n in c(10, 1000)) {
  g <- rep(seq_len(ceiling(n / 10)), each = 10L)[seq_len(n)]
  t <- as.double(2000 + ave(seq_len(n), g, FUN = seq_along)); x <- rnorm(n); w <- runif(n); N <- runif(n)
  p <- prepare_panel(g, t)
  reps <- if (n == 10) 20000L else 5000L
  m <- rbind(
    weighted_mean = c(loop_us(.Call(kw, x, w), reps), loop_us(w_wm(x, w), reps), loop_us(weighted_mean(x, w), reps), NA),
    rev_cumsum = c(loop_us(.Call(kr, g, x), reps), loop_us(w_rev(x, g, t), reps), loop_us(rev_cumsum_by_group(x, g, t), reps), loop_us(rev_cumsum_by_group(x, p), reps)),
    forward_transform = c(loop_us(.Call(kf, g, t, w, N), reps), loop_us(w_fdtr(w, g, t, N), reps), loop_us(forward_weight_transform(w, g, t, N), reps), loop_us(forward_weight_transform(w, p, cell_weight = N), reps)),
    first_differences = c(loop_us(.Call(ke, g, t, x, N), reps), loop_us(w_fes(x, g, t, N), reps), loop_us(first_differences(x, g, t, N), reps), loop_us(first_differences(x, p, cell_weight = N), reps)))
  colnames(m) <- c("raw_us", "bare_wrapper_us", "ours_us", "prepared_us")
  m <- cbind(m, ours_x_raw = m[, 3] / m[, 1], bare_x_raw = m[, 2] / m[, 1], prepared_x_raw = m[, 4] / m[, 1])
  cat("n =", n, "\n"); print(round(m, 2))
}
