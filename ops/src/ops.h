// The shared header of CorvalenOps, the compiled engine behind Corvalen's
// operations beyond its four kernels.
//
// Rules shared by every routine (the same as Corvalen's kernels):
// - Lengths and row indices are R_xlen_t; every routine checks the types and
//   lengths of its arguments before it allocates anything, so that no input
//   can make it read or write out of range.
// - "Missing" means NA or any other NaN (std::isnan, true for exactly the
//   values R's ISNAN is true for); +-Inf is never missing.
// - Adjacent group codes compare with plain integer ==, so two NA_INTEGER
//   codes belong to one group; a code that comes back after other codes
//   starts a new group.
// - Inputs are read in place through raw pointers and never written to.
// - Sums accumulate in long double and are rounded once; everything else is
//   plain double arithmetic, one rounding per operation, never contracted
//   into a fused multiply-add (every source includes this header first,
//   whose pragma switches contraction off).
//
// The files, one per feature, and what each offers the others (declared at
// the end of this header, or in fingerprint.h). They are compiled as one
// translation unit, engine.cpp, which includes them in this order:
//   checks.cpp        argument checks of layouts: checked_length(),
//                     check_rows(); panel_fields(), the one reader of a
//                     prepared panel's fields; ops_rows_ok_cpp()
//   fingerprint.cpp   fingerprints of vectors and the helper thread that
//                     takes them beside the work (fingerprint.h); the
//                     fingerprint routines
//   lag.cpp           the lag engine: run_lag() and its routine,
//                     ops_lag_cpp()
//   lag_quick.cpp     the short path of the usual lag calls, which ends in
//                     run_lag()
//   group_stat.cpp    group statistics over an ordered layout;
//                     check_stat_args()
//   group_stat_ids.cpp  group statistics over rows in input order by group
//                     numbers
//   layout.cpp        group numbers of rows in input order and of dense ids
//   order.cpp         codes of string and double ids by one hash, and the
//                     order of rows by code and period
//   scan.cpp          the panel summary, repeated rows and gaps;
//                     clean_shape(), check_scan_args(), beyond_exact()
//   store.cpp         the part function of panel stores, a hash of id
//                     values that never changes
//   grid.cpp          the complete grid of (group, period) pairs
//   window.cpp        rolling windows over periods, running sums and
//                     filling within groups; check_value_cols()
//   demean.cpp        the within transform of several factors at once
//   utils.cpp         ownership, attributes and ALTREP tests of vectors

#ifndef CORVALEN_OPS_H
#define CORVALEN_OPS_H

#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <Rcpp.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(__linux__) && defined(__GLIBC__)
#include <pthread.h>
#include <sched.h>
#define CORVALEN_THREAD_AFFINITY 1
#else
#define CORVALEN_THREAD_AFFINITY 0
#endif

#if !defined(_WIN32)
#include <pthread.h>
#include <unistd.h>
#endif

// The fingerprint's AVX-512 loop and the AVX check of products in the group
// sums, chosen at run time, need x86-64 and a compiler that builds single
// functions for other instruction sets.
#if defined(__x86_64__) && defined(__GNUC__) && \
    (defined(__clang__) || __GNUC__ >= 8)
#define CORVALEN_WIDE_HASH 1
#include <immintrin.h>
#else
#define CORVALEN_WIDE_HASH 0
#endif

