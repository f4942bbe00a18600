# Internal wrappers around the registered routines. They pass their arguments
# to the compiled code unchanged: conversion and all checks happen there.

cpp_weighted_mean <- function(x, w) {
  .Call(`_Corvalen_cpp_weighted_mean`, x, w)
}

cpp_rev_cumsum_by_group <- function(g, x) {
  .Call(`_Corvalen_cpp_rev_cumsum_by_group`, g, x)
}

cpp_fdtr_wtilde2 <- function(g, t, w, N) {
  .Call(`_Corvalen_cpp_fdtr_wtilde2`, g, t, w, N)
}

cpp_feS_delta <- function(g, t, D, N) {
  .Call(`_Corvalen_cpp_feS_delta`, g, t, D, N)
}
