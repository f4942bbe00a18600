// Vectors as the R code needs them: owned by a panel rather than shared
// with the caller, attributes set in place, ALTREP told apart.

#include "fingerprint.h"

using namespace corvalen;

namespace {
// TRUE when `x` is `src`, or one of the vectors that `src` holds, or reads
// the same memory.
bool shares_memory(SEXP x, SEXP src) {
  if (x == src) {
    return true;
  }
  if (TYPEOF(src) == VECSXP) {
    for (R_xlen_t i = 0; i < Rf_xlength(src); ++i) {
      if (shares_memory(x, VECTOR_ELT(src, i))) {
        return true;
      }
    }
    return false;
  }
  if (!Rf_isVectorAtomic(src) || !Rf_isVectorAtomic(x)) {
    return false;
  }
  const void *a = DATAPTR_OR_NULL(x);
  return a != nullptr && a == DATAPTR_OR_NULL(src);
}

} // namespace

// ops_own_cpp(): `x` itself, or a fresh copy of it where it is, or may be,
// memory that a vector of `src` holds: the same object, the same data, or
// an ALTREP object, which may wrap another's data. A copy is a plain
// vector without attributes.
// [[Rcpp::export(rng = false)]]
SEXP ops_own_cpp(SEXP x, SEXP src) {
  if (!Rf_isVectorAtomic(x) || (!ALTREP(x) && !shares_memory(x, src))) {
    return x;
  }
  const R_xlen_t n = Rf_xlength(x);
  SEXP out = PROTECT(Rf_allocVector(TYPEOF(x), n));
  switch (TYPEOF(x)) {
  case LGLSXP:
    for (R_xlen_t i = 0; i < n; i += Fingerprint::chunk) {
      const R_xlen_t k = std::min(Fingerprint::chunk, n - i);
      LOGICAL_GET_REGION(x, i, k, LOGICAL(out) + i);
    }
    break;
  case INTSXP:
    for (R_xlen_t i = 0; i < n; i += Fingerprint::chunk) {
      const R_xlen_t k = std::min(Fingerprint::chunk, n - i);
      INTEGER_GET_REGION(x, i, k, INTEGER(out) + i);
    }
    break;
  case REALSXP:
    for (R_xlen_t i = 0; i < n; i += Fingerprint::chunk) {
      const R_xlen_t k = std::min(Fingerprint::chunk, n - i);
      REAL_GET_REGION(x, i, k, REAL(out) + i);
    }
    break;
  default:
    UNPROTECT(1);
    return Rf_duplicate(x);
  }
  UNPROTECT(1);
  return out;
}

// ops_set_attr_cpp(): sets the attribute `name` of `x` to `value` in place,
// as data.table does for its tables, which are changed by reference.
// [[Rcpp::export(rng = false)]]
SEXP ops_set_attr_cpp(SEXP x, SEXP name, SEXP value) {
  if (TYPEOF(name) != STRSXP || Rf_xlength(name) != 1 ||
      STRING_ELT(name, 0) == NA_STRING) {
    Rcpp::stop("`name` must be one string");
  }
  Rf_setAttrib(x, Rf_installChar(STRING_ELT(name, 0)), value);
  return R_NilValue;
}

// ops_is_altrep_cpp(): TRUE for an ALTREP object (a compact sequence, a
// wrapper, ...), whose data pointer may expand it when taken.
// [[Rcpp::export(rng = false)]]
bool ops_is_altrep_cpp(SEXP x) {
  return ALTREP(x) != 0;
}
