// Group statistics over rows in input order, each row's group given by its
// number: the same bits as group_stat.cpp's over the layout, where each
// group's rows in input order are in layout order.

#include "ops.h"

using namespace corvalen;

namespace {
// The group statistics over rows in input order, each row's group given by
// its number (1-based, in the groups' layout order). Valid where each
// group's rows in input order are its rows in layout order: the sums then
// add the same values in the same order as group_stat(). The first pass
// adds every row into its group's accumulators, the second gives each row
// its group's value; both read the rows in sequence.
// Groups whose accumulators (32 bytes each) fit in the second-level cache.
constexpr std::size_t kCachedGroups = 8192;
// Rows this far ahead have their accumulators beyond the caches prefetched:
// a row's update takes long enough that a few rows ahead is too late.
constexpr R_xlen_t kFarAhead = 64;

// A group's accumulators side by side, so that a row's update touches one
// cache line, or two where the vector's start (aligned to 16 bytes only)
// makes an element straddle them.
struct Acc {
  long double num = 0.0L;
  long double den = 0.0L;
};

// The index of group number `id` (1-based), as an unsigned number: not
// below the number of groups for any id out of range, 0, negative or NA.
inline std::size_t group_index(int id) {
  return static_cast<std::size_t>(static_cast<unsigned>(id) - 1u);
}

// Calls add(i, k, term, weight, xi) for each row i from `from` to before
// `to` whose x (and w) is not missing, in sequence: k, the index of its
// group; `xi`, x; `weight`, w (1 without weights); `term`, w * x as a long
// double product (x without weights). The loop is written once for each
// case. Sets `weight_missing` where a weight is missing. Every row's group
// number is checked on the way: returns false at the first out of range.
template <class X, class Add>
inline bool add_terms(const int *gid, R_xlen_t from, R_xlen_t to,
                      std::size_t ng, X x, const double *w,
                      bool &weight_missing, Add add) {
  for (R_xlen_t i = from; w == nullptr && i < to; ++i) {
    const std::size_t k = group_index(gid[i]);
    if (k >= ng) {
      return false;
    }
    const double xi = x(i);
    if (!std::isnan(xi)) {
      add(i, k, static_cast<long double>(xi), 1.0, xi);
    }
  }
  bool missing = false;
  for (R_xlen_t i = from; w != nullptr && i < to; ++i) {
    const std::size_t k = group_index(gid[i]);
    if (k >= ng) {
      return false;
    }
    const double xi = x(i);
    const double wi = w[i];
    missing |= std::isnan(wi);
    if (!std::isnan(xi) && !std::isnan(wi)) {
      add(i, k, static_cast<long double>(wi) * static_cast<long double>(xi),
          wi, xi);
    }
  }
  weight_missing |= missing;
  return true;
}

// Adds `term` to the long double sum that the pair (hi, lo) holds as its
// exact sum: `hi`, the sum rounded to double, and `lo`, the rest. The long
// double is formed from the pair, added to as a long double sum is, and
// split again, which costs fewer cycles of the x87 unit than loading and
// storing an 80-bit number. The rest is a double whenever the sum is a
// multiple of the smallest subnormal double: always for sums of doubles,
// and for sums of products unless a product is nonzero and below 2^-1000.
// A sum beyond the largest double leaves `hi` infinite or NaN for good.
// With `Adjacent`, where `lo` follows `hi` in memory, a compiler fence keeps
// GCC from joining the two stores into one vector store, whose load from
// the two halves just written to the stack stalls.
template <bool Adjacent>
inline void pair_add(double &hi, double &lo, long double term) {
  const long double a = static_cast<long double>(hi) + lo + term;
  const double ah = static_cast<double>(a);
  hi = ah;
  if (Adjacent) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }
  lo = static_cast<double>(a - ah);
}

