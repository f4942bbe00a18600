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
  bash tools/install-to.sh "$lib" "$tmp/Makevars-$cxx"
  R_LIBS="$lib" Rscript tools/run-tests.R || status=1
done
exit "$status"
