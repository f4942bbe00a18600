#!/usr/bin/env bash
# Installs the R packages named on the command line that are not installed
# yet: as Debian's prebuilt r-cran-* packages when running as root on a
# Debian system, otherwise (or for what Debian lacks) from the repositories
# configured in the R session.
set -euo pipefail

missing=()
for pkg in "$@"; do
  if ! Rscript -e "quit(status = !requireNamespace('$pkg', quietly = TRUE))" \
    >/dev/null 2>&1; then
    missing+=("$pkg")
  fi
done
[ "${#missing[@]}" -eq 0 ] && exit 0
echo "Installing R packages: ${missing[*]}"

if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  debs=()
  for pkg in "${missing[@]}"; do
    debs+=("r-cran-$(printf '%s' "$pkg" | tr '[:upper:]' '[:lower:]')")
  done
  apt-get update -qq || true
  for deb in "${debs[@]}"; do
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
      --no-install-recommends "$deb" >/dev/null || true
  done
fi

Rscript - "${missing[@]}" <<'RSCRIPT'
pkgs <- commandArgs(trailingOnly = TRUE)
have <- function(p) requireNamespace(p, quietly = TRUE)
todo <- pkgs[!vapply(pkgs, have, logical(1))]
if (length(todo)) install.packages(todo)
still <- pkgs[!vapply(pkgs, have, logical(1))]
if (length(still)) {
  stop("could not install: ", paste(still, collapse = ", "), call. = FALSE)
}
RSCRIPT
