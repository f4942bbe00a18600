#!/usr/bin/env bash
# Instructions per call of the three grouped functions on 10 sorted rows,
# counted by callgrind (repeatable, unlike timings on a noisy machine), for
# one or more builds installed into their own libraries:
#   bash bench/speed/percall-instructions.sh /path/to/libA /path/to/libB
# Each count is (instructions of 5200 calls - instructions of 200) / 5000.
set -euo pipefail
script=$(mktemp --suffix=.R)
trap 'rm -f "$script" /tmp/percall-cg.out' EXIT
cat > "$script" <<'RSCRIPT'
suppressPackageStartupMessages(library(Corvalen))
K <- as.integer(Sys.getenv("K"))
g <- rep(1L, 10); t <- as.double(2001:2010); x <- rnorm(10); w <- runif(10)
N <- runif(10)
f <- switch(Sys.getenv("FN"),
  rev = function() rev_cumsum_by_group(x, g, t),
  fdtr = function() forward_weight_transform(w, g, t, N),
  fes = function() first_differences(x, g, t, N))
for (i in 1:200) f()
for (i in seq_len(K)) f()
RSCRIPT
count() {
  K=$3 FN=$2 R_LIBS=$1 valgrind --tool=callgrind \
    --callgrind-out-file=/tmp/percall-cg.out \
    "$(R RHOME)/bin/exec/R" --vanilla -f "$script" 2>&1 >/dev/null |
    grep -o "Collected : [0-9]*" | awk '{print $3}'
}
export R_HOME=$(R RHOME)
printf "%-40s %-5s %s\n" library function instructions_per_call
for lib in "$@"; do
  for fn in rev fdtr fes; do
    a=$(count "$lib" "$fn" 0)
    b=$(count "$lib" "$fn" 5000)
    printf "%-40s %-5s %d\n" "$lib" "$fn" $(( (b - a) / 5000 ))
  done
done
