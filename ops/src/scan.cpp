// The panel diagnostics that read each group's periods: the summary's
// counts, the rows that repeat a period and the gaps. Offers the grid
// (grid.cpp) the shape of a layout, clean_shape(), the check of a
// diagnostic's arguments and the answer for periods beyond the exact whole
// numbers.

#include "ops.h"

using namespace corvalen;

namespace corvalen {

Shape clean_shape(const int *code, const double *t, R_xlen_t n) {
  Shape s;
  if (!n) {
    return s;
  }
  s.groups = 1;
  s.lo = s.hi = t[0];
  // (Here, as in whole_rising(), a scalar test converts only periods
  // within int's range.)
  bool clean = std::fabs(t[0]) <= int_period_max &&
               t[0] == static_cast<double>(static_cast<int>(t[0]));
  R_xlen_t i = 1;
#if defined(__SSE2__)
  // Two rows at a time, as in whole_rising(); the count of rows whose code
  // is their predecessor's is kept in two 64-bit lanes.
  __m128d bad = _mm_setzero_pd();
  __m128d lo = _mm_set1_pd(t[0]);
  __m128d hi = lo;
  __m128i same_rows = _mm_setzero_si128();
  for (; i + 2 <= n; i += 2) {
    const __m128d ti = _mm_loadu_pd(t + i);
    const __m128d before = _mm_loadu_pd(t + i - 1);
    const __m128i ci =
        _mm_loadl_epi64(reinterpret_cast<const __m128i *>(code + i));
    const __m128i cb =
        _mm_loadl_epi64(reinterpret_cast<const __m128i *>(code + i - 1));
    const __m128i same32 = _mm_cmpeq_epi32(ci, cb);
    const __m128i same64 = _mm_unpacklo_epi32(same32, same32);
    same_rows = _mm_sub_epi64(same_rows, same64);
    bad = _mm_or_pd(bad,
                    not_whole_rising(ti, before, _mm_castsi128_pd(same64)));
    lo = _mm_min_pd(ti, lo);
    hi = _mm_max_pd(ti, hi);
  }
  clean = clean && _mm_movemask_pd(bad) == 0;
  double l[2], h[2];
  int64_t same[2];
  _mm_storeu_pd(l, lo);
  _mm_storeu_pd(h, hi);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(same), same_rows);
  s.lo = std::min(l[0], l[1]);
  s.hi = std::max(h[0], h[1]);
  s.groups += (i - 1) - (same[0] + same[1]);
#endif
  for (; i < n; ++i) {
    const double v = t[i];
    const bool b = code[i] != code[i - 1];
    clean = clean && std::fabs(v) <= int_period_max &&
            v == static_cast<double>(static_cast<int>(v)) &&
            (b || v > t[i - 1]);
    s.lo = std::min(s.lo, v);
    s.hi = std::max(s.hi, v);
    s.groups += b;
  }
  s.clean = clean;
  return s;
}

// Checks `code`, `t` (double, as long as `code`) and `o` of a diagnostic.
R_xlen_t check_scan_args(SEXP code, SEXP t, SEXP o,
                         bool allow_double) {
  if (TYPEOF(code) != INTSXP) {
    Rcpp::stop("`code` must be an integer vector");
  }
  const R_xlen_t n = Rf_xlength(code);
  if (TYPEOF(t) != REALSXP) {
    Rcpp::stop("`t` must be a double vector");
  }
  checked_length(t, n, "`t`");
  check_rows(o, n, allow_double);
  return n;
}

// The answer of gaps and grids where a period is infinite or beyond
// +-exact_whole: the periods between two periods cannot all be listed.
SEXP beyond_exact() {
  return Rcpp::List::create(Rcpp::Named("whole") = true,
                            Rcpp::Named("beyond") = true);
}

} // namespace corvalen

