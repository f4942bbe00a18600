// The short path of the usual lag calls (one plain numeric column, a
// prepared panel in one piece or integer ids with double periods): checked
// and laid out here in one compiled call, ending in ops_lag_cpp(); NULL
// for every other call, which R then checks and runs.

#include "ops.h"

using namespace corvalen;

namespace {
// Whether `n` are steps the lag functions accept: non-zero whole numbers
// within +-2^53, none missing, none repeated (integer or double, without a
// class; a few, as the caller makes sure). Fills `out` with them as
// doubles.
bool valid_steps(SEXP n, std::vector<double> &out) {
  const int type = TYPEOF(n);
  const R_xlen_t k = Rf_xlength(n);
  if ((type != INTSXP && type != REALSXP) || OBJECT(n) || k == 0) {
    return false;
  }
  out.resize(static_cast<std::size_t>(k));
  for (R_xlen_t i = 0; i < k; ++i) {
    double s;
    if (type == INTSXP) {
      const int v = INTEGER(n)[i];
      if (v == NA_INTEGER) {
        return false;
      }
      s = v;
    } else {
      s = REAL(n)[i];
    }
    if (!lag_step(s)) {
      return false;
    }
    // (A few steps: each is compared with those before it.)
    for (R_xlen_t j = 0; j < i; ++j) {
      if (out[static_cast<std::size_t>(j)] == s) {
        return false;
      }
    }
    out[static_cast<std::size_t>(i)] = s;
  }
  return true;
}

// The most rows that ops_lag_quick_cpp() lays out itself.
constexpr R_xlen_t quick_order_rows = R_xlen_t{1} << 20;

// Whether `x` is TRUE or FALSE, as isTRUE() or isFALSE() finds it.
inline bool is_flag(SEXP x) {
  return TYPEOF(x) == LGLSXP && Rf_xlength(x) == 1 &&
         LOGICAL(x)[0] != NA_LOGICAL;
}
// The order of rows by id and then period that order(g, t, na.last = TRUE,
// method = "radix") gives (1-based), for integer ids whose range is at most
// `max_range`: the rows counted into their ids' places (missing ids last),
// then each id's rows sorted by period, ties in input order. False, with
// `o` untouched, for ids over a wider range.
bool order_ids_periods(const int *g, const double *t, R_xlen_t n,
                       R_xlen_t max_range, int *o) {
  int lo = INT_MAX, hi = INT_MIN;
  for (R_xlen_t i = 0; i < n; ++i) {
    if (g[i] != NA_INTEGER) {
      lo = std::min(lo, g[i]);
      hi = std::max(hi, g[i]);
    }
  }
  const R_xlen_t range =
      lo > hi ? 0 : static_cast<R_xlen_t>(hi) - static_cast<R_xlen_t>(lo) + 1;
  if (range > max_range) {
    return false;
  }
  // Slot `range` holds the missing ids.
  std::vector<R_xlen_t> start(static_cast<std::size_t>(range) + 2, 0);
  auto slot = [&](int v) {
    return v == NA_INTEGER ? range
                           : static_cast<R_xlen_t>(v) - static_cast<R_xlen_t>(lo);
  };
  for (R_xlen_t i = 0; i < n; ++i) {
    ++start[static_cast<std::size_t>(slot(g[i]) + 1)];
  }
  for (R_xlen_t s = 0; s <= range; ++s) {
    start[static_cast<std::size_t>(s + 1)] += start[static_cast<std::size_t>(s)];
  }
  std::vector<R_xlen_t> next(start.begin(), start.end() - 1);
  for (R_xlen_t i = 0; i < n; ++i) {
    o[next[static_cast<std::size_t>(slot(g[i]))]++] = static_cast<int>(i + 1);
  }
  auto before = [t](int a, int b) { return period_before(t[a - 1], t[b - 1]); };
  for (R_xlen_t s = 0; s <= range; ++s) {
    int *first = o + start[static_cast<std::size_t>(s)];
    int *last = o + start[static_cast<std::size_t>(s + 1)];
    if (last - first <= 32) {
      // Insertion sort, stable: a row moves only past rows it sorts before.
      for (int *p = first + 1; p < last; ++p) {
        const int r = *p;
        int *q = p;
        for (; q > first && before(r, q[-1]); --q) {
          *q = q[-1];
        }
        *q = r;
      }
    } else {
      std::stable_sort(first, last, before);
    }
  }
  return true;
}
// The answer where the engine ran but gave no values: list(stale) where
// the ids or periods of the panel changed since it was made, or
// list(repeated, o) where periods repeat within a group, `repeated` as
// ops_lag() reports it and `o` the layout's input rows (NULL for the input
// order), for the caller to raise its error from without running the
// engine again. A plain list, without a class: values are a vector or a
// data frame, so that two primitive tests tell a report apart.
SEXP lag_report(SEXP r, bool stale, SEXP o) {
  if (stale) {
    return Rcpp::List::create(Rcpp::Named("stale") = true);
  }
  return Rcpp::List::create(Rcpp::Named("repeated") = VECTOR_ELT(r, 1),
                            Rcpp::Named("o") = o);
}

}  // namespace

