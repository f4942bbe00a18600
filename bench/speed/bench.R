# Side-by-side benchmark of Corvalen's routines against the memory floor and
# against what R users would otherwise write. Run from the repository root:
#   Rscript bench/speed/bench.R [label] [max_n] [rounds]
# `make bench` runs it twice, with the system allocator and with freed memory
# reused (see the Makefile). Writes bench/out/<label>.csv and one PNG per job.

suppressPackageStartupMessages({
  library(Corvalen)
  library(collapse)
  library(data.table)
  library(bench)
})
setDTthreads(1L)
set_collapse(nthreads = 1L)

args <- commandArgs(trailingOnly = TRUE)
label <- if (length(args) >= 1) args[[1]] else "system"
max_n <- if (length(args) >= 2) as.numeric(args[[2]]) else 1e7
rounds_at_max <- if (length(args) >= 3) as.integer(args[[3]]) else 5L
sizes <- 10^(4:7)
sizes <- sizes[sizes <= max_n]
out_dir <- file.path("bench", "out")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

Rcpp::sourceCpp(file.path("bench", "speed", "floors.cpp"))

# A sorted panel of n rows: groups of 10 periods from 2001, with about 3 %
# gaps (no repeated periods, so that every peer applies), 2 % missing
# values, 1 % missing weights and cell sizes, realistic magnitudes.
make_panel <- function(n, seed = 1) {
  set.seed(seed)
  g <- rep(seq_len(ceiling(n / 10)), each = 10L)[seq_len(n)]
  first <- c(TRUE, g[-1L] != g[-n])
  gap <- runif(n) < 0.03
  gap[first] <- FALSE
  shift <- cumsum(gap)
  shift <- shift - shift[which(first)[cumsum(first)]]
  t <- as.double(2000L + (seq_len(n) - which(first)[cumsum(first)]) + 1L +
                   shift)
  x <- round(rnorm(n, 100, 30), 2)
  x[runif(n) < 0.02] <- NA
  w <- round(runif(n, 0.5, 2), 3)
  w[runif(n) < 0.01] <- NA
  N <- as.double(sample.int(500L, n, replace = TRUE))
  N[runif(n) < 0.01] <- NA
  list(g = g, t = t, x = x, w = w, N = N)
}

kernel <- function(name) getNativeSymbolInfo(name, "Corvalen")
k_wm <- kernel("_Corvalen_cpp_weighted_mean")
k_rev <- kernel("_Corvalen_cpp_rev_cumsum_by_group")
k_fdtr <- kernel("_Corvalen_cpp_fdtr_wtilde2")
k_fes <- kernel("_Corvalen_cpp_feS_delta")

# Finishes a difference d, defined where `ok`, into the five columns.
finish_fes <- function(d, ok, N) {
  keep <- !is.na(ok) & ok & !is.na(d)
  delta <- d
  delta[!keep] <- NA_real_
  a <- abs(delta)
  s <- as.integer(sign(delta))
  s[!keep] <- 0L
  list(delta_D = delta, s_gt = s, abs_delta_D = a, nat_weight = N * a,
       keep = keep)
}

finish_fdtr <- function(f, ok, w) {
  out <- w
  use <- which(ok & is.finite(f))
  out[use] <- f[use]
  out
}

