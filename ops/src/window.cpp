// Windows over the periods of each group of an ordered layout: rolling
// statistics over the last `width` periods, running sums from a group's
// first period, and the nearest earlier or later value of a group for
// filling. Each group's rows are read in order of period (PeriodOrder);
// without periods a row's place in its group stands for its period.

#include "ops.h"

using namespace corvalen;

namespace {

// What a rolling window gives.
enum Roll { RSUM = 0, RMEAN, RCOUNT, RMIN, RMAX, RSD, RVAR };

// The periods of a layout as the window engine reads them: doubles, or
// integers with NA_INTEGER read as NaN; or, without periods, each position
// its own period, so that a group's periods are 0, 1, 2, ... from its first
// row on (only differences of periods within a group are ever used). One
// view for the three, with a branch that every row takes the same way, and
// likewise one view of the values: a template for each kind would copy the
// engine's code six times over for no measurable gain.
struct LayoutPeriods {
  const double *real = nullptr;
  const int *ints = nullptr;
  double operator()(R_xlen_t i) const {
    if (real != nullptr) {
      return real[i];
    }
    if (ints != nullptr) {
      const int v = ints[i];
      return v == NA_INTEGER ? std::numeric_limits<double>::quiet_NaN()
                             : static_cast<double>(v);
    }
    return static_cast<double>(i);
  }
};

inline const double *period_doubles(LayoutPeriods p) { return p.real; }

// The input row (0-based) of each layout position: `o` (1-based), or the
// position itself where there is no `o`. (PeriodOrder and the lag engine's
// views tell the two apart at compile time; here one view serves both.)
struct LayoutRows {
  const int *o = nullptr;
  R_xlen_t operator()(R_xlen_t i) const {
    return o != nullptr ? static_cast<R_xlen_t>(o[i]) - 1 : i;
  }
  bool identity() const { return o == nullptr; }
};

// The first repeated period met in layout order, and how many rows repeat
// the period of the row before them in period order.
struct PeriodRepeats {
  double count = 0;
  R_xlen_t first = -1, earlier = -1;
  void note(R_xlen_t later, R_xlen_t before) {
    if (count == 0 || later < first) {
      first = later;
      earlier = before;
    }
    ++count;
  }
  SEXP report() const {
    if (count == 0) {
      return R_NilValue;
    }
    SEXP r = Rf_allocVector(REALSXP, 3);
    REAL(r)[0] = count;
    REAL(r)[1] = static_cast<double>(first + 1);
    REAL(r)[2] = static_cast<double>(earlier + 1);
    return r;
  }
};

// The end of the group that starts at layout position a (as run_end()
// finds it) and, in the same pass, whether its periods follow each other
// in layout order (as PeriodOrder::take() tests them).
template <class P>
inline R_xlen_t group_end(const int *code, P per, R_xlen_t a, R_xlen_t n,
                          bool &up) {
  const int own = code[a];
  double before = per(a);
  bool follows = true;
  R_xlen_t b = a + 1;
  for (; b < n && code[b] == own; ++b) {
    const double next = per(b);
    follows = follows && period_follows(before, next);
    before = next;
  }
  up = follows;
  return b;
}

// One group in order of period: the input row and the period of each of
// its rows, and how many of them have a period (those come first). Where
// the layout's own order is the period order (the usual case), its rows
// and double periods are read where they are, without copies.
template <class P, class Rows>
struct GroupRows {
  PeriodOrder<P> ord;
  Rows row;
  R_xlen_t n = 0, m = 0, timed = 0;
  bool direct = false;
  const double *tp = nullptr;
  std::vector<R_xlen_t> rows;
  std::vector<double> t;

  GroupRows(P per, Rows r, R_xlen_t len) : ord(per), row(r), n(len) {}

