#!/usr/bin/env bash
# Installs the programs named on the command line that are missing, from
# Debian's packages of the same name (as root): pandoc builds the vignette,
# qpdf is what R CMD check --as-cran uses on PDF files.
set -euo pipefail
missing=()
for cmd in "$@"; do
  command -v "$cmd" >/dev/null 2>&1 || missing+=("$cmd")
done
[ "${#missing[@]}" -eq 0 ] && exit 0
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  apt-get update -qq || true
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi
for cmd in "${missing[@]}"; do
  command -v "$cmd" >/dev/null 2>&1 || { echo "$cmd is needed" >&2; exit 1; }
done