namespace corvalen {

// --- Named constants -------------------------------------------------

// The magnitude up to which whole_rising() reads periods as 32-bit
// integers (INT_MAX), and a bound on the magnitude of the periods it
// passes (-2^31 passes too).
constexpr double int_period_max = 2147483647.0;
constexpr double int_period_bound = 2147483648.0;

// The magnitude up to which doubles hold every whole number (2^53). Gaps
// and grids list the periods between two periods one by one, so they take
// only periods within it; beyond it a missing period may have no double.
constexpr double exact_whole = 9007199254740992.0;


// --- The test of whole, rising periods, two rows at a time -----------

#if defined(__SSE2__)
// For two rows at once (SSE2, every x86-64 target): a lane is all ones
// where its period `ti` is not a whole number within int's range, or does
// not rise above the period `before` of the row before it while `same`
// (all ones) says that row is of its group. Converting a period to a
// 32-bit integer and back gives the period only when it is whole and
// within range (out of range, or for NaN, the conversion gives INT_MIN).
// The lag engine's checks of a block and the scans' shape of a layout
// share it.
inline __m128d not_whole_rising(__m128d ti, __m128d before, __m128d same) {
  const __m128d back = _mm_cvtepi32_pd(_mm_cvttpd_epi32(ti));
  return _mm_or_pd(_mm_cmpneq_pd(back, ti),
                   _mm_andnot_pd(_mm_cmpgt_pd(ti, before), same));
}
#endif

// --- Runs of equal codes ---------------------------------------------

// The end (one past the last position) of the run of equal group codes
// that starts at position a of a layout of n rows: the group of a.
inline R_xlen_t run_end(const int *code, R_xlen_t a, R_xlen_t n) {
  R_xlen_t b = a + 1;
  while (b < n && code[b] == code[a]) {
    ++b;
  }
  return b;
}

// --- Views of periods, rows and values -------------------------------

// What a pass of the lag engine produces for each column and step.
enum Kind { PARTNERS = 0, LAG = 1, DIFF = 2, GROWTH = 3 };

// Periods as the engine reads them: doubles, or integers with NA_INTEGER
// read as NaN.
struct RealPeriods {
  const double *t;
  double operator()(R_xlen_t i) const { return t[i]; }
};
struct IntPeriods {
  const int *t;
  double operator()(R_xlen_t i) const {
    const int v = t[i];
    return v == NA_INTEGER ? std::numeric_limits<double>::quiet_NaN()
                           : static_cast<double>(v);
  }
};

// The doubles of double periods, for loops that read them two at a time;
// nullptr for integer periods.
inline const double *period_doubles(RealPeriods p) { return p.t; }
inline const double *period_doubles(IntPeriods) { return nullptr; }

// The input row (0-based) of each layout position: the position itself, or
// `o` (1-based, as R's order() gives it): integer, or double for the
// diagnostics of panels of more than 2^31 - 1 rows.
struct SameRows {
  static constexpr bool identity = true;
  R_xlen_t operator()(R_xlen_t i) const { return i; }
};
struct IntRows {
  static constexpr bool identity = false;
  const int *o;
  R_xlen_t operator()(R_xlen_t i) const {
    return static_cast<R_xlen_t>(o[i]) - 1;
  }
};
struct RealRows {
  static constexpr bool identity = false;
  const double *o;
  R_xlen_t operator()(R_xlen_t i) const {
    return static_cast<R_xlen_t>(o[i]) - 1;
  }
};

// What the group-statistics pass gives for each group.
enum Stat { SUM = 0, MEAN = 1, COUNT = 2, WITHIN = 3 };

// A value column read as double: NA_INTEGER as NA_REAL, the missing value
// of the values (RealPeriods and IntPeriods, above, read a missing integer
// period as a bare NaN instead: every period test uses std::isnan, and
// only values reach the results).
struct RealValues {
  const double *x;
  double operator()(R_xlen_t r) const { return x[r]; }
};
struct IntValues {
  const int *x;
  double operator()(R_xlen_t r) const {
    const int v = x[r];
    return v == NA_INTEGER ? NA_REAL : static_cast<double>(v);
  }
};

// The doubles of double values, for loops that read them two at a time;
// nullptr for integer values.
inline const double *real_values(RealValues v) { return v.x; }
inline const double *real_values(IntValues) { return nullptr; }

// A value column of double, integer or logical storage read as double,
// NA_INTEGER as NA_REAL.
struct ColumnValues {
  const double *real = nullptr;
  const int *ints = nullptr;
  explicit ColumnValues(const double *x) : real(x) {}
  explicit ColumnValues(SEXP col) {
    if (TYPEOF(col) == REALSXP) {
      real = REAL(col);
    } else {
      ints = TYPEOF(col) == INTSXP ? INTEGER(col) : LOGICAL(col);
    }
  }
  double operator()(R_xlen_t r) const {
    if (real != nullptr) {
      return real[r];
    }
    const int v = ints[r];
    return v == NA_INTEGER ? NA_REAL : static_cast<double>(v);
  }
  const void *address(R_xlen_t r) const {
    return real != nullptr ? static_cast<const void *>(real + r)
                           : static_cast<const void *>(ints + r);
  }
};

// --- The period order ------------------------------------------------

// Whether period a sorts before period b as R's radix order puts them:
// by value, -0 as 0, with NA and NaN last and equal to each other.
inline bool period_before(double a, double b) {
  return !std::isnan(a) && (std::isnan(b) || a < b);
}

// A period after which `next` may follow within a group in layout order:
// periods rise or repeat, and missing periods come last.
inline bool period_follows(double before, double next) {
  return std::isnan(before) ? std::isnan(next) : !(next < before);
}

// Whether a double (not missing) is a whole number, without a call of
// trunc(): doubles of 2^52 and more in size are all whole.
inline bool is_whole(double v) {
  return std::fabs(v) >= 4503599627370496.0 ||
         v == static_cast<double>(static_cast<int64_t>(v));
}


// Whether s is a step of the lag engine: a non-zero whole number within
// +-2^53 (NaN is not).
inline bool lag_step(double s) {
  return std::fabs(s) <= exact_whole && s != 0 && s == std::trunc(s);
}

// The rows of one group of a layout (positions a..b-1) in order of period,
// missing periods last: the layout's own order where the periods already
// rise (the usual case, as the layout is sorted by period), otherwise
// sorted here, stably, into `pos`. at(k) is the k-th position.
template <class P>
struct PeriodOrder {
  P per;
  R_xlen_t a = 0;
  bool rising = true;
  std::vector<R_xlen_t> pos;

