// The complete grid of (group, period) pairs of a panel, with the input
// row of each pair or NA, and the grid's id columns.

#include "ops.h"

using namespace corvalen;

namespace {

// The id columns of a grid: for each group of the layout, a run of its
// ids, taken from vectors of ids per group (the group's index) or per input
// row (the input row of the group's first layout row), each given the
// attributes of a prototype; or, without id vectors, the group's number.
class GridIds {
 public:
  GridIds(SEXP ids, SEXP protos, bool per_row, R_xlen_t len)
      : protos_(protos), per_row_(per_row) {
    const R_xlen_t k = Rf_isNull(ids) ? 0 : Rf_xlength(ids);
    out_ = Rcpp::List(k ? k : 1);
    for (R_xlen_t j = 0; j < (k ? k : 1); ++j) {
      Column c;
      c.src = k ? VECTOR_ELT(ids, j) : R_NilValue;
      c.type = k ? TYPEOF(c.src) : NILSXP;
      // The ids' data where they have it (not an unexpanded ALTREP
      // vector such as 1:n, whose elements are read one by one).
      if (c.type == LGLSXP || c.type == INTSXP) {
        c.src_int = static_cast<const int *>(DATAPTR_OR_NULL(c.src));
      } else if (c.type == REALSXP) {
        c.src_real = static_cast<const double *>(DATAPTR_OR_NULL(c.src));
      }
      SEXP out = Rf_allocVector(k ? c.type : INTSXP, len);
      out_[j] = out;
      c.out = out;
      if (c.type == REALSXP) {
        c.out_real = REAL(out);
      } else if (c.type != STRSXP) {
        c.out_int = c.type == LGLSXP ? LOGICAL(out) : INTEGER(out);
      }
      cols_.push_back(c);
    }
  }
  // Checks the id vectors: atomic vectors of logical, integer, double or
  // character type, as long as the panel (per row) or its groups.
  static void check(SEXP ids, SEXP protos, bool per_row, R_xlen_t n,
                    R_xlen_t groups) {
    if (Rf_isNull(ids)) {
      return;
    }
    if (TYPEOF(ids) != VECSXP || TYPEOF(protos) != VECSXP ||
        Rf_xlength(protos) != Rf_xlength(ids)) {
      Rcpp::stop("`ids` and `protos` must be lists of the same length");
    }
    for (R_xlen_t j = 0; j < Rf_xlength(ids); ++j) {
      SEXP col = VECTOR_ELT(ids, j);
      const int type = TYPEOF(col);
      if (type != LGLSXP && type != INTSXP && type != REALSXP &&
          type != STRSXP) {
        Rcpp::stop("`ids` must hold logical, integer, double or character "
                   "vectors");
      }
      checked_length(col, per_row ? n : groups, "an element of `ids`");
      if (TYPEOF(VECTOR_ELT(protos, j)) != type) {
        Rcpp::stop("`protos` must match the types of `ids`");
      }
    }
  }
  // Rows from..from+count-1 of the grid belong to group `group` (0-based),
  // whose first layout row is input row `row` (0-based).
  void fill(R_xlen_t from, R_xlen_t count, R_xlen_t group, R_xlen_t row) {
    const R_xlen_t at = per_row_ ? row : group;
    for (const Column &c : cols_) {
      switch (c.type) {
      case NILSXP:
        std::fill(c.out_int + from, c.out_int + from + count,
                  static_cast<int>(group + 1));
        break;
      case LGLSXP:
        std::fill(c.out_int + from, c.out_int + from + count,
                  c.src_int ? c.src_int[at] : LOGICAL_ELT(c.src, at));
        break;
      case INTSXP:
        std::fill(c.out_int + from, c.out_int + from + count,
                  c.src_int ? c.src_int[at] : INTEGER_ELT(c.src, at));
        break;
      case REALSXP:
        std::fill(c.out_real + from, c.out_real + from + count,
                  c.src_real ? c.src_real[at] : REAL_ELT(c.src, at));
        break;
      default: {
        SEXP v = STRING_ELT(c.src, at);
        for (R_xlen_t k = from; k < from + count; ++k) {
          SET_STRING_ELT(c.out, k, v);
        }
      }
      }
    }
  }
  // Where there is one id column of integers (or the group numbers): its
  // data, for a writer that fills it along with its other columns, and
  // the id of a group (as for fill()); nullptr otherwise.
  int *one_int_column() const {
    const Column &c = cols_[0];
    return cols_.size() == 1 && c.type != REALSXP && c.type != STRSXP
               ? c.out_int
               : nullptr;
  }
  int int_id(R_xlen_t group, R_xlen_t row) const {
    const Column &c = cols_[0];
    const R_xlen_t at = per_row_ ? row : group;
    if (c.type == NILSXP) {
      return static_cast<int>(group + 1);
    }
    if (c.src_int) {
      return c.src_int[at];
    }
    return c.type == LGLSXP ? LOGICAL_ELT(c.src, at) : INTEGER_ELT(c.src, at);
  }

