# Development tasks. The package itself builds with R CMD INSTALL alone.

.PHONY: demo check install regenerate flags sanitize valgrind bench

# Installs what is missing, installs the package and runs its demo.
demo:
	bash tools/demo.sh

# Installs what is missing and runs R CMD check --as-cran with the tests.
check:
	bash tools/check.sh

install:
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