// The rest of a pair has at most 12 bits only where a long double has at
// most 64 (x87's 80-bit format, or a double): with a wider one, pairs are
// not used.
constexpr bool kPairsHoldSums = LDBL_MANT_DIG <= 64;

// Whether w * x is nonzero and below 2^-1000 (false where either is NaN).
inline bool tiny_product(double w, double x) {
  return (std::fabs(w * x) < 0x1p-1000) & (w != 0) & (x != 0);
}

// Whether a row from `from` to before `to` has such a product.
template <class X>
inline bool tiny_products(X x, const double *w, R_xlen_t from, R_xlen_t to) {
  bool tiny = false;
  for (R_xlen_t i = from; i < to; ++i) {
    tiny |= tiny_product(w[i], x(i));
  }
  return tiny;
}

#if CORVALEN_WIDE_HASH
// The same for double values, four rows at a time, where the processor has
// AVX.
__attribute__((target("avx"))) bool
tiny_products_avx(const double *x, const double *w, R_xlen_t from,
                  R_xlen_t to) {
  const __m256d limit = _mm256_set1_pd(0x1p-1000);
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d zero = _mm256_setzero_pd();
  __m256d any = zero;
  R_xlen_t i = from;
  for (; i + 4 <= to; i += 4) {
    const __m256d xv = _mm256_loadu_pd(x + i);
    const __m256d wv = _mm256_loadu_pd(w + i);
    const __m256d size = _mm256_andnot_pd(sign, _mm256_mul_pd(wv, xv));
    // NaN is unequal to 0, and its product below no limit.
    const __m256d nonzero =
        _mm256_and_pd(_mm256_cmp_pd(wv, zero, _CMP_NEQ_UQ),
                      _mm256_cmp_pd(xv, zero, _CMP_NEQ_UQ));
    any = _mm256_or_pd(
        any, _mm256_and_pd(_mm256_cmp_pd(size, limit, _CMP_LT_OQ), nonzero));
  }
  bool tiny = _mm256_movemask_pd(any) != 0;
  for (; i < to; ++i) {
    tiny |= tiny_product(w[i], x[i]);
  }
  return tiny;
}
#endif

// Double values: four rows at a time where the processor has AVX.
inline bool tiny_products(RealValues x, const double *w, R_xlen_t from,
                          R_xlen_t to) {
#if CORVALEN_WIDE_HASH
  static const bool avx = __builtin_cpu_supports("avx");
  if (avx) {
    return tiny_products_avx(x.x, w, from, to);
  }
#endif
  return tiny_products<RealValues>(x, w, from, to);
}

// Rows added at a time before their products are checked, while they are
// still in the first-level cache.
constexpr R_xlen_t kCheckBlock = 2048;

// Every group's sums as pairs of doubles (pair_add()): the numerator's
// (hi, lo), then with `Den` the denominator's. While the groups' pairs fit
// in the cache each part has an array of its own, which updates fastest;
// beyond it (`Far`) a group's parts lie side by side, one cache line a row.
template <bool Den, bool Far>
class PairSums {
public:
  static constexpr std::size_t kParts = Den ? 4 : 2;

  explicit PairSums(std::size_t ng) : ng_(ng), store_(ng * kParts, 0.0) {
    for (std::size_t j = 0; j < kParts; ++j) {
      part_[j] = store_.data() + (Far ? j : j * ng);
    }
  }
  std::size_t groups() const { return ng_; }
  // Part j (0 and 1 the numerator, 2 and 3 the denominator) of group k.
  double &at(std::size_t j, std::size_t k) {
    return part_[j][k * kStride];
  }
  // The long double sum whose pair starts at part j.
  long double sum(std::size_t j, std::size_t k) const {
    return static_cast<long double>(part_[j][k * kStride]) +
           part_[j + 1][k * kStride];
  }

private:
  static constexpr std::size_t kStride = Far ? kParts : 1;
  std::size_t ng_;
  std::vector<double> store_;
  double *part_[kParts];
};

