// The lag engine: the partners of every step in one pass over the ordered
// layout of a panel, with lags, leads, differences and growth rates of the
// value columns computed in the same pass, and the fingerprints of the ids
// and periods taken as it reads them (LayoutHash). Its one routine,
// ops_lag_cpp(), is also called by the short path (lag_quick.cpp).

#include "fingerprint.h"

using namespace corvalen;

namespace {

// --- Fingerprints taken in the pass ----------------------------------

// The fingerprints of the group codes and periods that the lag engine
// reads, fingerprint_of() of the two vectors, for a layout in input order,
// taken as the pass goes so that each row is read from memory once for
// both. The pass reports how far it has come with through(); the
// fingerprints are taken piece by piece just behind that point:
// - by the pass itself on smaller layouts, while the piece's codes and
//   periods are still in the L1 cache (hashing a piece just ahead of the
//   pass would wait on memory with no other work to hide it, and hashing
//   after longer blocks reads them again from further out);
// - on larger ones (`follow`), by a helper thread that follows the pass
//   and reads what the pass has just read from the shared cache. Hashed on
//   their own, beside the pass, they would be read from memory twice, and
//   the two reads slow each other.
// The helper reads the vectors through their data pointers and makes no
// call into R. The pass must neither allocate from R nor raise an R error
// while it runs: R's error would skip the destructor that stops the
// helper's job (C++ exceptions do not).
class LayoutHash {
 public:
  // Rows hashed at a time (even, for the pairs of integers in a word).
  static constexpr R_xlen_t piece = 512;

  LayoutHash(SEXP code, SEXP t, bool follow)
      : code_(INTEGER(code)),
        t_real_(TYPEOF(t) == REALSXP ? REAL(t) : nullptr),
        t_int_(TYPEOF(t) == INTSXP ? INTEGER(t) : nullptr),
        n_(Rf_xlength(code)) {
    fc_.start(TYPEOF(code), n_);
    ft_.start(TYPEOF(t), Rf_xlength(t));
    // (While the helper is busy with another job, the pass hashes the
    // pieces.)
    helper_ = follow ? Helper::free_one() : nullptr;
    if (helper_ != nullptr) {
      helper_->post(&LayoutHash::job, this);
    }
  }

  LayoutHash(const LayoutHash &) = delete;
  LayoutHash &operator=(const LayoutHash &) = delete;

  // (After an error in the pass, the helper stops where it is.)
  ~LayoutHash() {
    if (helper_ != nullptr) {
      quit_.store(true, std::memory_order_relaxed);
      helper_->wait();
    }
  }

  // Whether the pass hashes the pieces (and so should report every piece).
  bool in_pass() const { return helper_ == nullptr; }

  // The pass has read every row before `end`.
  void through(R_xlen_t end) {
    if (helper_ != nullptr) {
      reached_.store(end, std::memory_order_release);
      return;
    }
    while (done_ + piece <= end) {
      step();
    }
  }

  SEXP values() {
    finish();
    SEXP out = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(out, 0, hex_string(value_[0]));
    SET_STRING_ELT(out, 1, hex_string(value_[1]));
    UNPROTECT(1);
    return out;
  }

  // Whether the fingerprints are `expect`, two strings as values() gives
  // them.
  bool matches(SEXP expect) {
    finish();
    return hex_matches(value_, 2, expect);
  }

 private:
  const int *code_;
  const double *t_real_;
  const int *t_int_;
  R_xlen_t n_;
  R_xlen_t done_ = 0;
  Fingerprint fc_, ft_;
  bool finished_ = false;
  uint64_t value_[2] = {0, 0};
  Helper *helper_;
  std::atomic<R_xlen_t> reached_{0};
  std::atomic<bool> quit_{false};

  // Hashes the next piece.
  void step() {
    const R_xlen_t k = std::min(piece, n_ - done_);
    fc_.int_chunk(code_ + done_, k);
    if (t_real_ != nullptr) {
      ft_.real_chunk(t_real_ + done_, k);
    } else if (t_int_ != nullptr) {
      ft_.int_chunk(t_int_ + done_, k);
    }
    done_ += k;
  }

  // The helper's job: hashes the pieces behind the pass until every row is
  // hashed. Between the pass's reports (a block of rows) it waits.
  static void job(void *self) { static_cast<LayoutHash *>(self)->follow(); }

  void follow() {
    unsigned idle = 0;
    while (done_ < n_) {
      const R_xlen_t end = reached_.load(std::memory_order_acquire);
      if (done_ + piece <= end || end == n_) {
        while (done_ < end && (done_ + piece <= end || end == n_)) {
          step();
        }
        idle = 0;
        continue;
      }
      if (quit_.load(std::memory_order_relaxed)) {
        return;
      }
      Helper::pause(++idle);
    }
  }

  // Hashes the rest and takes the two values (once: taking a value ends a
  // fingerprint).
  void finish() {
    if (!finished_) {
      if (helper_ != nullptr) {
        reached_.store(n_, std::memory_order_release);
        helper_->wait();
        helper_ = nullptr;
      }
      while (done_ < n_) {
        step();
      }
      value_[0] = fc_.value();
      value_[1] = ft_.value();
      finished_ = true;
    }
  }
};

// --- The pass --------------------------------------------------------

// R's log() of a double that is not missing: log(0) is -Inf, and a
// negative number, which has none, gives NaN.
inline double r_log(double v) {
  if (v > 0) {
    return std::log(v);
  }
  return v == 0 ? -std::numeric_limits<double>::infinity()
                : std::numeric_limits<double>::quiet_NaN();
}

// One value column and its results, one per step. Lags copy the stored
// value (of the column's type); differences and rates read it as double,
// NA_INTEGER as NA_REAL, and with `take_log` as its logarithm.
struct Column {
  int type = REALSXP;
  const double *real = nullptr;
  const int *ints = nullptr;
  std::vector<void *> out;

  double value(R_xlen_t r, bool take_log) const {
    double v;
    if (type == REALSXP) {
      v = real[r];
    } else {
      const int iv = ints[r];
      v = iv == NA_INTEGER ? NA_REAL : static_cast<double>(iv);
    }
    return take_log && !std::isnan(v) ? r_log(v) : v;
  }
};

// The first repeated (group, period) pair met, and how many rows repeat one.
struct Repeats {
  double count = 0;
  R_xlen_t first = -1;
  R_xlen_t earlier = -1;

