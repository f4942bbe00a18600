// Fingerprints: a 64-bit hash of a vector's values in order (see the
// Fingerprint class in fingerprint.h), taken at once or on the helper
// thread beside the work they check, and the routines that give them to R.
// Other files use fingerprint_of(), plain_data(), hex_string() and
// hex_matches() (declared in fingerprint.h).

#include "fingerprint.h"

using namespace corvalen;

namespace corvalen {

// The lanes' starting values: splitmix64's first 32 outputs from seed 0.
const uint64_t Fingerprint::lane_start[Fingerprint::lanes] = {
    0xe220a8397b1dcdafULL, 0x6e789e6aa1b965f4ULL, 0x06c45d188009454fULL,
    0xf88bb8a8724c81ecULL, 0x1b39896a51a8749bULL, 0x53cb9f0c747ea2eaULL,
    0x2c829abe1f4532e1ULL, 0xc584133ac916ab3cULL, 0x3ee5789041c98ac3ULL,
    0xf3b8488c368cb0a6ULL, 0x657eecdd3cb13d09ULL, 0xc2d326e0055bdef6ULL,
    0x8621a03fe0bbdb7bULL, 0x8e1f7555983aa92fULL, 0xb54e0f1600cc4d19ULL,
    0x84bb3f97971d80abULL, 0x7d29825c75521255ULL, 0xc3cf17102b7f7f86ULL,
    0x3466e9a083914f64ULL, 0xd81a8d2b5a4485acULL, 0xdb01602b100b9ed7ULL,
    0xa9038a921825f10dULL, 0xedf5f1d90dca2f6aULL, 0x54496ad67bd2634cULL,
    0xdd7c01d4f5407269ULL, 0x935e82f1db4c4f7bULL, 0x69b82ebc92233300ULL,
    0x40d29eb57de1d510ULL, 0xa2f09dabb45c6316ULL, 0xee521d7a0f4d3872ULL,
    0xf16952ee72f3454fULL, 0x377d35dea8e40225ULL};

// Strings hash by their bytes, so that a fingerprint saved with a panel
// holds in another session, where the same strings have other addresses.
// Ids repeat, so each distinct string met is hashed once, remembered by
// its cached CHARSXP.
class StringHashes {
 public:
  uint64_t operator()(SEXP s) {
    if (seen_.empty()) {
      seen_.resize(4096);
    }
    Seen &e = seen_[(reinterpret_cast<uintptr_t>(s) >> 4) & 4095];
    if (e.s != s) {
      e.s = s;
      e.h = string_word(s);
    }
    return e.h;
  }