// Adds every row into its group's pairs: w * x (x without weights) into the
// numerator and, with `Den`, w into the denominator (1 without weights, a
// count, exact in a double). Returns false where a pair could not hold its
// sum (a product below 2^-1000, or a sum beyond the largest double,
// infinite or NaN), for the caller to take the 80-bit accumulators
// instead, and where a group number is out of range.
template <bool Den, bool Far, class X>
bool pair_sums(const int *gid, R_xlen_t n, X x, const double *w,
               bool &weight_missing, PairSums<Den, Far> &p) {
  const bool weighted = w != nullptr;
  const std::size_t ng = p.groups();
  const auto add = [&](R_xlen_t i, std::size_t k, long double term,
                       double weight, double) {
    if (Far && i + kFarAhead < n) {
      const std::size_t ahead = group_index(gid[i + kFarAhead]);
      if (ahead < ng) {
        // A group's parts may straddle two cache lines.
        __builtin_prefetch(&p.at(0, ahead), 1);
        __builtin_prefetch(&p.at(PairSums<Den, Far>::kParts - 1, ahead), 1);
      }
    }
    pair_add<Far>(p.at(0, k), p.at(1, k), term);
    if (Den && weighted) {
      pair_add<Far>(p.at(2, k), p.at(3, k), weight);
    } else if (Den) {
      p.at(2, k) += 1;
    }
  };
  // With weights block by block: the sums, then the check of the products,
  // which reads the block again from the cache.
  const R_xlen_t block = weighted ? kCheckBlock : n;
  for (R_xlen_t a = 0; a < n; a += block) {
    const R_xlen_t b = std::min(n, a + block);
    if (!add_terms(gid, a, b, ng, x, w, weight_missing, add) ||
        (weighted && tiny_products(x, w, a, b))) {
      return false;
    }
  }
  // A pair that lost its sum ends with an infinite or NaN `hi`.
  for (std::size_t k = 0; k < ng; ++k) {
    if (!std::isfinite(p.at(0, k)) || (Den && !std::isfinite(p.at(2, k)))) {
      return false;
    }
  }
  return true;
}

// Each group's sum (S == SUM) or mean into value[], from sums held as pairs;
// false where pair_sums() is.
template <int S, bool Far, class X>
bool paired_values(const int *gid, R_xlen_t n, std::size_t ng, X x,
                   const double *w, bool &weight_missing, double *value) {
  constexpr bool den = S != SUM;
  PairSums<den, Far> p(ng);
  if (!pair_sums(gid, n, x, w, weight_missing, p)) {
    return false;
  }
  for (std::size_t k = 0; k < ng; ++k) {
    if (!den) {
      value[k] = sum_to_double(p.sum(0, k));
    } else {
      // Without weights the rest of the count is never written: 0.
      value[k] = mean_to_double(p.sum(0, k), p.sum(2, k));
    }
  }
  return true;
}

// Counts by group number: false at the first number out of range.
template <class X>
bool count_by_ids(const int *gid, R_xlen_t n, std::size_t ng, X x,
                  const double *w, int *kept) {
  for (R_xlen_t i = 0; w == nullptr && i < n; ++i) {
    const std::size_t k = group_index(gid[i]);
    if (k >= ng) {
      return false;
    }
    kept[k] += !std::isnan(x(i));
  }
  for (R_xlen_t i = 0; w != nullptr && i < n; ++i) {
    const std::size_t k = group_index(gid[i]);
    if (k >= ng) {
      return false;
    }
    kept[k] += !std::isnan(x(i)) & !std::isnan(w[i]);
  }
  return true;
}

