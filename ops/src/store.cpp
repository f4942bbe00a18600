// The part function of panel stores: the part of each row, from a hash of
// its id values that no session, machine or later version changes. Stores
// on disk record its version; a store is only ever read with the version
// that wrote it, so this function must never change. A new one takes a new
// version number beside it.
//
// Version 1, for a row with id columns c = 1..m:
//   h = 0; for each column: h = mix(h ^ mix(mix(word(c, row)) + tag(c, row)))
//   part = ((h >> 32) * parts) >> 32, plus 1 (the top 32 bits of h scaled
//   to the parts, which needs no division)
// where mix() is SplitMix64's finaliser (with its increment) and the
// (tag, word) of a value is:
//   - numbers (integer, logical, double and their classes): tag 1, the bits
//     of the value as a double, with -0 as 0 and every missing value (NA,
//     NaN) as R's NA_real_; an integer and a double of one value agree;
//   - integer64: tag 2, the 64 bits of the integer;
//   - strings and factor labels: tag 3, the hash of the UTF-8 bytes below;
//     the missing string: tag 4, word 0.
// The hash of bytes b[0..len) reads them as little-endian 8-byte words
// (the last one padded with zeros): h = len; for each word: h = mix(h ^ w).
// Every step is defined on bytes and 64-bit integers, so no byte order,
// pointer or encoding enters it.

#include "ops.h"

using namespace corvalen;

namespace {

constexpr uint64_t tag_number = 1, tag_int64 = 2, tag_string = 3,
                   tag_na_string = 4;

inline uint64_t mix(uint64_t z) {
  z += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

inline uint64_t bytes_hash(const unsigned char *b, size_t len) {
  uint64_t h = len;
  size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t w = 0;
    for (int k = 7; k >= 0; --k) {
      w = (w << 8) | b[i + k];
    }
    h = mix(h ^ w);
  }
  if (i < len) {
    uint64_t w = 0;
    for (size_t k = len; k > i; --k) {
      w = (w << 8) | b[k - 1];
    }
    h = mix(h ^ w);
  }
  return h;
}

inline uint64_t double_word(double v) {
  if (std::isnan(v)) {
    v = NA_REAL;
  } else if (v == 0) {
    v = 0;
  }
  uint64_t w;
  std::memcpy(&w, &v, sizeof w);
  return w;
}

inline uint64_t value_key(uint64_t tag, uint64_t word) {
  return mix(mix(word) + tag);
}

// The key of a string: its bytes in UTF-8, each distinct CHARSXP hashed
// once through a small table of addresses.
class StringKeys {
 public:
  uint64_t operator()(SEXP s) {
    if (s == NA_STRING) {
      return value_key(tag_na_string, 0);
    }
    const uintptr_t a = reinterpret_cast<uintptr_t>(s);
    if (4 * (used_ + 1) > 3 * slots_.size()) {
      grow();
    }
    size_t i = slot(a);
    while (slots_[i].addr != 0) {
      if (slots_[i].addr == a) {
        return slots_[i].key;
      }
      i = (i + 1) & (slots_.size() - 1);
    }
    const char *u = Rf_translateCharUTF8(s);
    const uint64_t key = value_key(
        tag_string,
        bytes_hash(reinterpret_cast<const unsigned char *>(u), std::strlen(u)));
    slots_[i] = Slot{a, key};
    ++used_;
    return key;
  }

 private:
  struct Slot {
    uintptr_t addr;
    uint64_t key;
  };
  std::vector<Slot> slots_ = std::vector<Slot>(1024, Slot{0, 0});
  size_t used_ = 0;

