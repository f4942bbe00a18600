# Calls that cannot get their memory fail cleanly: an R error, the session
# still usable, the inputs unchanged. Each case runs in a child R process
# that makes its inputs, then limits its own address space (RLIMIT_AS, the
# limit of ulimit -v, set on its pid by prlimit) to what it holds plus a
# margin smaller than the first vector the call needs.

child_script <- '
library(Corvalen)
n <- 1e7
set.seed(1)
case <- Sys.getenv("CORVALEN_CASE")
unit <- rep(seq_len(n / 10), each = 10L)
period <- rep(as.double(1:10), n / 10)
x <- rnorm(n)
cw <- runif(n)
xi <- as.integer(seq_len(n) %% 1000L)
shuffle <- function(v) v[seq.int(n, 1)]
inputs <- switch(case,
  weighted_mean = list(xi, cw),
  rev_sorted = list(x, prepare_panel(unit)),
  fdtr_sorted = list(x, prepare_panel(unit, period), cw),
  fes_sorted = list(x, prepare_panel(unit, period), cw),
  fes_direct = list(x, shuffle(unit), shuffle(period), cw),
  rev_direct = list(x, shuffle(unit), shuffle(period)),
  prepare_panel = list(shuffle(unit), shuffle(period)),
  panel_parts = list(prepare_panel(shuffle(unit), parts = 4)),
  period_index = list(as.Date("2000-01-01") + seq_len(n) %% 5000L),
  print = list(prepare_panel(unit, period)))
rm(unit, period, x, cw, xi)
call <- switch(case,
  weighted_mean = quote(weighted_mean(inputs[[1]], inputs[[2]])),
  rev_sorted = , rev_direct = quote(do.call(rev_cumsum_by_group, inputs)),
  fdtr_sorted = quote(forward_weight_transform(inputs[[1]], inputs[[2]],
                                               cell_weight = inputs[[3]])),
  fes_sorted = quote(first_differences(inputs[[1]], inputs[[2]],
                                       cell_weight = inputs[[3]])),
  fes_direct = quote(do.call(first_differences, inputs)),
  prepare_panel = quote(prepare_panel(inputs[[1]], inputs[[2]])),
  panel_parts = quote(panel_parts(inputs[[1]])),
  period_index = quote(period_index(inputs[[1]], "week")),
  print = quote(print(inputs[[1]])))
# Cheap checksums: means are accumulated without allocating.
checksum <- function(v) {
  if (is.list(v)) return(lapply(unclass(v), checksum))
  c(length(v), mean(unclass(v)), unclass(v)[c(1, length(v))])
}
before <- checksum(inputs)
invisible(gc())
vmsize <- as.numeric(gsub("[^0-9]", "", grep("^VmSize",
  readLines("/proc/self/status"), value = TRUE))) * 1024
limit <- vmsize + as.numeric(Sys.getenv("CORVALEN_MARGIN"))
status <- system2("prlimit", c("--pid", Sys.getpid(),
                               sprintf("--as=%.0f", limit)))
cat("LIMIT", status, vmsize, limit, "\\n")
res <- tryCatch({
  capture.output(eval(call))
  "no error"
}, error = function(e) paste(class(e)[1], conditionMessage(e)))
cat("RAISED", res, "\\n")
after <- checksum(inputs)
cat("NEXT", sum(seq_len(1000)), identical(before, after), "\\n")
'

run_child <- function(case, margin) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(child_script, script)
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
             "period_index", "print")
  for (case in cases) {
    got <- run_child(case, margin)
    expect_match(got$limit, "^0 ", label = paste(case, got$out))
    expect_match(got$raised, "cannot allocate", label = paste(case, got$out))
    expect_identical(got$next_line, "500500 TRUE", label = paste(case, got$out))
  }
})
