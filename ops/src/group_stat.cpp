// Group statistics over an ordered layout: sums, means, counts and the
// within transform by runs of equal codes, read in layout order. Offers
// check_stat_args() to group_stat_ids.cpp.

#include "ops.h"

using namespace corvalen;

namespace {

// The rows of the group of code `own` from layout position a on, in a
// layout in input order, and how many of them have a value: the count of a
// group's values without a branch per row, two rows at a time with SSE2.
// Sets `end` to the group's end.
inline R_xlen_t count_run(const int *code, const double *x, R_xlen_t a,
                          R_xlen_t n, int own, R_xlen_t &end) {
  R_xlen_t i = a;
  R_xlen_t kept = 0;
#if defined(__SSE2__)
  const __m128i mine = _mm_set1_epi32(own);
  __m128i counted = _mm_setzero_si128();
  for (; i + 2 <= n; i += 2) {
    const __m128i same32 = _mm_cmpeq_epi32(
        _mm_loadl_epi64(reinterpret_cast<const __m128i *>(code + i)), mine);
    if ((_mm_movemask_ps(_mm_castsi128_ps(same32)) & 3) != 3) {
      break;
    }
    const __m128d v = _mm_loadu_pd(x + i);
    // A lane that is a value adds one (its mask is -1).
    counted = _mm_sub_epi64(counted, _mm_castpd_si128(_mm_cmpord_pd(v, v)));
  }
  std::int64_t lanes[2];
  _mm_storeu_si128(reinterpret_cast<__m128i *>(lanes), counted);
  kept = static_cast<R_xlen_t>(lanes[0] + lanes[1]);
#endif
  for (; i < n && code[i] == own; ++i) {
    kept += !std::isnan(x[i]);
  }
  end = i;
  return kept;
}

// Rows this far ahead are prefetched when the layout is not the input
// order, so that the reads of shuffled rows overlap.
constexpr R_xlen_t kAhead = 16;

// One group statistic over one column. The rows of each group (a run of
// equal adjacent codes in the layout) are read in layout order:
// - SUM: the sum of x (of w * x with weights) over the rows where neither
//   is missing, in long double, rounded once;
// - MEAN: that sum over the sum of the weights (1 without weights), the
//   quotient in long double rounded once; NA where the weights sum to 0;
// - COUNT: the number of rows where x is not missing (nor w);
// - WITHIN: per row, x minus its group's mean (plus `add` when `add_mean`),
//   each a double operation; NA where x or w is missing.
// Per row, results go to each row's input position; by group, to the
// group's number in layout order.
template <int S, class Rows, class X>
void group_stat(const int *code, Rows row, R_xlen_t n, X x, const double *w,
                bool by_group, bool add_mean, double add, double *out_real,
                int *out_int) {
  const bool weighted = w != nullptr;
  // Sums need no denominator and counts no sum; without weights the
  // denominator counts the values, exactly, in a double.
  constexpr bool need_num = S != COUNT;
  constexpr bool need_den = S == MEAN || S == WITHIN;
  R_xlen_t group = 0;
  R_xlen_t a = 0;
  while (a < n) {
    // One loop finds the group's end and adds its rows.
    const int own = code[a];
    long double num = 0.0L;
    long double den = 0.0L;
    R_xlen_t kept = 0;
    R_xlen_t b = a;
    if (S == COUNT && !weighted && Rows::identity &&
        real_values(x) != nullptr) {
      kept = count_run(code, real_values(x), a, n, own, b);
    }
    for (R_xlen_t i = b; i < n && code[i] == own; ++i) {
      b = i + 1;
      if (!Rows::identity && i + kAhead < n) {
        const R_xlen_t ahead = row(i + kAhead);
        __builtin_prefetch(&x.x[ahead]);
        if (weighted) {
          __builtin_prefetch(&w[ahead]);
        }
      }
      const R_xlen_t r = row(i);
      const double xi = x(r);
      if (S == COUNT && !weighted) {
        // Counted without a branch on the value.
        kept += !std::isnan(xi);
        continue;
      }
      if (std::isnan(xi)) {
        continue;
      }
      if (weighted) {
        const double wi = w[r];
        if (std::isnan(wi)) {
          continue;
        }
        if (need_num) {
          num += static_cast<long double>(wi) * static_cast<long double>(xi);
        }
        if (need_den) {
          den += wi;
        }
      } else if (need_num) {
        num += xi;
      }
      ++kept;
    }
    if (need_den && !weighted) {
      den = static_cast<long double>(kept);
    }
    double value = 0;
    if (S == SUM) {
      value = sum_to_double(num);
    } else if (need_den) {
      value = mean_to_double(num, den);
    }
    if (by_group) {
      if (S == COUNT) {
        out_int[group] = static_cast<int>(kept);
      } else {
        out_real[group] = value;
      }
    } else if (S == WITHIN) {
      for (R_xlen_t i = a; i < b; ++i) {
        const R_xlen_t r = row(i);
        const double xi = x(r);
        if (std::isnan(xi) || (weighted && std::isnan(w[r]))) {
          out_real[r] = NA_REAL;
        } else {
          const double d = xi - value;
          out_real[r] = add_mean ? d + add : d;
        }
      }
    } else if (S == COUNT) {
      const int k = static_cast<int>(kept);
      for (R_xlen_t i = a; i < b; ++i) {
        out_int[row(i)] = k;
      }
    } else {
      for (R_xlen_t i = a; i < b; ++i) {
        out_real[row(i)] = value;
      }
    }
    ++group;
    a = b;
  }
}

template <class Rows, class X>
void group_stat_s(const int *code, Rows row, R_xlen_t n, X x, const double *w,
                  int stat, bool by_group, bool add_mean, double add,
                  double *out_real, int *out_int) {
  switch (stat) {
  case SUM:
    return group_stat<SUM>(code, row, n, x, w, by_group, add_mean, add,
                             out_real, out_int);
  case MEAN:
    return group_stat<MEAN>(code, row, n, x, w, by_group, add_mean, add,
                              out_real, out_int);
  case COUNT:
    return group_stat<COUNT>(code, row, n, x, w, by_group, add_mean, add,
                               out_real, out_int);
  default:
    return group_stat<WITHIN>(code, row, n, x, w, by_group, add_mean, add,
                                out_real, out_int);
  }
}

template <class Rows>
void group_stat_col(const int *code, Rows row, R_xlen_t n, SEXP col,
                    const double *w, int stat, bool by_group, bool add_mean,
                    double add, double *out_real, int *out_int) {
  if (TYPEOF(col) == REALSXP) {
    group_stat_s(code, row, n, RealValues{REAL(col)}, w, stat, by_group,
                 add_mean, add, out_real, out_int);
  } else {
    group_stat_s(code, row, n,
                 IntValues{TYPEOF(col) == INTSXP ? INTEGER(col)
                                                 : LOGICAL(col)},
                 w, stat, by_group, add_mean, add, out_real, out_int);
  }
}

} // namespace

