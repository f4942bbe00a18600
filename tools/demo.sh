#!/usr/bin/env bash
# The main job: installs what is missing, builds the tarball (which builds
# the articles), installs the package from it, checks that vignette() finds
# both articles, and runs the demo on the example panel that ships with it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh Rcpp knitr rmarkdown
bash tools/sysdeps.sh pandoc
root=$PWD
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$out" && R CMD build --no-manual "$root" >/dev/null)
R CMD INSTALL --no-test-load "$out"/Corvalen_*.tar.gz >/dev/null
Rscript -e '
articles <- c("panel-kernels", "panels-beyond-one-process")
found <- vignette(package = "Corvalen")$results[, "Item"]
missing <- setdiff(articles, found)
if (length(missing)) {
  stop("articles not installed: ", paste(missing, collapse = ", "))
}
cat("articles installed:", paste(articles, collapse = ", "), "\n")'
Rscript -e 'demo("panel-kernels", package = "Corvalen", ask = FALSE, echo = TRUE)'
