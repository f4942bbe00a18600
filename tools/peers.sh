#!/usr/bin/env bash
# Installs the benchmark's peers as users install them today: the current
# releases of collapse, data.table, slider, fixest and bench from the R session's configured
# repositories, into the private library bench/lib (Debian's builds are
# years old). Packages already there at the current version are kept. They
# are compiled with R's default flags: a user Makevars (say, one with
# -march=native) would make them faster or slower than users have them.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p bench/lib
R_MAKEVARS_USER=$(mktemp)
trap 'rm -f "$R_MAKEVARS_USER"' EXIT
export R_MAKEVARS_USER
Rscript - <<'RSCRIPT'
lib <- "bench/lib"
pkgs <- c("collapse", "data.table", "slider", "fixest", "bench")
avail <- available.packages()
have <- installed.packages(lib.loc = lib)[, "Version"]
todo <- pkgs[vapply(pkgs, function(p) {
  !p %in% names(have) ||
    package_version(have[[p]]) < package_version(avail[p, "Version"])
}, logical(1))]
if (length(todo)) install.packages(todo, lib = lib, Ncpus = 2)
for (p in pkgs) {
  cat(p, as.character(packageVersion(p, lib.loc = lib)), "\n")
}
RSCRIPT