// Returns false, having written nothing, where a group number is not in
// 1..groups.
template <int S, class X>
bool stat_by_ids(const int *gid, R_xlen_t n, R_xlen_t groups, X x,
                 const double *w, bool by_group, bool add_mean, double add,
                 double *out_real, int *out_int) {
  const bool weighted = w != nullptr;
  const std::size_t ng = static_cast<std::size_t>(groups);
  if (S == COUNT) {
    std::vector<int> counts(ng, 0);
    const int *kept = counts.data();
    if (!count_by_ids(gid, n, ng, x, w, counts.data())) {
      return false;
    }
    if (by_group) {
      std::copy(kept, kept + ng, out_int);
    } else {
      for (R_xlen_t i = 0; i < n; ++i) {
        out_int[i] = kept[gid[i] - 1];
      }
    }
    return true;
  }
  // Sums need only `num`; without weights a mean's denominator counts the
  // values, by adding 1 (exact).
  constexpr bool need_den = S == MEAN || S == WITHIN;
  // Accumulators beyond the caches are prefetched kFarAhead rows ahead, so
  // that the misses of shuffled rows overlap. The sums are held as pairs of
  // doubles where they can be, else in 80-bit accumulators.
  const bool far = ng > kCachedGroups;
  std::vector<double> own(by_group ? 0 : ng);
  double *value = by_group ? out_real : own.data();
  constexpr int kind = need_den ? MEAN : SUM;
  // Whether a weight is missing: the within transform reads the weights
  // again only then.
  bool weight_missing = false;
  const bool paired =
      kPairsHoldSums &&
      (far ? paired_values<kind, true>(gid, n, ng, x, w, weight_missing,
                                       value)
           : paired_values<kind, false>(gid, n, ng, x, w, weight_missing,
                                        value));
  std::vector<long double> sums(need_den || paired ? 0 : ng, 0.0L);
  std::vector<Acc> acc(need_den && !paired ? ng : 0);
  const auto add_row = [&](R_xlen_t i, std::size_t k, long double term,
                           double weight, double) {
    if (far && i + kFarAhead < n) {
      const std::size_t ahead = group_index(gid[i + kFarAhead]);
      if (ahead < ng) {
        if (need_den) {
          // Both halves: an element may straddle two cache lines.
          __builtin_prefetch(&acc[ahead].num, 1);
          __builtin_prefetch(&acc[ahead].den, 1);
        } else {
          __builtin_prefetch(&sums[ahead], 1);
        }
      }
    }
    if (need_den) {
      acc[k].num += term;
      acc[k].den += weight;
    } else {
      sums[k] += term;
    }
  };
  if (!paired &&
      !add_terms(gid, 0, n, ng, x, w, weight_missing, add_row)) {
    return false;
  }
  for (std::size_t k = 0; !paired && k < ng; ++k) {
    if (need_den) {
      value[k] = mean_to_double(acc[k].num, acc[k].den);
    } else {
      value[k] = sum_to_double(sums[k]);
    }
  }
  if (by_group) {
    return true;
  }
  if (S == WITHIN) {
    // Without a branch on the value: a missing one gives NA in place of
    // the difference. The mean is added in a loop of its own, since adding
    // 0 would turn -0 into 0.
    const auto within = [&](auto shift) {
      for (R_xlen_t i = 0; i < n; ++i) {
        if (far && i + kFarAhead < n) {
          __builtin_prefetch(&value[gid[i + kFarAhead] - 1]);
        }
        const double xi = x(i);
        const double d = shift(xi - value[gid[i] - 1]);
        out_real[i] = std::isnan(xi) ? NA_REAL : d;
      }
    };
    if (add_mean) {
      within([add](double d) { return d + add; });
    } else {
      within([](double d) { return d; });
    }
    for (R_xlen_t i = 0; weighted && weight_missing && i < n; ++i) {
      if (std::isnan(w[i])) {
        out_real[i] = NA_REAL;
      }
    }
  } else {
    for (R_xlen_t i = 0; i < n; ++i) {
      if (far && i + kFarAhead < n) {
        __builtin_prefetch(&value[gid[i + kFarAhead] - 1]);
      }
      out_real[i] = value[gid[i] - 1];
    }
  }
  return true;
}

