#!/usr/bin/env bash
# Builds the package as users who install from CRAN do: against the current
# CRAN release of Rcpp, installed into a private library from the R
# session's configured repositories, and runs the whole test suite against
# that build with that Rcpp loaded.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh testthat bit64

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/rcpp" "$tmp/pkg"
Rscript -e 'install.packages("Rcpp", lib = commandArgs(TRUE)[[1]], quiet = TRUE)' \
  "$tmp/rcpp"
: > "$tmp/Makevars"
R_LIBS="$tmp/rcpp" bash tools/install-to.sh "$tmp/pkg" "$tmp/Makevars"
export R_LIBS="$tmp/pkg:$tmp/rcpp"
Rscript -e '
rcpp <- packageVersion("Rcpp")
cat("Built and tested against Rcpp", format(rcpp), "from",
    dirname(find.package("Rcpp")), "\n")
if (rcpp <= "1.0.10") stop("expected a newer Rcpp than Debian'\''s")'
Rscript tools/run-tests.R
