# The exported functions as R users call them, against the complete
# equivalents that users of collapse and data.table would write, on panels
# of 10 to 1e7 rows, sorted and shuffled, with integer, factor and string
# ids. Run from the repository root (`make bench` runs it in both allocator
# regimes):
#   Rscript bench/user.R [label] [max_n] [rounds_at_max]
# Writes bench/out/user-<label>.csv, prints the tables and, for the run
# labelled "reuse", the figure man/figures/user-benchmark.png.

suppressPackageStartupMessages({
  library(Corvalen)
  library(collapse)
  library(data.table)
})
setDTthreads(1L)
set_collapse(nthreads = 1L)

args <- commandArgs(trailingOnly = TRUE)
label <- if (length(args) >= 1) args[[1]] else "system"
max_n <- if (length(args) >= 2) as.numeric(args[[2]]) else 1e7
rounds_at_max <- if (length(args) >= 3) as.integer(args[[3]]) else 3L
sizes <- c(10, 1e3, 1e5, 1e7)
sizes <- sizes[sizes <= max_n]
out_dir <- file.path("bench", "out")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
cat(sprintf("collapse %s, data.table %s, Corvalen %s, R %s\n",
            packageVersion("collapse"), packageVersion("data.table"),
            packageVersion("Corvalen"), getRversion()))

# A panel of n rows in order of unit and year: units of 10 years from 2001
# with about 3 % gaps, 2 % missing values, 1 % missing weights and cell
# sizes. No repeated years, so that every peer's method applies.
make_panel <- function(n, seed = 1) {
  set.seed(seed)
  units <- ceiling(n / 10)
  unit <- rep(seq_len(units), each = 10L)[seq_len(n)]
  first <- c(TRUE, unit[-1L] != unit[-n])
  step <- 1 + (runif(n) < 0.03)
  step[first] <- 1
  start <- which(first)[cumsum(first)]
  year <- 2000 + cumsum(step) - (cumsum(step) - 1)[start]
  x <- round(rnorm(n, 100, 30), 2)
  x[runif(n) < 0.02] <- NA
  w <- round(runif(n, 0.5, 2), 3)
  w[runif(n) < 0.01] <- NA
  N <- as.double(sample.int(500L, n, replace = TRUE))
  N[runif(n) < 0.01] <- NA
  label <- sprintf("firm%07d", seq_len(units))
  list(int = unit, factor = factor(label[unit], levels = label),
       char = label[unit], t = year, x = x, w = w, N = N)
}

# What users of each package write, complete: results in the input order,
# missing values and gaps handled as the Corvalen functions do.
finish_fes <- function(d, N) {
  keep <- !is.na(d)
  a <- abs(d)
  s <- as.integer(sign(d))
  s[!keep] <- 0L
  list(delta_D = d, s_gt = s, abs_delta_D = a, nat_weight = N * a,
       keep = keep)
}
finish_fdtr <- function(w, w_next, N, N_next) {
  f <- w - (N_next / N) * w_next
  out <- w
  use <- which(is.finite(f) & N != 0)
  out[use] <- f[use]
  out
}
peers <- list(
  rev_cumsum = list(
    # fcumsum(x, g, o = radixorder(g, -t)) agrees on sorted rows only, so
    # the rows are put in that order and the sums put back.
    collapse = function(d, g) {
      o <- radixorder(g, -d$t)
      out <- d$x
      out[o] <- fcumsum(d$x[o], g[o], na.rm = TRUE, fill = TRUE)
      out
    },
    data.table = function(d, g) {
      dt <- data.table(g = g, t = d$t, x = d$x, i = seq_along(d$x))
      setorder(dt, g, -t)
      dt[, r := cumsum(fcoalesce(x, 0)), by = g]
      dt$r[order(dt$i)]
    }
  ),
  forward_transform = list(
    collapse = function(d, g) {
      nx <- flag(list(w = d$w, N = d$N), -1L, g = g, t = d$t)
      finish_fdtr(d$w, nx[[1L]], d$N, nx[[2L]])
    },
    data.table = function(d, g) {
      dt <- data.table(g = g, t = d$t, w = d$w, N = d$N, i = seq_along(d$w))
      setorder(dt, g, t)
      dt[, c("wn", "Nn", "tn") := shift(.(w, N, t), -1L), by = g]
      setorder(dt, i)
      ok <- !is.na(dt$tn) & dt$t + 1 == dt$tn
      finish_fdtr(dt$w, fifelse(ok, dt$wn, NA_real_), dt$N, dt$Nn)
    }
  ),
  first_differences = list(
    collapse = function(d, g) finish_fes(fdiff(d$x, 1L, g = g, t = d$t), d$N),
    data.table = function(d, g) {
      dt <- data.table(g = g, t = d$t, x = d$x, i = seq_along(d$x))
      setorder(dt, g, t)
      dt[, dx := fifelse(t - 1 == shift(t), x - shift(x), NA_real_), by = g]
      setorder(dt, i)
      finish_fes(dt$dx, d$N)
    }
  )
)
ours <- list(
  rev_cumsum = function(d, g) rev_cumsum_by_group(d$x, g, d$t),
  forward_transform = function(d, g) {
    forward_weight_transform(d$w, g, d$t, d$N)
  },
  first_differences = function(d, g) first_differences(d$x, g, d$t, d$N)
)
prepared <- list(
  rev_cumsum = function(d, p) rev_cumsum_by_group(d$x, p),
  forward_transform = function(d, p) {
    forward_weight_transform(d$w, p, cell_weight = d$N)
  },
  first_differences = function(d, p) {
    first_differences(d$x, p, cell_weight = d$N)
  }
)
routine <- list(
  rev_cumsum = getNativeSymbolInfo("_Corvalen_cpp_rev_cumsum_by_group",
                                   "Corvalen"),
  forward_transform = getNativeSymbolInfo("_Corvalen_cpp_fdtr_wtilde2",
                                          "Corvalen"),
  first_differences = getNativeSymbolInfo("_Corvalen_cpp_feS_delta",
                                          "Corvalen")
)
call_routine <- function(job, code, d) {
  switch(job,
    rev_cumsum = .Call(routine[[job]], code, d$x),
    forward_transform = .Call(routine[[job]], code, d$t, d$w, d$N),
    first_differences = .Call(routine[[job]], code, d$t, d$x, d$N))
}

