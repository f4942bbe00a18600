# A panel larger than the memory it is computed in, through a store:
#   Rscript bench/memory/store-memory.R [rows] [files] [parts] [limit]
# (`make bench` runs 2e8 rows in 20 parquet files, 64 parts, limit 2e9.)
#
# 1. Outside the limit: writes the panel (integer ids, integer years,
#    units of ten years with about 3 % of the years missing, one double
#    column with 2 % NA), its rows shuffled, as `files` parquet files.
# 2. Under `prlimit --as=<limit>`, each in a process of its own: reads the
#    files with nanoparquet alone (the floor); writes them into a store of
#    `parts` parts; lags y by 1:3 periods; takes each unit's mean of y.
# 3. Outside the limit: the same lags and means in one call on the whole
#    panel in memory, compared to the store's results bit for bit.
# Prints the time and throughput of each step, and R's peak memory.
suppressPackageStartupMessages(library(Corvalen))
args <- commandArgs(trailingOnly = TRUE)

# One step, run by the driver under the limit.
if (length(args) && args[[1L]] == "--step") {
  step <- args[[2L]]
  dir <- args[[3L]]
  files <- list.files(file.path(dir, "source"), full.names = TRUE)
  store <- file.path(dir, "store")
  invisible(gc(reset = TRUE))
  start <- proc.time()[["elapsed"]]
  rows <- switch(step,
    floor = {
      n <- 0
      for (f in files) {
        n <- n + nrow(nanoparquet::read_parquet(f))
        invisible(gc(verbose = FALSE, full = FALSE))
      }
      n
    },
    write = panel_store_write(files, store, by = ~id, t = ~year,
                              parts = as.integer(args[[4L]]))$rows,
    lag = panel_lag(panel_store(store), n = 1:3, cols = "y")$rows,
    mean = panel_mean(panel_store(store), cols = "y")$rows)
  secs <- proc.time()[["elapsed"]] - start
  cat(sprintf("%-6s %8.1f s %12.0f rows/s   R's peak %6.0f MB\n", step, secs,
              rows / secs, sum(gc()[, 6])))
  quit(save = "no")
}

n <- if (length(args) >= 1) as.numeric(args[[1L]]) else 2e8
nfiles <- if (length(args) >= 2) as.integer(args[[2L]]) else 20L
parts <- if (length(args) >= 3) as.integer(args[[3L]]) else 64L
limit <- if (length(args) >= 4) args[[4L]] else "2000000000"
dir <- tempfile("store-bench-")
dir.create(file.path(dir, "source"), recursive = TRUE)
on.exit(unlink(dir, recursive = TRUE))

# 1. The source files.
set.seed(1)
units <- ceiling(n / 10 / 0.97)
id <- rep(seq_len(units), each = 10L)
year <- rep.int(2001:2010, units)
keep <- which(runif(length(id)) >= 0.03)[seq_len(n)]
id <- id[keep]
year <- year[keep]
rm(keep)
y <- round(rnorm(n, 100, 30), 2)
y[runif(n) < 0.02] <- NA
perm <- sample.int(n)
cuts <- floor(seq(0, n, length.out = nfiles + 1L))
for (k in seq_len(nfiles)) {
  rows <- perm[(cuts[[k]] + 1):cuts[[k + 1L]]]
  nanoparquet::write_parquet(
    data.frame(id = id[rows], year = year[rows], y = y[rows]),
    file.path(dir, "source", sprintf("part-%03d.parquet", k)))
}
rm(rows)
cat(sprintf(paste("%.0e rows (%s units, shuffled) in %d parquet files of",
                  "%.0f MB in all; %d parts; address space limited to %s",
                  "bytes\n"), n, format(units, big.mark = ","), nfiles,
            sum(file.size(list.files(file.path(dir, "source"),
                                     full.names = TRUE))) / 1e6,
            parts, limit))

# 2. The steps under the limit.
for (step in c("floor", "write", "lag", "mean")) {
  status <- system2("prlimit", c(paste0("--as=", limit), "Rscript",
                                 "bench/memory/store-memory.R", "--step",
                                 step, dir, parts))
  if (status != 0) stop(sprintf("step %s failed under the limit", step))
}

# 3. The same calls in memory, on the rows in the files' order.
src <- perm[seq_len(n)]
rm(perm)
x <- list(id = id[src], year = year[src], y = y[src])
rm(id, year, y, src)
invisible(gc())
start <- proc.time()[["elapsed"]]
lags <- panel_lag(x["y"], x$id, x$year, n = 1:3)
means <- panel_mean(x["y"], x$id, x$year)
cat(sprintf("in memory, one call each: %.1f s\n",
            proc.time()[["elapsed"]] - start))
st <- panel_store(file.path(dir, "store"))
first_row <- cuts[seq_len(nfiles)]
same <- TRUE
for (j in seq_len(st$parts)) {
  back <- panel_store_read(st, c("L1.y", "L2.y", "L3.y", "mean.y"),
                           parts = j)
  at <- first_row[back$.chunk] + back$.row
  same <- same && identical(back$L1.y, lags$L1.y[at]) &&
    identical(back$L2.y, lags$L2.y[at]) &&
    identical(back$L3.y, lags$L3.y[at]) &&
    identical(back$mean.y, means$y[at])
}
cat(sprintf("the store's results equal the calls in memory: %s\n", same))
if (!same) quit(status = 1)
