# Child process of test-memory.R: makes the inputs of one case (1e7 rows),
# limits its own address space to what it holds plus CORVALEN_MARGIN bytes,
# runs the call and reports what it raised, whether the next expression ran
# and whether the inputs are unchanged.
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
  print = list(prepare_panel(unit, period)),
  lag_steps = list(x[1:3]))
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
  print = quote(print(inputs[[1]])),
  # Steps of which R holds the count but not the result.
  lag_steps = quote(panel_lag(inputs[[1]], c(1L, 1L, 1L), c(1, 2, 3),
                              n = 1:2000000000)))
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
cat("LIMIT", status, vmsize, limit, "\n")
res <- tryCatch({
  capture.output(eval(call))
  "no error"
}, error = function(e) paste(class(e)[1], conditionMessage(e)))
cat("RAISED", res, "\n")
after <- checksum(inputs)
cat("NEXT", sum(seq_len(1000)), identical(before, after), "\n")

