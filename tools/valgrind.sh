#!/usr/bin/env bash
# Runs the whole test suite under valgrind's memcheck. Fails on any invalid
# read or write, any use of uninitialised memory and any definite leak that
# valgrind.supp does not attribute to R itself; also fails on test failures.
#
# valgrind emulates x87 arithmetic in 64-bit doubles, so long double sums
# lose their extra precision under it; the tests that pin those bits are
# skipped here (CORVALEN_EMULATED_FPU) and run everywhere else.
set -euo pipefail
cd "$(dirname "$0")/.."

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
{
  for var in CXXFLAGS CXX11FLAGS CXX14FLAGS CXX17FLAGS; do
    echo "$var = -g -O2"
  done
} > "$tmp/Makevars"
bash tools/install-to.sh "$tmp/lib" "$tmp/Makevars"

export CORVALEN_EMULATED_FPU=1
# Fewer random panels: the point here is every code path, not many cases.
export CORVALEN_RANDOM_CASES=${CORVALEN_RANDOM_CASES:-200}
vg="valgrind --error-exitcode=1 --leak-check=full --show-leak-kinds=definite"
vg="$vg --errors-for-leak-kinds=definite --track-origins=yes"
vg="$vg --suppressions=$PWD/tools/valgrind.supp"
R_LIBS="$tmp/lib" R -d "$vg" --vanilla --no-echo -f tools/run-tests.R
