// Compiled panel operations for Corvalen, beyond its four kernels.
//
// Rules shared by every routine below (the same as Corvalen's kernels):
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
//   into a fused multiply-add.

#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <Rcpp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <vector>

namespace {

// What a pass of the lag engine produces for each column and step.
enum Kind { PARTNERS = 0, LAG = 1, DIFF = 2, GROWTH = 3 };

// The ordered layout of a panel: group codes and periods in the order the
// engine reads them, and for each position the input row it stands for
// (`o`, 1-based, as R's order() gives it), or the identity when `o` is
// absent. Periods may be double or integer; NA_INTEGER reads as NaN.
struct Layout {
  R_xlen_t n = 0;
  const int *code = nullptr;
  const double *t_real = nullptr;
  const int *t_int = nullptr;
  const int *o_int = nullptr;
  const double *o_real = nullptr;

  bool has_periods() const { return t_real != nullptr || t_int != nullptr; }

  double period(R_xlen_t i) const {
    if (t_real != nullptr) {
      return t_real[i];
    }
    const int v = t_int[i];
    return v == NA_INTEGER ? std::numeric_limits<double>::quiet_NaN()
                           : static_cast<double>(v);
  }

  // The input row (0-based) of layout position i.
  R_xlen_t row(R_xlen_t i) const {
    if (o_int != nullptr) {
      return static_cast<R_xlen_t>(o_int[i]) - 1;
    }
    if (o_real != nullptr) {
      return static_cast<R_xlen_t>(o_real[i]) - 1;
    }
    return i;
  }
};

// One value column: its storage, read as double for differences and growth
// rates (NA_INTEGER becomes NA_REAL), and its results, one per step.
struct Column {
  int type = REALSXP;
  const double *real = nullptr;
  const int *ints = nullptr;
  std::vector<void *> out;

  double value(R_xlen_t r) const {
    if (type == REALSXP) {
      return real[r];
    }
    const int v = ints[r];
    return v == NA_INTEGER ? NA_REAL : static_cast<double>(v);
  }
};

// R's log() of a double that is not missing: log(0) is -Inf, and a
// negative number, which has none, gives NaN.
inline double r_log(double v) {
  if (v > 0) {
    return std::log(v);
  }
  return v == 0 ? -std::numeric_limits<double>::infinity()
                : std::numeric_limits<double>::quiet_NaN();
}

// Writes the results of one row r (input row) for step k, given the input
// row of its partner (-1 for none) and the row's own value `vi` as the
// column's arithmetic reads it. The rules are those of R's arithmetic on
// the columns: a difference that is missing or undefined (NaN, Inf - Inf)
// is NA_REAL, and a growth rate is NA_REAL where its difference is, and
// otherwise whatever the division (and the scale) gives.
struct Writer {
  int kind;
  bool take_log;
  double scale;
  double na;

  void partners(void *out, bool as_int, R_xlen_t r, R_xlen_t jr) const {
    if (as_int) {
      static_cast<int *>(out)[r] =
          jr < 0 ? NA_INTEGER : static_cast<int>(jr + 1);
    } else {
      static_cast<double *>(out)[r] =
          jr < 0 ? na : static_cast<double>(jr + 1);
    }
  }

  void lag(const Column &c, void *out, R_xlen_t r, R_xlen_t jr) const {
    if (c.type == REALSXP) {
      static_cast<double *>(out)[r] = jr < 0 ? na : c.real[jr];
    } else {
      static_cast<int *>(out)[r] = jr < 0 ? NA_INTEGER : c.ints[jr];
    }
  }