namespace {

// Whether `next` lies more than one period after `before` (next > before,
// neither missing), exactly: the rounded difference decides unless it is
// 1, where the sign of its rounding error does (Knuth's two-sum). Testing
// next - 1 > before instead rounds next - 1, which beyond 2^53 (and for
// some fractional periods) moves it onto `before` or past it.
inline bool more_than_one_apart(double before, double next) {
  const double d = next - before;
  if (d != 1) {
    return d > 1;
  }
  const double back = -before;
  const double back_part = d - next;
  const double next_part = d - back_part;
  return (next - next_part) + (back - back_part) > 0;
}

// --- The summary -----------------------------------------------------

// The minimum, median and maximum of the rows per group, as R's min(),
// median() and max() give them (the median of an even number of sizes is
// the mean of the middle two), from a count of each size. NA without
// groups.
Rcpp::NumericVector size_quantiles(const Rcpp::IntegerVector &size) {
  Rcpp::NumericVector out(3, NA_REAL);
  const R_xlen_t groups = size.size();
  if (!groups) {
    return out;
  }
  const auto mm = std::minmax_element(size.begin(), size.end());
  const int lo = *mm.first;
  std::vector<R_xlen_t> count(static_cast<std::size_t>(*mm.second - lo) + 1);
  for (int s : size) {
    ++count[static_cast<std::size_t>(s - lo)];
  }
  // The sizes at 0-based ranks k1 <= k2 of the sorted sizes.
  const R_xlen_t k2 = groups / 2;
  const R_xlen_t k1 = groups % 2 ? k2 : k2 - 1;
  double at1 = NA_REAL, at2 = NA_REAL;
  R_xlen_t seen = 0;
  for (std::size_t v = 0; v < count.size(); ++v) {
    seen += count[v];
    if (std::isnan(at1) && seen > k1) {
      at1 = lo + static_cast<double>(v);
    }
    if (seen > k2) {
      at2 = lo + static_cast<double>(v);
      break;
    }
  }
  out[0] = lo;
  out[1] = (at1 + at2) / 2;
  out[2] = *mm.second;
  return out;
}

// The summary's counts where every group's periods are whole numbers of a
// moderate range (from `lo`, `range` above it) that rise strictly (the usual
// panel: no repeats, none missing): then a group's distinct periods are its
// rows, and it has a gap exactly when its periods span more steps than it
// has rows. The caller has found them so (clean_shape()). One pass notes
// the last layout row of each group (stored at every row, so free of
// branches) and marks each period in a table. FALSE, with nothing written,
// where the range is too wide for the table.
struct ScanCounts {
  R_xlen_t periods = 0, with_gaps = 0, missing = 0, repeated = 0;
  double complete = 0;
};
inline bool scan_clean(const int *code, RealPeriods per, R_xlen_t n,
                       double lo, double range, Rcpp::IntegerVector &size,
                       ScanCounts &c) {
  if (!n || range >= int_period_max) {
    return false;
  }
  const double *t = per.t;
  const R_xlen_t groups = size.size();
  std::vector<unsigned char> seen(static_cast<std::size_t>(range) + 1, 0);
  std::vector<R_xlen_t> last(static_cast<std::size_t>(groups));
  const int base = static_cast<int>(lo);
  R_xlen_t g = 0;
  seen[static_cast<std::size_t>(static_cast<int>(t[0]) - base)] = 1;
  for (R_xlen_t i = 1; i < n; ++i) {
    // Row i - 1 is the last of its group so far.
    last[static_cast<std::size_t>(g)] = i - 1;
    g += code[i] != code[i - 1];
    seen[static_cast<std::size_t>(static_cast<int>(t[i]) - base)] = 1;
  }
  last[static_cast<std::size_t>(groups - 1)] = n - 1;
  R_xlen_t periods = 0;
  for (unsigned char m : seen) {
    periods += m;
  }
  R_xlen_t with_gaps = 0;
  double complete = 0;
  R_xlen_t first = 0;
  for (R_xlen_t j = 0; j < groups; ++j) {
    const R_xlen_t end = last[static_cast<std::size_t>(j)];
    const R_xlen_t rows = end - first + 1;
    size[j] = static_cast<int>(std::min<R_xlen_t>(rows, INT_MAX));
    with_gaps += t[end] - t[first] + 1 != static_cast<double>(rows);
    complete += rows == periods;
    first = end + 1;
  }
  c.periods = periods;
  c.with_gaps = with_gaps;
  c.complete = complete;
  return true;
}

// The summary's counts for any layout: each group's rows are read in order
// of period (sorted here where they fall), with the distinct periods marked
// in a table from `lo` where `table` (whole numbers of a moderate range) or
// collected and sorted. `lo` and `hi` are the lowest and highest period.
void scan_general(const int *code, RealPeriods per, R_xlen_t n, double lo,
                  double hi, bool table, Rcpp::IntegerVector &size,
                  ScanCounts &c) {
  std::vector<unsigned char> seen(
      table ? static_cast<std::size_t>(hi - lo) + 1 : 0, 0);
  std::vector<double> collected;
  R_xlen_t periods = 0;

  const R_xlen_t groups = size.size();
  std::vector<double> distinct(static_cast<std::size_t>(groups));
  R_xlen_t with_gaps = 0, missing = 0, repeated = 0;
  PeriodOrder<RealPeriods> ord(per);
  R_xlen_t g = 0;
  R_xlen_t a = 0;
  while (a < n) {
    // The group's end, and whether its periods rise in the layout.
    R_xlen_t b = a + 1;
    bool up = true;
    while (b < n && code[b] == code[a]) {
      up = up && period_follows(per(b - 1), per(b));
      ++b;
    }
    ord.take(a, b, up);
    const R_xlen_t len = b - a;
    double d = 0;
    bool gap = false;
    double before = NA_REAL;
    // Rows in a run of one period, counted as repeated when the run ends.
    R_xlen_t run = 0;
    for (R_xlen_t k = 0; k < len; ++k) {
      const double v = per(ord.at(k));
      if (std::isnan(v)) {
        missing += len - k;
        break;
      }
      if (k > 0 && before == v) {
        ++run;
      } else {
        if (run > 1) {
          repeated += run;
        }
        run = 1;
        gap = gap || (d > 0 && more_than_one_apart(before, v));
        ++d;
        if (table) {
          // Most periods are marked already: test before writing.
          unsigned char &mark = seen[static_cast<std::size_t>(v - lo)];
          if (!mark) {
            mark = 1;
            ++periods;
          }
        } else {
          collected.push_back(v);
        }
      }
      before = v;
    }
    if (run > 1) {
      repeated += run;
    }
    size[g] = static_cast<int>(std::min<R_xlen_t>(len, INT_MAX));
    distinct[static_cast<std::size_t>(g)] = d;
    with_gaps += gap;
    ++g;
    a = b;
  }
  if (!table) {
    std::sort(collected.begin(), collected.end());
    periods = std::unique(collected.begin(), collected.end()) -
              collected.begin();
  }
  double complete = 0;
  for (double d : distinct) {
    complete += d == static_cast<double>(periods);
  }
  c.periods = periods;
  c.with_gaps = with_gaps;
  c.missing = missing;
  c.repeated = repeated;
  c.complete = complete;
}

// The counts of a panel's summary, from its layout: per group its rows
// (`size`), and for the whole panel the number of distinct periods, of
// groups that have all of them, of groups with a gap (successive distinct
// periods more than 1 apart), of rows with a missing period and of rows
// that share their period with another row of their group, and the first
// and last period, and the minimum, median and maximum rows per group.
SEXP scan_groups(const int *code, RealPeriods per, R_xlen_t n) {
  // The panel's distinct periods are marked in a table over their range
  // where they are whole numbers of a moderate range; otherwise each
  // group's distinct periods are collected and sorted.
  // (Locals in the loop: the compiler keeps them in registers.)
  const Shape shape = clean_shape(code, per.t, n);
  double lo = shape.lo, hi = shape.hi;
  const R_xlen_t groups = shape.groups;
  if (!shape.clean) {
    // Four lanes, so that the comparisons of successive rows overlap. A
    // missing period compares false and leaves the range as it is.
    double l[4] = {R_PosInf, R_PosInf, R_PosInf, R_PosInf};
    double h[4] = {R_NegInf, R_NegInf, R_NegInf, R_NegInf};
    R_xlen_t i = 0;
    for (; i + 4 <= n; i += 4) {
      for (int k = 0; k < 4; ++k) {
        const double v = per(i + k);
        l[k] = v < l[k] ? v : l[k];
        h[k] = v > h[k] ? v : h[k];
      }
    }
    for (; i < n; ++i) {
      const double v = per(i);
      l[0] = v < l[0] ? v : l[0];
      h[0] = v > h[0] ? v : h[0];
    }
    lo = std::min(std::min(l[0], l[1]), std::min(l[2], l[3]));
    hi = std::max(std::max(h[0], h[1]), std::max(h[2], h[3]));
  }
  const bool any = lo <= hi;
  const bool moderate = any && hi - lo < 4.0 * static_cast<double>(n) + 1024;
  Rcpp::IntegerVector size(groups);
  ScanCounts c;
  bool whole = true;
  if (!shape.clean || !moderate ||
      !scan_clean(code, per, n, lo, hi - lo, size, c)) {
    for (R_xlen_t i = 0; i < n && whole; ++i) {
      const double v = per(i);
      whole = std::isnan(v) || is_whole(v);
    }
    scan_general(code, per, n, lo, hi, moderate && whole, size, c);
  }
  return Rcpp::List::create(
      Rcpp::Named("size") = size,
      Rcpp::Named("periods") = static_cast<double>(c.periods),
      Rcpp::Named("complete") = c.complete,
      Rcpp::Named("with_gaps") = static_cast<double>(c.with_gaps),
      Rcpp::Named("missing") = static_cast<double>(c.missing),
      Rcpp::Named("repeated") = static_cast<double>(c.repeated),
      Rcpp::Named("first") = any ? lo : NA_REAL,
      Rcpp::Named("last") = any ? hi : NA_REAL,
      Rcpp::Named("whole") = whole,
      Rcpp::Named("rows_per_group") = size_quantiles(size));
}

// --- Repeated rows and gaps ------------------------------------------

// Marks, in input order, every row whose group has another row at its
// (non-missing) period.
template <class P, class Rows>
void mark_repeated(const int *code, P per, Rows row, R_xlen_t n, int *out) {
  PeriodOrder<P> ord(per);
  R_xlen_t a = 0;
  while (a < n) {
    const R_xlen_t b = run_end(code, a, n);
    ord.take(a, b);
    const R_xlen_t len = b - a;
    double before = NA_REAL;
    for (R_xlen_t k = 0; k < len; ++k) {
      const R_xlen_t at = ord.at(k);
      const double v = per(at);
      const bool rep = !std::isnan(v) &&
                       ((k > 0 && before == v) ||
                        (k + 1 < len && per(ord.at(k + 1)) == v));
      out[row(at)] = rep;
      before = v;
    }
    a = b;
  }
}

// The gaps of a layout as they are found: per gap, its group's number
// (1-based) and first layout position, and its first and last missing
// period.
struct Gaps {
  std::vector<int> group;
  std::vector<R_xlen_t> first;
  std::vector<double> from, to;