# The jobs: for each, the routine, its floors, its peers and the exported
# function on sorted and shuffled rows. `p` is the sorted panel, `s` the
# same rows shuffled, `dt` a data.table of the sorted panel.
jobs <- list(
  weighted_mean = list(
    routine = function(p, s, dt) .Call(k_wm, p$x, p$w),
    floor = function(p, s, dt) floor_read2(p$x, p$w),
    floor_ld = function(p, s, dt) floor_ld_wmean(p$x, p$w),
    `peer collapse::fmean` = function(p, s, dt) fmean(p$x, w = p$w),
    `peer stats::weighted.mean` = function(p, s, dt) {
      cc <- !is.na(p$x) & !is.na(p$w)
      weighted.mean(p$x[cc], p$w[cc])
    },
    `R weighted_mean` = function(p, s, dt) weighted_mean(p$x, p$w)
  ),
  rev_cumsum = list(
    routine = function(p, s, dt) .Call(k_rev, p$g, p$x),
    floor = function(p, s, dt) floor_rev(p$g, p$x),
    floor_ld = function(p, s, dt) floor_ld_rev(p$g, p$x),
    `peer collapse::fcumsum` = function(p, s, dt) {
      fcumsum(p$x, GRP(p$g), o = length(p$x):1, fill = TRUE)
    },
    `peer data.table` = function(p, s, dt) {
      dt[, rev(cumsum(rev(fcoalesce(x, 0)))), by = g]$V1
    },
    `R sorted` = function(p, s, dt) rev_cumsum_by_group(p$x, p$g, p$t),
    `R shuffled` = function(p, s, dt) rev_cumsum_by_group(s$x, s$g, s$t)
  ),
  forward_transform = list(
    routine = function(p, s, dt) .Call(k_fdtr, p$g, p$t, p$w, p$N),
    floor = function(p, s, dt) floor_fdtr(p$g, p$t, p$w, p$N),
    `peer base R` = function(p, s, dt) {
      n <- length(p$g)
      nxt <- function(v) c(v[-1L], NA)
      f <- p$w - (nxt(p$N) / p$N) * nxt(p$w)
      finish_fdtr(f, nxt(p$g) == p$g & p$t + 1 == nxt(p$t), p$w)
    },
    `peer data.table::shift` = function(p, s, dt) {
      f <- dt[, w - (shift(N, -1L) / N) * shift(w, -1L)]
      ok <- dt[, shift(g, -1L) == g & t + 1 == shift(t, -1L)]
      finish_fdtr(f, ok, dt$w)
    },
    `peer collapse::flag` = function(p, s, dt) {
      f <- p$w - (flag(p$N, -1L, g = p$g, t = p$t) / p$N) *
        flag(p$w, -1L, g = p$g, t = p$t)
      finish_fdtr(f, TRUE, p$w)
    },
    `R sorted` = function(p, s, dt) {
      forward_weight_transform(p$w, p$g, p$t, p$N)
    },
    `R shuffled` = function(p, s, dt) {
      forward_weight_transform(s$w, s$g, s$t, s$N)
    }
  ),
  first_differences = list(
    routine = function(p, s, dt) .Call(k_fes, p$g, p$t, p$x, p$N),
    floor = function(p, s, dt) floor_fes(p$g, p$t, p$x, p$N),
    `peer base R` = function(p, s, dt) {
      prv <- function(v) c(NA, v[-length(v)])
      finish_fes(p$x - prv(p$x), prv(p$g) == p$g & p$t - 1 == prv(p$t), p$N)
    },
    `peer data.table::shift` = function(p, s, dt) {
      d <- dt[, x - shift(x)]
      ok <- dt[, shift(g) == g & t - 1 == shift(t)]
      finish_fes(d, ok, dt$N)
    },
    `peer collapse::fdiff` = function(p, s, dt) {
      finish_fes(fdiff(p$x, 1L, g = p$g, t = p$t), TRUE, p$N)
    },
    `R sorted` = function(p, s, dt) first_differences(p$x, p$g, p$t, p$N),
    `R shuffled` = function(p, s, dt) first_differences(s$x, s$g, s$t, s$N)
  )
)

# Pieces that the exported functions' targets are stated in.
parts <- list(
  `order check` = function(p, s, dt) Corvalen:::layout_rows(p$g, p$t, FALSE),
  # The same check as a compiled loop, which the package cannot use (it has
  # exactly its four routines): what a check written in R costs extra.
  `order check floor` = function(p, s, dt) floor_order_check(p$g, p$t),
  `radix order` = function(p, s, dt) order(s$g, s$t, method = "radix"),
  `scatter back` = function(p, s, dt) {
    out <- p$x
    out[s$o] <- p$x
    out
  },
  # Putting one input column in sorted order; a kernel needs all of its
  # inputs in that order.
  `gather` = function(p, s, dt) s$x[s$o]
)

# Checks that every method gives the routine's result on the panel.
agree <- function(job, p, s, dt) {
  want <- jobs[[job]]$routine(p, s, dt)
  methods <- setdiff(names(jobs[[job]]), c("routine", "floor", "floor_ld"))
  vapply(methods, function(m) {
    got <- jobs[[job]][[m]](p, s, dt)
    if (grepl("shuffled", m)) {
      got <- if (is.list(got)) lapply(got, `[`, order(s$o)) else got[order(s$o)]
    }
    got <- if (is.list(got)) lapply(unclass(got), as.vector) else got
    want <- if (is.list(want)) lapply(want, as.vector) else want
    if (identical(got, want)) return("identical")
    eq <- all.equal(got, want, tolerance = 1e-12, check.attributes = FALSE)
    if (isTRUE(eq)) "equal to 1e-12" else paste("DIFFERS:", eq[[1]])
  }, character(1))
}

