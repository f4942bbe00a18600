#!/usr/bin/env bash
# Builds the package as a user with aggressive flags would (-O3
# -march=native, which enables FMA instructions where the CPU has them) under
# g++ and under clang++, and runs the whole test suite against each build.
# The tests pin results to the bit, so a contracted multiply-add or a
# compiler-dependent argument conversion order fails them.
set -euo pipefail
cd "$(dirname "$0")/.."

compilers=${COMPILERS:-"g++ clang++-14"}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0
for cxx in $compilers; do
  if ! command -v "$cxx" >/dev/null 2>&1; then
    echo "skipping $cxx: not installed"
    continue
  fi
  lib="$tmp/lib-$cxx"
  mkdir -p "$lib"
  {
    for var in CXX CXX11 CXX14 CXX17; do echo "$var = $cxx"; done
    for var in CXXFLAGS CXX11FLAGS CXX14FLAGS CXX17FLAGS; do
      echo "$var = -O3 -march=native"
    done
  } > "$tmp/Makevars-$cxx"
  echo "== $cxx -O3 -march=native"
  R_MAKEVARS_USER="$tmp/Makevars-$cxx" R CMD INSTALL --preclean \
    --no-test-load -l "$lib" . >"$tmp/install-$cxx.log" 2>&1 ||
    { cat "$tmp/install-$cxx.log"; exit 1; }
  rm -f src/*.o src/*.so
  grep -F "kernels.cpp" "$tmp/install-$cxx.log" || true
  R_LIBS="$lib" Rscript -e '
    res <- testthat::test_dir("tests/testthat", package = "Corvalen",
                              load_package = "installed",
                              reporter = "summary", stop_on_failure = FALSE)
    df <- as.data.frame(res)
    cat(sum(df$nb) - sum(df$failed), "passed,", sum(df$failed), "failed\n")
    quit(status = as.integer(sum(df$failed) > 0 || any(df$error)))
  ' || status=1
done
exit "$status"