 private:
  struct Seen {
    SEXP s = nullptr;
    uint64_t h = 0;
  };
  std::vector<Seen> seen_;
};

uint64_t string_word(SEXP s) {
  if (s == NA_STRING) {
    return 0x5bd1e9955bd1e995ULL;
  }
  const char *c = CHAR(s);
  const R_xlen_t len = Rf_xlength(s);
  uint64_t h = 0xcbf29ce484222325ULL ^ static_cast<uint64_t>(len);
  for (R_xlen_t j = 0; j < len; ++j) {
    h = (h ^ static_cast<unsigned char>(c[j])) * 0x100000001b3ULL;
  }
  return Fingerprint::mix(h);
}

// fingerprint_of() of a logical, integer or double vector from its data
// pointer: its `type`, `n` elements at `p`, and where `levels` is not null
// the fingerprint of its levels. It makes no call into R, so that a helper
// thread can take it (see PendingPrints).
uint64_t fingerprint_data(int type, const void *p, R_xlen_t n,
                          const uint64_t *levels,
                          bool wide = Fingerprint::have_wide()) {
  Fingerprint f(wide);
  f.start(type, n);
  for (R_xlen_t i = 0; i < n; i += Fingerprint::chunk) {
    const R_xlen_t k = std::min(Fingerprint::chunk, n - i);
    if (type == REALSXP) {
      f.real_chunk(static_cast<const double *>(p) + i, k);
    } else {
      f.int_chunk(static_cast<const int *>(p) + i, k);
    }
  }
  if (levels) {
    f.word(*levels);
  }
  return f.value();
}

// The data of a logical, integer or double vector that has a data pointer
// (fingerprint_data() reads it); otherwise nullptr.
const void *plain_data(SEXP x) {
  const int type = TYPEOF(x);
  return type == LGLSXP || type == INTSXP || type == REALSXP
             ? DATAPTR_OR_NULL(x)
             : nullptr;
}

uint64_t fingerprint_of(SEXP x, bool wide) {
  const int type = TYPEOF(x);
  const void *data = plain_data(x);
  if (data) {
    SEXP levels = Rf_getAttrib(x, R_LevelsSymbol);
    const uint64_t lp = Rf_isNull(levels) ? 0 : fingerprint_of(levels, wide);
    return fingerprint_data(type, data, Rf_xlength(x),
                            Rf_isNull(levels) ? nullptr : &lp, wide);
  }
  Fingerprint f(wide);
  const R_xlen_t n = Rf_xlength(x);
  f.start(TYPEOF(x), n);
  switch (TYPEOF(x)) {
  case LGLSXP:
  case INTSXP: {
    const int *p = static_cast<const int *>(DATAPTR_OR_NULL(x));
    int buf[Fingerprint::chunk];
    for (R_xlen_t i = 0; i < n; i += Fingerprint::chunk) {
      const R_xlen_t k = std::min(Fingerprint::chunk, n - i);
      if (!p) {
        if (TYPEOF(x) == LGLSXP) {
          LOGICAL_GET_REGION(x, i, k, buf);
        } else {
          INTEGER_GET_REGION(x, i, k, buf);
        }
      }
      f.int_chunk(p ? p + i : buf, k);
    }
    break;
  }
  case REALSXP: {
    const double *p = static_cast<const double *>(DATAPTR_OR_NULL(x));
    double buf[Fingerprint::chunk];
    for (R_xlen_t i = 0; i < n; i += Fingerprint::chunk) {
      const R_xlen_t k = std::min(Fingerprint::chunk, n - i);
      if (!p) {
        REAL_GET_REGION(x, i, k, buf);
      }
      f.real_chunk(p ? p + i : buf, k);
    }
    break;
  }
  case STRSXP: {
    // Shuffled ids miss the caches at each new string: its bytes are
    // asked for some rows ahead.
    constexpr R_xlen_t ahead = 16;
    StringHashes strings;
    for (R_xlen_t i = 0; i < n; ++i) {
#if defined(__GNUC__)
      if (i + ahead < n) {
        __builtin_prefetch(STRING_ELT(x, i + ahead));
      }
#endif
      f.word(strings(STRING_ELT(x, i)));
    }
    break;
  }
  case VECSXP:
    for (R_xlen_t i = 0; i < n; ++i) {
      f.word(fingerprint_of(VECTOR_ELT(x, i), wide));
    }
    break;
  default:
    // Other types (NULL, complex, raw) are never ids or periods: their
    // type and length are enough.
    break;
  }
  // A factor's meaning lies in its levels too.
  SEXP levels = Rf_getAttrib(x, R_LevelsSymbol);
  if (!Rf_isNull(levels)) {
    f.word(fingerprint_of(levels, wide));
  }
  return f.value();
}

// A fingerprint as 16 lower-case hex digits and a terminating zero.
void hex_digits(uint64_t v, char *hex) {
  static const char digit[] = "0123456789abcdef";
  for (int k = 15; k >= 0; --k, v >>= 4) {
    hex[k] = digit[v & 15];
  }
  hex[16] = '\0';
}

SEXP hex_string(uint64_t v) {
  char hex[17];
  hex_digits(v, hex);
  return Rf_mkChar(hex);
}

// Whether the k fingerprints v are the strings of `expect`, as
// hex_string() gives them (compared as text, with no strings made).
bool hex_matches(const uint64_t *v, R_xlen_t k, SEXP expect) {
  if (TYPEOF(expect) != STRSXP || Rf_xlength(expect) != k) {
    return false;
  }
  for (R_xlen_t i = 0; i < k; ++i) {
    char hex[17];
    hex_digits(v[i], hex);
    if (std::strcmp(hex, CHAR(STRING_ELT(expect, i))) != 0) {
      return false;
    }
  }
  return true;
}

} // namespace corvalen