# Agreement of every method with ours on the panel: identical, or equal to
# 1e-12 where a peer sums in double precision.
agree <- function(got, want) {
  got <- if (is.list(got)) lapply(unclass(got), as.vector) else got
  want <- if (is.list(want)) lapply(unclass(want), as.vector) else want
  if (identical(got, want)) return("identical")
  eq <- all.equal(got, want, tolerance = 1e-12, check.attributes = FALSE)
  if (isTRUE(eq)) "equal to 1e-12" else paste("DIFFERS:", eq[[1]])
}

# Median seconds of f() over interleaved rounds: each round runs every
# method once (as many calls as fill about 20 ms, at least one, or one call
# without calibrate), in a fresh random order, after a collection that is
# not timed.
time_methods <- function(fns, rounds, calibrate = TRUE) {
  reps <- rep(1L, length(fns))
  if (calibrate) {
    reps <- vapply(fns, function(f) {
      start <- bench::hires_time()
      f()
      one <- bench::hires_time() - start
      as.integer(max(1, min(50000, 0.02 / max(one, 1e-7))))
    }, 1L)
  }
  times <- matrix(NA_real_, rounds, length(fns))
  for (r in seq_len(rounds)) {
    for (k in sample(length(fns))) {
      invisible(gc(verbose = FALSE))
      f <- fns[[k]]
      start <- bench::hires_time()
      for (i in seq_len(reps[[k]])) f()
      times[r, k] <- (bench::hires_time() - start) / reps[[k]]
    }
  }
  setNames(apply(times, 2, median), names(fns))
}

