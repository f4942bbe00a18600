library(testthat)
library(CorvalenOps)

test_check("CorvalenOps")