  explicit PeriodOrder(P p) : per(p) {}

  void take(R_xlen_t from, R_xlen_t to) {
    bool up = true;
    for (R_xlen_t i = from + 1; i < to && up; ++i) {
      up = period_follows(per(i - 1), per(i));
    }
    take(from, to, up);
  }
  // The same, where the caller found whether the periods rise.
  void take(R_xlen_t from, R_xlen_t to, bool up) {
    a = from;
    rising = up;
    if (rising) {
      return;
    }
    pos.clear();
    for (R_xlen_t i = from; i < to; ++i) {
      pos.push_back(i);
    }
    std::stable_sort(pos.begin(), pos.end(), [this](R_xlen_t u, R_xlen_t v) {
      return period_before(per(u), per(v));
    });
  }
  R_xlen_t at(R_xlen_t k) const {
    return rising ? a + k : pos[static_cast<std::size_t>(k)];
  }
};

// --- Rounding of sums ------------------------------------------------

// A long double sum rounded to double as R's sum() rounds it: beyond the
// largest double it is infinite, where a plain conversion could round down
// to the largest double.
inline double sum_to_double(long double s) {
  if (s > DBL_MAX) {
    return R_PosInf;
  }
  if (s < -DBL_MAX) {
    return R_NegInf;
  }
  return static_cast<double>(s);
}

// A mean as weighted_mean() gives it: the quotient in long double rounded
// once, NA where the weights sum to 0.
inline double mean_to_double(long double num, long double den) {
  return den == 0.0L ? NA_REAL : static_cast<double>(num / den);
}

// --- The shape of a layout -------------------------------------------

// The range of a layout's periods and its number of groups, and whether
// its periods are clean: whole, of magnitude at most int_period_bound and
// strictly rising within each group, none missing (as whole_rising() tests
// them, in the same pass). Where they are not clean, `lo` and `hi` are
// left for the caller to find.
struct Shape {
  double lo = R_PosInf, hi = R_NegInf;
  R_xlen_t groups = 0;
  bool clean = false;
};

// --- Declarations by file --------------------------------------------

// checks.cpp
R_xlen_t checked_length(SEXP x, R_xlen_t n, const char *what,
                        const char *ref = "`code`");
void check_rows(SEXP o, R_xlen_t n, bool allow_double = false);

// group_stat.cpp
R_xlen_t check_stat_args(R_xlen_t n, SEXP cols, SEXP w, int stat,
                         bool by_group, SEXP add, const char *ref);

// lag.cpp
// One call of the lag engine (see ops_lag_cpp() for what each field
// holds): the layout (`code`, `t`, `o`), the steps and columns, the kind of
// values, and how the ids and periods are checked against the fingerprints
// `expect`: not at all, hashed in the pass (HASH: `code` and `t` are the
// ids and periods themselves, in input order) or through the vectors the
// layout was made from, before the pass (SOURCE: `source`).
struct LagRequest {
  enum Check { NONE, HASH, SOURCE };
  SEXP code = R_NilValue, t = R_NilValue, o = R_NilValue;
  SEXP steps = R_NilValue, cols = R_NilValue;
  int kind = 1;
  bool take_log = false;
  double scale = 1;
  Check check = NONE;
  SEXP expect = R_NilValue, source = R_NilValue;
  SEXP labels = R_NilValue;
  bool input_order = false;
};
// The engine's answer to `req`, list(values, repeated, fingerprints), as
// ops_lag_cpp() gives it; stops (an Rcpp exception) on malformed fields,
// before any work.
SEXP run_lag(const LagRequest &req);

// checks.cpp
// The fields of a prepared panel (Corvalen's prepare_panel() makes them)
// that compiled code reads, found by name as .subset2() finds them, NULL
// where absent: `rows` the number of rows; `cuts` the parts' bounds (NULL
// in one piece); `code`, `t`, `o` the layout (group codes and double
// periods in layout order, the input row of each position, NULL for the
// input order; lists of the parts' slices in parts); `source` the ids and
// periods it was made from, with their `fingerprint`s; `fused` TRUE where
// those are the layout itself; `gid` the group number of each input row
// (or NULL), `ids` the ids of each group. Their types are the reader's to
// check (ops_panel_ok_cpp() checks them all).
// (elements() finds elements of any list so.)
void elements(SEXP x, const char *const *wanted, int k, SEXP *out);
struct PanelFields {
  SEXP rows, cuts, code, t, o, source, fingerprint, fused, gid, ids;
};
PanelFields panel_fields(SEXP panel);

// window.cpp
// Checks that `cols` is a list of double, integer or logical columns of n
// elements each; returns the number of columns.
R_xlen_t check_value_cols(SEXP cols, R_xlen_t n);

// scan.cpp
Shape clean_shape(const int *code, const double *t, R_xlen_t n);
R_xlen_t check_scan_args(SEXP code, SEXP t, SEXP o,
                         bool allow_double = false);
SEXP beyond_exact();

} // namespace corvalen

#endif
