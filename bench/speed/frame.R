# What keeping panels fresh costs: the fingerprint check that every call on
# a prepared panel makes (its share of a prepared call, measured against the
# same call on a copy of the panel without the reference that is checked),
# and the data-frame form on a panel frame against the vector form on the
# prepared panel. At 1e7 rows in 1e6 groups with integer ids and double
# periods, sorted and shuffled; a lag, a difference, a weighted group
# mean, two kernels and the summary (which has no data-frame form).
# `make bench` runs it in both allocator regimes:
#   Rscript bench/speed/frame.R [label] [n] [rounds]
# Times are medians of interleaved rounds (see bench/setup.R), from one run.
suppressPackageStartupMessages(library(Corvalen))
args <- commandArgs(trailingOnly = TRUE)
label <- if (length(args) >= 1) args[[1]] else "system"
n <- if (length(args) >= 2) as.numeric(args[[2]]) else 1e7
rounds <- if (length(args) >= 3) as.integer(args[[3]]) else 15L
source(file.path("bench", "setup.R"))
bench_header(c("Corvalen", "CorvalenOps", "bench"), label)

# The same panel without the reference to the caller's vectors: its calls
# skip the check, and nothing else changes.
unchecked <- function(p) {
  q <- unclass(p)
  q$source <- NULL
  structure(q, class = "corvalen_panel")
}

rows <- list()
groups <- 1e6
set.seed(1)
per <- ceiling(n / groups)
base <- data.frame(id = rep(seq_len(groups), each = per)[seq_len(n)],
                   year = rep(2000 + seq_len(per), groups)[seq_len(n)],
                   x = round(rnorm(n, 100, 30), 2), w = runif(n))
for (ord in c("sorted", "shuffled")) {
  d <- if (ord == "sorted") base else base[sample.int(n), ]
  rownames(d) <- NULL
  p <- prepare_panel(d$id, d$year)
  q <- unchecked(p)
  pd <- panel_frame(d, by = ~id, t = ~year)
  xs <- data.frame(x = d$x)
  ops <- list(
    lag = list(vec = function(by) panel_lag(xs, by),
               frame = function() panel_lag(pd, cols = "x")),
    diff = list(vec = function(by) panel_diff(xs, by),
                frame = function() panel_diff(pd, cols = "x")),
    mean = list(vec = function(by) panel_mean(xs, by, w = d$w),
                frame = function() panel_mean(pd, cols = "x", w = "w")),
    rev_cumsum = list(vec = function(by) rev_cumsum_by_group(d$x, by),
                      frame = function() rev_cumsum_by_group(pd, x = "x")),
    first_diff = list(
      vec = function(by) first_differences(d$x, by, cell_weight = d$w),
      frame = function() first_differences(pd, x = "x", cell_weight = "w")),
    summary = list(vec = function(by) summary(by), frame = NULL))
  for (op in names(ops)) {
    vec <- ops[[op]]$vec
    calls <- list(checked = function() vec(p), unchecked = function() vec(q),
                  frame = ops[[op]]$frame)
    calls <- Filter(Negate(is.null), calls)
    stopifnot(identical(calls$checked(), calls$unchecked()))
    if (!is.null(calls$frame)) {
      stopifnot(identical(unclass(calls$checked()), unclass(calls$frame())))
    }
    s <- race(calls, 1L)
    frame_ms <- if (is.null(calls$frame)) NA else 1e3 * s[["frame"]]
    rows[[length(rows) + 1L]] <- data.frame(
      order = ord, op = op, checked_ms = 1e3 * s[["checked"]],
      unchecked_ms = 1e3 * s[["unchecked"]], frame_ms = frame_ms,
      check_share = 1 - s[["unchecked"]] / s[["checked"]],
      frame_over_vector = frame_ms / (1e3 * s[["checked"]]))
  }
  fp <- race(list(fingerprint = function() {
    CorvalenOps::ops_fingerprint(list(d$id, d$year))
  }), 1L)
  cat(sprintf("%s: fingerprint of ids and periods alone %.1f ms\n", ord,
              1e3 * fp[[1]]))
}
out <- do.call(rbind, rows)
num <- vapply(out, is.numeric, TRUE)
out[num] <- lapply(out[num], round, 3)
print(out, row.names = FALSE)
cat(sprintf(paste("\ntargets: check_share <= 0.10 (worst %.3f);",
                  "frame_over_vector <= 1.05 (worst %.3f)\n"),
            max(out$check_share), max(out$frame_over_vector, na.rm = TRUE)))
