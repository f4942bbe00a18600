// Declarations of the panel kernels defined in kernels.cpp, shared with the
// entry points in init.cpp.
#ifndef CORVALEN_KERNELS_H
#define CORVALEN_KERNELS_H

#include <Rcpp.h>

double cpp_weighted_mean(Rcpp::NumericVector x, Rcpp::NumericVector w);
Rcpp::NumericVector cpp_rev_cumsum_by_group(Rcpp::IntegerVector g,
                                            Rcpp::NumericVector x);
Rcpp::NumericVector cpp_fdtr_wtilde2(Rcpp::IntegerVector g,
                                     Rcpp::NumericVector t,
                                     Rcpp::NumericVector w,
                                     Rcpp::NumericVector N);
Rcpp::List cpp_feS_delta(Rcpp::IntegerVector g, Rcpp::NumericVector t,
                         Rcpp::NumericVector D, Rcpp::NumericVector N);

#endif