namespace {

// The fingerprints of the vectors of a list (as fingerprint_of() gives
// them), taken on the helper thread while R goes on with the work that they
// check, where there is enough to hash to make up for handing them over:
// two cores read memory at nearly twice the rate of one. Vectors read
// through their data pointers are hashed on the thread; any other (strings,
// ALTREP vectors without a data pointer, lists) and factors' levels are
// hashed at once, before it starts, since those reads call into R. Nothing
// is allocated while it hashes. (While the helper is busy with another
// job, the vectors are hashed at once.)
class PendingPrints {
 public:
  // Plain vectors of fewer bytes than this are hashed at once.
  static constexpr double thread_bytes = helper_bytes;

  // The bytes of the vectors of the list `x` that the thread would hash.
  static double thread_work(SEXP x) {
    double bytes = 0;
    for (R_xlen_t i = 0; i < Rf_xlength(x); ++i) {
      SEXP v = VECTOR_ELT(x, i);
      if (plain_data(v) != nullptr) {
        bytes += static_cast<double>(Rf_xlength(v)) *
                 (TYPEOF(v) == REALSXP ? 8 : 4);
      }
    }
    return bytes;
  }

  explicit PendingPrints(SEXP x)
      : prints_(static_cast<std::size_t>(Rf_xlength(x))) {
    const bool wide = Fingerprint::have_wide();
    for (R_xlen_t i = 0; i < Rf_xlength(x); ++i) {
      SEXP v = VECTOR_ELT(x, i);
      const int type = TYPEOF(v);
      const void *data = plain_data(v);
      if (!data) {
        prints_[static_cast<std::size_t>(i)] = fingerprint_of(v, wide);
        continue;
      }
      Job job{static_cast<std::size_t>(i), type, data, Rf_xlength(v), false, 0};
      SEXP levels = Rf_getAttrib(v, R_LevelsSymbol);
      if (!Rf_isNull(levels)) {
        job.has_levels = true;
        job.levels = fingerprint_of(levels, wide);
      }
      jobs_.push_back(job);
    }
    wide_ = wide;
    if (thread_work(x) >= thread_bytes) {
      helper_ = Helper::free_one();
      if (helper_ != nullptr) {
        helper_->post(&PendingPrints::job, this);
        return;
      }
    }
    run();
  }

  ~PendingPrints() { wait(); }

  const std::vector<uint64_t> &values() {
    wait();
    return prints_;
  }

 private:
  struct Job {
    std::size_t at;
    int type;
    const void *data;
    R_xlen_t n;
    bool has_levels;
    uint64_t levels;
  };
  std::vector<uint64_t> prints_;
  std::vector<Job> jobs_;
  bool wide_ = false;
  Helper *helper_ = nullptr;

  void run() {
    for (const Job &j : jobs_) {
      prints_[j.at] = fingerprint_data(j.type, j.data, j.n,
                                       j.has_levels ? &j.levels : nullptr,
                                       wide_);
    }
  }

  static void job(void *self) { static_cast<PendingPrints *>(self)->run(); }

  void wait() {
    if (helper_ != nullptr) {
      helper_->wait();
      helper_ = nullptr;
    }
  }
};

// The handles of PendingPrints that R holds: an external pointer whose
// protected value is the list being hashed, so that its vectors live as
// long as the thread may read them. Collected unfinished (after an error,
// say), the handle's finalizer waits for the thread.
SEXP pending_tag() {
  static SEXP tag = Rf_install("corvalen_pending_fingerprints");
  return tag;
}

void drop_pending(SEXP handle) {
  delete static_cast<PendingPrints *>(R_ExternalPtrAddr(handle));
  R_ClearExternalPtr(handle);
}

SEXP start_pending(SEXP x) {
  // The handle is made first: once the thread runs, nothing is allocated
  // until it is waited for (an allocation that failed would leave it
  // reading what R may free).
  SEXP handle = PROTECT(R_MakeExternalPtr(nullptr, pending_tag(), x));
  R_RegisterCFinalizerEx(handle, drop_pending, TRUE);
  R_SetExternalPtrAddr(handle, new PendingPrints(x));
  UNPROTECT(1);
  return handle;
}

} // namespace

