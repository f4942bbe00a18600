#!/usr/bin/env bash
# Regenerates NAMESPACE and man/ (roxygen2) and lets Rcpp::compileAttributes()
# look at src/, for Corvalen and for the companion package in ops/. With
# --check, works on copies and fails if anything would change, so that
# generated files never drift from their sources.
set -euo pipefail
cd "$(dirname "$0")/.."

regen='invisible(Rcpp::compileAttributes("."));
       roxygen2::roxygenise(".", load_code = "source")'

if [ "${1:-}" != "--check" ]; then
  for dir in ops .; do
    (cd "$dir" && Rscript -e "$regen")
  done
  exit 0
fi

stale=0
for dir in ops .; do
  tmp=$(mktemp -d)
  cp -R "$dir"/DESCRIPTION "$dir"/NAMESPACE "$dir"/R "$dir"/man "$dir"/src "$tmp"/
  find "$tmp/src" -name '*.o' -o -name '*.so' | xargs -r rm -f
  (cd "$tmp" && Rscript -e "$regen" >/dev/null)
  for item in DESCRIPTION NAMESPACE R man src; do
    if ! diff -r -x '*.o' -x '*.so' "$dir/$item" "$tmp/$item"; then
      stale=1
    fi
  done
  rm -rf "$tmp"
done
if [ "$stale" -ne 0 ]; then
  echo "Generated files are out of date: run bash tools/regenerate.sh" >&2
  exit 1
fi
echo "Generated files are current."
