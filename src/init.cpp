// Entry points called from R through .Call, the registration table and the
// load hook.
//
// Each entry point is Rcpp's standard frame: BEGIN_RCPP/END_RCPP translate
// C++ exceptions into R conditions, RNGScope saves and restores R's random
// number state, and the result starts as R's NULL. The arguments are
// converted by separate declarations, from the last to the first: the order
// of these statements is fixed, whereas the order in which a compiler
// evaluates the arguments of a function call is not. When several arguments
// are refused, the error therefore always names the last refused one.
// Destruction runs in reverse: the arguments are released, then the random
// number state is restored, then the result is handed back.

#include "kernels.h"

#include <R_ext/Rdynload.h>

RcppExport SEXP _Corvalen_cpp_weighted_mean(SEXP xSEXP, SEXP wSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::NumericVector w(wSEXP);
  Rcpp::NumericVector x(xSEXP);
  rcpp_result_gen = Rcpp::wrap(cpp_weighted_mean(x, w));
  return rcpp_result_gen;
  END_RCPP
}

RcppExport SEXP _Corvalen_cpp_rev_cumsum_by_group(SEXP gSEXP, SEXP xSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::NumericVector x(xSEXP);
  Rcpp::IntegerVector g(gSEXP);
  rcpp_result_gen = cpp_rev_cumsum_by_group(g, x);
  return rcpp_result_gen;
  END_RCPP
}

RcppExport SEXP _Corvalen_cpp_fdtr_wtilde2(SEXP gSEXP, SEXP tSEXP, SEXP wSEXP,
                                           SEXP NSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::NumericVector N(NSEXP);
  Rcpp::NumericVector w(wSEXP);
  Rcpp::NumericVector t(tSEXP);
  Rcpp::IntegerVector g(gSEXP);
  rcpp_result_gen = cpp_fdtr_wtilde2(g, t, w, N);
  return rcpp_result_gen;
  END_RCPP
}

RcppExport SEXP _Corvalen_cpp_feS_delta(SEXP gSEXP, SEXP tSEXP, SEXP DSEXP,
                                        SEXP NSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::NumericVector N(NSEXP);
  Rcpp::NumericVector D(DSEXP);
  Rcpp::NumericVector t(tSEXP);
  Rcpp::IntegerVector g(gSEXP);
  rcpp_result_gen = cpp_feS_delta(g, t, D, N);
  return rcpp_result_gen;
  END_RCPP
}

// R stores every routine as a DL_FUNC; going through void (*)(void) states
// that the cast between function types is intended.
#define CALL_ENTRY(name, nargs)                                              \
  {                                                                          \
    #name, reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(&name)), \
        nargs                                                                \
  }

static const R_CallMethodDef CallEntries[] = {
    CALL_ENTRY(_Corvalen_cpp_weighted_mean, 2),
    CALL_ENTRY(_Corvalen_cpp_rev_cumsum_by_group, 2),
    CALL_ENTRY(_Corvalen_cpp_fdtr_wtilde2, 4),
    CALL_ENTRY(_Corvalen_cpp_feS_delta, 4),
    {NULL, NULL, 0}};

// R finds the routines only through this table: dynamic lookup of the
// library's exported symbols is switched off.
RcppExport void R_init_Corvalen(DllInfo *dll) {
  R_registerRoutines(dll, NULL, CallEntries, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
