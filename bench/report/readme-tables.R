# Prints the README's user-level tables, in markdown, from the results of
# bench/speed/user.R in both allocator regimes:
#   Rscript bench/report/readme-tables.R
reuse <- read.csv(file.path("bench", "out", "user-reuse.csv"))
system <- read.csv(file.path("bench", "out", "user-system.csv"))

sec <- function(res, n, job, ord, ids, method) {
  s <- res$seconds[res$n == n & res$job == job & res$order == ord &
                     res$ids == ids & res$method == method]
  if (length(s)) s else NA_real_
}
ms <- function(s) {
  ifelse(s < 1e-3, sprintf("%.0f us", s * 1e6),
         ifelse(s < 1, sprintf("%.1f ms", s * 1e3), sprintf("%.2f s", s)))
}
ratio <- function(res, n, job, ord, ids, method) {
  sec(res, n, job, ord, ids, "collapse") / sec(res, n, job, ord, ids, method)
}
jobs <- c(rev_cumsum = "`rev_cumsum_by_group`",
          forward_transform = "`forward_weight_transform`",
          first_differences = "`first_differences`")
ids <- c(int = "integer", factor = "factor", char = "string")

cat("At 1e7 rows (medians; \"x\" is collapse's time over ours, above 1 when",
    "ours is faster; reused memory, with R's default allocator in",
    "brackets):\n\n")
cat("| function | rows | ids | ours | prepared | collapse |",
    "x, ours | x, prepared |\n")
cat("|---|---|---|---|---|---|---|---|\n")
for (job in names(jobs)) {
  for (ord in c("sorted", "shuffled")) {
    for (id in names(ids)) {
      cat(sprintf("| %s | %s | %s | %s | %s | %s | %.2f (%.2f) | %.2f (%.2f) |\n",
                  jobs[[job]], ord, ids[[id]],
                  ms(sec(reuse, 1e7, job, ord, id, "ours")),
                  ms(sec(reuse, 1e7, job, ord, id, "prepared")),
                  ms(sec(reuse, 1e7, job, ord, id, "collapse")),
                  ratio(reuse, 1e7, job, ord, id, "ours"),
                  ratio(system, 1e7, job, ord, id, "ours"),
                  ratio(reuse, 1e7, job, ord, id, "prepared"),
                  ratio(system, 1e7, job, ord, id, "prepared")))
    }
  }
}

cat("\nAt every size, the range of collapse's time over ours across the",
    "three functions (reused memory):\n\n")
cat("| rows | order | integer ids | factor ids | string ids |",
    "prepared panel, any ids |\n")
cat("|---|---|---|---|---|---|\n")
span <- function(r) {
  r <- r[is.finite(r)]
  sprintf("%.2f to %.2f", min(r), max(r))
}
for (n in sort(unique(reuse$n))) {
  for (ord in c("sorted", "shuffled")) {
    cells <- vapply(names(ids), function(id) {
      span(vapply(names(jobs), function(job) {
        ratio(reuse, n, job, ord, id, "ours")
      }, 0))
    }, "")
    prepared <- span(unlist(lapply(names(ids), function(id) {
      vapply(names(jobs), function(job) {
        ratio(reuse, n, job, ord, id, "prepared")
      }, 0)
    })))
    cat(sprintf("| %s | %s | %s | %s | %s | %s |\n",
                format(n, scientific = n >= 1e3), ord, cells[[1]],
                cells[[2]], cells[[3]], prepared))
  }
}
