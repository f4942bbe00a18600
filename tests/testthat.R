library(testthat)
library(Corvalen)

test_check("Corvalen")
