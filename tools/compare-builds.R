# Randomized comparison of two builds of the package, for changes that must
# not alter a single bit: Rscript tools/compare-builds.R OUT.rds [cases]
# computes every routine and every exported function on seeded messy panels
# (sorted and shuffled rows, integer, character and fractional ids) with the
# installed build and saves the results; with a second file, Rscript tools/compare-builds.R
# A.rds B.rds compares two saved runs element by element (identical(), so NA
# and NaN and the sign of zero all count).
args <- commandArgs(trailingOnly = TRUE)
if (length(args) == 2 && file.exists(args[[1]]) && file.exists(args[[2]])) {
  a <- readRDS(args[[1]])
  b <- readRDS(args[[2]])
  same <- identical(a, b, num.eq = FALSE)
  cat(if (same) "identical" else "DIFFERENT", "over", length(a), "panels\n")
  quit(status = as.integer(!same))
}
library(Corvalen)
cases <- if (length(args) >= 2) as.integer(args[[2]]) else 300L
pool <- c(-3, -1, 0, -0, 1, 2, 5, 0.1, 2.5, 1 / 3, NA, NaN, Inf, -Inf, 1e308,
          -1e308, 1e-300, 1e16, -1e16, 123.456)
# The parser may fold the literal -0 into 0: set it from its bits.
pool[4] <- readBin(as.raw(c(0, 0, 0, 0, 0, 0, 0, 0x80)), "double")
set.seed(7)
out <- vector("list", cases)
k <- function(name) getNativeSymbolInfo(name, "Corvalen")
for (i in seq_len(cases)) {
  n <- sample(c(0:50, 1000, 20000, 300000), 1)
  g <- if (n < 300000) {
    rep(sample(c(1:5, NA), n, TRUE), sample(1:12, n, TRUE))[seq_len(n)]
  } else {
    # Many ids, each in one run (with a few missing): large panels whose
    # string ids are numbered by their runs rather than hashed.
    replace(rep(seq_len(n), sample(1:12, n, TRUE))[seq_len(n)],
            runif(n) < 0.001, NA)
  }
  t <- cumsum(sample(c(1, 1, 1, 2, 0, -1, 0.5, 0.1), n, TRUE)) +
    sample(c(0, 0.1, 1e16), 1)
  t[runif(n) < 0.05] <- sample(c(NA, NaN, Inf, -Inf), 1)
  x <- sample(pool, n, TRUE)
  w <- sample(pool, n, TRUE)
  N <- sample(pool, n, TRUE)
  out[[i]] <- list(
    wm = .Call(k("_Corvalen_cpp_weighted_mean"), x, w),
    rev = .Call(k("_Corvalen_cpp_rev_cumsum_by_group"), g, x),
    fdtr = .Call(k("_Corvalen_cpp_fdtr_wtilde2"), g, t, w, N),
    fes = .Call(k("_Corvalen_cpp_feS_delta"), g, t, x, N),
    r_fes = first_differences(x, g, t, N),
    r_rev = rev_cumsum_by_group(x, g, t),
    r_fdtr = forward_weight_transform(w, g, t, N),
    r_wm = weighted_mean(x, w)
  )
  # The exported functions again with the ids as strings and as fractional
  # doubles, on the rows as they are and shuffled: every id path and both
  # the ordered and the sorting path, compared in the input order.
  ids <- list(g, as.character(g), g + 0.5)
  rows <- list(ordered = seq_len(n), shuffled = sample.int(n))
  for (r in names(rows)) {
    s <- rows[[r]]
    for (j in seq_along(ids)) {
      if (r == "ordered" && j == 1L) next
      gs <- ids[[j]][s]
      out[[i]][[paste0(r, j)]] <- list(
        first_differences(x[s], gs, t[s], N[s]),
        rev_cumsum_by_group(x[s], gs, t[s]),
        rev_cumsum_by_group(x[s], gs),
        forward_weight_transform(w[s], gs, t[s], N[s]))
    }
  }
  # Lags, differences and growth rates, where the build has them: on the
  # periods above (fractions, repeats refused) and on whole periods with
  # gaps, with steps chained from shorter ones and steps found on their own.
  if (exists("panel_lag", envir = asNamespace("Corvalen"), inherits = FALSE)) {
    tw <- ave(sample(c(1, 1, 1, 2, 3), n, TRUE), ifelse(is.na(g), 0, g),
              FUN = cumsum)
    tw[runif(n) < 0.03] <- NA
    try_call <- function(expr) tryCatch(expr, error = conditionMessage)
    # The columns of differences and growth rates without their names,
    # which 0.6.0 changed for steps beyond one.
    values <- function(r) if (is.data.frame(r)) unname(as.list(r)) else r
    s <- rows$shuffled
    for (tt in list(t, tw)) {
      for (steps in list(c(1:3, -(1:2)), c(2, -5, 12))) {
        out[[i]][[length(out[[i]]) + 1L]] <- list(
          try_call(panel_lag(x, g, tt, n = steps)),
          values(try_call(panel_diff(x[s], g[s], tt[s], n = steps))),
          values(try_call(panel_growth(x, as.character(g), tt, n = steps))),
          values(try_call(panel_growth(x, g, tt, n = steps, log = TRUE,
                                       scale = 100))))
      }
    }
    # Periods without repeats (fractions, huge and infinite ones kept), on
    # integer ids in order with periods out of order, on prepared panels in
    # one part and in three, and with values of other classes.
    tu <- t
    tu[duplicated(cbind(g, tu)) & !is.na(tu)] <- NA
    gi <- as.integer(g)
    oi <- order(gi, na.last = TRUE)
    for (tt in list(tu, tw)) {
      for (parts in c(1, 3)) {
        p <- try_call(prepare_panel(g, tt, parts = parts))
        out[[i]][[length(out[[i]]) + 1L]] <- list(
          try_call(panel_lag(data.frame(x = x, d = as.Date(x %% 1e4, origin = "1970-01-01")), p,
                             n = c(1, -2, 3))),
          values(try_call(panel_diff(x, p, n = c(-1, 1, 4)))),
          values(try_call(panel_growth(x, p, n = 1:3, scale = -3))))
      }
      out[[i]][[length(out[[i]]) + 1L]] <- list(
        try_call(panel_lag(x[oi], gi[oi], tt[oi], n = c(1, -1, 7))),
        values(try_call(panel_growth(x[oi], gi[oi], tt[oi], n = c(-2, 1),
                                     log = TRUE))),
        try_call(panel_lag(as.character(x), g, n = c(2, -1))))
    }
  }
  # The panel diagnostics, where the build has them: on the periods above,
  # on whole periods with gaps and on periods without repeats, with ids as
  # integers, strings and a pair of columns, on g and t and on prepared
  # panels.
  if (exists("panel_complete", envir = asNamespace("Corvalen"),
             inherits = FALSE)) {
    s <- rows$shuffled
    for (tt in list(t, tw, tu)) {
      for (gg in list(g, as.character(g)[s], list(a = g, b = g %% 2))) {
        ts <- if (is.list(gg) || identical(gg, g)) tt else tt[s]
        p <- try_call(prepare_panel(gg, ts))
        out[[i]][[length(out[[i]]) + 1L]] <- list(
          try_call(unclass(panel_summary(gg, ts))),
          try_call(panel_repeated(gg, ts)),
          try_call(panel_gaps(gg, ts)),
          try_call(panel_complete(gg, ts)),
          try_call(panel_complete(gg, ts, span = "panel")),
          try_call(unclass(summary(p))),
          try_call(panel_gaps(p)),
          try_call(panel_complete(p)))
      }
    }
  }
  # The group statistics, where the build has them: with weights and
  # without, per row and by group, on ids in order and shuffled (read in
  # input order without periods, through the layout with them), on g and t
  # and on prepared panels.
  if (exists("panel_within", envir = asNamespace("Corvalen"),
             inherits = FALSE)) {
    s <- rows$shuffled
    # Strings in two encodings (a latin1 and a UTF-8 "e-acute" are one id),
    # a factor and a pair of a string and an integer column.
    mixed <- paste0(ifelse(g %% 2 == 1, "\u00e9", "e"), g)
    mixed[g %% 3 == 0 & !is.na(g)] <- iconv(mixed[g %% 3 == 0 & !is.na(g)],
                                            "UTF-8", "latin1")
    for (tt in list(NULL, tu)) {
      for (gg in list(g, g[s], as.character(g)[s], mixed[s],
                      factor(g, levels = rev(unique(g)))[s],
                      list(a = as.character(g %% 7)[s], b = g[s]))) {
        ts <- if (is.null(tt) || identical(gg, g)) tt else tt[s]
        xs <- if (identical(gg, g)) x else x[s]
        ws <- if (identical(gg, g)) w else w[s]
        p <- try_call(if (is.null(ts)) prepare_panel(gg) else
          prepare_panel(gg, ts))
        for (by in list(gg, p)) {
          out[[i]][[length(out[[i]]) + 1L]] <- list(
            try_call(panel_sum(xs, by, w = ws)),
            try_call(panel_sum(xs, by, by_group = TRUE)),
            try_call(panel_mean(xs, by, w = ws, by_group = TRUE)),
            try_call(panel_mean(xs, by)),
            try_call(panel_within(xs, by, w = ws, add_mean = TRUE)),
            try_call(panel_count(xs, by, by_group = TRUE)))
        }
      }
    }
  }
}
saveRDS(out, args[[1]])
cat("saved", cases, "panels to", args[[1]], "\n")
