# The exported functions as R users call them, against the complete
# equivalents that users of collapse and data.table would write, on panels
# of 10 to 1e7 rows, sorted and shuffled, with integer, factor and string
# ids. Run from the repository root (`make bench` runs it in both allocator
# regimes):
#   Rscript bench/speed/user.R [label] [max_n] [rounds_at_max]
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
# Builds before prepare_panel() existed are timed without the prepared
# panel, so that one run of each build gives a before-and-after table.
has_panel <- exists("prepare_panel", envir = asNamespace("Corvalen"),
                    inherits = FALSE)
cat(sprintf("collapse %s, data.table %s, Corvalen %s, R %s\n",
            packageVersion("collapse"), packageVersion("data.table"),
            packageVersion("Corvalen"), getRversion()))

source(file.path("bench", "setup.R"))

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
# not timed. With calibrate, each method is first called ten times untimed:
# after a single call, the closures built first at the smallest size (ours
# with a prepared panel and the peers alike) stayed 2 to 4 times slower
# through every round.
time_methods <- function(fns, rounds, calibrate = TRUE) {
  reps <- rep(1L, length(fns))
  if (calibrate) {
    reps <- vapply(fns, function(f) {
      for (i in 1:10) f()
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
  p <- year_panel(n)
  set.seed(2)
  shuffle <- sample.int(n)
  orders <- list(sorted = p, shuffled = lapply(p, `[`, shuffle))
  fns <- list()
  for (ord in names(orders)) {
    d <- orders[[ord]]
    for (id in c("int", "factor", "char")) {
      g <- d[[id]]
      pp <- if (has_panel) prepare_panel(g, d$t)
      for (job in names(ours)) {
        key <- paste(job, ord, id, sep = "|")
        want <- ours[[job]](d, g)
        if (n == 1e3) {
          a <- c(prepared = if (has_panel) {
                   agree(prepared[[job]](d, pp), want)
                 } else {
                   "not timed"
                 },
                 vapply(peers[[job]], function(f) agree(f(d, g), want), ""))
          cat(sprintf("agreement, %-40s %s\n", key,
                      paste(names(a), a, sep = ": ", collapse = "; ")))
        }
        local({
          d <- d; g <- g; pp <- pp; job <- job
          fns[[paste(key, "ours", sep = "|")]] <<- function() ours[[job]](d, g)
          if (has_panel) {
            fns[[paste(key, "prepared", sep = "|")]] <<- function() {
              prepared[[job]](d, pp)
            }
          }
          for (peer in names(peers[[job]])) {
            fns[[paste(key, peer, sep = "|")]] <<- local({
              peer <- peer
              function() peers[[job]][[peer]](d, g)
            })
          }
        })
      }
      if (id == "int" && has_panel) {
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
    # Not at 1e7 rows, where single calls interleaved with all the others
    # often land in fresh pages: bench/speed/prepared-parts.R times them there.
    if (has_panel && n < 1e7) local({
      pp <- prepare_panel(d$int, d$t)
      d <- d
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

# The tables and, for the run labelled "reuse", the figure.
source(file.path("bench", "report", "user-report.R"))
cat("Wrote", file.path(out_dir, paste0("user-", label, ".csv")), "\n")
