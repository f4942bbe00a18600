#!/usr/bin/env bash
# Builds the pkgdown website into docs/ (not committed). Fails on any
# pkgdown error or warning, and on any link between the built pages that
# does not lead to a file of the site.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh Rcpp knitr rmarkdown pkgdown data.table dplyr bit64
bash tools/sysdeps.sh pandoc
rm -rf docs
# pkgdown installs Corvalen itself; the companion package it imports comes
# from a private library.
lib=$(mktemp -d)
trap 'rm -rf "$lib"' EXIT
: > "$lib/Makevars"
bash tools/install-to.sh "$lib" "$lib/Makevars" >/dev/null
export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"
# pkgdown looks the package up on the package archives while it builds the
# home page unless told that there is no network.
Rscript -e '
options(pkgdown.internet = FALSE)
withCallingHandlers(
  pkgdown::build_site(".", preview = FALSE, new_process = FALSE,
                      install = TRUE),
  warning = function(w) {
    stop("pkgdown warned: ", conditionMessage(w), call. = FALSE)
  })'
Rscript tools/check-links.R docs