  void add(R_xlen_t at, R_xlen_t before) {
    if (count == 0) {
      first = at;
      earlier = before;
    }
    count += 1;
  }
};

// How far ahead, in layout positions, the rows that a shuffled layout will
// touch are fetched into the cache: its reads and writes land anywhere in
// the columns, and fetching them early lets several wait for memory at
// once.
constexpr R_xlen_t fetch_ahead = 24;

// `a` where `c` is false and `b` where it is true, computed on the bits so
// that the compiler cannot turn the choice into a branch, which would
// mispredict at every group start, gap and missing value.
inline double blend(bool c, double a, double b) {
  std::uint64_t ua, ub;
  std::memcpy(&ua, &a, sizeof ua);
  std::memcpy(&ub, &b, sizeof ub);
  const std::uint64_t m = 0 - static_cast<std::uint64_t>(c);
  const std::uint64_t r = (ua & ~m) | (ub & m);
  double out;
  std::memcpy(&out, &r, sizeof out);
  return out;
}
inline int blend(bool c, int a, int b) {
  const unsigned m = 0u - static_cast<unsigned>(c);
  return static_cast<int>((static_cast<unsigned>(a) & ~m) |
                          (static_cast<unsigned>(b) & m));
}

// A quick test of a block of double periods: TRUE when rows b0..b1-1 all
// have whole periods of magnitude at most int_period_bound that rise
// strictly within each group (each row compared with the row before it,
// which for b0 > 0 lies in the block before). FALSE means only that the
// exact test must decide. With SSE2 (every x86-64 target) two rows are
// tested at a time, without a branch, by not_whole_rising().
inline bool whole_rising(const int *code, RealPeriods per, R_xlen_t b0,
                         R_xlen_t b1) {
#if defined(__SSE2__)
  const double *t = per.t;
  const auto one_row = [code, t](R_xlen_t i) {
    const double ti = t[i];
    return std::fabs(ti) <= int_period_max &&
           ti == static_cast<double>(static_cast<int>(ti)) &&
           (i == 0 || code[i] != code[i - 1] || ti > t[i - 1]);
  };
  R_xlen_t i = b0;
  if (i == 0 && i < b1) {
    if (!one_row(0)) {
      return false;
    }
    i = 1;
  }
  __m128d bad = _mm_setzero_pd();
  for (; i + 2 <= b1; i += 2) {
    const __m128d ti = _mm_loadu_pd(t + i);
    const __m128d before = _mm_loadu_pd(t + i - 1);
    const __m128i ci =
        _mm_loadl_epi64(reinterpret_cast<const __m128i *>(code + i));
    const __m128i cb =
        _mm_loadl_epi64(reinterpret_cast<const __m128i *>(code + i - 1));
    const __m128i same32 = _mm_cmpeq_epi32(ci, cb);
    const __m128d same = _mm_castsi128_pd(_mm_unpacklo_epi32(same32, same32));
    bad = _mm_or_pd(bad, not_whole_rising(ti, before, same));
  }
  if (_mm_movemask_pd(bad) != 0) {
    return false;
  }
  return i == b1 || one_row(i);
#else
  (void)code;
  (void)per;
  (void)b0;
  (void)b1;
  return false;
#endif
}

// Integer periods are whole already; the exact test reads them.
inline bool whole_rising(const int *, IntPeriods, R_xlen_t, R_xlen_t) {
  return false;
}

// Steps of up to this many periods either way look at each row they could
// reach (see ShortSteps and near_lags()).
constexpr int short_reach = 4;

// Short steps: all steps of one to short_reach periods back, or all those
// ahead, of a double column on a simple layout of double periods (see
// Pass::simple_pass()), with results as Pass's for the kind. The code is
// the same whatever the order of the rows and, but for a choice of the
// arithmetic, for every kind, so it is made once.
struct ShortSteps {
  int kind;  // LAG, DIFF or GROWTH
  const int *code;
  const double *t;
  R_xlen_t n;
  double na;
  double scale;

  // The result of row i against row j, or NA where `hit` is false, as
  // write_lags() and write_rates() give it for a double column.
  double result(const double *x, R_xlen_t i, R_xlen_t j, bool hit) const {
    if (kind == LAG) {
      return blend(!hit, x[j], na);
    }
    const double diff = x[i] - x[j];
    double v = diff;
    if (kind == GROWTH) {
      v = diff / x[j];
    }
    if (scale != 1.0) {
      v = v * scale;
    }
    return blend(!hit | std::isnan(diff), v, na);
  }

#if defined(__SSE2__)
  // result() for two rows, of values xi, against their partners' values xj:
  // NA (`na`, in both lanes) where the lane of `hit` is zero, and `xj` is
  // only read where it is all ones. `scale` holds the scale in both lanes,
  // applied only when `scaled`.
  // (The kind K is a template argument, so that the loops hold no test of
  // it.)
  template <int K>
  static __m128d pair_result(__m128d xi, __m128d xj, __m128d hit, __m128d na,
                             __m128d scale, bool scaled) {
    __m128d keep = hit, v = xj;
    if (K != LAG) {
      const __m128d diff = _mm_sub_pd(xi, xj);
      v = diff;
      if (K == GROWTH) {
        v = _mm_div_pd(diff, xj);
      }
      if (scaled) {
        v = _mm_mul_pd(v, scale);
      }
      keep = _mm_andnot_pd(_mm_cmpunord_pd(diff, diff), hit);
    }
    return _mm_or_pd(_mm_and_pd(keep, v), _mm_andnot_pd(keep, na));
  }
#endif

  // The result of row i for the step of m periods in direction `dir` (-1
  // back, 1 ahead) on a simple layout, by looking at the m rows that way
  // while they are of row i's group (see steps()).
  double search(const double *x, R_xlen_t i, int dir,
                      R_xlen_t m) const {
    const double target = t[i] - static_cast<double>(-dir * m);
    R_xlen_t found = -1;
    for (R_xlen_t r = 0, q = i + dir; r < m; ++r, q += dir) {
      if (q < 0 || q >= n || code[q] != code[q - dir]) {
        break;
      }
      found = t[q] == target ? q : found;
    }
    return result(x, i, found < 0 ? i : found, found >= 0);
  }

  // Short steps on a simple layout, for a double column x indexed by layout
  // position (the rows' own column when they are in layout order, else
  // their values gathered), with results out[m - 1] indexed the same way:
  // the steps of m = 1..reach periods back (dir -1) or ahead
  // (dir 1) whose results out[m - 1] wants (nullptr for none) are written
  // in one loop over rows b0..b1-1. The periods of a group rise by at least
  // one a row, so a row's partner for m is one of the m rows that way, when
  // those up to it are of the row's group, and the only one with the
  // period sought. Each is tested, two rows at a time with SSE2, without a
  // branch: group starts and gaps cost nothing, and no partners are stored.
  // (Not inlined: one copy serves every pass.)
  __attribute__((noinline)) bool run(int reach, int dir, const double *x,
                                     double *const *out, R_xlen_t b0,
                                     R_xlen_t b1) const {
    switch (kind) {
    case LAG:
      return run_kind<LAG>(reach, dir, x, out, b0, b1);
    case DIFF:
      return run_kind<DIFF>(reach, dir, x, out, b0, b1);
    default:
      return run_kind<GROWTH>(reach, dir, x, out, b0, b1);
    }
  }

  template <int K>
  bool run_kind(int reach, int dir, const double *x, double *const *out,
                R_xlen_t b0, R_xlen_t b1) const {
    if (dir > 0) {
      switch (reach) {
      case 1:
        return steps<1, 1, K>(x, out, b0, b1);
      case 2:
        return steps<2, 1, K>(x, out, b0, b1);
      case 3:
        return steps<3, 1, K>(x, out, b0, b1);
      default:
        return steps<short_reach, 1, K>(x, out, b0, b1);
      }
    }
    switch (reach) {
    case 1:
      return steps<1, -1, K>(x, out, b0, b1);
    case 2:
      return steps<2, -1, K>(x, out, b0, b1);
    case 3:
      return steps<3, -1, K>(x, out, b0, b1);
    default:
      return steps<short_reach, -1, K>(x, out, b0, b1);
    }
  }

