# Runs the testthat suite against the installed package (the library paths
# decide which build), prints "N passed, M failed" and exits non-zero on any
# failure or error. Used by the flag, sanitizer and valgrind runs.
# The tests that CRAN's machines skip run here too.
Sys.setenv(NOT_CRAN = "true")
res <- testthat::test_dir("tests/testthat", package = "Corvalen",
                          load_package = "installed", reporter = "summary",
                          stop_on_failure = FALSE)
df <- as.data.frame(res)
failed <- sum(df$failed) + sum(df$error)
cat(sum(df$nb) - sum(df$failed), "passed,", failed, "failed\n")
quit(status = as.integer(failed > 0))
