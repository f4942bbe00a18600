// Checks of the layouts that the routines take, shared by every file:
// lengths, and the input rows of a layout, which must lie within the panel
// whatever else they hold.

#include "ops.h"

using namespace corvalen;

namespace corvalen {

R_xlen_t checked_length(SEXP x, R_xlen_t n, const char *what,
                        const char *ref) {
  const R_xlen_t len = Rf_xlength(x);
  if (len != n) {
    Rcpp::stop("%s has %.0f elements, not %.0f as %s", what,
               static_cast<double>(len), static_cast<double>(n), ref);
  }
  return len;
}

// Checks that every layout position maps to a row 1..n, so that no read or
// write leaves the columns whatever else `o` holds.
void check_rows(SEXP o, R_xlen_t n, bool allow_double) {
  if (Rf_isNull(o)) {
    return;
  }
  checked_length(o, n, "`o`");
  if (TYPEOF(o) == INTSXP) {
    // Without a branch per row: rows below 1 (NA among them) wrap around
    // to large unsigned values; four rows at a time with SSE2.
    const int *p = INTEGER(o);
    const int top = static_cast<int>(std::min<R_xlen_t>(n, INT_MAX));
    uint32_t outside = 0;
    R_xlen_t i = 0;
#if defined(__SSE2__)
    const __m128i one = _mm_set1_epi32(1), last = _mm_set1_epi32(top);
    __m128i off = _mm_setzero_si128();
    for (; i + 4 <= n; i += 4) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
      off = _mm_or_si128(off, _mm_or_si128(_mm_cmpgt_epi32(one, v),
                                           _mm_cmpgt_epi32(v, last)));
    }
    outside = static_cast<uint32_t>(_mm_movemask_epi8(off));
#endif
    for (; i < n; ++i) {
      outside |= static_cast<uint32_t>(static_cast<uint32_t>(p[i]) - 1U >=
                                       static_cast<uint32_t>(top));
    }
    if (outside != 0) {
      Rcpp::stop("`o` must hold rows 1 to %.0f", static_cast<double>(n));
    }
  } else if (allow_double && TYPEOF(o) == REALSXP) {
    const double *p = REAL(o);
    for (R_xlen_t i = 0; i < n; ++i) {
      if (!(p[i] >= 1 && p[i] <= static_cast<double>(n)) ||
          p[i] != std::trunc(p[i])) {
        Rcpp::stop("`o` must hold rows 1 to %.0f", static_cast<double>(n));
      }
    }
  } else {
    Rcpp::stop(allow_double
                   ? "`o` must be an integer or double vector, or NULL"
                   : "`o` must be an integer vector or NULL");
  }
}

// The elements of list `x` named `wanted[0..k-1]` (k at most 32) into
// `out`, NULL where there is none, each as .subset2() finds it (the first
// exact match), in one scan of the names.
void elements(SEXP x, const char *const *wanted, int k, SEXP *out) {
  std::fill(out, out + k, R_NilValue);
  SEXP names = Rf_getAttrib(x, R_NamesSymbol);
  if (TYPEOF(names) != STRSXP) {
    return;
  }
  uint32_t found = 0;
  const R_xlen_t len = std::min(Rf_xlength(x), Rf_xlength(names));
  for (R_xlen_t i = 0; i < len; ++i) {
    const char *name = CHAR(STRING_ELT(names, i));
    for (int j = 0; j < k; ++j) {
      if (!(found >> j & 1U) && std::strcmp(name, wanted[j]) == 0) {
        out[j] = VECTOR_ELT(x, i);
        found |= 1U << j;
        break;
      }
    }
  }
}

PanelFields panel_fields(SEXP panel) {
  enum { ROWS, CUTS, CODE, TIMES, ORDER, SOURCE, PRINTS, FUSED, count };
  static const char *const names[count] = {
      "n", "cuts", "code", "t", "o", "source", "fingerprint", "fused"};
  SEXP f[count];
  elements(panel, names, count, f);
  return PanelFields{f[ROWS], f[CUTS],   f[CODE],   f[TIMES],
                     f[ORDER], f[SOURCE], f[PRINTS], f[FUSED]};
}

} // namespace corvalen

// Whether every element of `o` is an input row 1..n (an integer vector, or
// a double one of whole numbers), for a caller that refuses a malformed
// layout before any work; `o` may be a part's slice, shorter than n.
// [[Rcpp::export(rng = false)]]
bool ops_rows_ok_cpp(SEXP o, double n) {
  const R_xlen_t len = Rf_xlength(o);
  if (TYPEOF(o) == INTSXP) {
    const int *p = INTEGER(o);
    // Rows below 1 (NA among them) wrap around to large unsigned values.
    const double top = std::min(n, static_cast<double>(INT_MAX));
    const uint32_t limit = top >= 0 ? static_cast<uint32_t>(top) : 0U;
    uint32_t outside = 0;
    for (R_xlen_t i = 0; i < len; ++i) {
      outside |= static_cast<uint32_t>(static_cast<uint32_t>(p[i]) - 1U >=
                                       limit);
    }
    return outside == 0;
  }
  if (TYPEOF(o) == REALSXP) {
    const double *p = REAL(o);
    for (R_xlen_t i = 0; i < len; ++i) {
      if (!(p[i] >= 1 && p[i] <= n) || p[i] != std::trunc(p[i])) {
        return false;
      }
    }
    return true;
  }
  return false;
}
