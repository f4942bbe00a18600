# Prints the tables of bench/speed/user.R and draws its figure from the results it
# saved, so that a report can be made again without timing anything:
#   Rscript bench/report/user-report.R [label]
# bench/speed/user.R sources this file at its end with `res` and `label` set.
if (!exists("res", inherits = FALSE)) {
  args <- commandArgs(trailingOnly = TRUE)
  label <- if (length(args) >= 1) args[[1]] else "system"
  res <- read.csv(file.path("bench", "out", paste0("user-", label, ".csv")))
}
sizes <- sort(unique(res$n))
jobs <- c("rev_cumsum", "forward_transform", "first_differences")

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
# bench/speed/user.R times the parts below 1e7 rows only.
part_sizes <- sizes[sizes < 1e7]
for (n in part_sizes) {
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
if (any(sizes >= 1e7)) {
  cat("  at 1e7 rows: Rscript bench/speed/prepared-parts.R, in a process holding",
      "only that panel\n")
}

cat("\nSorted rows, integer ids: ours against the raw .Call of the routine",
    "(T1 asks <= 2x at 10 and 1e3 rows):\n")
for (n in part_sizes) {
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
