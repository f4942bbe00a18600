#!/usr/bin/env bash
# The main job: installs what is missing, builds the tarballs of the
# companion package CorvalenOps (ops/) and of Corvalen (which builds the
# articles), installs both from them (saying where), checks that vignette()
# finds both articles, and runs the demo on the example panel that ships
# with it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh Rcpp knitr rmarkdown
bash tools/sysdeps.sh pandoc
root=$PWD
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# Installs into the first directory of R_LIBS_USER when it is set (created
# if need be), otherwise into R's default library, and says which.
lib=${R_LIBS_USER:-}
lib=${lib%%:*}
if [ -n "$lib" ]; then
  mkdir -p "$lib"
  echo "Installing CorvalenOps and Corvalen into $lib (from R_LIBS_USER)"
else
  lib=$(Rscript -e 'cat(.libPaths()[1])')
  echo "Installing CorvalenOps and Corvalen into $lib (R's default library;" \
    "set R_LIBS_USER to install elsewhere)"
fi
export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"
(cd "$out" && R CMD build --no-manual "$root/ops" >/dev/null)
R CMD INSTALL --no-test-load -l "$lib" "$out"/CorvalenOps_*.tar.gz >/dev/null
# Building Corvalen's articles runs its code, which needs CorvalenOps.
(cd "$out" && R CMD build --no-manual "$root" >/dev/null)
R CMD INSTALL --no-test-load -l "$lib" "$out"/Corvalen_*.tar.gz >/dev/null
Rscript -e '
articles <- c("panel-kernels", "panels-beyond-one-process")
found <- vignette(package = "Corvalen")$results[, "Item"]
missing <- setdiff(articles, found)
if (length(missing)) {
  stop("articles not installed: ", paste(missing, collapse = ", "))
}
cat("articles installed:", paste(articles, collapse = ", "), "\n")'
Rscript -e 'demo("panel-kernels", package = "Corvalen", ask = FALSE, echo = TRUE)'
