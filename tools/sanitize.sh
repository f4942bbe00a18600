#!/usr/bin/env bash
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer
# (gcc) and runs the whole test suite under them. R itself is not
# instrumented, so the ASan runtime is preloaded into R. Any sanitizer report
# aborts R and fails the command; so does any test failure.
set -euo pipefail
cd "$(dirname "$0")/.."

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
flags="-g -O1 -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
{
  echo "CXX = g++"
  for var in CXX11 CXX14 CXX17; do echo "$var = g++"; done
  for var in CXXFLAGS CXX11FLAGS CXX14FLAGS CXX17FLAGS; do
    echo "$var = $flags"
  done
  echo "LDFLAGS = -fsanitize=address,undefined"
} > "$tmp/Makevars"

# R's own allocations are not freed at exit, so leak detection is left to the
# valgrind run, which tells R's leaks from ours. The runtime is preloaded for
# the installation too: installing Corvalen loads the instrumented
# CorvalenOps that it imports.
export LD_PRELOAD="$(gcc -print-file-name=libasan.so)"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
bash tools/install-to.sh "$tmp/lib" "$tmp/Makevars"
R_LIBS="$tmp/lib" Rscript tools/run-tests.R 2>&1 | tee "$tmp/tests.log"
status=${PIPESTATUS[0]}
if grep -q -E 'ERROR: AddressSanitizer|runtime error:' "$tmp/tests.log"; then
  echo "sanitizer reported an error" >&2
  status=1
fi
exit "$status"