  template <int Reach, int Dir, int K>
  bool steps(const double *x, double *const *out, R_xlen_t b0,
             R_xlen_t b1) const {
    // Rows whose rows within reach leave the layout are searched one by
    // one, as are those after the last pair.
    const R_xlen_t from =
        Dir < 0 ? std::max(b0, std::min<R_xlen_t>(b1, Reach)) : b0;
    const R_xlen_t to =
        Dir > 0 ? std::max(b0, std::min<R_xlen_t>(b1, n - Reach)) : b1;
    R_xlen_t i = from;
    bool quick = true;
#if defined(__SSE2__)
    // (Local copies: the results could overlap the members.)
    const __m128d na2 = _mm_set1_pd(na), scale2 = _mm_set1_pd(scale);
    const bool scaled = scale != 1.0;
    __m128d bad = _mm_setzero_pd();
    for (; i + 2 <= to; i += 2) {
      // For the k-th row that way (k = 1..Reach): whether it and the rows
      // before it are of row i's group, its period and its value.
      __m128i prev =
          _mm_loadl_epi64(reinterpret_cast<const __m128i *>(code + i));
      __m128d same = _mm_castsi128_pd(_mm_set1_epi32(-1));
      const __m128d ti = _mm_loadu_pd(t + i);
      const __m128d xi = _mm_loadu_pd(x + i);
      __m128d in_group[Reach], tk[Reach], xk[Reach];
#pragma GCC unroll 4
      for (int k = 0; k < Reach; ++k) {
        const R_xlen_t q = i + Dir * (k + 1);
        const __m128i ck =
            _mm_loadl_epi64(reinterpret_cast<const __m128i *>(code + q));
        const __m128i eq = _mm_cmpeq_epi32(ck, prev);
        same = _mm_and_pd(same, _mm_castsi128_pd(_mm_unpacklo_epi32(eq, eq)));
        prev = ck;
        in_group[k] = same;
        tk[k] = _mm_loadu_pd(t + q);
        xk[k] = _mm_loadu_pd(x + q);
      }
      if (Dir < 0) {
        // whole_rising()'s test of rows i and i + 1, against the rows
        // before them, which the loop has read.
        bad = _mm_or_pd(bad, not_whole_rising(ti, tk[0], in_group[0]));
      }
#pragma GCC unroll 4
      for (int m = 1; m <= Reach; ++m) {
        if (out[m - 1] == nullptr) {
          continue;
        }
        const __m128d target =
            _mm_sub_pd(ti, _mm_set1_pd(static_cast<double>(-Dir * m)));
        __m128d hit = _mm_setzero_pd(), xj = _mm_setzero_pd();
        // At most one row has the period sought: its value is taken whole.
#pragma GCC unroll 4
        for (int k = 0; k < m; ++k) {
          const __m128d h =
              _mm_and_pd(in_group[k], _mm_cmpeq_pd(tk[k], target));
          hit = _mm_or_pd(hit, h);
          xj = _mm_or_pd(xj, _mm_and_pd(h, xk[k]));
        }
        _mm_storeu_pd(out[m - 1] + i,
                      pair_result<K>(xi, xj, hit, na2, scale2, scaled));
      }
    }
    quick = _mm_movemask_pd(bad) == 0;
#endif
    for (int m = 1; m <= Reach; ++m) {
      double *o = out[m - 1];
      if (o == nullptr) {
        continue;
      }
      for (R_xlen_t r = b0; r < from; ++r) {
        o[r] = search(x, r, Dir, m);
      }
      for (R_xlen_t r = i; r < b1; ++r) {
        o[r] = search(x, r, Dir, m);
      }
    }
    if (Dir > 0) {
      return true;
    }
    // The rows outside the loop, one by one (without SSE2, every row).
    for (R_xlen_t r = b0; quick && r < from; ++r) {
      quick = whole_rising_row(r);
    }
    for (R_xlen_t r = i; quick && r < b1; ++r) {
      quick = whole_rising_row(r);
    }
    return quick;
  }

  // whole_rising()'s test of row i of double periods.
  bool whole_rising_row(R_xlen_t i) const {
    const double ti = t[i];
    return std::fabs(ti) <= int_period_max &&
           ti == static_cast<double>(static_cast<int>(ti)) &&
           (i == 0 || code[i] != code[i - 1] || ti > t[i - 1]);
  }
};

// One pass of the lag engine over a layout, for one kind of periods (P) and
// of row order (Rows). Groups are taken one at a time; within a group the
// rows are read in order of period, which is the layout order whenever the
// periods rise (always, for a layout made by R's radix order) and otherwise
// a stable sort of the group's rows, so that no result depends on the order
// of the rows. Rows with a missing period come last and have no partner.
//
// The partner of a row for a step s > 0 (a lag) is the row of its group
// whose period equals its own minus s, in double arithmetic, other than the
// row itself (a period so large that subtracting s leaves it unchanged finds
// itself). For s < 0 (a lead) it is the row whose lag of step -s is this
// row; where rounding gives several such rows, the last. Periods minus s
// rise with the periods, so one pointer per step walks each group once.
// Without periods, the partner is the row |s| places away in the group.
//
// The results of a row are written as soon as its partners are known: a
// lag copies the partner's value (NA of the column's type where there is
// none); a difference is the row's value minus the partner's, NA_REAL where
// that is missing or undefined (NaN, Inf - Inf); a growth rate is NA_REAL
// where its difference is and otherwise the difference divided by the
// partner's value (none for log rates), times the scale unless it is 1.
// Layout positions in order of their periods, missing ones last and equal
// ones in the order given. (A function of the periods' kind alone, so that
// every kind of pass shares its sort.)
template <class P>
void sort_by_period(std::vector<R_xlen_t> &rows, const P &per) {
  std::stable_sort(rows.begin(), rows.end(), [&per](R_xlen_t a, R_xlen_t b) {
    return period_before(per(a), per(b));
  });
}

template <class P, class Rows, int Kind>
class Pass {
public:
  Pass(const int *code_in, P per_in, Rows row_in, R_xlen_t n_in,
       bool has_t_in, const std::vector<double> &steps_in,
       std::vector<Column> &cols_in, bool take_log_in, double scale_in,
       std::vector<void *> &partner_out, bool partner_int_in,
       LayoutHash *hash_in)
      : code(code_in), per(per_in), row(row_in), n(n_in), has_t(has_t_in),
        steps(steps_in), cols(cols_in), take_log(take_log_in),
        scale(scale_in), partner_int(partner_int_in), hash(hash_in),
        na(NA_REAL), walk(steps_in.size()), lo(steps_in.size()),
        hi(steps_in.size()), partner(steps_in.size()),
        partner_row(steps_in.size()) {
    // Every result's first byte and element width, column by column and
    // step by step (or the partners', step by step).
    for (void *o : partner_out) {
      outs.push_back(static_cast<char *>(o));
      width.push_back(partner_int ? sizeof(int) : sizeof(double));
    }
    for (const Column &c : cols) {
      for (void *o : c.out) {
        outs.push_back(static_cast<char *>(o));
        width.push_back(Kind == LAG && c.type != REALSXP ? sizeof(int)
                                                          : sizeof(double));
      }
    }
  }

  // For a pass of kind DIFF: growth rates rather than differences.
  bool growth = false;

  Repeats run() {
    if (has_t && simple_pass()) {
      return repeats;
    }
    R_xlen_t gs = 0;
    while (gs < n) {
      if (hash) {
        hash->through(gs);
      }
      R_xlen_t ge = gs + 1;
      while (ge < n && code[ge] == code[gs]) {
        ++ge;
      }
      const auto in_layout = [gs](R_xlen_t q) { return gs + q; };
      if (!has_t) {
        by_place(ge - gs, in_layout);
      } else if (in_order(gs, ge)) {
        if (repeats.count == 0) {
          by_period(ge - gs, valid, in_layout);
        }
      } else {
        sort_group(gs, ge);
        const std::vector<R_xlen_t> &idx = sorted;
        if (repeats.count == 0) {
          by_period(ge - gs, valid, [&idx](R_xlen_t q) { return idx[q]; });
        }
      }
      gs = ge;
    }
    return repeats;
  }

private:
  const int *code;
  P per;
  Rows row;
  R_xlen_t n;
  bool has_t;
  const std::vector<double> &steps;
  std::vector<Column> &cols;
  bool take_log;
  double scale;
  bool partner_int;
  // Fingerprints taken of the layout as the pass reads it, or nullptr.
  LayoutHash *hash;
  double na;
  Repeats repeats;
  R_xlen_t valid = 0;
  std::vector<R_xlen_t> sorted;
  std::vector<R_xlen_t> walk, lo, hi, partner, partner_row;
  std::vector<char *> outs;
  std::vector<R_xlen_t> width;
  // The simple pass's partners and logarithms of one block of rows, and
  // the column whose logarithms `logs` holds.
  static constexpr R_xlen_t block_rows = 4096;
  std::vector<R_xlen_t> block;
  std::vector<double> logs;
  R_xlen_t logged = -1;

