# Development tasks. The package itself builds with R CMD INSTALL alone.

.PHONY: demo check install regenerate flags sanitize valgrind cran-rcpp site bench slurm

# Installs what is missing, installs the package (into R_LIBS_USER when it
# is set, otherwise R's default library; it says which) and runs its demo.
demo:
	bash tools/demo.sh

# Installs what is missing and runs R CMD check --as-cran with the tests.
check:
	bash tools/check.sh

install:
	R CMD INSTALL --preclean ops
	R CMD INSTALL --preclean .

# Rewrites NAMESPACE and man/ from the roxygen comments.
regenerate:
	bash tools/regenerate.sh

# Builds with -O3 -march=native under g++ and clang++ and runs the tests.
flags:
	bash tools/flags.sh

# Runs the tests under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize:
	bash tools/sanitize.sh

# Runs the tests under valgrind's memcheck.
valgrind:
	bash tools/valgrind.sh

# Builds against the current CRAN release of Rcpp and runs the tests.
cran-rcpp:
	bash tools/cran-rcpp.sh

# Starts a one-node Slurm cluster on this machine (as root), runs parted
# panels under future.batchtools and as one Slurm job per part file, and
# stops the daemons it started.
slurm:
	bash tools/slurm.sh

# Builds the pkgdown website into docs/ and checks its internal links.
site:
	bash tools/site.sh

# Benchmarks the routines against memory floors and peers, and the exported
# functions against the complete equivalents written with collapse and
# data.table, once with the system allocator and once with freed memory
# reused by malloc (no mmap, no trimming). The peers are the current CRAN
# releases, installed into the private library bench/lib. Writes tables and
# plots to bench/out/ and the README's figure to man/figures/.
REUSE_TUNABLES = glibc.malloc.mmap_max=0:glibc.malloc.trim_threshold=68719476736:glibc.malloc.top_pad=268435456
BENCH_LIBS = R_LIBS=$(CURDIR)/bench/lib
bench:
	bash tools/deps.sh Rcpp
	bash tools/peers.sh
	R CMD INSTALL --preclean ops
	R CMD INSTALL --preclean .
	rm -f src/*.o src/*.so ops/src/*.o ops/src/*.so
	$(BENCH_LIBS) Rscript bench/bench.R system 2>&1 | tee bench/out-system.txt
	$(BENCH_LIBS) GLIBC_TUNABLES=$(REUSE_TUNABLES) Rscript bench/bench.R reuse 2>&1 | tee bench/out-reuse.txt
	$(BENCH_LIBS) Rscript bench/user.R system 2>&1 | tee bench/out-user-system.txt
	$(BENCH_LIBS) GLIBC_TUNABLES=$(REUSE_TUNABLES) Rscript bench/user.R reuse 2>&1 | tee bench/out-user-reuse.txt
	$(BENCH_LIBS) Rscript bench/lags.R system 2>&1 | tee bench/out-lags-system.txt
	$(BENCH_LIBS) GLIBC_TUNABLES=$(REUSE_TUNABLES) Rscript bench/lags.R reuse 2>&1 | tee bench/out-lags-reuse.txt
	prlimit --as=8000000000 Rscript bench/lags-memory.R 2>&1 | tee bench/out-lags-memory.txt
	$(BENCH_LIBS) Rscript bench/stats.R system 2>&1 | tee bench/out-stats-system.txt
	$(BENCH_LIBS) GLIBC_TUNABLES=$(REUSE_TUNABLES) Rscript bench/stats.R reuse 2>&1 | tee bench/out-stats-reuse.txt
	$(BENCH_LIBS) Rscript bench/diagnostics.R system 2>&1 | tee bench/out-diagnostics-system.txt
	$(BENCH_LIBS) GLIBC_TUNABLES=$(REUSE_TUNABLES) Rscript bench/diagnostics.R reuse 2>&1 | tee bench/out-diagnostics-reuse.txt
	$(BENCH_LIBS) Rscript bench/frame.R system 2>&1 | tee bench/out-frame-system.txt
	$(BENCH_LIBS) GLIBC_TUNABLES=$(REUSE_TUNABLES) Rscript bench/frame.R reuse 2>&1 | tee bench/out-frame-reuse.txt
	$(BENCH_LIBS) Rscript bench/prepared-parts.R 2>&1 | tee bench/out-parts-system.txt
	$(BENCH_LIBS) GLIBC_TUNABLES=$(REUSE_TUNABLES) Rscript bench/prepared-parts.R 2>&1 | tee bench/out-parts-reuse.txt
	bash tools/deps.sh future
	$(BENCH_LIBS) Rscript bench/parts-speed.R 2>&1 | tee bench/out-parted-system.txt
	$(BENCH_LIBS) GLIBC_TUNABLES=$(REUSE_TUNABLES) Rscript bench/parts-speed.R 2>&1 | tee bench/out-parted-reuse.txt
	for n in 1e7 5e7; do for f in rev fdtr fes; do for k in 1 16; do \
	  GLIBC_TUNABLES=glibc.malloc.mmap_threshold=131072 \
	  Rscript bench/parts-memory.R $$k $$n $$f; done; done; done 2>&1 | \
	  tee bench/out-parted-memory.txt
