#!/usr/bin/env bash
# Usage: tools/install-to.sh LIB MAKEVARS
# Installs the companion package CorvalenOps (ops/) and then Corvalen, which
# imports it, into the library LIB, compiling both with the user Makevars
# file MAKEVARS. Builds from private copies of the sources, so that several
# builds can run at once and the work tree keeps no object files.
set -euo pipefail
cd "$(dirname "$0")/.."
lib=$1
makevars=$2
src=$(mktemp -d)
trap 'rm -rf "$src"' EXIT
mkdir -p "$src/CorvalenOps" "$src/Corvalen" "$lib"
cp -R ops/DESCRIPTION ops/NAMESPACE ops/R ops/src ops/man "$src/CorvalenOps/"
cp -R DESCRIPTION NAMESPACE R src man data demo "$src/Corvalen/"
rm -f "$src"/*/src/*.o "$src"/*/src/*.so
for pkg in CorvalenOps Corvalen; do
  R_LIBS="$lib${R_LIBS:+:$R_LIBS}" R_MAKEVARS_USER="$makevars" \
    R CMD INSTALL --no-test-load -l "$lib" "$src/$pkg" \
    >"$src/install-$pkg.log" 2>&1 || { cat "$src/install-$pkg.log"; exit 1; }
  grep -E -- '-c (kernels|init|ops|RcppExports)\.cpp' "$src/install-$pkg.log" || true
done