  // The id columns (with their prototypes' attributes), or the group
  // numbers.
  SEXP result() {
    if (cols_[0].type == NILSXP) {
      return out_[0];
    }
    for (std::size_t j = 0; j < cols_.size(); ++j) {
      DUPLICATE_ATTRIB(cols_[j].out, VECTOR_ELT(protos_, j));
    }
    return out_;
  }

 private:
  // An id vector (NILSXP: the group numbers) and its column in the grid.
  struct Column {
    int type;
    SEXP src, out;
    const int *src_int = nullptr;
    const double *src_real = nullptr;
    int *out_int = nullptr;
    double *out_real = nullptr;
  };
  SEXP protos_;
  bool per_row_;
  Rcpp::List out_;
  std::vector<Column> cols_;
};

// Builds a grid's columns once its size is known: ids, periods (integers
// with `int_periods`) and the input row of each pair (NA where the panel
// lacks it).
struct GridColumns {
  GridIds ids;
  Rcpp::RObject period;
  Rcpp::IntegerVector row;
  bool has_ids;
  double *period_real = nullptr;
  int *period_int = nullptr;

  GridColumns(SEXP id_src, SEXP protos, bool per_row, R_xlen_t len,
              bool int_periods)
      : ids(id_src, protos, per_row, len),
        period(Rf_allocVector(int_periods ? INTSXP : REALSXP, len)),
        row(Rcpp::no_init(len)), has_ids(!Rf_isNull(id_src)) {
    if (int_periods) {
      period_int = INTEGER(period);
    } else {
      period_real = REAL(period);
    }
  }