rows <- list()
for (n in sizes) {
  p <- make_panel(n)
  set.seed(2)
  shuffle <- sample.int(n)
  orders <- list(sorted = p, shuffled = lapply(p, `[`, shuffle))
  fns <- list()
  for (ord in names(orders)) {
    d <- orders[[ord]]
    for (id in c("int", "factor", "char")) {
      g <- d[[id]]
      pp <- prepare_panel(g, d$t)
      for (job in names(ours)) {
        key <- paste(job, ord, id, sep = "|")
        want <- ours[[job]](d, g)
        if (n == 1e3) {
          a <- c(prepared = agree(prepared[[job]](d, pp), want),
                 vapply(peers[[job]], function(f) agree(f(d, g), want), ""))
          cat(sprintf("agreement, %-40s %s\n", key,
                      paste(names(a), a, sep = ": ", collapse = "; ")))
        }
        local({
          d <- d; g <- g; pp <- pp; job <- job
          fns[[paste(key, "ours", sep = "|")]] <<- function() ours[[job]](d, g)
          fns[[paste(key, "prepared", sep = "|")]] <<- function() {
            prepared[[job]](d, pp)
          }
          for (peer in names(peers[[job]])) {
            fns[[paste(key, peer, sep = "|")]] <<- local({
              peer <- peer
              function() peers[[job]][[peer]](d, g)
            })
          }
        })
      }
      if (id == "int") {
        local({
          d <- d; g <- g
          fns[[paste("prepare_panel", ord, id, "prepare", sep = "|")]] <<-
            function() prepare_panel(g, d$t)
          # Two integer id columns (firm x plant) against one.
          plant <- g %% 3L
          fns[[paste("first_differences", ord, "int x int", "ours",
                     sep = "|")]] <<- function() {
            first_differences(d$x, list(g, plant), d$t, d$N)
          }
        })
      }
    }
    # The parts of a call with a prepared panel: the routine on ordered
    # rows, the gathers of its value columns, the scatters of its results.
    pp <- prepare_panel(d$int, d$t)
    local({
      pp <- pp; d <- d
      o <- if (is.null(pp$o)) seq_len(n) else pp$o
      sd <- list(x = d$x[o], w = d$w[o], N = d$N[o], t = pp$t)
      for (job in names(routine)) {
        local({
          job <- job
          fns[[paste(job, ord, "int", "routine", sep = "|")]] <<- function() {
            call_routine(job, pp$code, sd)
          }
        })
      }
      fns[[paste("parts", ord, "int", "gather", sep = "|")]] <<- function() {
        d$x[o]
      }
      fns[[paste("parts", ord, "int", "scatter", sep = "|")]] <<- function() {
        out <- d$x
        out[o] <- d$x
        out
      }
    })
  }
  rounds <- if (n >= 1e7) rounds_at_max else if (n >= 1e5) 5L else 9L
  # One call of anything takes long enough at the largest size.
  med <- time_methods(fns, rounds, calibrate = n < 1e7)
  parts <- do.call(rbind, strsplit(names(med), "|", fixed = TRUE))
  rows[[length(rows) + 1L]] <- data.frame(
    n = n, job = parts[, 1], order = parts[, 2], ids = parts[, 3],
    method = parts[, 4], seconds = unname(med))
  cat(sprintf("n = %.0e done\n", n))
  rm(p, orders)
  invisible(gc())
}
res <- do.call(rbind, rows)
res$ns_per_row <- res$seconds / res$n * 1e9
write.csv(res, file.path(out_dir, paste0("user-", label, ".csv")),
          row.names = FALSE)

sec <- function(n, job, ord, ids, method) {
  s <- res$seconds[res$n == n & res$job == job & res$order == ord &
                     res$ids == ids & res$method == method]
  if (length(s)) s else NA_real_
}
fmt_t <- function(s) {
  ifelse(is.na(s), "", ifelse(s < 1e-3, sprintf("%.1f us", s * 1e6),
                              sprintf("%.2f ms", s * 1e3)))
}

cat(sprintf(paste("\n== User-level table (%s allocator; medians; 'x' =",
                  "collapse's time / ours, and the same for data.table)\n"),
            label))
jobs <- names(ours)
tab <- expand.grid(ids = c("int", "factor", "char"),
                   order = c("sorted", "shuffled"), job = jobs, n = sizes,
                   stringsAsFactors = FALSE)[, 4:1]
tab$ours <- mapply(sec, tab$n, tab$job, tab$order, tab$ids, "ours")
tab$prepared <- mapply(sec, tab$n, tab$job, tab$order, tab$ids, "prepared")
tab$collapse <- mapply(sec, tab$n, tab$job, tab$order, tab$ids, "collapse")
tab$data.table <- mapply(sec, tab$n, tab$job, tab$order, tab$ids,
                         "data.table")
print(data.frame(n = format(tab$n, scientific = TRUE), job = tab$job,
                 order = tab$order, ids = tab$ids, ours = fmt_t(tab$ours),
                 prepared = fmt_t(tab$prepared),
                 collapse = fmt_t(tab$collapse),
                 `x collapse` = sprintf("%.2f", tab$collapse / tab$ours),
                 data.table = fmt_t(tab$data.table),
                 `x data.table` = sprintf("%.2f", tab$data.table / tab$ours),
                 check.names = FALSE), row.names = FALSE, right = FALSE)

cat("\nWith a prepared panel (int ids): each call against its parts",
    "(sorted: the routine alone; shuffled: gathers of the value columns +",
    "routine + scatters of the results):\n")