  void rate(const Column &c, void *out, R_xlen_t r, R_xlen_t jr,
            double vi) const {
    double *res = static_cast<double *>(out);
    if (jr < 0) {
      res[r] = na;
      return;
    }
    double vj = c.value(jr);
    if (take_log && !std::isnan(vj)) {
      vj = r_log(vj);
    }
    const double d = vi - vj;
    if (std::isnan(d)) {
      res[r] = na;
    } else if (kind == DIFF || take_log) {
      res[r] = scale == 1.0 ? d : d * scale;
    } else {
      const double q = d / vj;
      res[r] = scale == 1.0 ? q : q * scale;
    }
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

// One pass of the lag engine over a layout. Groups are taken one at a time;
// within a group the rows are read in order of period, which is the layout
// order whenever the periods rise (always, for a layout made by R's radix
// order) and otherwise a stable sort of the group's rows, so that the rule
// below never depends on the order of the rows. Rows with a missing period
// come last and have no partner.
//
// The partner of a row for a step s > 0 (a lag) is the row of its group
// whose period equals its own minus s, in double arithmetic, other than the
// row itself (a period so large that subtracting s leaves it unchanged finds
// itself). For s < 0 (a lead) it is the row whose lag of step -s is this
// row; where rounding gives several such rows, the last. Periods minus s
// rise with the periods, so one pointer per step walks each group once.
// Without periods, the partner is the row |s| places away in the group.
class Engine {
public:
  Engine(const Layout &layout, const std::vector<double> &steps,
         std::vector<Column> &cols, const Writer &writer,
         std::vector<void *> &partner_out, bool partner_int)
      : L(layout), steps(steps), cols(cols), W(writer),
        partner_out(partner_out), partner_int(partner_int),
        back(steps.size()), lo(steps.size()), hi(steps.size()),
        partner(steps.size()) {}

  Repeats run() {
    R_xlen_t gs = 0;
    while (gs < L.n) {
      R_xlen_t ge = gs + 1;
      while (ge < L.n && L.code[ge] == L.code[gs]) {
        ++ge;
      }
      group(gs, ge);
      gs = ge;
    }
    return repeats;
  }

private:
  const Layout &L;
  const std::vector<double> &steps;
  std::vector<Column> &cols;
  const Writer &W;
  std::vector<void *> &partner_out;
  bool partner_int;
  Repeats repeats;
  std::vector<R_xlen_t> sorted;
  std::vector<R_xlen_t> back, lo, hi, partner;
  // The group's positions in order of period: gs + q, or sorted[q].
  R_xlen_t gs_ = 0;
  bool in_order = true;

  R_xlen_t pos(R_xlen_t q) const { return in_order ? gs_ + q : sorted[q]; }
  double per(R_xlen_t q) const { return L.period(pos(q)); }

  void group(R_xlen_t gs, R_xlen_t ge) {
    gs_ = gs;
    const R_xlen_t m = ge - gs;
    R_xlen_t valid = m;
    if (L.has_periods()) {
      valid = order_group(gs, ge);
      if (repeats.count > 0) {
        return;
      }
    } else {
      in_order = true;
    }
    std::fill(back.begin(), back.end(), 0);
    std::fill(lo.begin(), lo.end(), 0);
    std::fill(hi.begin(), hi.end(), 0);
    for (R_xlen_t q = 0; q < m; ++q) {
      const R_xlen_t i = pos(q);
      if (q < valid) {
        if (L.has_periods()) {
          by_period(q, valid);
        } else {
          by_place(q, m);
        }
      } else {
        std::fill(partner.begin(), partner.end(), -1);
      }
      write(i);
    }
  }

  // Puts the group's rows in order of period (missing last) if they are
  // not, counts the rows that repeat a period, and returns how many rows
  // have a period.
  R_xlen_t order_group(R_xlen_t gs, R_xlen_t ge) {
    in_order = true;
    R_xlen_t first_missing = ge;
    for (R_xlen_t i = gs + 1; i < ge; ++i) {
      const double a = L.period(i - 1);
      const double b = L.period(i);
      if (std::isnan(a)) {
        if (!std::isnan(b)) {
          in_order = false;
          break;
        }
      } else if (std::isnan(b)) {
        if (first_missing == ge) {
          first_missing = i;
        }
      } else if (b < a) {
        in_order = false;
        break;
      }
    }
    if (!in_order) {
      sorted.resize(static_cast<std::size_t>(ge - gs));
      for (R_xlen_t i = gs; i < ge; ++i) {
        sorted[static_cast<std::size_t>(i - gs)] = i;
      }
      const Layout &lay = L;
      std::stable_sort(sorted.begin(), sorted.end(),
                       [&lay](R_xlen_t a, R_xlen_t b) {
                         const double ta = lay.period(a);
                         const double tb = lay.period(b);
                         return !std::isnan(ta) && (std::isnan(tb) || ta < tb);
                       });
      first_missing = ge - gs;
      while (first_missing > 0 && std::isnan(per(first_missing - 1))) {
        --first_missing;
      }
    } else {
      first_missing -= gs;
    }
    // Equal periods are neighbours now; the first row of each run of equal
    // periods is the one the others repeat.
    R_xlen_t start = 0;
    for (R_xlen_t q = 1; q < first_missing; ++q) {
      if (per(q) == per(q - 1)) {
        repeats.add(pos(q), pos(start));
      } else {
        start = q;
      }
    }
    return first_missing;
  }

  void by_period(R_xlen_t q, R_xlen_t valid) {
    const double tq = per(q);
    for (std::size_t k = 0; k < steps.size(); ++k) {
      const double s = steps[k];
      partner[k] = -1;
      if (s > 0) {
        // The first row whose period is not below t - s; it is never past
        // row q, whose own period is not below t - s.
        const double target = tq - s;
        R_xlen_t &p = back[k];
        while (p < valid && per(p) < target) {
          ++p;
        }
        if (p < valid && p != q && per(p) == target) {
          partner[k] = pos(p);
        }
      } else {
        // Rows lo..hi - 1 are those whose period minus |s| equals t.
        const double a = -s;
        R_xlen_t &l = lo[k];
        R_xlen_t &h = hi[k];
        while (l < valid && per(l) - a < tq) {
          ++l;
        }
        if (h < l) {
          h = l;
        }
        while (h < valid && per(h) - a <= tq) {
          ++h;
        }
        R_xlen_t j = h - 1;
        if (j == q) {
          --j;
        }
        if (j >= l) {
          partner[k] = pos(j);
        }
      }
    }
  }

  void by_place(R_xlen_t q, R_xlen_t m) {
    const double qd = static_cast<double>(q);
    const double left = static_cast<double>(m - 1 - q);
    for (std::size_t k = 0; k < steps.size(); ++k) {
      const double s = steps[k];
      if (s > 0) {
        partner[k] = s <= qd ? pos(q - static_cast<R_xlen_t>(s)) : -1;
      } else {
        partner[k] = -s <= left ? pos(q + static_cast<R_xlen_t>(-s)) : -1;
      }
    }
  }

  void write(R_xlen_t i) {
    const R_xlen_t r = L.row(i);
    const std::size_t ns = steps.size();
    if (W.kind == PARTNERS) {
      for (std::size_t k = 0; k < ns; ++k) {
        W.partners(partner_out[k], partner_int, r,
                   partner[k] < 0 ? -1 : L.row(partner[k]));
      }
      return;
    }
    for (std::size_t c = 0; c < cols.size(); ++c) {
      const Column &col = cols[c];
      if (W.kind == LAG) {
        for (std::size_t k = 0; k < ns; ++k) {
          W.lag(col, col.out[k], r, partner[k] < 0 ? -1 : L.row(partner[k]));
        }
        continue;
      }
      double vi = col.value(r);
      if (W.take_log && !std::isnan(vi)) {
        vi = r_log(vi);
      }
      for (std::size_t k = 0; k < ns; ++k) {
        W.rate(col, col.out[k], r, partner[k] < 0 ? -1 : L.row(partner[k]),
               vi);
      }
    }
  }
};

R_xlen_t checked_length(SEXP x, R_xlen_t n, const char *what) {
  const R_xlen_t len = Rf_xlength(x);
  if (len != n) {
    Rcpp::stop("%s has %.0f elements, not %.0f as `code`", what,
               static_cast<double>(len), static_cast<double>(n));
  }
  return len;
}

} // namespace

// The lag engine: lags, leads, differences and growth rates of every step
// in `steps` for every column of `cols`, or the partners themselves, in one
// pass over the ordered layout (`code`, `t`, `o`; see Layout and Engine).
//
// In: `code`, integer group codes in layout order; `t`, double or integer
// periods in layout order, or NULL for none; `o`, the input row of each
// layout position (integer or double, 1-based), or NULL when the layout is
// the input order; `steps`, non-zero whole numbers (double) of at most
// 2^53 in magnitude; `cols`, a list of double, integer or logical columns
// in input order; `kind`, 0 for partners, 1 lags, 2 differences, 3 growth
// rates; `take_log` and `scale` for growth rates.
// Out: list(values, repeated). `values` holds, for kind 0, one vector per
// step of the partners' input rows (1-based, NA for none; integer, or
// double on more than INT_MAX rows); otherwise one vector per column and
// step, column by column, in input order: lags of the column's type,
// differences and rates as double. Where the periods of a group repeat,
// `values` is NULL and `repeated` holds the number of rows that repeat a
// period, the layout position (1-based) of the first met, in order of
// group and period, and of the row it repeats.
// [[Rcpp::export(rng = false)]]
SEXP ops_lag_cpp(SEXP code, SEXP t, SEXP o, SEXP steps, SEXP cols, int kind,
                 bool take_log, double scale) {
  if (TYPEOF(code) != INTSXP) {
    Rcpp::stop("`code` must be an integer vector");
  }
  Layout L;
  L.n = Rf_xlength(code);
  L.code = INTEGER(code);
  if (!Rf_isNull(t)) {
    checked_length(t, L.n, "`t`");
    if (TYPEOF(t) == REALSXP) {
      L.t_real = REAL(t);
    } else if (TYPEOF(t) == INTSXP) {
      L.t_int = INTEGER(t);
    } else {
      Rcpp::stop("`t` must be a double or integer vector, or NULL");
    }
  }
  if (!Rf_isNull(o)) {
    checked_length(o, L.n, "`o`");
    if (TYPEOF(o) == INTSXP) {
      const int *p = INTEGER(o);
      for (R_xlen_t i = 0; i < L.n; ++i) {
        if (p[i] < 1 || p[i] > L.n) {
          Rcpp::stop("`o` must hold rows 1 to %.0f", static_cast<double>(L.n));
        }
      }
      L.o_int = p;
    } else if (TYPEOF(o) == REALSXP) {
      const double *p = REAL(o);
      for (R_xlen_t i = 0; i < L.n; ++i) {
        if (!(p[i] >= 1 && p[i] <= static_cast<double>(L.n)) ||
            p[i] != std::trunc(p[i])) {
          Rcpp::stop("`o` must hold rows 1 to %.0f", static_cast<double>(L.n));
        }
      }
      L.o_real = p;
    } else {
      Rcpp::stop("`o` must be an integer or double vector, or NULL");
    }
  }
  if (TYPEOF(steps) != REALSXP || Rf_xlength(steps) == 0) {
    Rcpp::stop("`steps` must be a non-empty double vector");
  }
  std::vector<double> step(REAL(steps), REAL(steps) + Rf_xlength(steps));
  for (double s : step) {
    if (!(std::fabs(s) <= 9007199254740992.0) || s == 0 || s != std::trunc(s)) {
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
    checked_length(col, L.n, "a column of `cols`");
  }

  // Every element of every result is written once, since `o` visits every
  // row once; results are allocated without initialising them.
  const std::size_t ns = step.size();
  const bool partner_int = L.n <= INT_MAX;
  Rcpp::List values(kind == PARTNERS ? static_cast<R_xlen_t>(ns)
                                     : ncol * static_cast<R_xlen_t>(ns));
  std::vector<Column> columns(static_cast<std::size_t>(ncol));
  std::vector<void *> partner_out(kind == PARTNERS ? ns : 0);
  for (std::size_t k = 0; k < partner_out.size(); ++k) {
    SEXP v = Rf_allocVector(partner_int ? INTSXP : REALSXP, L.n);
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
      SEXP v = Rf_allocVector(out_type, L.n);
      SET_VECTOR_ELT(values, c * static_cast<R_xlen_t>(ns) +
                                 static_cast<R_xlen_t>(k), v);
      cc.out.push_back(out_type == REALSXP ? static_cast<void *>(REAL(v))
                       : out_type == INTSXP ? static_cast<void *>(INTEGER(v))
                                            : static_cast<void *>(LOGICAL(v)));
    }
  }

  const Writer writer{kind, take_log, scale, NA_REAL};
  Engine engine(L, step, columns, writer, partner_out, partner_int);
  const Repeats rep = engine.run();
  if (rep.count > 0) {
    Rcpp::NumericVector repeated = Rcpp::NumericVector::create(
        rep.count, static_cast<double>(rep.first + 1),
        static_cast<double>(rep.earlier + 1));
    return Rcpp::List::create(Rcpp::Named("values") = R_NilValue,
                              Rcpp::Named("repeated") = repeated);
  }
  return Rcpp::List::create(Rcpp::Named("values") = values,
                            Rcpp::Named("repeated") = R_NilValue);
}
