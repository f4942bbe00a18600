# Run by tools/slurm.sh against a live one-node Slurm cluster, from an
# empty working directory: the grouped functions on a messy panel in 4
# parts under plan(batchtools_slurm), and the data-at-rest recipe (one file
# per part, one Slurm job per file), each compared with one call. Prints
# "N passed, M failed".
suppressPackageStartupMessages({
  library(Corvalen)
  library(future)
  library(future.batchtools)
})

passed <- 0L
failed <- 0L
check <- function(label, ok) {
  cat(sprintf("%-60s %s\n", label, if (isTRUE(ok)) "ok" else "FAILED"))
  if (isTRUE(ok)) passed <<- passed + 1L else failed <<- failed + 1L
}

# A messy panel: shuffled rows, string ids with missing values, gaps,
# repeated and missing periods, missing, infinite and NaN values.
set.seed(2026)
n <- 1e5
units <- c(sprintf("firm-%05d", 1:9000), NA)
d <- data.frame(unit = sample(units, n, replace = TRUE),
                period = sample(c(1:12, NA), n, replace = TRUE),
                y = rnorm(n), w = runif(n), n = sample(c(1:5, NA), n, TRUE))
d$y[sample(n, 500)] <- NA
d$y[sample(n, 48)] <- rep(c(Inf, -Inf, NaN), 16)
d$w[sample(n, 100)] <- NaN

one_call <- list(
  rev = rev_cumsum_by_group(d$y, d$unit, d$period),
  fdtr = forward_weight_transform(d$w, d$unit, d$period, d$n),
  fes = first_differences(d$y, d$unit, d$period, d$n))

# (a) Parts as futures, one Slurm job each, through the stock template;
# every entry of `resources` becomes an sbatch option of that name.
p <- prepare_panel(d$unit, d$period, parts = 4)
plan(batchtools_slurm, resources = list(ntasks = 1, mem = "2G"))
parted <- list(
  rev = rev_cumsum_by_group(d$y, p),
  fdtr = forward_weight_transform(d$w, p, cell_weight = d$n),
  fes = first_differences(d$y, p, cell_weight = d$n))
plan(sequential)
for (name in names(one_call)) {
  check(sprintf("batchtools_slurm, 4 parts: %s identical", name),
        identical(parted[[name]], one_call[[name]]))
}

# (b) Data at rest: one file per part, one job of a Slurm array per file,
# results written beside the inputs and combined here by row.
part <- panel_parts(p)
for (j in 1:4) {
  rows <- which(part == j)
  saveRDS(cbind(d[rows, ], row = rows), sprintf("part-%d.rds", j))
}
writeLines(c(
  "#!/bin/sh",
  "#SBATCH --output=job-%a.out",
  "Rscript -e '",
  "  library(Corvalen)",
  "  j <- Sys.getenv(\"SLURM_ARRAY_TASK_ID\")",
  "  d <- readRDS(sprintf(\"part-%s.rds\", j))",
  "  res <- list(row = d$row,",
  "    rev = rev_cumsum_by_group(d$y, d$unit, d$period),",
  "    fdtr = forward_weight_transform(d$w, d$unit, d$period, d$n),",
  "    fes = first_differences(d$y, d$unit, d$period, d$n))",
  "  saveRDS(res, sprintf(\"result-%s.rds\", j))'"
), "part-job.sh")
status <- system2("sbatch", c("--wait", "--array=1-4", "part-job.sh"))
check("sbatch --array over the part files exits 0", status == 0L)
combined <- list(rev = double(n), fdtr = double(n),
                 fes = one_call$fes[0, ][rep(NA_integer_, n), ])
rownames(combined$fes) <- NULL
for (j in 1:4) {
  res <- tryCatch(readRDS(sprintf("result-%d.rds", j)), error = function(e) {
    cat(readLines(sprintf("job-%d.out", j)), sep = "\n")
    NULL
  })
  check(sprintf("job %d wrote its results", j), !is.null(res))
  if (is.null(res)) next
  combined$rev[res$row] <- res$rev
  combined$fdtr[res$row] <- res$fdtr
  combined$fes[res$row, ] <- res$fes
}
for (name in names(one_call)) {
  check(sprintf("data at rest, 4 files: %s identical", name),
        identical(combined[[name]], one_call[[name]]))
}

cat(passed, "passed,", failed, "failed\n")
quit(status = as.integer(failed > 0))
