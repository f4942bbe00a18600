// Group numbers for the group statistics: of rows in input order from an
// ordered layout, and of dense integer ids without a layout.

#include "ops.h"

using namespace corvalen;

// Group numbers in input order from an ordered layout (`code`, `o` as for
// ops_group_stat_cpp(), `o` not NULL): row o[i] gets the number of the
// group of layout position i. NULL where some group's rows in input order
// are not in layout order (its layout rows have falling input rows), for
// then statistics must follow the layout.
// [[Rcpp::export(rng = false)]]
SEXP ops_input_groups_cpp(SEXP code, SEXP o) {
  if (TYPEOF(code) != INTSXP || TYPEOF(o) != INTSXP) {
    Rcpp::stop("`code` and `o` must be integer vectors");
  }
  const R_xlen_t n = Rf_xlength(code);
  check_rows(o, n);
  const int *pc = INTEGER(code);
  const int *po = INTEGER(o);
  SEXP gid = PROTECT(Rf_allocVector(INTSXP, n));
  int *pg = INTEGER(gid);
  int k = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    if (i == 0 || pc[i] != pc[i - 1]) {
      ++k;
    } else if (po[i] < po[i - 1]) {
      UNPROTECT(1);
      return R_NilValue;
    }
    pg[po[i] - 1] = k;
  }
  UNPROTECT(1);
  return gid;
}

// Group numbers in input order from integer ids, without ordering the rows:
// the groups are numbered in ascending order of id with the missing id
// last, as a radix order of the ids lays them out. With periods `t` (double
// or integer, or NULL), only where every group's periods in input order
// rise or repeat with missing periods last, so that input order is layout
// order within each group. Returns list(gid, groups, first), `first` the
// first input row of each group, or NULL where the ids span more than
// 2 * n + 1024 values or the periods fall within a group.
// [[Rcpp::export(rng = false)]]
SEXP ops_dense_groups_cpp(SEXP key, SEXP t) {
  if (TYPEOF(key) != INTSXP) {
    Rcpp::stop("`key` must be an integer vector");
  }
  const R_xlen_t n = Rf_xlength(key);
  if (!Rf_isNull(t) &&
      ((TYPEOF(t) != REALSXP && TYPEOF(t) != INTSXP) ||
       Rf_xlength(t) != n)) {
    Rcpp::stop("`t` must be NULL or a double or integer vector as long as "
               "`key`");
  }
  if (n > INT_MAX) {
    return R_NilValue;
  }
  const int *pk = INTEGER(key);
  // Without a branch: the missing id (INT_MIN) is never above another.
  int lo = INT_MAX;
  int hi = INT_MIN;
  for (R_xlen_t i = 0; i < n; ++i) {
    const int v = pk[i];
    lo = std::min(lo, v == NA_INTEGER ? INT_MAX : v);
    hi = std::max(hi, v);
  }
  const double span = lo <= hi ? static_cast<double>(hi) - lo + 1 : 0;
  if (span > 2.0 * static_cast<double>(n) + 1024) {
    return R_NilValue;
  }
  // Slot s holds id lo + s; the last slot the missing id.
  const std::size_t slots = static_cast<std::size_t>(span) + 1;
  const auto slot = [&](int v) {
    return v == NA_INTEGER
               ? slots - 1
               : static_cast<std::size_t>(static_cast<int64_t>(v) - lo);
  };
  std::vector<int> number(slots, 0);
  for (R_xlen_t i = 0; i < n; ++i) {
    number[slot(pk[i])] = 1;
  }
  int groups = 0;
  for (std::size_t s = 0; s < slots; ++s) {
    if (number[s]) {
      number[s] = ++groups;
    }
  }
  SEXP gid = PROTECT(Rf_allocVector(INTSXP, n));
  int *pg = INTEGER(gid);
  SEXP first = PROTECT(Rf_allocVector(INTSXP, groups));
  int *pf = INTEGER(first);
  std::fill(pf, pf + groups, 0);
  // One pass numbers the rows and finds each group's first row.
  for (R_xlen_t i = 0; i < n; ++i) {
    const int k = number[slot(pk[i])];
    pg[i] = k;
    if (pf[k - 1] == 0) {
      pf[k - 1] = static_cast<int>(i + 1);
    }
  }
  if (!Rf_isNull(t)) {
    // Each group's periods in input order must rise or repeat.
    const double *tr = TYPEOF(t) == REALSXP ? REAL(t) : nullptr;
    const int *tn = TYPEOF(t) == INTSXP ? INTEGER(t) : nullptr;
    std::vector<double> last(static_cast<std::size_t>(groups));
    for (R_xlen_t i = 0; i < n; ++i) {
      const std::size_t k = static_cast<std::size_t>(pg[i] - 1);
      const double ti = tr != nullptr            ? tr[i]
                        : tn[i] == NA_INTEGER ? NA_REAL
                                              : static_cast<double>(tn[i]);
      if (pf[k] != i + 1 && !period_follows(last[k], ti)) {
        UNPROTECT(2);
        return R_NilValue;
      }
      last[k] = ti;
    }
  }
  SEXP out = Rcpp::List::create(Rcpp::Named("gid") = gid,
                                Rcpp::Named("groups") = groups,
                                Rcpp::Named("first") = first);
  UNPROTECT(2);
  return out;
}