  void put_period(R_xlen_t at, double v) {
    if (period_int) {
      period_int[at] = static_cast<int>(v);
    } else {
      period_real[at] = v;
    }
  }
  SEXP result() {
    return Rcpp::List::create(
        Rcpp::Named("whole") = true, Rcpp::Named("repeated") = 0,
        Rcpp::Named(has_ids ? "ids" : "group") = ids.result(),
        Rcpp::Named("period") = period, Rcpp::Named("row") = row);
  }
};

// The answer for a grid of more than 2^31 - 1 rows, which is not made.
SEXP grid_too_large(double total) {
  return Rcpp::List::create(Rcpp::Named("whole") = true,
                            Rcpp::Named("repeated") = 0,
                            Rcpp::Named("size") = total);
}

// The grid of (group, period) pairs: per group, every whole period from its
// first to its last (or from `lo` to `hi` for all groups where they are
// given), with the input row of the pair or NA. Periods must be whole
// numbers and must not repeat within a group (checked by the caller).
template <class P, class Rows>
SEXP make_grid(const int *code, P per, Rows row, R_xlen_t n, bool span_panel,
               double lo, double hi, bool int_periods, SEXP ids, SEXP protos,
               bool id_rows) {
  // Each group's span: its first and last period (missing periods last).
  PeriodOrder<P> ord(per);
  auto span = [&](R_xlen_t a, R_xlen_t b, double &first, double &end) {
    ord.take(a, b);
    if (span_panel) {
      first = lo;
      end = hi;
      return;
    }
    first = per(ord.at(0));
    end = first;
    for (R_xlen_t k = b - a - 1; k >= 0; --k) {
      if (!std::isnan(per(ord.at(k)))) {
        end = per(ord.at(k));
        break;
      }
    }
  };
  // First the size, then the grid.
  double total = 0;
  R_xlen_t a = 0;
  while (a < n) {
    const R_xlen_t b = run_end(code, a, n);
    double first, end;
    span(a, b, first, end);
    if (!std::isnan(first) && !std::isnan(end)) {
      total += end - first + 1;
    }
    a = b;
  }
  // A grid beyond 2^31 - 1 rows is not made: its size alone comes back.
  if (total > static_cast<double>(INT_MAX)) {
    return grid_too_large(total);
  }
  GridColumns out(ids, protos, id_rows, static_cast<R_xlen_t>(total),
                  int_periods);
  R_xlen_t at = 0;
  R_xlen_t g = 0;
  a = 0;
  while (a < n) {
    const R_xlen_t b = run_end(code, a, n);
    double first, end;
    span(a, b, first, end);
    const R_xlen_t from = at;
    if (!std::isnan(first) && !std::isnan(end)) {
      R_xlen_t k = 0;
      // Counted rather than stepped until `end`: first + j is exact for
      // periods within exact_whole, where v += 1 would stop growing at
      // 2^53.
      const R_xlen_t len = static_cast<R_xlen_t>(end - first) + 1;
      for (R_xlen_t j = 0; j < len; ++j) {
        const double v = first + static_cast<double>(j);
        while (k < b - a && per(ord.at(k)) < v) {
          ++k;
        }
        out.put_period(at, v);
        out.row[at] = k < b - a && per(ord.at(k)) == v
                          ? static_cast<int>(row(ord.at(k)) + 1)
                          : NA_INTEGER;
        ++at;
      }
    }
    out.ids.fill(from, at - from, g, row(a));
    ++g;
    a = b;
  }
  return out.result();
}

// The same grid where the periods are clean (clean_shape()): each group's
// rows are its distinct periods in order, so a group's span runs from its
// first row's period to its last's, and each row is written at its
// period's place in the span, where the other places hold NA.
template <class Rows>
SEXP make_clean_grid(const int *code, const double *t, Rows row, R_xlen_t n,
                     R_xlen_t groups, bool span_panel, double lo, double hi,
                     bool int_periods, SEXP ids, SEXP protos, bool id_rows) {
  // The last layout row of each group, stored at every row.
  std::vector<R_xlen_t> last(static_cast<std::size_t>(groups));
  R_xlen_t g = 0;
  for (R_xlen_t i = 1; i < n; ++i) {
    last[static_cast<std::size_t>(g)] = i - 1;
    g += code[i] != code[i - 1];
  }
  if (groups) {
    last[static_cast<std::size_t>(groups - 1)] = n - 1;
  }
  double total = 0;
  if (span_panel) {
    total = groups ? static_cast<double>(groups) * (hi - lo + 1) : 0;
  } else {
    R_xlen_t a = 0;
    for (R_xlen_t end : last) {
      total += t[end] - t[a] + 1;
      a = end + 1;
    }
  }
  if (total > static_cast<double>(INT_MAX)) {
    return grid_too_large(total);
  }
  GridColumns out(ids, protos, id_rows, static_cast<R_xlen_t>(total),
                  int_periods);
  int *at_row = out.row.begin();
  int *id_int = out.ids.one_int_column();
  R_xlen_t at = 0;
  R_xlen_t a = 0;
  for (R_xlen_t j = 0; j < groups; ++j) {
    const R_xlen_t b = last[static_cast<std::size_t>(j)] + 1;
    const double first = span_panel ? lo : t[a];
    const R_xlen_t len =
        static_cast<R_xlen_t>((span_panel ? hi : t[b - 1]) - first) + 1;
    // One loop writes the periods, NA rows and (where there is one
    // column of integer ids) the ids of the group's span; each row then
    // lands at its period's place in it.
    const int id = id_int ? out.ids.int_id(j, row(a)) : 0;
    double v = first;
    for (R_xlen_t k = at; k < at + len; ++k) {
      out.put_period(k, v);
      at_row[k] = NA_INTEGER;
      if (id_int) {
        id_int[k] = id;
      }
      v += 1;
    }
    for (R_xlen_t k = a; k < b; ++k) {
      at_row[at + static_cast<R_xlen_t>(t[k] - first)] =
          static_cast<int>(row(k) + 1);
    }
    if (!id_int) {
      out.ids.fill(at, len, j, row(a));
    }
    at += len;
    a = b;
  }
  return out.result();
}

} // namespace

