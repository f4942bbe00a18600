#!/usr/bin/env bash
# Installs pandoc, which builds the vignette, when it is missing (Debian's
# package, as root).
set -euo pipefail
command -v pandoc >/dev/null 2>&1 && exit 0
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  apt-get update -qq || true
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    pandoc >/dev/null
fi
command -v pandoc >/dev/null 2>&1 || { echo "pandoc is needed" >&2; exit 1; }