  // Whether rows b0..b1-1 belong to a simple layout: every period a whole
  // number that rises strictly within its group, none missing, and every
  // period plus or minus any step exact (at most 2^53 in size). On such a
  // layout a lag of step s is the row of the group whose period is t - s,
  // and a lead the row whose period is t + s, each the only one.
  bool simple_rows(R_xlen_t b0, R_xlen_t b1, double limit) const {
    if (limit >= int_period_bound && whole_rising(code, per, b0, b1)) {
      return true;
    }
    for (R_xlen_t i = b0; i < b1; ++i) {
      const double ti = per(i);
      // A whole number within 2^53 survives the round trip through a 64-bit
      // integer, which costs less than trunc() without SSE4.1.
      if (!(std::fabs(ti) <= limit) ||
          ti != static_cast<double>(static_cast<std::int64_t>(ti))) {
        return false;
      }
      if (i > 0 && code[i] == code[i - 1] && !(ti > per(i - 1))) {
        return false;
      }
    }
    return true;
  }

  // The pass over a simple layout, block by block: the block's rows are
  // checked, then for each step the partners of its rows are found (a walk
  // per step through each group, the lag's from the group's first row, the
  // lead's ahead of the row), then the block's results column by column.
  // The block's codes, periods and partners stay in the cache for every
  // step and column. Gives up, returning false, at the first block that is
  // not simple (the general pass then writes every result again).
  bool simple_pass() {
    const std::size_t ns = steps.size();
    double reach = 0;
    for (double s : steps) {
      reach = std::max(reach, std::fabs(s));
    }
    const double limit = exact_whole - reach;
    // Short steps on double columns without logs take short_steps(): no
    // partners are stored. short_at[w][m - 1] is the index of the step of
    // m periods back (w = 0) or ahead (w = 1), or ns for none.
    bool all_real = true;
    for (const Column &c : cols) {
      all_real = all_real && c.type == REALSXP;
    }
    const bool fused = Kind != PARTNERS && !take_log && all_real &&
                       period_doubles(per) != nullptr;
    std::size_t short_at[2][short_reach];
    int short_max[2] = {0, 0};
    std::vector<bool> is_short(ns, false);
    std::size_t shorts = 0;
    for (int w = 0; w < 2; ++w) {
      std::fill(short_at[w], short_at[w] + short_reach, ns);
    }
    for (std::size_t k = 0; fused && k < ns; ++k) {
      const double st = steps[k];
      if (std::fabs(st) <= short_reach) {
        const int w = st > 0 ? 0 : 1;
        const int m = static_cast<int>(std::fabs(st));
        short_at[w][m - 1] = k;
        short_max[w] = std::max(short_max[w], m);
        is_short[k] = true;
        ++shorts;
      }
    }
    if (!Rows::identity && shorts > 0) {
      // (Not initialised: every element read is written first.)
      stride = std::min(n, block_rows);
      // (One allocation for both: on small panels it counts.)
      gathered.reset(new double[stride + 2 * short_reach +
                                short_reach * stride]);
      results = gathered.get() + stride + 2 * short_reach;
    }
    // (Only the other steps store partners.)
    if (shorts < ns) {
      block.resize(static_cast<std::size_t>(std::min(n, block_rows)));
      logs.resize(take_log ? block.size() : 0);
    }
    // Blocks are shorter where the fingerprints are taken behind each one,
    // so that its ids and periods are still in the L1 cache.
    const R_xlen_t rows =
        hash && hash->in_pass() ? LayoutHash::piece : block_rows;
    for (R_xlen_t b0 = 0; b0 < n; b0 += rows) {
      const R_xlen_t b1 = std::min(n, b0 + rows);
      // Where every step is a short one and some look back, the loop of
      // the first column's takes the quick test of the periods.
      const bool in_loop = shorts == ns && short_max[0] > 0 &&
                           !cols.empty() && limit >= int_period_bound;
      if (!in_loop && !simple_rows(b0, b1, limit)) {
        return false;
      }
      const bool quick =
          shorts == 0 ||
          short_block(takes_short{}, short_at, short_max, b0, b1);
      if (in_loop && !quick && !simple_rows(b0, b1, limit)) {
        return false;
      }
      for (std::size_t k = 0; k < ns; ++k) {
        if (is_short[k]) {
          continue;
        }
        simple_partners(k, b0, b1);
        if (Kind == PARTNERS) {
          write_partners(outs[k], b0, b1);
          continue;
        }
        for (std::size_t c = 0; c < cols.size(); ++c) {
          char *out = outs[c * ns + k];
          const Column &col = cols[c];
          if (Kind == LAG) {
            if (col.type == REALSXP) {
              write_lags(reinterpret_cast<double *>(out), col.real, na, b0, b1);
            } else {
              write_lags(reinterpret_cast<int *>(out), col.ints, NA_INTEGER,
                         b0, b1);
            }
          } else if (col.type == REALSXP) {
            write_rates(reinterpret_cast<double *>(out), col.real, c, k, b0,
                        b1);
          } else {
            write_rates(reinterpret_cast<double *>(out), col.ints, c, k, b0,
                        b1);
          }
        }
      }
      if (hash) {
        hash->through(b1);
      }
    }
    return true;
  }

  // Partners (layout positions, -1 for none) of rows b0..b1-1 for step k
  // into `block`; the walks go on from where the block before left them.
  void simple_partners(std::size_t k, R_xlen_t b0, R_xlen_t b1) {
    const double s = steps[k];
    R_xlen_t *out = block.data() - b0;
    if (s == 1 || s == -1) {
      adjacent_partners(s, out, b0, b1);
      return;
    }
    if (s > 0 && s <= short_reach) {
      near_lags(k, out, b0, b1);
      return;
    }
    if (s < 0 && s >= -short_reach) {
      near_leads(s, out, b0, b1);
      return;
    }
    if (s > 0) {
      R_xlen_t p = b0 == 0 ? 0 : walk[k];
      for (R_xlen_t i = b0; i < b1; ++i) {
        if (i == 0 || code[i] != code[i - 1]) {
          p = i;
        }
        // Never past row i, whose period is above the target.
        const double target = per(i) - s;
        while (per(p) < target) {
          ++p;
        }
        out[i] = per(p) == target ? p : -1;
      }
      walk[k] = p;
    } else {
      R_xlen_t l = b0 == 0 ? 0 : lo[k];
      for (R_xlen_t i = b0; i < b1; ++i) {
        const int gi = code[i];
        if (l < i) {
          l = i;
        }
        const double target = per(i) - s;
        while (l < n && code[l] == gi && per(l) < target) {
          ++l;
        }
        out[i] = l < n && code[l] == gi && per(l) == target ? l : -1;
      }
      lo[k] = l;
    }
  }

  // Steps of one on a simple layout: the periods of a group rise by at
  // least one from row to row, so a row's partner can only be its
  // neighbour in the layout (before it for a lag, after it for a lead),
  // when that row is of its group and one period away. Computed as a
  // select rather than the walk's loop, whose exit mispredicts at every
  // group start and gap.
  void adjacent_partners(double s, R_xlen_t *out, R_xlen_t b0,
                         R_xlen_t b1) const {
    const R_xlen_t d = s > 0 ? -1 : 1;
    // The first row has no row before it and the last none after it.
    const R_xlen_t from = s > 0 && b0 == 0 ? 1 : b0;
    const R_xlen_t to = s < 0 && b1 == n ? n - 1 : b1;
    for (R_xlen_t i = b0; i < from; ++i) {
      out[i] = -1;
    }
    for (R_xlen_t i = from; i < to; ++i) {
      const R_xlen_t j = i + d;
      const bool hit = (code[j] == code[i]) & (per(j) == per(i) - s);
      out[i] = hit ? j : -1;
    }
    for (R_xlen_t i = to; i < b1; ++i) {
      out[i] = -1;
    }
  }

  // For rows not in layout order: the values of a block's rows and of the
  // short_reach rows either side in layout order, and the block's results
  // of each short step in layout order, `stride` apart (the rows of a
  // block).
  std::unique_ptr<double[]> gathered;
  double *results = nullptr;  // within `gathered`
  R_xlen_t stride = 0;