# Collects the garbage of earlier calls first, outside the timing, so that a
# method is not charged for freeing what another method left behind.
time_once <- function(f, p, s, dt, reps) {
  invisible(gc(verbose = FALSE))
  start <- hires_time()
  for (i in seq_len(reps)) f(p, s, dt)
  (hires_time() - start) / reps
}

results <- list()
for (n in sizes) {
  p <- make_panel(n)
  set.seed(2)
  o <- sample.int(n)
  s <- lapply(p, `[`, o)
  s$o <- o
  dt <- as.data.table(p)
  if (n == min(sizes)) {
    cat("Agreement with the routine on the benchmark panel (n =", n, "):\n")
    for (job in names(jobs)) {
      a <- agree(job, p, s, dt)
      cat(sprintf("  %-18s %-28s %s\n", job, names(a), a), sep = "")
    }
    cat("\n")
  }
  all_fns <- c(unlist(jobs, recursive = FALSE),
               setNames(parts, paste0("parts.", names(parts))))
  reps <- max(1L, as.integer(1e6 / n))
  rounds <- if (n >= 1e7) rounds_at_max else 9L
  times <- matrix(NA_real_, rounds, length(all_fns),
                  dimnames = list(NULL, names(all_fns)))
  for (r in seq_len(rounds)) {
    # Interleaved: every method once per round, in a fresh random order.
    for (k in sample(length(all_fns))) {
      times[r, k] <- time_once(all_fns[[k]], p, s, dt, reps)
    }
  }
  med <- apply(times, 2, median)
  results[[length(results) + 1L]] <- data.frame(
    n = n, job = sub("\\..*$", "", names(med)),
    method = sub("^[^.]*\\.", "", names(med)), seconds = unname(med))
  cat(sprintf("n = %.0e done\n", n))
  rm(p, s, dt)
  invisible(gc())
}
res <- do.call(rbind, results)
res$ns_per_row <- res$seconds / res$n * 1e9

# Ratios within each job and size.
ratio <- function(d, method) {
  base <- d$seconds[d$method == method]
  if (length(base)) d$seconds / base else NA_real_
}
res <- do.call(rbind, lapply(split(res, list(res$job, res$n), drop = TRUE),
  function(d) {
    d$vs_floor <- ratio(d, "floor")
    d$vs_floor_ld <- ratio(d, "floor_ld")
    peers <- d$seconds[startsWith(d$method, "peer")]
    d$fastest_peer_over_this <- if (length(peers)) min(peers) / d$seconds else NA
    d
  }))
rownames(res) <- NULL
write.csv(res, file.path(out_dir, paste0(label, ".csv")), row.names = FALSE)

fmt <- function(d) {
  data.frame(job = d$job, method = d$method,
             `median ms` = sprintf("%.3f", d$seconds * 1e3),
             `ns/row` = sprintf("%.2f", d$ns_per_row),
             `x floor` = sprintf("%.2f", d$vs_floor),
             `x LD floor` = ifelse(is.na(d$vs_floor_ld), "",
                                   sprintf("%.2f", d$vs_floor_ld)),
             `peer/this` = ifelse(is.na(d$fastest_peer_over_this), "",
                                  sprintf("%.2f", d$fastest_peer_over_this)),
             check.names = FALSE)
}
big <- res[res$n == max(res$n), ]
cat(sprintf("\n== %s allocator, n = %.0e (medians; 'peer/this' = fastest peer's time / this method's time)\n",
            label, max(res$n)))
print(fmt(big), row.names = FALSE, right = FALSE)

# Targets of the exported functions, from the measured parts.
sec <- function(job, method) big$seconds[big$job == job & big$method == method]
check_s <- sec("parts", "order check")
check_floor_s <- sec("parts", "order check floor")
order_s <- sec("parts", "radix order")
scatter_s <- sec("parts", "scatter back")
gather_s <- sec("parts", "gather")
cat("\nExported functions against their parts (sorted: routine + the order",
    "check, and routine + a compiled check; shuffled: radix order + routine +",
    "scatter back of each result column, and the same plus one gather per",
    "input column):\n")
