#!/usr/bin/env bash
# Usage: tools/install-to.sh LIB MAKEVARS
# Installs the package into the library LIB, compiling with the user Makevars
# file MAKEVARS. Builds from a private copy of the sources, so that several
# builds can run at once and the work tree keeps no object files.
set -euo pipefail
cd "$(dirname "$0")/.."
lib=$1
makevars=$2
src=$(mktemp -d)
trap 'rm -rf "$src"' EXIT
mkdir -p "$src/Corvalen" "$lib"
cp -R DESCRIPTION NAMESPACE R src man data demo "$src/Corvalen/"
rm -f "$src"/Corvalen/src/*.o "$src"/Corvalen/src/*.so
R_MAKEVARS_USER="$makevars" R CMD INSTALL --no-test-load -l "$lib" \
  "$src/Corvalen" >"$src/install.log" 2>&1 || { cat "$src/install.log"; exit 1; }
grep -E -- '-c (kernels|init)\.cpp' "$src/install.log" || true