  void add(int g, R_xlen_t a, double before, double next) {
    group.push_back(g);
    first.push_back(a);
    from.push_back(before + 1);
    to.push_back(next - 1);
  }
  // list(whole, group, row, from, to): `row` the input row (1-based) of the
  // group's first layout row, from `o` where given.
  SEXP result(SEXP o) const {
    Rcpp::IntegerVector row(first.size());
    for (std::size_t k = 0; k < first.size(); ++k) {
      row[k] = Rf_isNull(o) ? static_cast<int>(first[k] + 1)
                            : INTEGER(o)[first[k]];
    }
    return Rcpp::List::create(Rcpp::Named("whole") = true,
                              Rcpp::Named("group") = Rcpp::wrap(group),
                              Rcpp::Named("row") = row,
                              Rcpp::Named("from") = Rcpp::wrap(from),
                              Rcpp::Named("to") = Rcpp::wrap(to));
  }
};

// The gaps of each group, in layout order.
template <class P>
void list_gaps(const int *code, P per, R_xlen_t n, Gaps &gaps) {
  PeriodOrder<P> ord(per);
  int g = 0;
  R_xlen_t a = 0;
  while (a < n) {
    const R_xlen_t b = run_end(code, a, n);
    ++g;
    ord.take(a, b);
    double before = per(ord.at(0));
    for (R_xlen_t k = 1; k < b - a; ++k) {
      const double v = per(ord.at(k));
      if (std::isnan(v)) {
        break;
      }
      if (v - 1 > before) {
        gaps.add(g, a, before, v);
      }
      before = v;
    }
    a = b;
  }
}

} // namespace