// The usual calls of Corvalen's panel_lag(), panel_diff() and
// panel_growth(), checked and run in one call, since on small panels the
// checks cost more in R than the engine does: one plain numeric column `x`
// (double, integer or logical, without a class; without dimensions for
// lags), `sorted` TRUE or FALSE, steps `n` as the lag functions accept
// them, and either a prepared panel `g` in one piece (`t_given` FALSE) or
// integer ids `g` with double periods `t`. `labels` holds the names of
// steps -9 to 9 for the kind. Gives the values as ops_lag() does (one
// step, the vector itself); a report (see lag_report()) where the engine
// found the panel stale or its periods repeated; or NULL, before any work,
// for any other call, which the general path then checks and runs:
// invalid steps, more than nine steps or steps beyond 9, a panel in parts
// or one whose fields the engine refuses.
// [[Rcpp::export(rng = false)]]
SEXP ops_lag_quick_cpp(SEXP x, SEXP g, SEXP t, bool t_given, SEXP n,
                       SEXP sorted, int kind, SEXP log, SEXP scale,
                       SEXP labels) {
  const int xtype = TYPEOF(x);
  if (OBJECT(x) || (xtype != REALSXP && xtype != INTSXP && xtype != LGLSXP) ||
      (kind == LAG && !Rf_isNull(Rf_getAttrib(x, R_DimSymbol))) ||
      !is_flag(sorted) || kind < LAG || kind > GROWTH || !is_flag(log) ||
      OBJECT(scale) || Rf_xlength(scale) != 1 ||
      (TYPEOF(scale) != REALSXP && TYPEOF(scale) != INTSXP)) {
    return R_NilValue;
  }
  LagRequest req;
  req.kind = kind;
  req.take_log = LOGICAL(log)[0] != 0;
  req.scale = Rf_asReal(scale);  // (an integer NA becomes NA_real_)
  if (!std::isfinite(req.scale)) {
    return R_NilValue;
  }
  const R_xlen_t nx = Rf_xlength(x);
  PanelFields panel{};
  if (t_given) {
    // (Ids held as a matrix are refused by the general path.)
    if (TYPEOF(g) != INTSXP || OBJECT(g) || Rf_xlength(g) != nx ||
        !Rf_isNull(Rf_getAttrib(g, R_DimSymbol)) ||
        TYPEOF(t) != REALSXP || OBJECT(t) || Rf_xlength(t) != nx) {
      return R_NilValue;
    }
  } else {
    if (TYPEOF(g) != VECSXP || !Rf_inherits(g, "corvalen_panel")) {
      return R_NilValue;
    }
    panel = panel_fields(g);
    if (!Rf_isNull(panel.cuts) || !Rf_isNumeric(panel.rows) ||
        Rf_xlength(panel.rows) != 1 ||
        Rf_asReal(panel.rows) != static_cast<double>(nx)) {
      return R_NilValue;
    }
  }
  // (Of more than nine steps, none is read here.)
  std::vector<double> step;
  if (Rf_xlength(n) > 9 || !valid_steps(n, step)) {
    return R_NilValue;
  }
  SEXP names = R_NilValue;
  if (step.size() > 1) {
    if (TYPEOF(labels) != STRSXP || Rf_xlength(labels) != 19) {
      return R_NilValue;
    }
    for (double st : step) {
      if (std::fabs(st) > 9) {
        return R_NilValue;
      }
    }
    names = Rf_allocVector(STRSXP, static_cast<R_xlen_t>(step.size()));
    for (std::size_t k = 0; k < step.size(); ++k) {
      SET_STRING_ELT(names, static_cast<R_xlen_t>(k),
                     STRING_ELT(labels, static_cast<R_xlen_t>(step[k]) + 9));
    }
  }
  PROTECT(names);
  SEXP steps = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(step.size())));
  std::copy(step.begin(), step.end(), REAL(steps));
  SEXP cols = PROTECT(Rf_allocVector(VECSXP, 1));
  SET_VECTOR_ELT(cols, 0, x);
  req.steps = steps;
  req.cols = cols;
  req.labels = names;

  SEXP r = R_NilValue;
  SEXP o = R_NilValue;
  if (t_given) {
    const int *pg = INTEGER(g);
    bool in_order = LOGICAL(sorted)[0] != 0;
    if (!in_order) {
      // Integer ids in order are their own layout.
      in_order = true;
      for (R_xlen_t i = 0; i < nx && in_order; ++i) {
        in_order = pg[i] != NA_INTEGER && (i == 0 || pg[i - 1] <= pg[i]);
      }
    }
    req.code = g;
    req.t = t;
    if (!in_order) {
      // The rows laid out here, or beyond a million rows or so (where R's
      // radix order takes less time than these sorts) and for ids spread
      // wide, by R's order(g, t, na.last = TRUE, method = "radix").
      if (nx <= quick_order_rows) {
        o = Rf_allocVector(INTSXP, nx);
        if (!order_ids_periods(pg, REAL(t), nx, 4 * nx + 1024, INTEGER(o))) {
          o = R_NilValue;
        }
      }
      PROTECT(o);
      if (Rf_isNull(o)) {
        Rcpp::Function order("order", R_BaseNamespace);
        o = order(g, t, Rcpp::Named("na.last") = true,
                  Rcpp::Named("method") = "radix");
      }
      UNPROTECT(1);
      req.o = o;
      req.input_order = true;
    }
    PROTECT(o);
    if (Rf_isNull(o) || TYPEOF(o) == INTSXP) {
      r = run_lag(req);
    }
  } else {
    PROTECT(o);
    SEXP source = panel.source;
    SEXP fused = panel.fused;
    req.expect = panel.fingerprint;
    if (TYPEOF(source) == VECSXP && !Rf_isNull(req.expect) &&
        TYPEOF(fused) == LGLSXP && Rf_xlength(fused) == 1 &&
        LOGICAL(fused)[0] == TRUE) {
      // The engine checks the fingerprints of the ids and periods the panel
      // was made from in its pass, where they are the layout.
      static const char *const source_fields[2] = {"g", "t"};
      SEXP gt[2];
      elements(source, source_fields, 2, gt);
      req.code = gt[0];
      req.t = gt[1];
      req.check = LagRequest::HASH;
    } else if (TYPEOF(panel.code) != VECSXP && TYPEOF(panel.t) != VECSXP &&
               TYPEOF(panel.o) != VECSXP) {
      // ... and otherwise before it.
      req.code = panel.code;
      req.t = panel.t;
      req.o = o = panel.o;
      if (Rf_isNull(source)) {
        req.expect = R_NilValue;
      } else {
        req.source = source;
        req.check = LagRequest::SOURCE;
      }
    }
    // A panel whose fields the engine refuses (altered by hand) takes the
    // general path, which says what is wrong with it.
    if (req.code != R_NilValue) {
      try {
        r = run_lag(req);
      } catch (Rcpp::exception &) {
        r = R_NilValue;
      }
    }
  }
  PROTECT(r);
  SEXP out = R_NilValue;
  if (!Rf_isNull(r)) {
    SEXP values = VECTOR_ELT(r, 0);
    if (!Rf_isNull(values)) {
      out = step.size() > 1 ? values : VECTOR_ELT(values, 0);
    } else {
      // Fingerprints not as expected: taken in the pass, the engine gives
      // the new ones; checked before it, it made no pass.
      const bool stale =
          (req.check == LagRequest::HASH && VECTOR_ELT(r, 2) != req.expect) ||
          (req.check == LagRequest::SOURCE && Rf_isNull(VECTOR_ELT(r, 1)));
      out = lag_report(r, stale, o);
    }
  }
  UNPROTECT(5);
  return out;
}
