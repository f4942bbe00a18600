# Run by tools/slurm.sh against a live one-node Slurm cluster, from an
# empty working directory: the grouped functions on a messy panel in 4
# parts under plan(batchtools_slurm), the data-at-rest recipe (one file
# per part, one Slurm job per file) and a store on disk computed part by
# part as Slurm jobs, each compared with one call. Prints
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

# (b) Data at rest, with the article's code as users copy it: its chunks
# write one file per part, its job script runs as a Slurm array (one job
# per file) and its last chunk combines the results by row.
root <- commandArgs(trailingOnly = TRUE)[[1L]]
lines <- readLines(file.path(root, "vignettes",
                             "panels-beyond-one-process.Rmd"))
fence <- which(startsWith(lines, "```"))
block <- function(open) {
  start <- which(grepl(open, lines[fence]))[[1L]]
  lines[(fence[[start]] + 1L):(fence[[start + 1L]] - 1L)]
}
df <- data.frame(unit = d$unit, year = d$period, y = d$y, n = d$n)
eval(parse(text = block("^```\\{r rest-write")))
writeLines(block("^```sh$"), "part-job.sh")
status <- system2("sbatch", c("--wait", "part-job.sh"))
check("sbatch of the article's array job exits 0", status == 0L)
if (status != 0L) {
  for (f in list.files(pattern = "^slurm-.*[.]out$")) cat(readLines(f), sep = "\n")
}
same <- tryCatch(eval(parse(text = block("^```\\{r rest-combine"))),
                 error = function(e) {
                   cat(conditionMessage(e), "\n")
                   FALSE
                 })
check("data at rest, the article's recipe: identical to one call",
      isTRUE(same) && identical(fd, one_call$fes))

# (c) A store on disk, its parts computed as Slurm jobs that each read
# their own part from the shared folder.
st <- panel_store_write(d, "store", by = ~unit, t = ~period, parts = 4,
                        chunk_rows = 30000)
plan(batchtools_slurm, resources = list(ntasks = 1, mem = "2G"))
st <- first_differences(st, x = "y", cell_weight = "n")
st <- panel_mean(st, cols = "y", w = "w", by_group = TRUE)
plan(sequential)
back <- panel_store_read(st, c("delta_D", "nat_weight", "keep"))
at <- (back$.chunk - 1) * 30000 + back$.row
check("store, 4 parts as Slurm jobs: first differences identical",
      identical(back$delta_D, one_call$fes$delta_D[at]) &&
        identical(back$nat_weight, one_call$fes$nat_weight[at]) &&
        identical(back$keep, one_call$fes$keep[at]))
groups <- panel_store_read(st, set = "002-panel_mean")
whole <- panel_mean(d["y"], d$unit, d$period, w = d$w, by_group = TRUE)
at <- match(whole$unit, groups$unit)
check("store, 4 parts as Slurm jobs: group means identical",
      nrow(groups) == nrow(whole) && identical(groups$y[at], whole$y))

cat(passed, "passed,", failed, "failed\n")
quit(status = as.integer(failed > 0))