// --- Routines --------------------------------------------------------

// Diagnostics of a panel from its ordered layout: `code`, integer group
// codes in layout order; `t`, double periods in layout order; `o`, the
// input row of each layout position (integer, 1-based; double too for
// ops_panel_repeated_cpp()) or NULL.
// Each group's rows are read in order of period (sorted here where the
// layout's periods fall within a group).
//
// ops_panel_scan_cpp(): list(size), the rows of each group in layout order
// (integer), and the panel's counts as doubles: `periods` (distinct),
// `complete` (groups with every period), `with_gaps` (groups), `missing`
// and `repeated` (rows), and the `first` and `last` period.
// [[Rcpp::export(rng = false)]]
SEXP ops_panel_scan_cpp(SEXP code, SEXP t) {
  const R_xlen_t n = check_scan_args(code, t, R_NilValue);
  return scan_groups(INTEGER(code), RealPeriods{REAL(t)}, n);
}

// ops_panel_repeated_cpp(): a logical vector in input order, TRUE for every
// row whose group has another row at its period.
// [[Rcpp::export(rng = false)]]
SEXP ops_panel_repeated_cpp(SEXP code, SEXP t, SEXP o) {
  const R_xlen_t n = check_scan_args(code, t, o, true);
  SEXP out = PROTECT(Rf_allocVector(LGLSXP, n));
  int *po = LOGICAL(out);
  const int *pc = INTEGER(code);
  RealPeriods per{REAL(t)};
  if (Rf_isNull(o)) {
    mark_repeated(pc, per, SameRows{}, n, po);
  } else if (TYPEOF(o) == INTSXP) {
    mark_repeated(pc, per, IntRows{INTEGER(o)}, n, po);
  } else {
    mark_repeated(pc, per, RealRows{REAL(o)}, n, po);
  }
  UNPROTECT(1);
  return out;
}