  // Takes the group at positions a..b-1, whose periods follow each other
  // in layout order where `up`.
  void take(R_xlen_t a, R_xlen_t b, bool up) {
    ord.take(a, b, up);
    m = b - a;
    direct = row.identity() && ord.rising;
    const double *own = period_doubles(ord.per);
    if (!direct) {
      rows.resize(static_cast<std::size_t>(m));
      for (R_xlen_t k = 0; k < m; ++k) {
        rows[k] = row(ord.at(k));
      }
    }
    if (own != nullptr && ord.rising) {
      tp = own + a;
    } else {
      t.resize(static_cast<std::size_t>(m));
      for (R_xlen_t k = 0; k < m; ++k) {
        t[k] = ord.per(ord.at(k));
      }
      tp = t.data();
    }
    // Missing periods come last.
    timed = m;
    while (timed > 0 && std::isnan(tp[timed - 1])) {
      --timed;
    }
  }

  R_xlen_t input(R_xlen_t k) const { return direct ? ord.a + k : rows[k]; }
  double period(R_xlen_t k) const { return tp[k]; }

  // Notes each row whose period repeats the one before it.
  void repeats(PeriodRepeats &rep) const {
    for (R_xlen_t k = 1; k < timed; ++k) {
      if (tp[k] == tp[k - 1]) {
        const R_xlen_t u = ord.at(k), v = ord.at(k - 1);
        rep.note(std::max(u, v), std::min(u, v));
      }
    }
  }
};

// The variance of the values v[0..k-1] (none missing) as R's var() forms
// it: a mean in two passes, then the sum of squared deviations from it
// over k - 1, all in long double.
double variance(const double *v, R_xlen_t k) {
  if (k < 2) {
    return NA_REAL;
  }
  long double sum = 0.0L;
  for (R_xlen_t j = 0; j < k; ++j) {
    sum += v[j];
  }
  long double mean = sum / k;
  if (std::isfinite(static_cast<double>(mean))) {
    sum = 0.0L;
    for (R_xlen_t j = 0; j < k; ++j) {
      sum += v[j] - mean;
    }
    mean = mean + sum / k;
  }
  // (The deviations from the mean rounded to double are taken in long
  // double, as var() takes them.)
  const long double m = static_cast<double>(mean);
  sum = 0.0L;
  for (R_xlen_t j = 0; j < k; ++j) {
    const long double d = v[j] - m;
    sum += d * d;
  }
  return static_cast<double>(sum / (k - 1));
}

// Scratch space of a group's length, kept from group to group.
struct RollScratch {
  std::vector<double> xv, z, den, vals;
  std::vector<long double> num, den_sum;
  std::vector<R_xlen_t> start, kept, deque;
};

// The long double sums of v over the windows [start[k], k] of rows
// 0..last-1, each added in order from +0 and handed to emit(k, sum). Four windows that
// end at consecutive rows are summed side by side, one row of each per
// step, so that four chains of additions run at once where one chain
// would wait on each addition: a window shorter than the longest of the
// four adds +0 for its missing rows, which leaves a sum begun at +0
// unchanged (such a sum is never -0).
template <class T, class Emit>
void window_sums(const T *v, const R_xlen_t *start, R_xlen_t last,
                 Emit emit) {
  R_xlen_t k = 0;
  for (; k + 4 <= last; k += 4) {
    const R_xlen_t a0 = start[k], a1 = start[k + 1], a2 = start[k + 2],
                   a3 = start[k + 3];
    const R_xlen_t l0 = k - a0, l1 = k + 1 - a1, l2 = k + 2 - a2,
                   l3 = k + 3 - a3;
    const R_xlen_t len = std::max(std::max(l0, l1), std::max(l2, l3));
    long double s0 = 0.0L, s1 = 0.0L, s2 = 0.0L, s3 = 0.0L;
    // (Every index read lies within [a0, k + 3].)
    for (R_xlen_t j = 0; j <= len; ++j) {
      s0 += j <= l0 ? static_cast<long double>(v[a0 + j]) : 0.0L;
      s1 += j <= l1 ? static_cast<long double>(v[a1 + j]) : 0.0L;
      s2 += j <= l2 ? static_cast<long double>(v[a2 + j]) : 0.0L;
      s3 += j <= l3 ? static_cast<long double>(v[a3 + j]) : 0.0L;
    }
    emit(k, s0);
    emit(k + 1, s1);
    emit(k + 2, s2);
    emit(k + 3, s3);
  }
  for (; k < last; ++k) {
    long double s = 0.0L;
    for (R_xlen_t j = start[k]; j <= k; ++j) {
      s += v[j];
    }
    emit(k, s);
  }
}

// The rolling statistic `stat` of one group (`g`, in period order) of one
// column, into `out` at the input rows.
template <class G, class X>
void roll_group(const G &g, X x, const double *w, int stat, double width,
                R_xlen_t min_obs, RollScratch &s, double *out) {
  const R_xlen_t m = g.m, timed = g.timed;
  const std::size_t len = static_cast<std::size_t>(m);
  s.xv.resize(len);
  s.z.resize(len);
  s.start.resize(len);
  s.kept.resize(len + 1);
  // The values in period order, missing where the weight is missing (and
  // as +0 in `z`), and the running count of values: a window's count is a
  // difference of two.
  s.kept[0] = 0;
  for (R_xlen_t k = 0; k < m; ++k) {
    if (!g.row.identity() && g.ord.a + k + fetch_ahead < g.n) {
      const R_xlen_t ahead = g.row(g.ord.a + k + fetch_ahead);
      __builtin_prefetch(x.address(ahead));
      __builtin_prefetch(&out[ahead], 1);
    }
    const R_xlen_t r = g.input(k);
    double v = x(r);
    if (w != nullptr && std::isnan(w[r])) {
      v = NA_REAL;
    }
    const bool here = !std::isnan(v);
    s.xv[k] = v;
    s.z[k] = here ? v : 0.0;
    s.kept[k + 1] = s.kept[k] + here;
  }
  // Each window's first row: the first whose period lies above the row's
  // period minus the width. Periods rise, so the first rows rise too.
  R_xlen_t first = 0;
  for (R_xlen_t k = 0; k < timed; ++k) {
    const double from = g.period(k) - width;
    while (first < k && !(g.period(first) > from)) {
      ++first;
    }
    s.start[k] = first;
  }
  for (R_xlen_t k = timed; k < m; ++k) {
    out[g.input(k)] = NA_REAL;
  }
  auto count = [&](R_xlen_t k) { return s.kept[k + 1] - s.kept[s.start[k]]; };
  if (stat == RSUM || stat == RMEAN) {
    // Each window summed afresh, in period order, the missing values as +0
    // (see window_sums()).
    if (w == nullptr) {
      window_sums(s.z.data(), s.start.data(), timed,
                  [&](R_xlen_t k, long double sum) {
                    const R_xlen_t kept = count(k);
                    out[g.input(k)] =
                        kept < min_obs ? NA_REAL
                        : stat == RSUM ? sum_to_double(sum)
                                       : mean_to_double(
                                             sum, static_cast<long double>(kept));
                  });
      return;
    }
    // Weighted: the sums of the products w * x, each in long double, and
    // for means the sums of the weights of the values.
    s.num.resize(len);
    s.den.resize(len);
    for (R_xlen_t k = 0; k < m; ++k) {
      const double v = s.xv[k];
      const bool here = !std::isnan(v);
      const double wk = w[g.input(k)];
      s.num[k] = here ? static_cast<long double>(wk) *
                            static_cast<long double>(v)
                      : 0.0L;
      s.den[k] = here ? wk : 0.0;
    }
    if (stat == RMEAN) {
      s.den_sum.resize(len);
      window_sums(s.den.data(), s.start.data(), timed,
                  [&](R_xlen_t k, long double sum) { s.den_sum[k] = sum; });
    }
    window_sums(s.num.data(), s.start.data(), timed,
                [&](R_xlen_t k, long double sum) {
                  out[g.input(k)] = count(k) < min_obs ? NA_REAL
                                   : stat == RSUM
                                       ? sum_to_double(sum)
                                       : mean_to_double(sum, s.den_sum[k]);
                });
    return;
  }
  if (stat == RCOUNT) {
    for (R_xlen_t k = 0; k < timed; ++k) {
      const R_xlen_t kept = count(k);
      out[g.input(k)] = kept < min_obs ? NA_REAL : static_cast<double>(kept);
    }
    return;
  }
  if (stat == RMIN || stat == RMAX) {
    // The candidates of the window in a deque of rows whose values rise
    // (fall, for the maximum) from its front: a later value replaces only
    // strictly larger (smaller) ones, so that among equal values, 0 and -0
    // among them, the earliest is the front, as min() and max() keep the
    // first of equal values.
    s.deque.resize(len);
    R_xlen_t head = 0, tail = 0;
    const bool lo = stat == RMIN;
    for (R_xlen_t k = 0; k < timed; ++k) {
      const double v = s.xv[k];
      if (!std::isnan(v)) {
        while (tail > head) {
          const double back = s.xv[s.deque[tail - 1]];
          if (lo ? back > v : back < v) {
            --tail;
          } else {
            break;
          }
        }
        s.deque[tail++] = k;
      }
      while (head < tail && s.deque[head] < s.start[k]) {
        ++head;
      }
      out[g.input(k)] = count(k) < min_obs || head == tail
                           ? NA_REAL
                           : s.xv[s.deque[head]];
    }
    return;
  }
  // Standard deviation and variance, each window afresh over its values in
  // period order.
  s.vals.resize(len);
  for (R_xlen_t k = 0; k < timed; ++k) {
    R_xlen_t kept = 0;
    for (R_xlen_t j = s.start[k]; j <= k; ++j) {
      if (!std::isnan(s.xv[j])) {
        s.vals[kept++] = s.xv[j];
      }
    }
    if (kept < min_obs) {
      out[g.input(k)] = NA_REAL;
      continue;
    }
    const double var = variance(s.vals.data(), kept);
    out[g.input(k)] = stat == RVAR || std::isnan(var) ? var : std::sqrt(var);
  }
}

// The columns' views and result vectors.
struct Columns {
  Rcpp::List values;
  std::vector<SEXP> cols;
  std::vector<double *> out;