// ops_panel_grid_cpp(): list(group, period, row), one element per (group,
// period) pair of the grid: each group's own span, or with `span_panel` the
// panel's first to last period for every group; periods as integers with
// `int_periods` where they fit. With `ids`, a list of id vectors (per
// input row with `id_rows`, otherwise per group in layout order), the list
// holds `ids`, the grid's id columns with the attributes of `protos`, in
// place of `group`. Where the periods are not whole numbers, infinite or
// beyond +-2^53, or repeat within a group, no grid is made: the list then
// holds `whole`, `beyond` or `repeated` (the rows that share their period)
// only.
// [[Rcpp::export(rng = false)]]
SEXP ops_panel_grid_cpp(SEXP code, SEXP t, SEXP o, bool span_panel,
                        bool int_periods, SEXP ids, SEXP protos,
                        bool id_rows) {
  const R_xlen_t n = check_scan_args(code, t, o);
  if (n > INT_MAX) {
    Rcpp::stop("a grid is made for at most 2^31 - 1 rows");
  }
  const double *pt = REAL(t);
  const int *pc = INTEGER(code);
  const Shape shape = clean_shape(pc, pt, n);
  GridIds::check(ids, protos, id_rows, n, shape.groups);
  if (shape.clean) {
    const bool ints = int_periods && shape.lo >= -INT_MAX;
    if (Rf_isNull(o)) {
      return make_clean_grid(pc, pt, SameRows{}, n, shape.groups, span_panel,
                             shape.lo, shape.hi, ints, ids, protos, id_rows);
    }
    return make_clean_grid(pc, pt, IntRows{INTEGER(o)}, n, shape.groups,
                           span_panel, shape.lo, shape.hi, ints, ids, protos,
                           id_rows);
  }
  double lo = R_PosInf, hi = R_NegInf;
  for (R_xlen_t i = 0; i < n; ++i) {
    const double v = pt[i];
    if (!std::isnan(v)) {
      if (std::fabs(v) > exact_whole) {
        return beyond_exact();
      }
      if (!is_whole(v)) {
        return Rcpp::List::create(Rcpp::Named("whole") = false);
      }
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
  if (!(lo <= hi)) {
    lo = hi = NA_REAL;
  }
  RealPeriods per{pt};
  // Rows that share their period within their group leave a pair without
  // a single row.
  PeriodOrder<RealPeriods> ord(per);
  double repeated = 0;
  for (R_xlen_t a = 0, b; a < n; a = b) {
    b = run_end(pc, a, n);
    ord.take(a, b);
    for (R_xlen_t k = 0; k < b - a; ++k) {
      const double v = per(ord.at(k));
      repeated += !std::isnan(v) &&
                  ((k > 0 && per(ord.at(k - 1)) == v) ||
                   (k + 1 < b - a && per(ord.at(k + 1)) == v));
    }
  }
  if (repeated > 0) {
    return Rcpp::List::create(Rcpp::Named("whole") = true,
                              Rcpp::Named("repeated") = repeated);
  }
  int_periods = int_periods && (std::isnan(lo) ||
                                (lo >= -INT_MAX && hi <= INT_MAX));
  if (Rf_isNull(o)) {
    return make_grid(pc, per, SameRows{}, n, span_panel, lo, hi, int_periods,
                     ids, protos, id_rows);
  }
  return make_grid(pc, per, IntRows{INTEGER(o)}, n, span_panel, lo, hi,
                   int_periods, ids, protos, id_rows);
}