namespace corvalen {

// Checks the arguments that both group-statistics routines share: `n`
// rows, as many as `ref` has. Returns the number of columns.
R_xlen_t check_stat_args(R_xlen_t n, SEXP cols, SEXP w, int stat,
                         bool by_group, SEXP add, const char *ref) {
  if (stat < SUM || stat > WITHIN) {
    Rcpp::stop("`stat` must be 0, 1, 2 or 3");
  }
  if (by_group && stat == WITHIN) {
    Rcpp::stop("the within transform has one value per row");
  }
  if (TYPEOF(cols) != VECSXP) {
    Rcpp::stop("`cols` must be a list");
  }
  const R_xlen_t ncol = Rf_xlength(cols);
  for (R_xlen_t c = 0; c < ncol; ++c) {
    SEXP col = VECTOR_ELT(cols, c);
    const int type = TYPEOF(col);
    if (type != REALSXP && type != INTSXP && type != LGLSXP) {
      Rcpp::stop("column %.0f of `cols` must be double, integer or logical",
                 static_cast<double>(c + 1));
    }
    checked_length(col, n, "a column of `cols`", ref);
  }
  if (!Rf_isNull(w)) {
    if (TYPEOF(w) != REALSXP) {
      Rcpp::stop("`w` must be a double vector or NULL");
    }
    checked_length(w, n, "`w`", ref);
  }
  if (!Rf_isNull(add) &&
      (TYPEOF(add) != REALSXP || Rf_xlength(add) != ncol)) {
    Rcpp::stop("`add` must be NULL or one double per column");
  }
  return ncol;
}

} // namespace corvalen
// Group statistics over an ordered layout: sums, means, counts and the
// within transform of every column of `cols`, by the runs of equal codes.
//
// In: `code`, integer group codes in layout order; `o`, the input row of
// each layout position (integer, 1-based), or NULL when the
// layout is the input order; `cols`, a list of double, integer or logical
// columns in input order; `w`, NULL or double weights in input order;
// `stat`, 0 sum, 1 mean, 2 count, 3 within; `by_group`, one value per group
// in layout order rather than one per row in input order (not for within);
// `add`, NULL or one double per column added to the within transform.
// Out: list(values, first): `values`, one vector per column, double (integer
// for counts); `first`, by group, the input row (1-based) of each group's
// first layout row, integer (double on more than INT_MAX rows), else NULL.
// [[Rcpp::export(rng = false)]]
SEXP ops_group_stat_cpp(SEXP code, SEXP o, SEXP cols, SEXP w, int stat,
                        bool by_group, SEXP add) {
  if (TYPEOF(code) != INTSXP) {
    Rcpp::stop("`code` must be an integer vector");
  }
  const R_xlen_t n = Rf_xlength(code);
  check_rows(o, n);
  const R_xlen_t ncol = check_stat_args(n, cols, w, stat, by_group, add,
                                        "`code`");
  const bool add_mean = !Rf_isNull(add);

  const int *pcode = INTEGER(code);
  R_xlen_t groups = 0;
  for (R_xlen_t i = 0; by_group && i < n; ++i) {
    groups += i == 0 || pcode[i] != pcode[i - 1];
  }
  const double *pw = Rf_isNull(w) ? nullptr : REAL(w);
  const R_xlen_t len = by_group ? groups : n;
  const int out_type = stat == COUNT ? INTSXP : REALSXP;
  Rcpp::List values(ncol);
  for (R_xlen_t c = 0; c < ncol; ++c) {
    // Every element is written once: every row, or every group, is visited.
    SEXP v = Rf_allocVector(out_type, len);
    SET_VECTOR_ELT(values, c, v);
    double *out_real = out_type == REALSXP ? REAL(v) : nullptr;
    int *out_int = out_type == INTSXP ? INTEGER(v) : nullptr;
    const double a = add_mean ? REAL(add)[c] : 0;
    SEXP col = VECTOR_ELT(cols, c);
    if (Rf_isNull(o)) {
      group_stat_col(pcode, SameRows{}, n, col, pw, stat, by_group, add_mean,
                     a, out_real, out_int);
    } else {
      group_stat_col(pcode, IntRows{INTEGER(o)}, n, col, pw, stat, by_group,
                     add_mean, a, out_real, out_int);
    }
  }

  Rcpp::RObject first;
  if (by_group) {
    const bool as_int = n <= INT_MAX;
    first = Rf_allocVector(as_int ? INTSXP : REALSXP, groups);
    R_xlen_t k = 0;
    for (R_xlen_t i = 0; i < n; ++i) {
      if (i == 0 || pcode[i] != pcode[i - 1]) {
        const double r = Rf_isNull(o) ? static_cast<double>(i + 1)
                                      : static_cast<double>(INTEGER(o)[i]);
        if (as_int) {
          INTEGER(first)[k] = static_cast<int>(r);
        } else {
          REAL(first)[k] = r;
        }
        ++k;
      }
    }
  }
  return Rcpp::List::create(Rcpp::Named("values") = values,
                            Rcpp::Named("first") = first);
}
