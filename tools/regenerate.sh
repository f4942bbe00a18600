#!/usr/bin/env bash
# Regenerates NAMESPACE and man/ (roxygen2) and lets Rcpp::compileAttributes()
# look at src/. With --check, works on a copy and fails if anything would
# change, so that generated files never drift from their sources.
set -euo pipefail
cd "$(dirname "$0")/.."

regen='invisible(Rcpp::compileAttributes("."));
       roxygen2::roxygenise(".", load_code = "source")'

if [ "${1:-}" != "--check" ]; then
  Rscript -e "$regen"
  exit 0
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp -R DESCRIPTION NAMESPACE R man src "$tmp"/
find "$tmp/src" -name '*.o' -o -name '*.so' | xargs -r rm -f
(cd "$tmp" && Rscript -e "$regen" >/dev/null)
stale=0
for item in DESCRIPTION NAMESPACE R man src; do
  if ! diff -r -x '*.o' -x '*.so' "$item" "$tmp/$item"; then
    stale=1
  fi
done
if [ "$stale" -ne 0 ]; then
  echo "Generated files are out of date: run bash tools/regenerate.sh" >&2
  exit 1
fi
echo "Generated files are current."
