# Runs the testthat suites of the companion package CorvalenOps and of
# Corvalen against the installed packages (the library paths decide which
# build), prints "N passed, M failed" once per suite and exits non-zero on
# any failure or error. Used by the flag, sanitizer and valgrind runs.
# The tests that CRAN's machines skip run here too.
Sys.setenv(NOT_CRAN = "true")
suites <- c(CorvalenOps = "ops/tests/testthat", Corvalen = "tests/testthat")
failed_any <- FALSE
for (pkg in names(suites)) {
  res <- testthat::test_dir(suites[[pkg]], package = pkg,
                            load_package = "installed", reporter = "summary",
                            stop_on_failure = FALSE)
  df <- as.data.frame(res)
  failed <- sum(df$failed) + sum(df$error)
  cat(sum(df$nb) - sum(df$failed), "passed,", failed, "failed\n")
  failed_any <- failed_any || failed > 0
}
quit(status = as.integer(failed_any))
