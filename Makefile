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
# The speed scripts, run with R's default allocator and with freed memory
# reused; the scripts in parts take the allocator from the environment.
SPEED = bench user layout lags stats diagnostics frame window demean
PARTS = prepared-parts parts-speed
bench:
	bash tools/deps.sh Rcpp future nanoparquet
	bash tools/peers.sh
	R CMD INSTALL --preclean ops
	R CMD INSTALL --preclean .
	rm -f src/*.o src/*.so ops/src/*.o ops/src/*.so
	set -e; for s in $(SPEED) $(PARTS); do \
	  arg=$$(case " $(PARTS) " in *" $$s "*) ;; *) echo system;; esac); \
	  $(BENCH_LIBS) Rscript bench/speed/$$s.R $$arg 2>&1 | \
	    tee bench/out-$$s-system.txt; \
	  arg=$$(case " $(PARTS) " in *" $$s "*) ;; *) echo reuse;; esac); \
	  $(BENCH_LIBS) GLIBC_TUNABLES=$(REUSE_TUNABLES) \
	    Rscript bench/speed/$$s.R $$arg 2>&1 | tee bench/out-$$s-reuse.txt; \
	done
	prlimit --as=8000000000 Rscript bench/memory/lags-memory.R 2>&1 | \
	  tee bench/out-lags-memory.txt
	Rscript bench/memory/store-memory.R 2e8 20 64 2000000000 2>&1 | \
	  tee bench/out-store-memory.txt
	$(BENCH_LIBS) GLIBC_TUNABLES=glibc.malloc.mmap_threshold=131072 \
	  Rscript bench/memory/demean-memory.R 2>&1 | \
	  tee bench/out-demean-memory.txt
	for n in 1e7 5e7; do for f in rev fdtr fes; do for k in 1 16; do \
	  GLIBC_TUNABLES=glibc.malloc.mmap_threshold=131072 \
	  Rscript bench/memory/parts-memory.R $$k $$n $$f; done; done; done 2>&1 | \
	  tee bench/out-parted-memory.txt