  size_t slot(uintptr_t a) const {
    return (mix(a) >> 7) & (slots_.size() - 1);
  }
  void grow() {
    std::vector<Slot> old(2 * slots_.size(), Slot{0, 0});
    old.swap(slots_);
    for (const Slot &s : old) {
      if (s.addr != 0) {
        size_t i = slot(s.addr);
        while (slots_[i].addr != 0) {
          i = (i + 1) & (slots_.size() - 1);
        }
        slots_[i] = s;
      }
    }
  }
};

// Folds the keys of column `x` into the row hashes `h`.
void fold_column(SEXP x, std::vector<uint64_t> &h) {
  const R_xlen_t n = static_cast<R_xlen_t>(h.size());
  switch (TYPEOF(x)) {
  case LGLSXP:
  case INTSXP: {
    const int *v = TYPEOF(x) == LGLSXP ? LOGICAL(x) : INTEGER(x);
    if (Rf_isFactor(x)) {
      SEXP lev = Rf_getAttrib(x, R_LevelsSymbol);
      const R_xlen_t nl = TYPEOF(lev) == STRSXP ? Rf_xlength(lev) : 0;
      StringKeys keys;
      std::vector<uint64_t> level_key(nl + 1);
      level_key[0] = keys(NA_STRING);
      for (R_xlen_t k = 0; k < nl; ++k) {
        level_key[k + 1] = keys(STRING_ELT(lev, k));
      }
      for (R_xlen_t i = 0; i < n; ++i) {
        const int c = v[i];
        h[i] = mix(h[i] ^ level_key[c >= 1 && c <= nl ? c : 0]);
      }
      return;
    }
    for (R_xlen_t i = 0; i < n; ++i) {
      const double d = v[i] == NA_INTEGER ? NA_REAL : v[i];
      h[i] = mix(h[i] ^ value_key(tag_number, double_word(d)));
    }
    return;
  }
  case REALSXP: {
    const double *v = REAL(x);
    if (Rf_inherits(x, "integer64")) {
      for (R_xlen_t i = 0; i < n; ++i) {
        uint64_t w;
        std::memcpy(&w, v + i, sizeof w);
        h[i] = mix(h[i] ^ value_key(tag_int64, w));
      }
      return;
    }
    for (R_xlen_t i = 0; i < n; ++i) {
      h[i] = mix(h[i] ^ value_key(tag_number, double_word(v[i])));
    }
    return;
  }
  case STRSXP: {
    StringKeys keys;
    for (R_xlen_t i = 0; i < n; ++i) {
      h[i] = mix(h[i] ^ keys(STRING_ELT(x, i)));
    }
    return;
  }
  default:
    Rcpp::stop("ids must be logical, integer, double or character vectors");
  }
}

} // namespace

// ops_part_of_cpp(): the part from 1 to `parts` of each row of the id
// columns `cols` (a list of vectors of one length), by version 1 above.
// [[Rcpp::export(rng = false)]]
SEXP ops_part_of_cpp(SEXP cols, int parts) {
  if (TYPEOF(cols) != VECSXP || Rf_xlength(cols) == 0) {
    Rcpp::stop("`cols` must be a non-empty list of id columns");
  }
  if (parts < 1 || parts == NA_INTEGER) {
    Rcpp::stop("`parts` must be a positive integer");
  }
  const R_xlen_t m = Rf_xlength(cols);
  const R_xlen_t n = Rf_xlength(VECTOR_ELT(cols, 0));
  for (R_xlen_t c = 0; c < m; ++c) {
    SEXP x = VECTOR_ELT(cols, c);
    if (Rf_xlength(x) != n) {
      Rcpp::stop("the id columns must have one length");
    }
    switch (TYPEOF(x)) {
    case LGLSXP: case INTSXP: case REALSXP: case STRSXP:
      break;
    default:
      Rcpp::stop("ids must be logical, integer, double or character vectors");
    }
  }
  std::vector<uint64_t> h(n, 0);
  for (R_xlen_t c = 0; c < m; ++c) {
    fold_column(VECTOR_ELT(cols, c), h);
  }
  SEXP out = PROTECT(Rf_allocVector(INTSXP, n));
  int *o = INTEGER(out);
  const uint64_t k = static_cast<uint64_t>(parts);
  for (R_xlen_t i = 0; i < n; ++i) {
    o[i] = static_cast<int>(((h[i] >> 32) * k) >> 32) + 1;
  }
  UNPROTECT(1);
  return out;
}

// ops_canonical_na_cpp(): the double vector `x`, or where some of its NA
// values are not R's NA_real_ bit for bit (arithmetic on NA keeps its
// payload but may set the quiet bit), a copy with those set to NA_real_:
// the values a parquet file gives back, which writes every NA as a null.
// Other NaNs are kept as they are.
// [[Rcpp::export(rng = false)]]
SEXP ops_canonical_na_cpp(SEXP x) {
  if (TYPEOF(x) != REALSXP) {
    Rcpp::stop("`x` must be a double vector");
  }
  const R_xlen_t n = Rf_xlength(x);
  const double *v = REAL_RO(x);
  uint64_t na;
  std::memcpy(&na, &NA_REAL, sizeof na);
  // R's NA is the NaN whose low word is 1954 (R_IsNA).
  auto odd = [&](R_xlen_t i) {
    uint64_t w;
    std::memcpy(&w, v + i, sizeof w);
    return (w & 0x7ff0000000000000ULL) == 0x7ff0000000000000ULL &&
           (w & 0xffffffffULL) == 1954 && w != na;
  };
  // Blocks without any NaN are passed over in one comparison each.
  R_xlen_t first = 0;
  for (; first + 8 <= n; first += 8) {
    bool nan = false;
    for (int k = 0; k < 8; ++k) {
      nan |= v[first + k] != v[first + k];
    }
    if (nan) {
      break;
    }
  }
  while (first < n && !odd(first)) {
    ++first;
  }
  if (first == n) {
    return x;
  }
  SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
  double *o = REAL(out);
  std::memcpy(o, v, n * sizeof(double));
  for (R_xlen_t i = first; i < n; ++i) {
    if (odd(i)) {
      o[i] = NA_REAL;
    }
  }
  UNPROTECT(1);
  return out;
}