// --- Routines --------------------------------------------------------

// ops_fingerprint_cpp(): the fingerprint of `x`, a vector or a list of
// vectors, as 16 hexadecimal digits; with `each`, of each element of the
// list `x`.
// [[Rcpp::export(rng = false)]]
SEXP ops_fingerprint_cpp(SEXP x, bool each) {
  if (!each) {
    return Rf_ScalarString(hex_string(fingerprint_of(x)));
  }
  if (TYPEOF(x) != VECSXP) {
    Rcpp::stop("`x` must be a list with `each = TRUE`");
  }
  const R_xlen_t n = Rf_xlength(x);
  SEXP out = PROTECT(Rf_allocVector(STRSXP, n));
  for (R_xlen_t i = 0; i < n; ++i) {
    SET_STRING_ELT(out, i, hex_string(fingerprint_of(VECTOR_ELT(x, i))));
  }
  UNPROTECT(1);
  return out;
}

// fingerprint_paths_cpp(): the fingerprint of `x` as ops_fingerprint_cpp()
// takes it on this processor, and by the portable loop, for the tests
// (where the processor has no AVX-512, both are the portable loop's).
// [[Rcpp::export(rng = false)]]
SEXP fingerprint_paths_cpp(SEXP x) {
  SEXP out = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(out, 0, hex_string(fingerprint_of(x)));
  SET_STRING_ELT(out, 1, hex_string(fingerprint_of(x, false)));
  UNPROTECT(1);
  return out;
}

// ops_fingerprint_start_cpp(): begins to take the fingerprints of the
// elements of the list `x` (those of ops_fingerprint_cpp(x, true)) on a
// helper thread, where they are many, and returns a handle for
// ops_fingerprint_finish_cpp(); the handle keeps `x` alive, and collected
// unfinished, it waits for the thread. Where they are few, it takes them
// at once and returns them (on small panels a handle would cost more than
// the hash).
// [[Rcpp::export(rng = false)]]
SEXP ops_fingerprint_start_cpp(SEXP x) {
  if (TYPEOF(x) != VECSXP) {
    Rcpp::stop("`x` must be a list");
  }
  if (PendingPrints::thread_work(x) < PendingPrints::thread_bytes) {
    return ops_fingerprint_cpp(x, true);
  }
  return start_pending(x);
}

// ops_fingerprint_finish_cpp(): waits for the fingerprints that `handle`
// is taking and returns them, as ops_fingerprint_cpp(x, true) would (or
// the fingerprints themselves, where ops_fingerprint_start_cpp() took them
// at once).
// [[Rcpp::export(rng = false)]]
SEXP ops_fingerprint_finish_cpp(SEXP handle) {
  if (TYPEOF(handle) == STRSXP) {
    return handle;
  }
  if (TYPEOF(handle) != EXTPTRSXP ||
      R_ExternalPtrTag(handle) != pending_tag()) {
    Rcpp::stop("`pending` must come from ops_fingerprint_start()");
  }
  PendingPrints *pending =
      static_cast<PendingPrints *>(R_ExternalPtrAddr(handle));
  if (!pending) {
    Rcpp::stop("these fingerprints were taken already");
  }
  const std::vector<uint64_t> &v = pending->values();
  SEXP out = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(v.size())));
  for (std::size_t i = 0; i < v.size(); ++i) {
    SET_STRING_ELT(out, static_cast<R_xlen_t>(i), hex_string(v[i]));
  }
  drop_pending(handle);
  UNPROTECT(1);
  return out;
}

// Unloading the library stops the helper thread first, which would
// otherwise run code that is no longer there.
extern "C" void R_unload_CorvalenOps(DllInfo *) { Helper::stop(); }
