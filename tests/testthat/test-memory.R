# Calls that cannot get their memory fail cleanly: an R error, the session
# still usable, the inputs unchanged. Each case runs in a child R process
# that makes its inputs, then limits its own address space (RLIMIT_AS, the
# limit of ulimit -v, set on its pid by prlimit) to what it holds plus a
# margin smaller than the first vector the call needs.

run_child <- function(case, margin) {
  script <- test_path("scripts", "memory-child.R")
  out <- suppressWarnings(system2(
    file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
    stdout = TRUE, stderr = TRUE,
    env = c(paste0("CORVALEN_CASE=", case),
            paste0("CORVALEN_MARGIN=", margin))))
  field <- function(tag) {
    line <- grep(paste0("^", tag, " "), out, value = TRUE)
    if (length(line)) trimws(sub(paste0("^", tag, " "), "", line[[1]])) else
      NA_character_
  }
  list(limit = field("LIMIT"), raised = field("RAISED"),
       next_line = field("NEXT"), out = paste(out, collapse = "\n"))
}

test_that("calls that cannot get their memory fail cleanly", {
  skip_on_cran()
  skip_if_not(.Platform$OS.type == "unix" && file.exists("/proc/self/status"),
              "needs /proc and ulimit")
  skip_if(nzchar(Sys.getenv("ASAN_OPTIONS")) ||
            nzchar(Sys.getenv("CORVALEN_EMULATED_FPU")),
          "address-space limits do not work under sanitizers or valgrind")
  skip_if(!nzchar(Sys.which("prlimit")), "no prlimit to limit a process")
  # Headroom beyond what each child holds before its call: less than the
  # first vector the call needs (38 to 76 MiB on 1e7 rows).
  margin <- 20 * 2^20
  cases <- c("weighted_mean", "rev_sorted", "fdtr_sorted", "fes_sorted",
             "fes_direct", "rev_direct", "prepare_panel", "panel_parts",
             "period_index", "print", "lag_steps")
  for (case in cases) {
    got <- run_child(case, margin)
    expect_match(got$limit, "^0 ", label = paste(case, got$out))
    expect_match(got$raised, "cannot allocate", label = paste(case, got$out))
    expect_identical(got$next_line, "500500 TRUE", label = paste(case, got$out))
  }
  # Too many steps are said in terms of `n`, with the package's class.
  got <- run_child("lag_steps", margin)
  expect_match(got$raised, paste("^corvalen_error The result of",
                                 "2,000,000,000 steps of 3 rows does not fit"),
               label = got$out)
})