  Columns(SEXP list, R_xlen_t n) : values(Rf_xlength(list)) {
    const R_xlen_t ncol = Rf_xlength(list);
    for (R_xlen_t c = 0; c < ncol; ++c) {
      SEXP v = Rf_allocVector(REALSXP, n);
      SET_VECTOR_ELT(values, c, v);
      cols.push_back(VECTOR_ELT(list, c));
      out.push_back(REAL(v));
    }
  }
};

template <class P, class Rows>
SEXP roll_pass(const int *code, R_xlen_t n, P per, Rows row, SEXP cols,
               const double *w, int stat, double width, R_xlen_t min_obs) {
  Columns c(cols, n);
  GroupRows<P, Rows> g(per, row, n);
  RollScratch s;
  PeriodRepeats rep;
  for (R_xlen_t a = 0; a < n;) {
    bool up = true;
    const R_xlen_t b = group_end(code, per, a, n, up);
    g.take(a, b, up);
    g.repeats(rep);
    for (std::size_t k = 0; rep.count == 0 && k < c.cols.size(); ++k) {
      roll_group(g, ColumnValues(c.cols[k]), w, stat, width, min_obs, s,
                 c.out[k]);
    }
    a = b;
  }
  return Rcpp::List::create(
      Rcpp::Named("values") = rep.count == 0 ? SEXP(c.values) : R_NilValue,
      Rcpp::Named("repeated") = rep.report());
}

// Running sums of one group (positions a..b-1, in period order by `ord`)
// of one column, as cumsum() forms them over the group's values: a long
// double sum converted to double at each row; a missing value is NA at its
// own row and left out.
template <class P, class Rows, class X>
void cumsum_group(const PeriodOrder<P> &ord, Rows row, R_xlen_t b,
                  R_xlen_t n, X x, double *out) {
  long double sum = 0.0L;
  for (R_xlen_t k = 0; k < b - ord.a; ++k) {
    if (!row.identity() && ord.a + k + fetch_ahead < n) {
      const R_xlen_t ahead = row(ord.a + k + fetch_ahead);
      __builtin_prefetch(x.address(ahead));
      __builtin_prefetch(&out[ahead], 1);
    }
    // (A missing value adds +0, which leaves the sum unchanged: begun at
    // +0, it is never -0.)
    const R_xlen_t r = row(ord.at(k));
    const double v = x(r);
    const bool here = !std::isnan(v);
    sum += here ? v : 0.0;
    out[r] = here ? static_cast<double>(sum) : NA_REAL;
  }
}

// The running sums of double values over a layout in input order with
// double periods (or none), the usual case, in a loop of its own: the
// views' choices taken once rather than at every row. A group whose
// periods fall is summed again in period order (`ord`).
void cumsum_in_order(const int *code, const double *t, const double *x,
                     double *out, R_xlen_t n,
                     PeriodOrder<LayoutPeriods> &ord) {
  for (R_xlen_t a = 0; a < n;) {
    const int own = code[a];
    double before = t != nullptr ? t[a] : 0;
    bool up = true;
    long double sum = 0.0L;
    R_xlen_t i = a;
    for (; i < n && code[i] == own; ++i) {
      if (t != nullptr) {
        up = up && period_follows(before, t[i]);
        before = t[i];
      }
      // (A missing value adds +0, which leaves the sum unchanged: begun at
      // +0, it is never -0.)
      const double v = x[i];
      const bool here = !std::isnan(v);
      sum += here ? v : 0.0;
      const double at = static_cast<double>(sum);
      out[i] = here ? at : NA_REAL;
    }
    if (!up) {
      ord.take(a, i, false);
      cumsum_group(ord, LayoutRows{}, i, n, ColumnValues(x), out);
    }
    a = i;
  }
}

// Running sums column by column, each in one pass over the layout: a
// group's end, whether its periods follow each other in layout order, and
// its running sums in that order are found together, and the rare group
// whose periods do not follow is summed again in period order.
template <class P, class Rows>
SEXP cumsum_pass(const int *code, R_xlen_t n, P per, Rows row, SEXP cols) {
  Columns c(cols, n);
  PeriodOrder<P> ord(per);
  for (std::size_t k = 0; k < c.cols.size(); ++k) {
    const ColumnValues x(c.cols[k]);
    double *out = c.out[k];
    if (x.real != nullptr && row.identity() &&
        (per.real != nullptr || per.ints == nullptr)) {
      cumsum_in_order(code, per.real, x.real, out, n, ord);
      continue;
    }
    for (R_xlen_t a = 0; a < n;) {
      const int own = code[a];
      double before = per(a);
      bool up = true;
      long double sum = 0.0L;
      R_xlen_t i = a;
      for (; i < n && code[i] == own; ++i) {
        const double ti = per(i);
        up = up && period_follows(before, ti);
        before = ti;
        if (!row.identity() && i + fetch_ahead < n) {
          const R_xlen_t ahead = row(i + fetch_ahead);
          __builtin_prefetch(x.address(ahead));
          __builtin_prefetch(&out[ahead], 1);
        }
        const R_xlen_t r = row(i);
        const double v = x(r);
        const bool here = !std::isnan(v);
        sum += here ? v : 0.0;
        out[r] = here ? static_cast<double>(sum) : NA_REAL;
      }
      if (!up) {
        ord.take(a, i, false);
        cumsum_group(ord, row, i, n, x, out);
      }
      a = i;
    }
  }
  return c.values;
}

// For each missing row of a group with a period, the input row (1-based)
// of the nearest row before it (`down`) or after it in period order that
// is not missing, where that row's period is at most `max_gap` from its
// own; 0 elsewhere.
template <class P, class Rows>
SEXP fill_pass(const int *code, R_xlen_t n, P per, Rows row,
               const int *missing, bool down, double max_gap) {
  SEXP from = PROTECT(Rf_allocVector(n <= INT_MAX ? INTSXP : REALSXP, n));
  int *from_int = TYPEOF(from) == INTSXP ? INTEGER(from) : nullptr;
  double *from_real = from_int == nullptr ? REAL(from) : nullptr;
  auto set = [&](R_xlen_t r, R_xlen_t source) {
    if (from_int != nullptr) {
      from_int[r] = static_cast<int>(source);
    } else {
      from_real[r] = static_cast<double>(source);
    }
  };
  GroupRows<P, Rows> g(per, row, n);
  PeriodRepeats rep;
  for (R_xlen_t a = 0; a < n;) {
    bool up = true;
    const R_xlen_t b = group_end(code, per, a, n, up);
    g.take(a, b, up);
    g.repeats(rep);
    for (R_xlen_t k = g.timed; k < g.m; ++k) {
      set(g.input(k), 0);
    }
    R_xlen_t last = -1;
    for (R_xlen_t i = 0; i < g.timed; ++i) {
      const R_xlen_t k = down ? i : g.timed - 1 - i;
      const R_xlen_t r = g.input(k);
      if (missing[r] == 0) {
        set(r, 0);
        last = k;
        continue;
      }
      // (Any distance is near enough for an infinite max_gap, that
      // between infinite periods too.)
      const bool near =
          last >= 0 &&
          (max_gap == R_PosInf ||
           (down ? g.period(k) - g.period(last) : g.period(last) - g.period(k)) <= max_gap);
      set(r, near ? g.input(last) + 1 : 0);
    }
    a = b;
  }
  SEXP out = Rcpp::List::create(Rcpp::Named("from") = from,
                                Rcpp::Named("repeated") = rep.report());
  UNPROTECT(1);
  return out;
}

// Checks the layout shared by the three routines; returns its length.
R_xlen_t check_window_layout(SEXP code, SEXP t, SEXP o) {
  if (TYPEOF(code) != INTSXP) {
    Rcpp::stop("`code` must be an integer vector");
  }
  const R_xlen_t n = Rf_xlength(code);
  if (!Rf_isNull(t)) {
    if (TYPEOF(t) != REALSXP && TYPEOF(t) != INTSXP) {
      Rcpp::stop("`t` must be a double or integer vector, or NULL");
    }
    checked_length(t, n, "`t`");
  }
  check_rows(o, n);
  return n;
}


// Calls `pass` with the views of the layout's periods and rows.
template <class F>
SEXP with_views(SEXP t, SEXP o, F pass) {
  LayoutPeriods per;
  if (TYPEOF(t) == REALSXP) {
    per.real = REAL(t);
  } else if (TYPEOF(t) == INTSXP) {
    per.ints = INTEGER(t);
  }
  return pass(per, LayoutRows{Rf_isNull(o) ? nullptr : INTEGER(o)});
}

} // namespace