// ops_split_parts_cpp(): the columns `cols` (atomic vectors of one length)
// with their rows put in the order of their parts `part` (1 to `parts`),
// rows of one part in input order, and the 1-based numbers of those rows,
// as list(cols, rows, counts). Each column is read once in order and
// written into one run per part, which keeps the memory it touches small
// where gathering each part's rows would read every column once a part.
// [[Rcpp::export(rng = false)]]
SEXP ops_split_parts_cpp(SEXP cols, SEXP part, int parts) {
  if (TYPEOF(cols) != VECSXP || TYPEOF(part) != INTSXP || parts < 1 ||
      parts == NA_INTEGER) {
    Rcpp::stop("`cols` must be a list, `part` an integer vector and `parts` positive");
  }
  const R_xlen_t n = Rf_xlength(part);
  if (n > INT_MAX) {
    Rcpp::stop("a chunk holds at most 2^31 - 1 rows");
  }
  const int *p = INTEGER(part);
  const R_xlen_t m = Rf_xlength(cols);
  for (R_xlen_t c = 0; c < m; ++c) {
    SEXP x = VECTOR_ELT(cols, c);
    const int type = TYPEOF(x);
    if ((type != LGLSXP && type != INTSXP && type != REALSXP &&
         type != STRSXP) || Rf_xlength(x) != n) {
      Rcpp::stop("the columns must be atomic vectors of the parts' length");
    }
  }
  std::vector<R_xlen_t> start(static_cast<size_t>(parts) + 1, 0);
  for (R_xlen_t i = 0; i < n; ++i) {
    if (p[i] < 1 || p[i] > parts) {
      Rcpp::stop("every part must be from 1 to `parts`");
    }
    ++start[p[i]];
  }
  SEXP counts = PROTECT(Rf_allocVector(INTSXP, parts));
  for (int j = 0; j < parts; ++j) {
    INTEGER(counts)[j] = static_cast<int>(start[j + 1]);
  }
  for (int j = 1; j <= parts; ++j) {
    start[j] += start[j - 1];
  }
  // at[i]: where row i goes.
  std::vector<int> at(n);
  {
    std::vector<R_xlen_t> next(start.begin(), start.end() - 1);
    for (R_xlen_t i = 0; i < n; ++i) {
      at[i] = static_cast<int>(next[p[i] - 1]++);
    }
  }
  SEXP out = PROTECT(Rf_allocVector(VECSXP, m));
  for (R_xlen_t c = 0; c < m; ++c) {
    SEXP x = VECTOR_ELT(cols, c);
    SEXP y = PROTECT(Rf_allocVector(TYPEOF(x), n));
    switch (TYPEOF(x)) {
    case LGLSXP: case INTSXP: {
      const int *v = TYPEOF(x) == LGLSXP ? LOGICAL(x) : INTEGER(x);
      int *w = TYPEOF(x) == LGLSXP ? LOGICAL(y) : INTEGER(y);
      for (R_xlen_t i = 0; i < n; ++i) w[at[i]] = v[i];
      break;
    }
    case REALSXP: {
      const double *v = REAL(x);
      double *w = REAL(y);
      for (R_xlen_t i = 0; i < n; ++i) w[at[i]] = v[i];
      break;
    }
    default:
      for (R_xlen_t i = 0; i < n; ++i) SET_STRING_ELT(y, at[i], STRING_ELT(x, i));
    }
    SET_VECTOR_ELT(out, c, y);
    UNPROTECT(1);
  }
  SEXP rows = PROTECT(Rf_allocVector(INTSXP, n));
  int *r = INTEGER(rows);
  for (R_xlen_t i = 0; i < n; ++i) r[at[i]] = static_cast<int>(i + 1);
  SEXP res = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(res, 0, out);
  SET_VECTOR_ELT(res, 1, rows);
  SET_VECTOR_ELT(res, 2, counts);
  UNPROTECT(4);
  return res;
}
