// Reference loops for the benchmark: they read the same inputs and write
// results of the same sizes and types as the package's routines, doing as
// little work as possible, so that the ratio to them shows what a routine
// spends beyond moving its data. Compiled with Rcpp::sourceCpp() in the
// benchmark's own R session.
#include <Rcpp.h>
using namespace Rcpp;

// A routine that does nothing, inside the same frame (the random-number
// state scope is kept): the floor of the per-call cost.
// [[Rcpp::export]]
double floor_trivial(NumericVector x, NumericVector w) {
  (void)x;
  (void)w;
  return 0.0;
}

// The same with four arguments, as the two per-row kernels take.
// [[Rcpp::export]]
double floor_trivial4(IntegerVector g, NumericVector t, NumericVector w,
                      NumericVector N) {
  (void)g;
  (void)t;
  (void)w;
  (void)N;
  return 0.0;
}

// Reads x and w once: the memory floor of the weighted mean.
// [[Rcpp::export]]
double floor_read2(NumericVector x, NumericVector w) {
  const R_xlen_t n = x.size();
  const double *px = x.begin(), *pw = w.begin();
  double s = 0.0;
  for (R_xlen_t i = 0; i < n; ++i) s += px[i] + pw[i];
  return s;
}

// The sequential long double sums that exactness requires, without the
// tests for missing values.
// [[Rcpp::export]]
double floor_ld_wmean(NumericVector x, NumericVector w) {
  const R_xlen_t n = x.size();
  const double *px = x.begin(), *pw = w.begin();
  long double num = 0.0L, den = 0.0L;
  for (R_xlen_t i = 0; i < n; ++i) {
    num += static_cast<long double>(pw[i]) * px[i];
    den += pw[i];
  }
  return static_cast<double>(num / den);
}

// Reads g and x, writes one double per row.
// [[Rcpp::export]]
NumericVector floor_rev(IntegerVector g, NumericVector x) {
  const R_xlen_t n = x.size();
  NumericVector out(no_init(n));
  const int *pg = g.begin();
  const double *px = x.begin();
  double *po = out.begin();
  for (R_xlen_t i = 0; i < n; ++i) po[i] = px[i] + pg[i];
  return out;
}

// The sequential backward long double sum, without groups or missing values.
// [[Rcpp::export]]
NumericVector floor_ld_rev(IntegerVector g, NumericVector x) {
  const R_xlen_t n = x.size();
  NumericVector out(no_init(n));
  const int *pg = g.begin();
  const double *px = x.begin();
  double *po = out.begin();
  long double total = 0.0L;
  for (R_xlen_t i = n - 1; i >= 0; --i) {
    total += px[i] + pg[i];
    po[i] = static_cast<double>(total);
  }
  return out;
}

// Reads g, t, w and N, writes one double per row.
// [[Rcpp::export]]
NumericVector floor_fdtr(IntegerVector g, NumericVector t, NumericVector w,
                         NumericVector N) {
  const R_xlen_t n = w.size();
  NumericVector out(no_init(n));
  const int *pg = g.begin();
  const double *pt = t.begin(), *pw = w.begin(), *pN = N.begin();
  double *po = out.begin();
  for (R_xlen_t i = 0; i < n; ++i) po[i] = pw[i] + pN[i] + pt[i] + pg[i];
  return out;
}

// Reads g, t, D and N, writes the five columns of first differences.
// [[Rcpp::export]]
List floor_fes(IntegerVector g, NumericVector t, NumericVector D,
               NumericVector N) {
  const R_xlen_t n = D.size();
  NumericVector a(no_init(n)), c(no_init(n)), d(no_init(n));
  IntegerVector b(no_init(n));
  LogicalVector e(no_init(n));
  const int *pg = g.begin();
  const double *pt = t.begin(), *pD = D.begin(), *pN = N.begin();
  double *pa = a.begin(), *pc = c.begin(), *pd = d.begin();
  int *pb = b.begin(), *pe = e.begin();
  for (R_xlen_t i = 0; i < n; ++i) {
    const double v = pD[i] + pt[i];
    pa[i] = v;
    pb[i] = pg[i];
    pc[i] = v;
    pd[i] = pN[i];
    pe[i] = pg[i] & 1;
  }
  return List::create(Named("delta_D") = a, Named("s_gt") = b,
                      Named("abs_delta_D") = c, Named("nat_weight") = d,
                      Named("keep") = e);
}

// The least an order check can cost: one pass that confirms ascending codes
// and, within each code, non-decreasing periods (no missing values).
// [[Rcpp::export]]
bool floor_order_check(IntegerVector g, NumericVector t) {
  const R_xlen_t n = g.size();
  const int *pg = g.begin();
  const double *pt = t.begin();
  bool ok = true;
  for (R_xlen_t i = 1; i < n; ++i) {
    ok &= (pg[i] > pg[i - 1]) | ((pg[i] == pg[i - 1]) & (pt[i] >= pt[i - 1]));
  }
  return ok;
}
