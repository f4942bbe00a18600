#!/usr/bin/env bash
# The main job: installs what is missing, installs the package and runs its
# demo on the example panel that ships with it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh Rcpp
R CMD INSTALL --preclean --no-test-load . >/dev/null
rm -f src/*.o src/*.so
Rscript -e 'demo("panel-kernels", package = "Corvalen", ask = FALSE, echo = TRUE)'