// ops_panel_gaps_cpp(): list(whole, group, row, from, to), one element of
// the last four per gap, `row` the input row of the first layout row of the
// gap's group (`o` as for ops_panel_grid_cpp()); `whole` alone, FALSE,
// where periods are not whole; with `beyond`, TRUE, where a period is
// infinite or beyond +-2^53.
// [[Rcpp::export(rng = false)]]
SEXP ops_panel_gaps_cpp(SEXP code, SEXP t, SEXP o) {
  const R_xlen_t n = check_scan_args(code, t, o);
  if (n > INT_MAX) {
    Rcpp::stop("gaps are listed for at most 2^31 - 1 rows");
  }
  const double *pt = REAL(t);
  const int *pc = INTEGER(code);
  Gaps gaps;
  if (clean_shape(pc, pt, n).clean) {
    // Each group's periods rise in the layout: a gap lies between two
    // successive rows of a group more than one period apart.
    int g = 1;
    R_xlen_t a = 0;
    for (R_xlen_t i = 1; i < n; ++i) {
      const bool same = pc[i] == pc[i - 1];
      g += !same;
      a = same ? a : i;
      if (same && pt[i] - 1 > pt[i - 1]) {
        gaps.add(g, a, pt[i - 1], pt[i]);
      }
    }
    return gaps.result(o);
  }
  for (R_xlen_t i = 0; i < n; ++i) {
    if (std::fabs(pt[i]) > exact_whole) {
      return beyond_exact();
    }
  }
  for (R_xlen_t i = 0; i < n; ++i) {
    if (!std::isnan(pt[i]) && !is_whole(pt[i])) {
      return Rcpp::List::create(Rcpp::Named("whole") = false);
    }
  }
  list_gaps(pc, RealPeriods{pt}, n, gaps);
  return gaps.result(o);
}
