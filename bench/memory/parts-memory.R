# Peak memory of a grouped function on a shuffled panel with a prepared
# panel of 1 part and of 16 parts, run in sequence. Run each in a fresh
# process:
#   Rscript bench/memory/parts-memory.R 1 [n] [fes|fdtr|rev]
#   Rscript bench/memory/parts-memory.R 16 [n] [fes|fdtr|rev]
# The inputs (values, cell weights and the prepared panel) are made first;
# then the peak resident size is reset (/proc/self/clear_refs, which needs
# Linux 4.0 and a process allowed to write it) and read as the baseline.
# Reports the peak above inputs + result, in bytes per row and in MB. Run it
# with GLIBC_TUNABLES=glibc.malloc.mmap_threshold=131072 as well: with
# glibc's default, freed vectors of up to 32 MB stay in the heap, and a
# part's temporaries can reuse memory that the baseline already counts.
suppressPackageStartupMessages(library(Corvalen))
args <- commandArgs(trailingOnly = TRUE)
parts <- as.integer(if (length(args)) args[[1]] else 1)
n <- as.numeric(if (length(args) > 1) args[[2]] else 5e7)
fun <- if (length(args) > 2) args[[3]] else "fes"

source(file.path("bench", "setup.R"))

set.seed(1)
groups <- n / 10
unit <- sample(rep.int(seq_len(groups), 10L))
# Periods 1..10 within each unit, without ave(), whose cons cells R keeps
# resident after they are freed and would blur the baseline.
period <- double(n)
period[order(unit)] <- rep.int(as.double(1:10), groups)
x <- rnorm(n)
cw <- runif(n)
p <- prepare_panel(unit, period, parts = parts)
rm(unit, period)
invisible(gc())
writeLines("5", "/proc/self/clear_refs")
base <- status_bytes("VmHWM")
res <- switch(fun,
  fes = first_differences(x, p, cell_weight = cw),
  fdtr = forward_weight_transform(x, p, cell_weight = cw),
  rev = rev_cumsum_by_group(x, p))
peak <- status_bytes("VmHWM")
result_bytes <- as.numeric(object.size(res))
above <- peak - base - result_bytes
cat(sprintf(paste(fun, "rows %.0f, parts %d: baseline %.0f MB, peak %.0f MB,",
                  "result %.0f MB, above inputs + result %.0f MB",
                  "(%.1f bytes per row)\n"),
            n, parts, base / 2^20, peak / 2^20, result_bytes / 2^20,
            above / 2^20, above / n))
