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
  enum { ROWS, CUTS, CODE, TIMES, ORDER, SOURCE, PRINTS, FUSED, GID, IDS,
         count };
  static const char *const names[count] = {
      "n", "cuts", "code", "t", "o", "source", "fingerprint", "fused", "gid",
      "ids"};
  SEXP f[count];
  elements(panel, names, count, f);
  return PanelFields{f[ROWS],   f[CUTS],   f[CODE],  f[TIMES], f[ORDER],
                     f[SOURCE], f[PRINTS], f[FUSED], f[GID],   f[IDS]};
}

} // namespace corvalen

namespace {

// Whether every element of `o` is an input row 1..n (see ops_rows_ok_cpp()).
bool rows_within(SEXP o, double n) {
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

// Whether a field of a panel of n rows is NULL (where `optional`), a
// vector of type `type` (or `other`) of n elements, or, in a panel in
// parts, a list of the parts' slices of n elements in all.
bool field_fits(SEXP v, double n, bool parts, bool optional, int type,
                int other) {
  if (Rf_isNull(v)) {
    return optional;
  }
  if (TYPEOF(v) == VECSXP) {
    if (!parts) {
      return false;
    }
    double total = 0;
    for (R_xlen_t i = 0; i < Rf_xlength(v); ++i) {
      total += static_cast<double>(Rf_xlength(VECTOR_ELT(v, i)));
    }
    return total == n;
  }
  return (TYPEOF(v) == type || TYPEOF(v) == other) &&
         static_cast<double>(Rf_xlength(v)) == n;
}

// Plain integer ids or double periods, not ALTREP: the vectors that a
// panel whose layout they are was made from (NULL periods too).
bool plain_vector(SEXP v, int type, bool optional) {
  if (Rf_isNull(v)) {
    return optional;
  }
  return TYPEOF(v) == type && !OBJECT(v) && !ALTREP(v);
}

} // namespace

// Whether every element of `o` is an input row 1..n (an integer vector, or
// a double one of whole numbers), for a caller that refuses a malformed
// layout before any work; `o` may be a part's slice, shorter than n.
// [[Rcpp::export(rng = false)]]
bool ops_rows_ok_cpp(SEXP o, double n) {
  return rows_within(o, n);
}

// Whether `panel` has the fields of a prepared panel as Corvalen's
// prepare_panel() makes them, of the right types and lengths (see
// PanelFields), so that no routine reads out of range; with `rows`, also
// whether its order holds rows of the panel only (one pass over it, for
// callers that index with it in R; the engine checks it beside its work).
// [[Rcpp::export(rng = false)]]
bool ops_panel_ok_cpp(SEXP panel, bool rows) {
  if (TYPEOF(panel) != VECSXP) {
    return false;
  }
  const PanelFields f = panel_fields(panel);
  if (!Rf_isNumeric(f.rows) || Rf_xlength(f.rows) != 1) {
    return false;
  }
  const double n = Rf_asReal(f.rows);
  const bool parts = !Rf_isNull(f.cuts);
  if (!(n >= 0) || (parts && (!Rf_isNumeric(f.cuts) ||
                              Rf_xlength(f.cuts) < 2))) {
    return false;
  }
  if (!field_fits(f.code, n, parts, false, INTSXP, INTSXP) ||
      !field_fits(f.t, n, parts, true, REALSXP, REALSXP) ||
      !field_fits(f.o, n, parts, true, INTSXP, REALSXP) ||
      !field_fits(f.gid, n, parts, true, INTSXP, INTSXP) ||
      !(Rf_isNull(f.ids) || TYPEOF(f.ids) == VECSXP)) {
    return false;
  }
  const bool fused = TYPEOF(f.fused) == LGLSXP && Rf_xlength(f.fused) == 1 &&
                     LOGICAL(f.fused)[0] == TRUE;
  if (fused && !Rf_isNull(f.source)) {
    if (TYPEOF(f.source) != VECSXP) {
      return false;
    }
    static const char *const source_fields[2] = {"g", "t"};
    SEXP gt[2];
    elements(f.source, source_fields, 2, gt);
    if (!plain_vector(gt[0], INTSXP, false) ||
        static_cast<double>(Rf_xlength(gt[0])) != n ||
        !plain_vector(gt[1], REALSXP, true) ||
        (!Rf_isNull(gt[1]) && static_cast<double>(Rf_xlength(gt[1])) != n)) {
      return false;
    }
  }
  if (rows && !Rf_isNull(f.o)) {
    if (TYPEOF(f.o) != VECSXP) {
      return rows_within(f.o, n);
    }
    for (R_xlen_t i = 0; i < Rf_xlength(f.o); ++i) {
      if (!rows_within(VECTOR_ELT(f.o, i), n)) {
        return false;
      }
    }
  }
  return true;
}
