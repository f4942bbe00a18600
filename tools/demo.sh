#!/usr/bin/env bash
# The main job: installs what is missing, builds the tarball (which builds
# the articles), installs the package from it (saying where), checks that
# vignette() finds both articles, and runs the demo on the example panel
# that ships with it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh Rcpp knitr rmarkdown
bash tools/sysdeps.sh pandoc
root=$PWD
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$out" && R CMD build --no-manual "$root" >/dev/null)
# Installs into the first directory of R_LIBS_USER when it is set (created
# if need be), otherwise into R's default library, and says which.
lib=${R_LIBS_USER:-}
lib=${lib%%:*}
if [ -n "$lib" ]; then
  mkdir -p "$lib"
  echo "Installing Corvalen into $lib (from R_LIBS_USER)"
  R CMD INSTALL --no-test-load -l "$lib" "$out"/Corvalen_*.tar.gz >/dev/null
else
  lib=$(Rscript -e 'cat(.libPaths()[1])')
  echo "Installing Corvalen into $lib (R's default library;" \
    "set R_LIBS_USER to install elsewhere)"
  R CMD INSTALL --no-test-load "$out"/Corvalen_*.tar.gz >/dev/null
fi
Rscript -e '
articles <- c("panel-kernels", "panels-beyond-one-process")
found <- vignette(package = "Corvalen")$results[, "Item"]
missing <- setdiff(articles, found)
if (length(missing)) {
  stop("articles not installed: ", paste(missing, collapse = ", "))
}
cat("articles installed:", paste(articles, collapse = ", "), "\n")'
Rscript -e 'demo("panel-kernels", package = "Corvalen", ask = FALSE, echo = TRUE)'