namespace corvalen {

R_xlen_t check_value_cols(SEXP cols, R_xlen_t n) {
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
    checked_length(col, n, "a column of `cols`");
  }
  return ncol;
}

} // namespace corvalen

// Rolling statistics over the last `width` periods of each row's group.
//
// In: the layout, `code` (integer group codes in layout order), `t`
// (double or integer periods in layout order, or NULL for each row's place
// in its group) and `o` (the input row of each layout position, 1-based, or
// NULL for the input order); `cols`, a list of double, integer or logical
// columns in input order; `w`, NULL or double weights in input order (sum
// and mean only); `stat`, 0 sum, 1 mean, 2 count, 3 min, 4 max, 5 sd,
// 6 var; `width`, a positive whole number; `min_obs`, the fewest values
// a window needs, 1 to `width`.
// Out: list(values, repeated): one double vector per column in input order,
// and NULL; or, where periods repeat within a group, no values and
// c(count, first, earlier) as the lag engine reports them.
// [[Rcpp::export(rng = false)]]
SEXP ops_roll_cpp(SEXP code, SEXP t, SEXP o, SEXP cols, SEXP w, int stat,
                  double width, double min_obs) {
  const R_xlen_t n = check_window_layout(code, t, o);
  check_value_cols(cols, n);
  if (stat < RSUM || stat > RVAR) {
    Rcpp::stop("`stat` must be 0 to 6");
  }
  if (!Rf_isNull(w)) {
    if (TYPEOF(w) != REALSXP) {
      Rcpp::stop("`w` must be a double vector or NULL");
    }
    if (stat != RSUM && stat != RMEAN) {
      Rcpp::stop("weights are taken by sums and means only");
    }
    checked_length(w, n, "`w`");
  }
  if (!(width >= 1 && width <= exact_whole && is_whole(width))) {
    Rcpp::stop("`width` must be a whole number from 1 to 2^53");
  }
  if (!(min_obs >= 1 && min_obs <= width && is_whole(min_obs))) {
    Rcpp::stop("`min_obs` must be a whole number from 1 to `width`");
  }
  const double *pw = Rf_isNull(w) ? nullptr : REAL(w);
  // (A window never holds more rows than its group: a larger min_obs is
  // never met either way.)
  const R_xlen_t need = static_cast<R_xlen_t>(
      std::min(min_obs, static_cast<double>(n) + 1));
  return with_views(t, o, [&](auto per, auto row) {
    return roll_pass(INTEGER(code), n, per, row, cols, pw, stat, width, need);
  });
}