  // Gathers column x for rows b0..b1-1 and those within reach into
  // `gathered`; returns it as indexed by layout position.
  const double *gather(const double *x, R_xlen_t b0, R_xlen_t b1) {
    const R_xlen_t g0 = std::max<R_xlen_t>(0, b0 - short_reach);
    const R_xlen_t g1 = std::min(n, b1 + short_reach);
    double *at = gathered.get() + short_reach - b0;
    const Rows row_of = this->row;
    for (R_xlen_t i = g0; i < g1; ++i) {
      if (i + fetch_ahead < g1) {
        __builtin_prefetch(x + row_of(i + fetch_ahead));
      }
      at[i] = x[row_of(i)];
    }
    return at;
  }

  // Writes the results of rows b0..b1-1 (indexed by layout position) to
  // their input rows.
  void scatter(const double *from, double *out, R_xlen_t b0,
               R_xlen_t b1) const {
    const Rows row_of = this->row;
    for (R_xlen_t i = b0; i < b1; ++i) {
      if (i + fetch_ahead < b1) {
        __builtin_prefetch(out + row_of(i + fetch_ahead), 1);
      }
      out[row_of(i)] = from[i];
    }
  }

  // Whether a pass takes short steps: one over double periods that
  // computes values (see simple_pass()). The others need no code for them.
  using takes_short =
      std::integral_constant<bool, Kind != PARTNERS &&
                                       std::is_same<P, RealPeriods>::value>;

  bool short_block(std::false_type, const std::size_t (*)[short_reach],
                   const int *, R_xlen_t, R_xlen_t) {
    return true;
  }

  // The short steps of rows b0..b1-1 of every column (see simple_pass()).
  // Returns, where there are steps back, whether the periods pass
  // whole_rising()'s quick test, taken in the first column's loop.
  bool short_block(std::true_type, const std::size_t (*short_at)[short_reach],
                   const int *short_max, R_xlen_t b0, R_xlen_t b1) {
    const std::size_t ns = steps.size();
    bool quick = true;
    for (std::size_t c = 0; c < cols.size(); ++c) {
      // Rows not in layout order are read through the block's values
      // gathered in layout order, and their results scattered.
      const double *x =
          Rows::identity ? cols[c].real : gather(cols[c].real, b0, b1);
      for (int w = 0; w < 2; ++w) {
        if (short_max[w] == 0) {
          continue;
        }
        double *out[short_reach];
        for (int m = 0; m < short_reach; ++m) {
          const std::size_t k = short_at[w][m];
          out[m] = k == ns ? nullptr
                 : Rows::identity
                     ? reinterpret_cast<double *>(outs[c * ns + k])
                     : results + m * stride - b0;
        }
        const bool passed =
            ShortSteps{growth ? GROWTH : Kind, code, period_doubles(per), n,
                       na, scale}
                .run(
                short_max[w], w == 0 ? -1 : 1, x, out, b0, b1);
        quick = quick && (c > 0 || w > 0 || passed);
        for (int m = 0; !Rows::identity && m < short_reach; ++m) {
          if (out[m] != nullptr) {
            scatter(out[m], reinterpret_cast<double *>(
                                outs[c * ns + short_at[w][m]]),
                    b0, b1);
          }
        }
      }
    }
    return quick;
  }


  // Lags of a short step s on a simple layout: the periods of a group rise
  // by at least one from row to row, so a row's partner can only be one of
  // the s rows before it that are of its group, and at most one of them has
  // the period sought. Each is looked at, with selects rather than branches,
  // so that group starts and gaps cost nothing. `walk[k]` carries the start
  // of the group of the block's last row into the next block.
  void near_lags(std::size_t k, R_xlen_t *out, R_xlen_t b0, R_xlen_t b1) {
    const double s = steps[k];
    const R_xlen_t m = static_cast<R_xlen_t>(s);
    R_xlen_t gs = b0 == 0 ? 0 : walk[k];
    for (R_xlen_t i = b0; i < b1; ++i) {
      gs = i > 0 && code[i] != code[i - 1] ? i : gs;
      const double target = per(i) - s;
      R_xlen_t found = -1;
      for (R_xlen_t q = i - m; q < i; ++q) {
        const R_xlen_t at = q < gs ? gs : q;
        found = q >= gs && per(at) == target ? q : found;
      }
      out[i] = found;
    }
    walk[k] = gs;
  }

  // Leads of a short step -m, as near_lags() looks back: the m rows after
  // each row, as long as their codes stay those of its group.
  void near_leads(double s, R_xlen_t *out, R_xlen_t b0, R_xlen_t b1) const {
    const R_xlen_t m = static_cast<R_xlen_t>(-s);
    for (R_xlen_t i = b0; i < b1; ++i) {
      const double target = per(i) - s;
      R_xlen_t found = -1;
      bool same = true;
      for (R_xlen_t q = i + 1; q <= i + m; ++q) {
        const R_xlen_t at = q < n ? q : i;
        same = same && q < n && code[at] == code[at - 1];
        found = same && per(at) == target ? q : found;
      }
      out[i] = found;
    }
  }

  void write_partners(char *out, R_xlen_t b0, R_xlen_t b1) {
    const R_xlen_t *j = block.data() - b0;
    for (R_xlen_t i = b0; i < b1; ++i) {
      const R_xlen_t r = row(i);
      const R_xlen_t jr = j[i] < 0 ? -1 : row(j[i]);
      if (partner_int) {
        reinterpret_cast<int *>(out)[r] =
            jr < 0 ? NA_INTEGER : static_cast<int>(jr + 1);
      } else {
        reinterpret_cast<double *>(out)[r] =
            jr < 0 ? na : static_cast<double>(jr + 1);
      }
    }
  }

  template <class T>
  void write_lags(T *out, const T *x, T missing, R_xlen_t b0, R_xlen_t b1) {
    const R_xlen_t *j = block.data() - b0;
    const Rows row_of = this->row;
    for (R_xlen_t i = b0; i < b1; ++i) {
      if (!Rows::identity && i + fetch_ahead < b1) {
        __builtin_prefetch(out + row_of(i + fetch_ahead), 1);
        const R_xlen_t ja = j[i + fetch_ahead];
        if (ja >= 0) {
          __builtin_prefetch(x + row_of(ja));
        }
      }
      // Reading the row's own value where it has no partner keeps the
      // load unconditional, so that the choice compiles to a select.
      const T v = x[row_of(j[i] < 0 ? i : j[i])];
      out[row_of(i)] = blend(j[i] < 0, v, missing);
    }
  }

  static double as_double(double v) { return v; }
  static double as_double(int v) {
    return v == NA_INTEGER ? NA_REAL : static_cast<double>(v);
  }

  // Differences and rates of rows b0..b1-1 for step k of column c. With
  // logs, the block's own logarithms are taken once, for the rows and for
  // the partners that lie in the block.
  template <class T>
  void write_rates(double *out, const T *x, std::size_t c, std::size_t k,
                   R_xlen_t b0, R_xlen_t b1) {
    const R_xlen_t *j = block.data() - b0;
    // Local copies: the results are doubles, which the compiler must assume
    // could overlap the members, and would reload these in every row.
    const bool log_wanted = this->take_log;
    const double scale_by = this->scale;
    const double na_value = this->na;
    const Rows row_of = this->row;
    const auto value = [row_of, x, log_wanted](R_xlen_t i) {
      const double v = as_double(x[row_of(i)]);
      return log_wanted && !std::isnan(v) ? r_log(v) : v;
    };
    // (No logarithms are kept without logs: `logs` is then empty.)
    double *own = log_wanted ? logs.data() - b0 : nullptr;
    if (log_wanted && (k == 0 || logged != static_cast<R_xlen_t>(c))) {
      for (R_xlen_t i = b0; i < b1; ++i) {
        own[i] = value(i);
      }
      logged = static_cast<R_xlen_t>(c);
    }
    for (R_xlen_t i = b0; i < b1; ++i) {
      if (!Rows::identity && i + fetch_ahead < b1) {
        const R_xlen_t ra = row_of(i + fetch_ahead);
        __builtin_prefetch(out + ra, 1);
        __builtin_prefetch(x + ra);
        const R_xlen_t ja = j[i + fetch_ahead];
        if (ja >= 0) {
          __builtin_prefetch(x + row_of(ja));
        }
      }
      // A row without a partner is computed against itself and then given
      // NA_REAL: no branch on the data but the choice of the result.
      const R_xlen_t r = row_of(i);
      const bool none = j[i] < 0;
      const R_xlen_t ji = none ? i : j[i];
      const double vi = log_wanted ? own[i] : as_double(x[r]);
      // (A lead's partner may lie in the next block, whose logarithms are
      // not taken yet.)
      const double vj = !log_wanted ? as_double(x[row_of(ji)])
                        : ji >= b0 && ji < b1 ? own[ji] : value(ji);
      const double d = vi - vj;
      double v = d;
      if (growth && !log_wanted) {
        v = d / vj;
      }
      if (scale_by != 1.0) {
        v = v * scale_by;
      }
      out[r] = blend(none | std::isnan(d), v, na_value);
    }
  }

