#!/usr/bin/env bash
# The test command: installs what is missing, checks that the generated files
# of both packages are current, builds the tarballs of the companion package
# CorvalenOps (ops/) and of Corvalen, and runs R CMD check --as-cran on each,
# which runs their testthat suites. CorvalenOps is installed into check/lib
# first, where Corvalen's build and check find it. Then compiles the
# sources once more, syntax only, for -Wshadow warnings. Exits non-zero on
# any ERROR, WARNING or NOTE, on a -Wshadow warning, or when regenerating
# NAMESPACE, man/ or the Rcpp sources would change them.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/deps.sh Rcpp testthat roxygen2 bit64 knitr rmarkdown data.table dplyr \
  future zoo fixest plm nanoparquet progressr
bash tools/sysdeps.sh pandoc qpdf

out=check
rm -rf "$out"
mkdir -p "$out/lib"
root=$PWD
export R_LIBS="$PWD/$out/lib${R_LIBS:+:$R_LIBS}"
(cd "$out" && R CMD build --no-manual "$root/ops")
R CMD INSTALL --no-test-load -l "$out/lib" "$out"/CorvalenOps_*.tar.gz >/dev/null
# Regenerating Corvalen's help loads its code, which imports CorvalenOps.
bash tools/regenerate.sh --check
(cd "$out" && R CMD build --no-manual "$root")

# Compile with the warnings we promise to be free of; R CMD check reports
# any that appear as a WARNING. Rcpp's headers are included as system
# headers, so that only warnings from our own code show.
export R_MAKEVARS_USER="$PWD/$out/Makevars.warnings"
bash tools/warning-flags.sh > "$R_MAKEVARS_USER"
# Skip the parts of the CRAN checks that need the network.
export _R_CHECK_CRAN_INCOMING_REMOTE_=false
export _R_CHECK_SYSTEM_CLOCK_=0
# Run the tests that CRAN's machines skip: local workers under a future
# plan and child processes with limited memory.
export NOT_CRAN=true

status=0
for pkg in CorvalenOps Corvalen; do
  tarball=$(ls "$out/${pkg}"_*.tar.gz)
  (cd "$out" && R CMD check --as-cran --no-manual "$(basename "$tarball")") ||
    status=1
  log="$out/$pkg.Rcheck/00check.log"
  if [ ! -f "$log" ]; then
    echo "R CMD check of $pkg did not produce a log" >&2
    exit 1
  fi
  if grep -q -E '(ERROR|WARNING|NOTE)$|\.\.\. (ERROR|WARNING|NOTE)' "$log"; then
    echo "R CMD check of $pkg reported an ERROR, a WARNING or a NOTE" >&2
    status=1
  fi
done

# The compiled sources are free of -Wshadow warnings too: a flag that R CMD
# check reports as not portable, so checked here on its own, syntax only,
# with R's and Rcpp's headers as system headers. (ops/src/engine.cpp holds
# every source of the engine.)
rinc=$(Rscript -e 'cat(R.home("include"))')
rcpp=$(Rscript -e 'cat(system.file("include", package = "Rcpp"))')
for src in src/*.cpp ops/src/engine.cpp ops/src/RcppExports.cpp; do
  if ! g++ -std=gnu++14 -fsyntax-only -Wshadow -Werror=shadow \
      -isystem "$rinc" -isystem "$rcpp" "$src"; then
    echo "$src: -Wshadow warnings" >&2
    status=1
  fi
done
exit "$status"
