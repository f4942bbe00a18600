# The registration table as R should see it, in order.
registered_routines <- list(
  name = c("_Corvalen_cpp_weighted_mean", "_Corvalen_cpp_rev_cumsum_by_group",
           "_Corvalen_cpp_fdtr_wtilde2", "_Corvalen_cpp_feS_delta"),
  args = c(2L, 2L, 4L, 4L)
)
