#!/usr/bin/env bash
# Builds the package as users with other flags would and runs the whole test
# suite against each build:
# - -O3 -march=native (which enables FMA instructions where the CPU has them)
#   under g++ and under clang++: the tests pin results to the bit, so a
#   contracted multiply-add or a compiler-dependent argument conversion order
#   fails them;
# - R's own flags with CORVALEN_NO_CLONES, so that the portable copies of the
#   row loops are tested on a machine whose loader would pick the AVX2 ones.
set -euo pipefail
cd "$(dirname "$0")/.."

# compiler|flags, one build per line.
builds=${BUILDS:-"g++|-O3 -march=native
clang++-14|-O3 -march=native
g++|-g -O2 -DCORVALEN_NO_CLONES"}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0
k=0
while IFS='|' read -r cxx flags; do
  k=$((k + 1))
  if ! command -v "$cxx" >/dev/null 2>&1; then
    echo "skipping $cxx: not installed"
    continue
  fi
  lib="$tmp/lib-$k"
  mkdir -p "$lib"
  {
    for var in CXX CXX11 CXX14 CXX17; do echo "$var = $cxx"; done
    for var in CXXFLAGS CXX11FLAGS CXX14FLAGS CXX17FLAGS; do
      echo "$var = $flags"
    done
  } > "$tmp/Makevars-$k"
  echo "== $cxx $flags"
  bash tools/install-to.sh "$lib" "$tmp/Makevars-$k"
  R_LIBS="$lib" Rscript tools/run-tests.R || status=1
done <<< "$builds"
exit "$status"