  // Whether the periods of rows gs..ge-1 rise (missing ones last); if so,
  // counts the rows that repeat the period before them and sets `valid` to
  // the number of rows with a period.
  bool in_order(R_xlen_t gs, R_xlen_t ge) {
    valid = ge - gs;
    double prev = per(gs);
    if (std::isnan(prev)) {
      valid = 0;
    }
    Repeats found;
    for (R_xlen_t i = gs + 1; i < ge; ++i) {
      const double cur = per(i);
      if (cur > prev) {
        prev = cur;
        continue;
      }
      if (std::isnan(cur)) {
        if (valid == ge - gs) {
          valid = i - gs;
        }
      } else if (std::isnan(prev) || cur < prev) {
        return false;
      } else {
        found.add(i, i - 1);
      }
      prev = cur;
    }
    if (found.count > 0) {
      merge(found);
    }
    return true;
  }

  void merge(const Repeats &found) {
    if (repeats.count == 0) {
      repeats = found;
    } else {
      repeats.count += found.count;
    }
  }

  // The rows of a group whose periods do not rise, in order of period
  // (missing last; rows with equal periods in layout order), into `sorted`;
  // counts the rows that repeat a period and sets `valid`.
  void sort_group(R_xlen_t gs, R_xlen_t ge) {
    const R_xlen_t m = ge - gs;
    sorted.resize(static_cast<std::size_t>(m));
    for (R_xlen_t q = 0; q < m; ++q) {
      sorted[static_cast<std::size_t>(q)] = gs + q;
    }
    sort_by_period(sorted, per);
    valid = m;
    while (valid > 0 && std::isnan(per(sorted[valid - 1]))) {
      --valid;
    }
    // Equal periods are neighbours now; the first row of each run of equal
    // periods is the one the others repeat.
    Repeats found;
    R_xlen_t start = 0;
    for (R_xlen_t q = 1; q < valid; ++q) {
      if (per(sorted[q]) == per(sorted[q - 1])) {
        found.add(sorted[q], sorted[start]);
      } else {
        start = q;
      }
    }
    if (found.count > 0) {
      merge(found);
    }
  }

  // The rows of a group of m rows, the q-th in order of period at layout
  // position pos(q), of which the first `has` have a period.
  template <class Pos>
  void by_period(R_xlen_t m, R_xlen_t has, Pos pos) {
    const std::size_t ns = steps.size();
    for (std::size_t k = 0; k < ns; ++k) {
      walk[k] = lo[k] = hi[k] = 0;
    }
    for (R_xlen_t q = 0; q < has; ++q) {
      const double tq = per(pos(q));
      for (std::size_t k = 0; k < ns; ++k) {
        const double s = steps[k];
        R_xlen_t j = -1;
        if (s > 0) {
          // The first row whose period is not below t - s: never past row
          // q, whose own period is not below t - s.
          const double target = tq - s;
          R_xlen_t &p = walk[k];
          while (per(pos(p)) < target) {
            ++p;
          }
          if (p != q && per(pos(p)) == target) {
            j = p;
          }
        } else {
          // Rows l..h-1 are those whose period minus |s| equals t.
          const double a = -s;
          R_xlen_t &l = lo[k];
          R_xlen_t &h = hi[k];
          while (l < has && per(pos(l)) - a < tq) {
            ++l;
          }
          if (h < l) {
            h = l;
          }
          while (h < has && per(pos(h)) - a <= tq) {
            ++h;
          }
          j = h - 1 == q ? h - 2 : h - 1;
          if (j < l) {
            j = -1;
          }
        }
        partner[k] = j < 0 ? -1 : pos(j);
      }
      emit(pos(q));
    }
    std::fill(partner.begin(), partner.end(), -1);
    for (R_xlen_t q = has; q < m; ++q) {
      emit(pos(q));
    }
  }

  // Without periods: the rows |s| places away in the group of m rows.
  template <class Pos>
  void by_place(R_xlen_t m, Pos pos) {
    for (R_xlen_t q = 0; q < m; ++q) {
      const double before = static_cast<double>(q);
      const double after = static_cast<double>(m - 1 - q);
      for (std::size_t k = 0; k < steps.size(); ++k) {
        const double s = steps[k];
        if (s > 0) {
          partner[k] = s <= before ? pos(q - static_cast<R_xlen_t>(s)) : -1;
        } else {
          partner[k] = -s <= after ? pos(q + static_cast<R_xlen_t>(-s)) : -1;
        }
      }
      emit(pos(q));
    }
  }