inputs <- c(rev_cumsum = 1, forward_transform = 2, first_differences = 2)
outputs <- c(rev_cumsum = 1, forward_transform = 1, first_differences = 5)
for (n in sizes) {
  for (job in jobs) {
    r_sorted <- sec(n, job, "sorted", "int", "prepared") /
      sec(n, job, "sorted", "int", "routine")
    base <- sec(n, job, "shuffled", "int", "routine") +
      inputs[[job]] * sec(n, "parts", "shuffled", "int", "gather") +
      outputs[[job]] * sec(n, "parts", "shuffled", "int", "scatter")
    cat(sprintf("  n = %.0e %-18s sorted %.2fx   shuffled %.2fx\n", n, job,
                r_sorted, sec(n, job, "shuffled", "int", "prepared") / base))
  }
}

cat("\nSorted rows, integer ids: ours against the raw .Call of the routine",
    "(T1 asks <= 2x at 10 and 1e3 rows):\n")
for (n in sizes) {
  for (job in jobs) {
    cat(sprintf("  n = %.0e %-18s %.2fx (%s vs %s)\n", n, job,
                sec(n, job, "sorted", "int", "ours") /
                  sec(n, job, "sorted", "int", "routine"),
                fmt_t(sec(n, job, "sorted", "int", "ours")),
                fmt_t(sec(n, job, "sorted", "int", "routine"))))
  }
}

cat("\nTwo integer id columns against one (first_differences, ours):\n")
for (n in sizes) {
  for (ord in c("sorted", "shuffled")) {
    cat(sprintf("  n = %.0e %-8s one column %s, two columns %s (%.2fx)\n",
                n, ord, fmt_t(sec(n, "first_differences", ord, "int", "ours")),
                fmt_t(sec(n, "first_differences", ord, "int x int", "ours")),
                sec(n, "first_differences", ord, "int x int", "ours") /
                  sec(n, "first_differences", ord, "int", "ours")))
  }
}
cat("\nprepare_panel() itself (int ids):", paste(sprintf(
  "n = %.0e sorted %s, shuffled %s", sizes,
  fmt_t(mapply(sec, sizes, "prepare_panel", "sorted", "int", "prepare")),
  fmt_t(mapply(sec, sizes, "prepare_panel", "shuffled", "int", "prepare"))),
  collapse = "; "), "\n")

# Time per row against rows: ours, prepared and the peers, one panel per
# job, sorted rows with string ids and shuffled rows with string ids.
if (label == "reuse" && max(sizes) >= 1e7) {
  fig <- file.path("man", "figures", "user-benchmark.png")
  dir.create(dirname(fig), showWarnings = FALSE, recursive = TRUE)
  png(fig, width = 1500, height = 900, res = 130)
  par(mfrow = c(2, 3), mar = c(4.2, 4.2, 2.6, 0.6), oma = c(0, 0, 2.2, 0))
  methods <- c(ours = "Corvalen", prepared = "Corvalen, prepared panel",
               collapse = "collapse", data.table = "data.table")
  cols <- c("#1b6ca8", "#5aa9e6", "#d1495b", "#edae49")
  for (ord in c("sorted", "shuffled")) {
    for (job in jobs) {
      d <- res[res$job == job & res$order == ord & res$ids == "char" &
                 res$method %in% names(methods), ]
      plot(range(d$n), range(res$ns_per_row[res$ids == "char" &
                                               res$method %in%
                                               names(methods)]),
           log = "xy", type = "n", xlab = "rows", ylab = "ns per row",
           main = sprintf("%s, %s rows", job, ord), xaxt = "n")
      axis(1, at = sizes, labels = c("10", "1e3", "1e5", "1e7")[
        seq_along(sizes)])
      for (k in seq_along(methods)) {
        dm <- d[d$method == names(methods)[k], ]
        dm <- dm[order(dm$n), ]
        lines(dm$n, dm$ns_per_row, type = "b", col = cols[k], pch = 15 + k,
              lwd = 2)
      }
      if (ord == "sorted" && job == jobs[[1]]) {
        legend("topright", legend = methods, col = cols, pch = 16:19, lwd = 2,
               bty = "n", cex = 0.9)
      }
    }
  }
  mtext(paste("Time per row, string ids, one thread, freed memory reused",
              "(lower is better)"), outer = TRUE, cex = 1.1, font = 2)
  invisible(dev.off())
  cat("\nWrote", fig, "\n")
}
cat("Wrote", file.path(out_dir, paste0("user-", label, ".csv")), "\n")