// Running sums from each group's first period: list of one double vector
// per column of `cols`, in input order. The layout as for ops_roll_cpp().
// [[Rcpp::export(rng = false)]]
SEXP ops_cumsum_cpp(SEXP code, SEXP t, SEXP o, SEXP cols) {
  const R_xlen_t n = check_window_layout(code, t, o);
  check_value_cols(cols, n);
  return with_views(t, o, [&](auto per, auto row) {
    return cumsum_pass(INTEGER(code), n, per, row, cols);
  });
}

// The rows that fill the missing values of a column: `missing`, logical in
// input order (TRUE where the value is missing); `down`, from the nearest
// earlier row rather than the nearest later one; `max_gap`, the largest
// distance in periods (a number of at least 0, Inf for any). The layout as
// for ops_roll_cpp().
// Out: list(from, repeated): `from`, per input row, the input row
// (1-based) whose value fills it, 0 where it keeps its own (integer; double
// on more than INT_MAX rows); `repeated` as for ops_roll_cpp().
// [[Rcpp::export(rng = false)]]
SEXP ops_fill_cpp(SEXP code, SEXP t, SEXP o, SEXP missing, bool down,
                  double max_gap) {
  const R_xlen_t n = check_window_layout(code, t, o);
  if (TYPEOF(missing) != LGLSXP) {
    Rcpp::stop("`missing` must be a logical vector");
  }
  checked_length(missing, n, "`missing`");
  if (!(max_gap >= 0)) {
    Rcpp::stop("`max_gap` must be a number of at least 0");
  }
  return with_views(t, o, [&](auto per, auto row) {
    return fill_pass(INTEGER(code), n, per, row, LOGICAL(missing), down,
                     max_gap);
  });
}