template <class X>
bool stat_by_ids_s(const int *gid, R_xlen_t n, R_xlen_t groups, X x,
                   const double *w, int stat, bool by_group, bool add_mean,
                   double add, double *out_real, int *out_int) {
  switch (stat) {
  case SUM:
    return stat_by_ids<SUM>(gid, n, groups, x, w, by_group, add_mean, add,
                              out_real, out_int);
  case MEAN:
    return stat_by_ids<MEAN>(gid, n, groups, x, w, by_group, add_mean, add,
                               out_real, out_int);
  case COUNT:
    return stat_by_ids<COUNT>(gid, n, groups, x, w, by_group, add_mean,
                                add, out_real, out_int);
  default:
    return stat_by_ids<WITHIN>(gid, n, groups, x, w, by_group, add_mean,
                                 add, out_real, out_int);
  }
}

} // namespace
// Group statistics over rows in input order, by group numbers: the same
// values as ops_group_stat_cpp() over the layout whose group order the
// numbers give, where each group's rows in input order are in layout order.
//
// In: `gid`, integer group numbers 1..groups, one per row in input order;
// `groups`, their number; the rest as for ops_group_stat_cpp().
// Out: list(values), one vector per column.
// [[Rcpp::export(rng = false)]]
SEXP ops_group_stat_ids_cpp(SEXP gid, double groups, SEXP cols, SEXP w,
                            int stat, bool by_group, SEXP add) {
  if (TYPEOF(gid) != INTSXP) {
    Rcpp::stop("`gid` must be an integer vector");
  }
  const R_xlen_t n = Rf_xlength(gid);
  if (!(groups >= 0 && groups <= INT_MAX) || groups != std::trunc(groups)) {
    Rcpp::stop("`groups` must be a whole number from 0 to 2^31 - 1");
  }
  const R_xlen_t ng = static_cast<R_xlen_t>(groups);
  const int *pg = INTEGER(gid);
  const R_xlen_t ncol = check_stat_args(n, cols, w, stat, by_group, add,
                                        "`gid`");
  const bool add_mean = !Rf_isNull(add);
  const double *pw = Rf_isNull(w) ? nullptr : REAL(w);
  const int out_type = stat == COUNT ? INTSXP : REALSXP;
  Rcpp::List values(ncol);
  // The group numbers are checked in the first pass over the first column
  // (on their own where there is none), before anything is read by them.
  bool ids_ok = true;
  for (R_xlen_t i = 0; ncol == 0 && i < n; ++i) {
    ids_ok = ids_ok && group_index(pg[i]) < static_cast<std::size_t>(ng);
  }
  for (R_xlen_t c = 0; ids_ok && c < ncol; ++c) {
    SEXP v = Rf_allocVector(out_type, by_group ? ng : n);
    SET_VECTOR_ELT(values, c, v);
    double *out_real = out_type == REALSXP ? REAL(v) : nullptr;
    int *out_int = out_type == INTSXP ? INTEGER(v) : nullptr;
    const double a = add_mean ? REAL(add)[c] : 0;
    SEXP col = VECTOR_ELT(cols, c);
    if (TYPEOF(col) == REALSXP) {
      ids_ok = stat_by_ids_s(pg, n, ng, RealValues{REAL(col)}, pw, stat,
                             by_group, add_mean, a, out_real, out_int);
    } else {
      ids_ok = stat_by_ids_s(pg, n, ng,
                             IntValues{TYPEOF(col) == INTSXP ? INTEGER(col)
                                                             : LOGICAL(col)},
                             pw, stat, by_group, add_mean, a, out_real,
                             out_int);
    }
  }
  if (!ids_ok) {
    Rcpp::stop("`gid` must hold group numbers 1 to %.0f", groups);
  }
  return Rcpp::List::create(Rcpp::Named("values") = values);
}