  // Writes the results of layout position i, whose partners are known.
  // Kept inline: it runs once per row, and its loops over columns and
  // steps are one iteration long in most calls.
  __attribute__((always_inline)) inline void emit(R_xlen_t i) {
    const R_xlen_t r = row(i);
    const std::size_t ns = steps.size();
    const R_xlen_t *pj = partner.data();
    R_xlen_t *jr = partner_row.data();
    for (std::size_t k = 0; k < ns; ++k) {
      jr[k] = pj[k] < 0 ? -1 : row(pj[k]);
    }
    if (!Rows::identity && i + fetch_ahead < n) {
      const R_xlen_t ahead = row(i + fetch_ahead);
      for (const Column &c : cols) {
        __builtin_prefetch(c.type == REALSXP
                               ? static_cast<const void *>(c.real + ahead)
                               : static_cast<const void *>(c.ints + ahead));
      }
      for (std::size_t m = 0; m < outs.size(); ++m) {
        __builtin_prefetch(outs[m] + width[m] * ahead, 1);
      }
    }
    if (Kind == PARTNERS) {
      for (std::size_t k = 0; k < ns; ++k) {
        if (partner_int) {
          reinterpret_cast<int *>(outs[k])[r] =
              jr[k] < 0 ? NA_INTEGER : static_cast<int>(jr[k] + 1);
        } else {
          reinterpret_cast<double *>(outs[k])[r] =
              jr[k] < 0 ? na : static_cast<double>(jr[k] + 1);
        }
      }
      return;
    }
    for (std::size_t c = 0; c < cols.size(); ++c) {
      const Column &col = cols[c];
      char *const *out = outs.data() + c * ns;
      if (Kind == LAG) {
        if (col.type == REALSXP) {
          const double *x = col.real;
          for (std::size_t k = 0; k < ns; ++k) {
            reinterpret_cast<double *>(out[k])[r] = jr[k] < 0 ? na : x[jr[k]];
          }
        } else {
          const int *x = col.ints;
          for (std::size_t k = 0; k < ns; ++k) {
            reinterpret_cast<int *>(out[k])[r] =
                jr[k] < 0 ? NA_INTEGER : x[jr[k]];
          }
        }
        continue;
      }
      const double vi = col.value(r, take_log);
      for (std::size_t k = 0; k < ns; ++k) {
        double *res = reinterpret_cast<double *>(out[k]);
        if (jr[k] < 0) {
          res[r] = na;
          continue;
        }
        const double vj = col.value(jr[k], take_log);
        const double d = vi - vj;
        if (std::isnan(d)) {
          res[r] = na;
        } else if (!growth || take_log) {
          res[r] = scale == 1.0 ? d : d * scale;
        } else {
          const double g = d / vj;
          res[r] = scale == 1.0 ? g : g * scale;
        }
      }
    }
  }
};

template <class P, class Rows>
Repeats run_pass(const int *code, P per, Rows row, R_xlen_t n, bool has_t,
                 const std::vector<double> &steps, std::vector<Column> &cols,
                 int kind, bool take_log, double scale,
                 std::vector<void *> &partner_out, bool partner_int,
                 LayoutHash *hash) {
  switch (kind) {
  case PARTNERS:
    return Pass<P, Rows, PARTNERS>(code, per, row, n, has_t, steps, cols,
                                   take_log, scale, partner_out, partner_int,
                                   hash)
        .run();
  case LAG:
    return Pass<P, Rows, LAG>(code, per, row, n, has_t, steps, cols, take_log,
                              scale, partner_out, partner_int, hash)
        .run();
  default: {
    // Differences and growth rates share one pass (less code), which tells
    // them apart by `growth`.
    Pass<P, Rows, DIFF> pass(code, per, row, n, has_t, steps, cols, take_log,
                             scale, partner_out, partner_int, hash);
    pass.growth = kind == GROWTH;
    return pass.run();
  }
  }
}

template <class P>
Repeats run_rows(SEXP o, const int *code, P per, R_xlen_t n, bool has_t,
                 const std::vector<double> &steps, std::vector<Column> &cols,
                 int kind, bool take_log, double scale,
                 std::vector<void *> &partner_out, bool partner_int,
                 LayoutHash *hash) {
  if (Rf_isNull(o)) {
    return run_pass(code, per, SameRows{}, n, has_t, steps, cols, kind,
                    take_log, scale, partner_out, partner_int, hash);
  }
  return run_pass(code, per, IntRows{INTEGER(o)}, n, has_t, steps, cols,
                  kind, take_log, scale, partner_out, partner_int, hash);
}

// Whether the fingerprints of the elements of `source` are `expect`, as
// ops_fingerprint_cpp(source, true) gives them.
bool source_matches(SEXP source, SEXP expect) {
  const R_xlen_t k = Rf_xlength(source);
  std::vector<uint64_t> v(static_cast<std::size_t>(k));
  for (R_xlen_t i = 0; i < k; ++i) {
    v[static_cast<std::size_t>(i)] = fingerprint_of(VECTOR_ELT(source, i));
  }
  return hex_matches(v.data(), k, expect);
}

// Makes list x of columns of n rows a data frame with names `labels`.
void as_frame(SEXP x, SEXP labels, R_xlen_t n) {
  Rf_setAttrib(x, R_NamesSymbol, labels);
  Rf_setAttrib(x, R_ClassSymbol, Rf_mkString("data.frame"));
  // Compact row names, c(NA, -n), as R's data.frame() makes them (none
  // for no rows; double beyond INT_MAX rows, as c(NA_integer_, -n) is).
  SEXP rows = R_NilValue;
  if (n > INT_MAX) {
    rows = PROTECT(Rf_allocVector(REALSXP, 2));
    REAL(rows)[0] = NA_REAL;
    REAL(rows)[1] = -static_cast<double>(n);
  } else {
    rows = PROTECT(Rf_allocVector(INTSXP, n > 0 ? 2 : 0));
    if (n > 0) {
      INTEGER(rows)[0] = NA_INTEGER;
      INTEGER(rows)[1] = -static_cast<int>(n);
    }
  }
  Rf_setAttrib(x, R_RowNamesSymbol, rows);
  UNPROTECT(1);
}

// The lag engine's result: list(values, repeated, fingerprints).
SEXP lag_result(SEXP values, SEXP repeated, SEXP prints) {
  static const char *names[] = {"values", "repeated", "fingerprints", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, values);
  SET_VECTOR_ELT(out, 1, repeated);
  SET_VECTOR_ELT(out, 2, prints);
  UNPROTECT(1);
  return out;
}

} // namespace

// --- Routine ---------------------------------------------------------

// The lag engine: lags, leads, differences and growth rates of every step
// in `steps` for every column of `cols`, or the partners themselves, in one
// pass over the ordered layout (`code`, `t`, `o`; see Pass).
//
// In: `code`, integer group codes in layout order; `t`, double or integer
// periods in layout order, or NULL for none; `o`, the input row of each
// layout position (integer, 1-based), or NULL when the layout is the input
// order; `steps`, non-zero whole numbers (double) of at most 2^53 in
// magnitude; `cols`, a list of double, integer or logical columns in input
// order; `kind`, 0 for partners, 1 lags, 2 differences, 3 growth rates;
// `take_log` and `scale` for growth rates; `hash`, whether to take the
// fingerprints of `code` and `t` in the pass; `expect`, NULL or the
// fingerprints expected (of `code` and `t` with `hash`, else of the
// elements of `source`); `source`, NULL or a list of the vectors the
// layout was made from, checked against `expect` before the pass;
// `labels`, NULL or the names of the values, which then form a data frame;
// `input_order`, whether `code` and `t` are given in input order (and are
// then taken in the order of `o`) rather than in layout order.
// Out: list(values, repeated, fingerprints). `values` holds, for kind 0,
// one vector per step of the partners' input rows (1-based, NA for none;
// integer, or double on more than INT_MAX rows); otherwise one vector per
// column and step, column by column, in input order: lags of the column's
// type with its attributes, differences and rates as double with its
// names. Where the periods of a group repeat, `values` is NULL and
// `repeated` holds the number of rows that repeat a period, the layout
// position (1-based) of the first met, in order of group and period, and
// of the row it repeats. With `hash`, `fingerprints` holds those of `code`
// and `t` (as ops_fingerprint_cpp() gives them). Where the fingerprints
// checked are not `expect`, `values` is NULL (and with `source`, no pass
// is made).
// [[Rcpp::export(rng = false)]]
SEXP ops_lag_cpp(SEXP code, SEXP t, SEXP o, SEXP steps, SEXP cols, int kind,
                 bool take_log, double scale, bool hash, SEXP expect,
                 SEXP source, SEXP labels, bool input_order) {
  if (hash && !Rf_isNull(source)) {
    Rcpp::stop("`source` must be NULL or, without `hash`, a list");
  }
  LagRequest req;
  req.code = code;
  req.t = t;
  req.o = o;
  req.steps = steps;
  req.cols = cols;
  req.kind = kind;
  req.take_log = take_log;
  req.scale = scale;
  req.check = hash ? LagRequest::HASH
                   : Rf_isNull(source) ? LagRequest::NONE : LagRequest::SOURCE;
  req.expect = expect;
  req.source = source;
  req.labels = labels;
  req.input_order = input_order;
  return run_lag(req);
}