for (job in c("rev_cumsum", "forward_transform", "first_differences")) {
  cols <- if (job == "first_differences") 5 else 1
  inputs <- if (job == "rev_cumsum") 2 else 4
  base <- order_s + sec(job, "routine") + cols * scatter_s
  sorted_s <- sec(job, "R sorted")
  cat(sprintf(paste("  %-18s sorted: %.2fx (compiled check: %.2fx)",
                    "  shuffled: %.2fx, with %d gathers: %.2fx\n"),
              job, sorted_s / (sec(job, "routine") + check_s),
              sorted_s / (sec(job, "routine") + check_floor_s),
              sec(job, "R shuffled") / base, inputs,
              sec(job, "R shuffled") / (base + inputs * gather_s)))
}

# Per-call cost on 10 rows against a trivial routine in the same frame.
# Both sides are called the same way, through an R function around .Call;
# the package's functions are looked up once, outside the timing, as the
# trivial routines are.
tiny <- make_panel(10)
wm_fn <- Corvalen:::cpp_weighted_mean
rev_fn <- Corvalen:::cpp_rev_cumsum_by_group
fdtr_fn <- Corvalen:::cpp_fdtr_wtilde2
fes_fn <- Corvalen:::cpp_feS_delta
trivial <- mark(floor_trivial(tiny$x, tiny$w),
                wm_fn(tiny$x, tiny$w),
                rev_fn(tiny$g, tiny$x),
                floor_trivial4(tiny$g, tiny$t, tiny$w, tiny$N),
                fdtr_fn(tiny$g, tiny$t, tiny$w, tiny$N),
                fes_fn(tiny$g, tiny$t, tiny$x, tiny$N),
                check = FALSE, min_iterations = 20000)
ns <- as.numeric(trivial$median) * 1e9
labels <- c("trivial, 2 arguments", "weighted mean", "reverse sum",
            "trivial, 4 arguments", "forward transform", "first differences")
versus <- c(1, 1, 1, 4, 4, 4)
cat("\nPer-call cost at n = 10 (ns, ratio to a trivial Rcpp routine with as",
    "many arguments, in the same frame):\n")
for (i in seq_along(ns)) {
  cat(sprintf("  %-22s %8.0f  %.2fx\n", labels[[i]], ns[[i]],
              ns[[i]] / ns[[versus[[i]]]]))
}

# Memory: what each routine allocates, against the bytes of its result.
if (capabilities("profmem")) {
  m <- make_panel(1e5)
  labels <- c("trivial routine", labels[c(2, 3, 5, 6)])
  mem <- mark(floor_trivial(m$x, m$w), .Call(k_wm, m$x, m$w),
              .Call(k_rev, m$g, m$x), .Call(k_fdtr, m$g, m$t, m$w, m$N),
              .Call(k_fes, m$g, m$t, m$x, m$N),
              check = FALSE, iterations = 3, memory = TRUE)
  result_bytes <- c(0, object.size(.Call(k_wm, m$x, m$w)),
                    object.size(.Call(k_rev, m$g, m$x)),
                    object.size(.Call(k_fdtr, m$g, m$t, m$w, m$N)),
                    sum(vapply(.Call(k_fes, m$g, m$t, m$x, m$N),
                               function(v) as.numeric(object.size(v)), 0)))
  cat("\nAllocation per call at n = 1e5 (bench::mark) against the bytes of the",
      "result's vectors; the random-number-state scope rewrites .Random.seed",
      "(2552 bytes) on every call, the trivial routine's too:\n")
  for (i in seq_len(nrow(mem))) {
    cat(sprintf("  %-22s allocated %9.0f bytes, result vectors %9.0f bytes\n",
                labels[[i]], as.numeric(mem$mem_alloc[[i]]),
                result_bytes[[i]]))
  }
}

# One plot per job: nanoseconds per row against n.
for (job in names(jobs)) {
  d <- res[res$job == job, ]
  methods <- unique(d$method)
  png(file.path(out_dir, sprintf("%s-%s.png", label, job)), 900, 560)
  par(mar = c(5, 4, 4, 14))
  cols <- seq_along(methods)
  plot(range(d$n), range(d$ns_per_row), log = "xy", type = "n",
       xlab = "rows", ylab = "ns per row",
       main = sprintf("%s (%s allocator)", job, label))
  for (k in seq_along(methods)) {
    dm <- d[d$method == methods[k], ]
    lines(dm$n, dm$ns_per_row, type = "b", col = cols[k], pch = k, lwd = 2)
  }
  legend("topleft", inset = c(1.02, 0), xpd = TRUE, legend = methods,
         col = cols, pch = seq_along(methods), lwd = 2, bty = "n", cex = 0.85)
  invisible(dev.off())
}
cat("\nWrote", file.path(out_dir, paste0(label, ".csv")), "and the plots.\n")
