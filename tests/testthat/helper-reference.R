# Plain-R references for the grouped kernels, written row by row from their
# definitions rather than from the C++ code, and a generator of messy panels
# to compare them on.

same_code <- function(a, b) {
  (is.na(a) && is.na(b)) || (!is.na(a) && !is.na(b) && a == b)
}

ref_fdtr <- function(g, t, w, N) {
  n <- length(g)
  out <- w
  for (i in seq_len(max(n - 1L, 0L))) {
    j <- i + 1L
    if (!same_code(g[i], g[j])) next
    ok <- !is.na(t[i]) && !is.na(t[j]) &&
      t[i] + 1 == t[j] && !is.na(N[i]) && N[i] != 0 && !is.na(N[j]) &&
      !is.na(w[j]) && !is.na(w[i])
    if (!ok) next
    f <- w[i] - ((N[j] / N[i]) * w[j])
    if (is.finite(f)) out[i] <- f
  }
  out
}

ref_fes <- function(g, t, D, N) {
  n <- length(g)
  out <- list(delta_D = rep(NA_real_, n), s_gt = integer(n),
              abs_delta_D = rep(NA_real_, n), nat_weight = rep(NA_real_, n),
              keep = logical(n))
  for (i in seq_len(n)[-1L]) {
    h <- i - 1L
    if (!same_code(g[h], g[i]) || is.na(t[i]) || is.na(t[h]) ||
        t[i] - 1 != t[h] || is.na(D[i]) || is.na(D[h])) next
    d <- D[i] - D[h]
    if (is.na(d)) next
    out$delta_D[i] <- d
    out$s_gt[i] <- if (d > 0) 1L else if (d < 0) -1L else 0L
    out$abs_delta_D[i] <- abs(d)
    out$nat_weight[i] <- if (is.na(N[i])) NA_real_ else N[i] * abs(d)
    out$keep[i] <- TRUE
  }
  out
}

# Sums from the end of each run in double arithmetic: exact, and so equal to
# the long double kernel, whenever every partial sum is exact in double.
ref_rev_cumsum <- function(g, x) {
  n <- length(g)
  out <- double(n)
  total <- 0
  for (i in rev(seq_len(n))) {
    if (i < n && !same_code(g[i], g[i + 1L])) total <- 0
    if (!is.na(x[i])) total <- total + x[i]
    out[i] <- total
  }
  out
}

# A random panel of n rows: group codes in runs, with missing codes and
# codes that come back; periods that step by 1, 2, 0, -1, 0.5 or 0.1 from
# awkward starts, with infinite and missing periods; values drawn from
# `values`, weights from `weights`.
random_panel <- function(n, values, weights) {
  codes <- c(1L, 2L, 3L, -5L, NA)
  g <- rep(sample(codes, n, replace = TRUE), times = sample(1:4, n, TRUE))[
    seq_len(n)]
  start <- sample(c(0, 1, 0.1, 0.5, 2001, 1e16, -3), 1)
  steps <- sample(c(1, 1, 1, 1, 2, 0, -1, 0.5, 0.1), n, replace = TRUE)
  t <- start + cumsum(c(0, steps[-1L]))[seq_len(n)]
  odd <- runif(n) < 0.08
  t[odd] <- sample(c(NA, NaN, Inf, -Inf), sum(odd), replace = TRUE)
  list(g = g, t = t,
       x = sample(values, n, replace = TRUE),
       w = sample(values, n, replace = TRUE),
       N = sample(weights, n, replace = TRUE))
}

messy_values <- function() {
  c(-3, -1, 0, neg_zero(), 1, 2, 5, 0.1, 2.5, NA, NaN, Inf, -Inf, 1e308,
    -1e308, 1e-300)
}

messy_weights <- function() {
  c(1, 2, 4, 0.5, 3, 0, neg_zero(), -2, NA, NaN, Inf, 1e-300, 1e300)
}

# Values whose partial sums are all exact in double arithmetic.
exact_values <- function() {
  c(-7, -2, -1, 0, neg_zero(), 1, 3, 8, 0.5, 0.25, 1024, NA, NaN, Inf, -Inf)
}