SEXP corvalen::run_lag(const LagRequest &req) {
  SEXP code = req.code, t = req.t, o = req.o, steps = req.steps;
  SEXP cols = req.cols, expect = req.expect, source = req.source;
  SEXP labels = req.labels;
  const int kind = req.kind;
  const bool take_log = req.take_log, input_order = req.input_order;
  const bool hash = req.check == LagRequest::HASH;
  const double scale = req.scale;
  if (TYPEOF(code) != INTSXP) {
    Rcpp::stop("`code` must be an integer vector");
  }
  const R_xlen_t n = Rf_xlength(code);
  if (!Rf_isNull(t)) {
    checked_length(t, n, "`t`");
    if (TYPEOF(t) != REALSXP && TYPEOF(t) != INTSXP) {
      Rcpp::stop("`t` must be a double or integer vector, or NULL");
    }
  }
  check_rows(o, n);
  if (hash && !Rf_isNull(o)) {
    Rcpp::stop("`hash` needs a layout in input order (`o` NULL)");
  }
  if (input_order && hash) {
    Rcpp::stop("`input_order` and `hash` exclude each other");
  }
  if (!Rf_isNull(source) && (hash || TYPEOF(source) != VECSXP)) {
    Rcpp::stop("`source` must be NULL or, without `hash`, a list");
  }
  if (!Rf_isNull(expect) && !hash && Rf_isNull(source)) {
    Rcpp::stop("`expect` needs `hash` or `source`");
  }
  if (TYPEOF(steps) != REALSXP || Rf_xlength(steps) == 0) {
    Rcpp::stop("`steps` must be a non-empty double vector");
  }
  std::vector<double> step(REAL(steps), REAL(steps) + Rf_xlength(steps));
  for (double s : step) {
    if (!lag_step(s)) {
      Rcpp::stop("`steps` must be non-zero whole numbers within +-2^53");
    }
  }
  if (kind < PARTNERS || kind > GROWTH) {
    Rcpp::stop("`kind` must be 0, 1, 2 or 3");
  }
  if (!std::isfinite(scale)) {
    Rcpp::stop("`scale` must be finite");
  }
  if (TYPEOF(cols) != VECSXP) {
    Rcpp::stop("`cols` must be a list");
  }
  const R_xlen_t ncol = kind == PARTNERS ? 0 : Rf_xlength(cols);
  for (R_xlen_t c = 0; c < ncol; ++c) {
    SEXP col = VECTOR_ELT(cols, c);
    const int type = TYPEOF(col);
    if (type != REALSXP && type != INTSXP && type != LGLSXP) {
      Rcpp::stop("column %.0f of `cols` must be double, integer or logical",
                 static_cast<double>(c + 1));
    }
    checked_length(col, n, "a column of `cols`");
  }

  const R_xlen_t nvalues =
      (kind == PARTNERS ? 1 : ncol) * Rf_xlength(steps);
  if (!Rf_isNull(labels) &&
      (TYPEOF(labels) != STRSXP || Rf_xlength(labels) != nvalues)) {
    Rcpp::stop("`labels` must be NULL or one string per vector of values "
               "(%.0f)",
               static_cast<double>(nvalues));
  }
  if (!Rf_isNull(source) && !source_matches(source, expect)) {
    return lag_result(R_NilValue, R_NilValue, R_NilValue);
  }

  // Every element of every result is written once, since `o` visits every
  // row once; results are allocated without initialising them.
  const std::size_t ns = step.size();
  const bool partner_int = n <= INT_MAX;
  Rcpp::List values(kind == PARTNERS ? static_cast<R_xlen_t>(ns)
                                     : ncol * static_cast<R_xlen_t>(ns));
  std::vector<Column> columns(static_cast<std::size_t>(ncol));
  std::vector<void *> partner_out(kind == PARTNERS ? ns : 0);
  for (std::size_t k = 0; k < partner_out.size(); ++k) {
    SEXP v = Rf_allocVector(partner_int ? INTSXP : REALSXP, n);
    SET_VECTOR_ELT(values, static_cast<R_xlen_t>(k), v);
    partner_out[k] = partner_int ? static_cast<void *>(INTEGER(v))
                                 : static_cast<void *>(REAL(v));
  }
  for (R_xlen_t c = 0; c < ncol; ++c) {
    SEXP col = VECTOR_ELT(cols, c);
    Column &cc = columns[static_cast<std::size_t>(c)];
    cc.type = TYPEOF(col);
    if (cc.type == REALSXP) {
      cc.real = REAL(col);
    } else {
      cc.ints = cc.type == INTSXP ? INTEGER(col) : LOGICAL(col);
    }
    const int out_type = kind == LAG ? cc.type : REALSXP;
    for (std::size_t k = 0; k < ns; ++k) {
      SEXP v = Rf_allocVector(out_type, n);
      SET_VECTOR_ELT(values, c * static_cast<R_xlen_t>(ns) +
                                 static_cast<R_xlen_t>(k), v);
      // Lags keep the column's attributes; differences and rates its names.
      if (kind == LAG) {
        DUPLICATE_ATTRIB(v, col);
      } else {
        SEXP names = Rf_getAttrib(col, R_NamesSymbol);
        if (!Rf_isNull(names)) {
          Rf_setAttrib(v, R_NamesSymbol, names);
        }
      }
      cc.out.push_back(out_type == REALSXP ? static_cast<void *>(REAL(v))
                       : out_type == INTSXP ? static_cast<void *>(INTEGER(v))
                                            : static_cast<void *>(LOGICAL(v)));
    }
  }

  const int *pcode = INTEGER(code);
  const double *pt_real =
      !Rf_isNull(t) && TYPEOF(t) == REALSXP ? REAL(t) : nullptr;
  const int *pt_int = !Rf_isNull(t) && TYPEOF(t) == INTSXP ? INTEGER(t)
                                                           : nullptr;
  // Codes and periods given in input order are taken in the order of `o`.
  std::vector<int> code_laid, t_int_laid;
  std::vector<double> t_real_laid;
  if (input_order && !Rf_isNull(o)) {
    const int *po = INTEGER(o);
    code_laid.resize(static_cast<std::size_t>(n));
    for (R_xlen_t i = 0; i < n; ++i) {
      code_laid[i] = pcode[po[i] - 1];
    }
    pcode = code_laid.data();
    if (pt_real != nullptr) {
      t_real_laid.resize(static_cast<std::size_t>(n));
      for (R_xlen_t i = 0; i < n; ++i) {
        t_real_laid[i] = pt_real[po[i] - 1];
      }
      pt_real = t_real_laid.data();
    } else if (pt_int != nullptr) {
      t_int_laid.resize(static_cast<std::size_t>(n));
      for (R_xlen_t i = 0; i < n; ++i) {
        t_int_laid[i] = pt_int[po[i] - 1];
      }
      pt_int = t_int_laid.data();
    }
  }
  // A large layout's fingerprints are taken on a helper thread that
  // follows the pass, a smaller one's by the pass itself (see LayoutHash).
  const double layout_bytes =
      static_cast<double>(n) *
      (4.0 + (pt_real != nullptr ? 8.0 : pt_int != nullptr ? 4.0 : 0.0));
  LayoutHash layout_hash(code, t,
                         hash && layout_bytes >= helper_bytes);
  LayoutHash *lh = hash ? &layout_hash : nullptr;
  const Repeats rep =
      pt_int == nullptr
          ? run_rows(o, pcode, RealPeriods{pt_real}, n, !Rf_isNull(t), step,
                     columns, kind, take_log, scale, partner_out, partner_int,
                     lh)
          : run_rows(o, pcode, IntPeriods{pt_int}, n, true, step, columns,
                     kind, take_log, scale, partner_out, partner_int, lh);
  // Fingerprints as expected are returned as the very strings given.
  // (Without `hash`, `expect` was that of `source`, checked before.)
  bool fresh = true;
  SEXP prints = R_NilValue;
  if (hash) {
    fresh = Rf_isNull(expect) || layout_hash.matches(expect);
    prints = !Rf_isNull(expect) && fresh ? expect : layout_hash.values();
  }
  PROTECT(prints);
  SEXP repeated = R_NilValue;
  if (rep.count > 0) {
    repeated = PROTECT(Rf_allocVector(REALSXP, 3));
    REAL(repeated)[0] = rep.count;
    REAL(repeated)[1] = static_cast<double>(rep.first + 1);
    REAL(repeated)[2] = static_cast<double>(rep.earlier + 1);
  } else {
    PROTECT(repeated);
  }
  if (!Rf_isNull(labels)) {
    as_frame(values, labels, n);
  }
  SEXP out = lag_result(rep.count == 0 && fresh ? static_cast<SEXP>(values)
                                                : R_NilValue,
                        repeated, prints);
  UNPROTECT(2);
  return out;
}
