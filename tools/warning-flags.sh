#!/usr/bin/env bash
# Prints a Makevars file that compiles with -Wall -Wextra -pedantic and takes
# Rcpp's headers as system headers, so that warnings come from our code only.
set -euo pipefail
rcpp=$(Rscript -e 'cat(system.file("include", package = "Rcpp"))')
flags="-g -O2 -Wall -Wextra -pedantic -isystem $rcpp"
for var in CXXFLAGS CXX11FLAGS CXX14FLAGS CXX17FLAGS; do
  echo "$var = $flags"
done
