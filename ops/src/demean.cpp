// The within transform of several factors at once: each column less the
// effects of every factor, the effects of the factor of most levels
// eliminated and the others' found by conjugate gradients. The rows are read in one canonical
// order, fixed by the factors' values (by the factor of most levels, then
// by the others in their order, then by the periods), so that every sum
// is taken in an order that does not depend on where the rows stand in
// the input; sums of the data are long double, rounded once, and the
// iteration's arithmetic is plain double, one thread, one order.

#include "ops.h"

using namespace corvalen;

namespace {

// --- Value ranks of ids ----------------------------------------------

// Dense 0-based ranks of 64-bit keys by value: equal keys share a rank
// and a smaller key has a smaller rank. Distinct keys are found through an
// open-addressing table, sorted, and numbered.
std::vector<int> rank_keys(const std::vector<uint64_t> &key, int &levels) {
  const std::size_t n = key.size();
  std::size_t size = 16;
  while (size < 2 * n) {
    size <<= 1;
  }
  const std::size_t mask = size - 1;
  std::vector<int> slot(size, -1);
  std::vector<uint64_t> distinct;
  std::vector<int> first(n);
  for (std::size_t i = 0; i < n; ++i) {
    const uint64_t k = key[i];
    std::size_t h = static_cast<std::size_t>((k * 0x9E3779B97F4A7C15ULL) >> 32) & mask;
    while (slot[h] >= 0 && distinct[static_cast<std::size_t>(slot[h])] != k) {
      h = (h + 1) & mask;
    }
    if (slot[h] < 0) {
      slot[h] = static_cast<int>(distinct.size());
      distinct.push_back(k);
    }
    first[i] = slot[h];
  }
  std::vector<int> by_value(distinct.size());
  for (std::size_t d = 0; d < distinct.size(); ++d) {
    by_value[d] = static_cast<int>(d);
  }
  std::sort(by_value.begin(), by_value.end(), [&](int a, int b) {
    return distinct[static_cast<std::size_t>(a)] <
           distinct[static_cast<std::size_t>(b)];
  });
  std::vector<int> rank(distinct.size());
  for (std::size_t r = 0; r < by_value.size(); ++r) {
    rank[static_cast<std::size_t>(by_value[r])] = static_cast<int>(r);
  }
  for (std::size_t i = 0; i < n; ++i) {
    first[i] = rank[static_cast<std::size_t>(first[i])];
  }
  levels = static_cast<int>(distinct.size());
  return first;
}

// An int read so that unsigned order is its signed order.
inline uint32_t ordered_bits(int v) {
  return static_cast<uint32_t>(v) ^ 0x80000000U;
}

// The ranks of one factor, given as one or more integer keys per row
// (several id columns, or the two halves of 64-bit ids): rows rank by the
// first key, then the second, and so on. NA_INTEGER is a value like any
// other here (the caller has made every missing id one key). A single key
// of small range is ranked by counting.
std::vector<int> factor_ranks(SEXP keys, R_xlen_t n, int &levels) {
  const R_xlen_t nk = Rf_xlength(keys);
  const int *k0 = INTEGER(VECTOR_ELT(keys, 0));
  std::vector<int> rank;
  int lo = INT_MAX, hi = INT_MIN;
  for (R_xlen_t i = 0; i < n; ++i) {
    lo = std::min(lo, k0[i]);
    hi = std::max(hi, k0[i]);
  }
  const double range = n ? static_cast<double>(hi) - lo + 1 : 0;
  if (range <= 2.0 * static_cast<double>(n) + 1024) {
    std::vector<int> table(static_cast<std::size_t>(range), -1);
    for (R_xlen_t i = 0; i < n; ++i) {
      table[static_cast<std::size_t>(static_cast<int64_t>(k0[i]) - lo)] = 0;
    }
    int next = 0;
    for (int &v : table) {
      if (v == 0) {
        v = next++;
      }
    }
    rank.resize(static_cast<std::size_t>(n));
    for (R_xlen_t i = 0; i < n; ++i) {
      rank[static_cast<std::size_t>(i)] =
          table[static_cast<std::size_t>(static_cast<int64_t>(k0[i]) - lo)];
    }
    levels = next;
  } else {
    std::vector<uint64_t> key(static_cast<std::size_t>(n));
    for (R_xlen_t i = 0; i < n; ++i) {
      key[static_cast<std::size_t>(i)] = ordered_bits(k0[i]);
    }
    rank = rank_keys(key, levels);
  }
  for (R_xlen_t k = 1; k < nk; ++k) {
    const int *kk = INTEGER(VECTOR_ELT(keys, k));
    std::vector<uint64_t> key(static_cast<std::size_t>(n));
    for (R_xlen_t i = 0; i < n; ++i) {
      key[static_cast<std::size_t>(i)] =
          (static_cast<uint64_t>(rank[static_cast<std::size_t>(i)]) << 32) |
          ordered_bits(kk[i]);
    }
    rank = rank_keys(key, levels);
  }
  return rank;
}

// --- The rows in canonical order -------------------------------------

// The rows of a column's computation in canonical order: at(i) the input
// row of position i (`row`, 32-bit: the engine takes at most INT_MAX
// rows; or i itself where the input is in canonical order and every row
// is used: `identity`); the first factor's level l at
// positions start[l] .. start[l + 1] - 1; `code[j]` the level of the j-th
// other factor at each position.
struct Design {
  std::vector<int> row;
  bool identity = false;
  R_xlen_t rows = 0;
  std::vector<R_xlen_t> start;
  std::vector<std::vector<int>> code;
  std::vector<int> levels; // of the first factor, then of the others
  R_xlen_t size() const { return rows; }
  R_xlen_t at(std::size_t i) const {
    return identity ? static_cast<R_xlen_t>(i) : row[i];
  }
  int factors() const { return static_cast<int>(levels.size()); }
};

// Whether input row i sorts before row j by the sort keys `key` (most
// significant first).
inline bool key_before(const std::vector<const std::vector<int> *> &key,
                       R_xlen_t i, R_xlen_t j) {
  for (const std::vector<int> *k : key) {
    const int a = (*k)[static_cast<std::size_t>(i)];
    const int b = (*k)[static_cast<std::size_t>(j)];
    if (a != b) {
      return a < b;
    }
  }
  return false;
}

// The design of the rows that `keep` marks (input order), from the ranks
// of the factors `use` (the first the leading factor) and the sort keys
// `extra` (the periods' ranks, of `extra_levels` levels) that only order
// the rows. Rows already in order (the usual case) are taken as they
// stand; otherwise they are sorted by a stable counting sort on each key,
// the least significant first. The ranks of the factors are moved into
// the design where the rows are taken as they stand.
Design make_design(std::vector<std::vector<int>> &ranks,
                   const std::vector<int> &levels, const std::vector<int> &use,
                   const std::vector<int> *extra, int extra_levels,
                   const std::vector<char> &keep) {
  const R_xlen_t n = static_cast<R_xlen_t>(keep.size());
  std::vector<const std::vector<int> *> key;
  std::vector<int> key_levels;
  Design d;
  for (int u : use) {
    d.levels.push_back(levels[static_cast<std::size_t>(u)]);
    key.push_back(&ranks[static_cast<std::size_t>(u)]);
    key_levels.push_back(levels[static_cast<std::size_t>(u)]);
  }
  if (extra != nullptr) {
    key.push_back(extra);
    key_levels.push_back(extra_levels);
  }
  bool sorted = true;
  R_xlen_t last = -1;
  for (R_xlen_t i = 0; i < n; ++i) {
    if (keep[static_cast<std::size_t>(i)]) {
      if (last >= 0 && key_before(key, i, last)) {
        sorted = false;
      }
      ++d.rows;
      last = i;
    }
  }
  d.identity = sorted && d.rows == n;
  if (!d.identity) {
    d.row.reserve(static_cast<std::size_t>(d.rows));
    for (R_xlen_t i = 0; i < n; ++i) {
      if (keep[static_cast<std::size_t>(i)]) {
        d.row.push_back(static_cast<int>(i));
      }
    }
  }
  if (!sorted) {
    std::vector<int> next(d.row.size());
    std::vector<R_xlen_t> count;
    for (std::size_t k = key.size(); k-- > 0;) {
      const std::vector<int> &r = *key[k];
      count.assign(static_cast<std::size_t>(key_levels[k]) + 1, 0);
      for (int i : d.row) {
        ++count[static_cast<std::size_t>(r[static_cast<std::size_t>(i)]) + 1];
      }
      for (std::size_t l = 1; l < count.size(); ++l) {
        count[l] += count[l - 1];
      }
      for (int i : d.row) {
        next[static_cast<std::size_t>(
            count[static_cast<std::size_t>(r[static_cast<std::size_t>(i)])]++)] = i;
      }
      d.row.swap(next);
    }
  }
  const std::vector<int> &lead = *key[0];
  const int nl = d.levels[0];
  d.start.assign(static_cast<std::size_t>(nl) + 1, 0);
  for (std::size_t i = 0; i < static_cast<std::size_t>(d.rows); ++i) {
    ++d.start[static_cast<std::size_t>(lead[static_cast<std::size_t>(d.at(i))]) + 1];
  }
  for (int l = 0; l < nl; ++l) {
    d.start[static_cast<std::size_t>(l) + 1] += d.start[static_cast<std::size_t>(l)];
  }
  d.code.resize(use.size() - 1);
  for (std::size_t j = 1; j < use.size(); ++j) {
    std::vector<int> &r = ranks[static_cast<std::size_t>(use[j])];
    std::vector<int> &c = d.code[j - 1];
    if (d.identity) {
      c.swap(r);
      continue;
    }
    c.resize(d.row.size());
    for (std::size_t i = 0; i < d.row.size(); ++i) {
      c[i] = r[static_cast<std::size_t>(d.row[i])];
    }
  }
  return d;
}

// The positions of `d` that `keep` (by position) marks, as a design of
// their own: the canonical order of a subset is the subset of the order.
Design subset_design(const Design &d, const std::vector<char> &keep) {
  Design s;
  s.levels = d.levels;
  s.code.resize(d.code.size());
  s.start.assign(d.start.size(), 0);
  const int nl = d.levels[0];
  for (int l = 0; l < nl; ++l) {
    for (R_xlen_t i = d.start[static_cast<std::size_t>(l)];
         i < d.start[static_cast<std::size_t>(l) + 1]; ++i) {
      if (keep[static_cast<std::size_t>(i)]) {
        s.row.push_back(static_cast<int>(d.at(static_cast<std::size_t>(i))));
        for (std::size_t j = 0; j < d.code.size(); ++j) {
          s.code[j].push_back(d.code[j][static_cast<std::size_t>(i)]);
        }
      }
    }
    s.start[static_cast<std::size_t>(l) + 1] =
        static_cast<R_xlen_t>(s.row.size());
  }
  s.rows = static_cast<R_xlen_t>(s.row.size());
  return s;
}

// The number of rows of each level of each factor.
std::vector<std::vector<R_xlen_t>> level_sizes(const Design &d) {
  std::vector<std::vector<R_xlen_t>> size(static_cast<std::size_t>(d.factors()));
  const int nl = d.levels[0];
  size[0].resize(static_cast<std::size_t>(nl));
  for (int l = 0; l < nl; ++l) {
    size[0][static_cast<std::size_t>(l)] =
        d.start[static_cast<std::size_t>(l) + 1] - d.start[static_cast<std::size_t>(l)];
  }
  for (std::size_t j = 0; j < d.code.size(); ++j) {
    std::vector<R_xlen_t> &s = size[j + 1];
    s.assign(static_cast<std::size_t>(d.levels[j + 1]), 0);
    for (int c : d.code[j]) {
      ++s[static_cast<std::size_t>(c)];
    }
  }
  return size;
}

// Marks, by position, the rows that are alone in their level of some
// factor; with `repeat`, marks them again on the rows left until none is
// left alone (dropping a row can leave another alone). Returns how many
// rows were marked.
R_xlen_t mark_singletons(const Design &d, bool repeat, std::vector<char> &alone) {
  alone.assign(static_cast<std::size_t>(d.size()), 0);
  std::vector<std::vector<R_xlen_t>> size = level_sizes(d);
  const std::size_t nf = size.size();
  R_xlen_t marked = 0;
  bool again = true;
  while (again) {
    again = false;
    for (int l = 0; l < d.levels[0]; ++l) {
      const std::size_t ls = static_cast<std::size_t>(l);
      for (R_xlen_t i = d.start[ls]; i < d.start[ls + 1]; ++i) {
        const std::size_t is = static_cast<std::size_t>(i);
        if (alone[is]) {
          continue;
        }
        bool single = size[0][ls] == 1;
        for (std::size_t f = 1; f < nf && !single; ++f) {
          single = size[f][static_cast<std::size_t>(d.code[f - 1][is])] == 1;
        }
        if (!single) {
          continue;
        }
        alone[is] = 1;
        ++marked;
        if (repeat) {
          --size[0][ls];
          for (std::size_t f = 1; f < nf; ++f) {
            --size[f][static_cast<std::size_t>(d.code[f - 1][is])];
          }
          again = true;
        }
      }
    }
  }
  return marked;
}

// --- The iteration ---------------------------------------------------
//
// The first factor's coefficients follow from the others': each level's
// is the weighted mean of x less the others' effects over its rows. What
// is left is a linear system in the other factors' coefficients z,
// A z = b, with A = D'W(I - P)D and b = D'W(I - P)x, where D gives each
// row the sum of its levels' coefficients, W the weights and P the
// weighted means over the first factor's levels. A is symmetric and
// positive semi-definite, so the system is solved by conjugate gradients,
// preconditioned by each level's sum of weights.

// The weighted means of the first factor's levels: each level's weights
// summed (long double, rounded once) and x's mean as the package's group
// means round it.
struct Lead {
  std::vector<double> weight, mean;
};

// The product A v for the coefficients v (one block per factor other
// than the first, at `offset`), into `out`: for each level of the first
// factor, its rows' sums u of v's coefficients less their weighted mean,
// times the weights, summed into each factor's levels. One pass over the
// rows, a run of the first factor at a time (its sums kept in `u`).
template <bool Weighted>
void apply(const Design &d, const double *w, const Lead &lead,
           const std::vector<std::size_t> &offset, const std::vector<double> &v,
           std::vector<double> &out, std::vector<double> &u) {
  const std::size_t n_other = d.code.size();
  std::fill(out.begin(), out.end(), 0.0);
  const int *c1 = d.code[0].data();
  const double *v1 = v.data() + offset[0];
  double *o1 = out.data() + offset[0];
  for (int l = 0; l < d.levels[0]; ++l) {
    const std::size_t ls = static_cast<std::size_t>(l);
    const R_xlen_t a = d.start[ls];
    const R_xlen_t len = d.start[ls + 1] - a;
    if (lead.weight[ls] == 0) {
      continue;
    }
    double s = 0;
    for (R_xlen_t k = 0; k < len; ++k) {
      const R_xlen_t i = a + k;
      double ui = v1[c1[i]];
      for (std::size_t j = 1; j < n_other; ++j) {
        ui += v[offset[j] + static_cast<std::size_t>(d.code[j][static_cast<std::size_t>(i)])];
      }
      u[static_cast<std::size_t>(k)] = ui;
      s += Weighted ? w[i] * ui : ui;
    }
    const double m = s / lead.weight[ls];
    for (R_xlen_t k = 0; k < len; ++k) {
      const R_xlen_t i = a + k;
      const double r = u[static_cast<std::size_t>(k)] - m;
      const double wr = Weighted ? w[i] * r : r;
      o1[c1[i]] += wr;
      for (std::size_t j = 1; j < n_other; ++j) {
        out[offset[j] + static_cast<std::size_t>(d.code[j][static_cast<std::size_t>(i)])] += wr;
      }
    }
  }
}

// What the iteration of one column ends with.
struct Outcome {
  int iterations = 0;
  double change = 0;
  bool converged = true;
};

// The directions in which A is singular: within each connected set of
// levels (levels joined by sharing a row), the indicator of one factor's
// levels, whose effects the first factor absorbs. The right-hand side and
// every residual of the iteration are kept free of them (their rounding
// errors would otherwise grow without bound once the system is solved).
struct NullSpace {
  std::vector<int> set;         // per coefficient, its set of levels (-1: empty)
  std::vector<std::size_t> end; // per factor, the end of its coefficients
  int sets = 0;
  mutable std::vector<double> sum, count;

  NullSpace(const Design &d, const std::vector<std::size_t> &offset,
            const std::vector<double> &diag) {
    const std::size_t nl = static_cast<std::size_t>(d.levels[0]);
    const std::size_t m = diag.size();
    std::vector<std::size_t> parent(nl + m);
    for (std::size_t i = 0; i < parent.size(); ++i) {
      parent[i] = i;
    }
    auto root = [&](std::size_t i) {
      while (parent[i] != i) {
        parent[i] = parent[parent[i]];
        i = parent[i];
      }
      return i;
    };
    for (std::size_t l = 0; l < nl; ++l) {
      for (R_xlen_t i = d.start[l]; i < d.start[l + 1]; ++i) {
        for (std::size_t j = 0; j < d.code.size(); ++j) {
          const std::size_t a = root(l);
          const std::size_t b = root(nl + offset[j] +
                                     static_cast<std::size_t>(d.code[j][static_cast<std::size_t>(i)]));
          if (a != b) {
            parent[std::max(a, b)] = std::min(a, b);
          }
        }
      }
    }
    std::vector<int> label(nl + m, -1);
    set.assign(m, -1);
    for (std::size_t i = 0; i < m; ++i) {
      if (diag[i] != 0) {
        int &k = label[root(nl + i)];
        if (k < 0) {
          k = sets++;
        }
        set[i] = k;
      }
    }
    for (std::size_t f = 0; f < offset.size(); ++f) {
      end.push_back(f + 1 < offset.size() ? offset[f + 1] : m);
    }
  }

  // Subtracts from v, over each factor's levels of each set, their mean.
  void remove(std::vector<double> &v) const {
    std::size_t from = 0;
    for (std::size_t to : end) {
      sum.assign(static_cast<std::size_t>(sets), 0.0);
      count.assign(static_cast<std::size_t>(sets), 0.0);
      for (std::size_t i = from; i < to; ++i) {
        if (set[i] >= 0) {
          sum[static_cast<std::size_t>(set[i])] += v[i];
          count[static_cast<std::size_t>(set[i])] += 1;
        }
      }
      for (std::size_t i = from; i < to; ++i) {
        if (set[i] >= 0) {
          const std::size_t k = static_cast<std::size_t>(set[i]);
          v[i] -= sum[k] / count[k];
        }
      }
      from = to;
    }
  }
};

// The dot product of two vectors, in index order.
inline double dot(const std::vector<double> &a, const std::vector<double> &b) {
  double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    s += a[i] * b[i];
  }
  return s;
}

// Solves A z = b from z = 0 by preconditioned conjugate gradients (the
// preconditioner: each level's sum of weights `diag`, 0 for empty levels,
// which stay out). After each iteration, the change of z is the sum over
// the factors of the largest change of one of their coefficients; it stops
// once that is at most `bound`, or after `max_iter` iterations, or where
// the change is no longer a number, or where the system is solved exactly
// (a residual of zero; the change is then reported as 0).
template <bool Weighted>
Outcome conjugate_gradients(const Design &d, const double *w, const Lead &lead,
                            const std::vector<std::size_t> &offset,
                            const std::vector<double> &diag,
                            const NullSpace &null, const std::vector<double> &b,
                            double bound, int max_iter, std::vector<double> &z) {
  const std::size_t m = b.size();
  R_xlen_t longest = 0;
  for (int l = 0; l < d.levels[0]; ++l) {
    longest = std::max(longest, d.start[static_cast<std::size_t>(l) + 1] -
                                    d.start[static_cast<std::size_t>(l)]);
  }
  std::vector<double> u(static_cast<std::size_t>(longest));
  std::vector<double> r(b), s(m), p(m), q(m);
  null.remove(r);
  auto precondition = [&]() {
    for (std::size_t i = 0; i < m; ++i) {
      s[i] = diag[i] == 0 ? 0 : r[i] / diag[i];
    }
  };
  precondition();
  p = s;
  double rho = dot(r, s);
  z.assign(m, 0.0);
  Outcome out;
  out.change = 0;
  // (A residual of exactly zero, or a step along which A is zero, means
  // the system is solved.)
  bool solved = rho == 0;
  while (!solved && out.iterations < max_iter) {
    ++out.iterations;
    apply<Weighted>(d, w, lead, offset, p, q, u);
    const double curve = dot(p, q);
    if (curve == 0) {
      solved = true;
      break;
    }
    const double alpha = rho / curve;
    double change = 0;
    for (std::size_t f = 0; f < offset.size(); ++f) {
      const std::size_t end = f + 1 < offset.size() ? offset[f + 1] : m;
      double most = 0;
      for (std::size_t i = offset[f]; i < end; ++i) {
        const double step = alpha * p[i];
        z[i] += step;
        most = std::max(most, std::fabs(step));
      }
      change += most;
    }
    for (std::size_t i = 0; i < m; ++i) {
      r[i] -= alpha * q[i];
    }
    null.remove(r);
    out.change = std::isnan(alpha) ? alpha : change;
    if (!(out.change > bound)) {
      break;
    }
    precondition();
    const double next = dot(r, s);
    const double beta = next / rho;
    for (std::size_t i = 0; i < m; ++i) {
      p[i] = s[i] + beta * p[i];
    }
    rho = next;
    solved = rho == 0;
  }
  if (solved) {
    out.change = 0;
  }
  out.converged = solved || !(out.change > bound);
  return out;
}

// Values of the input rows of a design, gathered into its positions, the
// rows ahead fetched early when the design's rows are not in input order.
template <class V>
std::vector<double> gather(const Design &d, V value) {
  const std::size_t n = static_cast<std::size_t>(d.size());
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!d.identity && i + fetch_ahead < n) {
      __builtin_prefetch(value.address(d.row[i + fetch_ahead]));
    }
    out[i] = value(d.at(i));
  }
  return out;
}

// The n elements of `v` at the positions that `keep` marks.
std::vector<double> subset_values(const double *v, std::size_t n,
                                  const std::vector<char> &keep) {
  std::vector<double> out;
  for (std::size_t i = 0; i < n; ++i) {
    if (keep[i]) {
      out.push_back(v[i]);
    }
  }
  return out;
}

// The values of a column at the positions of a design, read through the
// design's rows (never copied: a copy in canonical order would take as
// much memory as the result), the rows ahead fetched early where they are
// not in input order.
struct PlacedValues {
  const Design &d;
  ColumnValues x;
  double operator()(std::size_t i) const {
    if (!d.identity && i + fetch_ahead < d.row.size()) {
      __builtin_prefetch(x.address(d.row[i + fetch_ahead]));
    }
    return x(d.at(i));
  }
};

// One column, its values `x` and weights `w` at the design's positions:
// the sums over the levels, the iteration, and each row's value less
// every factor's effect (in the order of `order`, the factors' places in
// the design listed in the order the user gave them), written at its
// input row of `res`. Rows of a level whose weights sum to zero get
// NA_real_. The sets of connected levels depend on the design and the
// weights only: `null` keeps them for the next column of the same design
// (empty, it is filled here).
template <bool Weighted>
Outcome solve(const Design &d, PlacedValues x, const double *w, double tol,
              int max_iter, const std::vector<int> &order, double *res,
              std::unique_ptr<NullSpace> &null) {
  const std::size_t nf = static_cast<std::size_t>(d.factors());
  const std::size_t nl = static_cast<std::size_t>(d.levels[0]);
  // The first factor's sums of w * x and of w, and every other level's sum
  // of weights, in long double, rounded once.
  Lead lead;
  lead.weight.resize(nl);
  lead.mean.resize(nl);
  std::vector<double> sum_x(nl);
  std::vector<std::size_t> offset;
  std::size_t m = 0;
  for (std::size_t f = 1; f < nf; ++f) {
    offset.push_back(m);
    m += static_cast<std::size_t>(d.levels[f]);
  }
  // And b: the weighted deviations of x from its first-factor means,
  // summed over each other level (long double, rounded once). Both are
  // taken run by run of the first factor, its rows read a second time
  // while they are in cache.
  std::vector<long double> other_w(m, 0.0L), lb(m, 0.0L);
  double scale = 0;
  for (std::size_t l = 0; l < nl; ++l) {
    long double sx = 0, sw = 0;
    for (R_xlen_t i = d.start[l]; i < d.start[l + 1]; ++i) {
      const std::size_t is = static_cast<std::size_t>(i);
      const long double wi = Weighted ? static_cast<long double>(w[i]) : 1.0L;
      const double xi = x(is);
      sx += wi * static_cast<long double>(xi);
      sw += wi;
      scale = std::max(scale, std::fabs(xi));
      for (std::size_t j = 0; j + 1 < nf; ++j) {
        other_w[offset[j] + static_cast<std::size_t>(d.code[j][is])] += wi;
      }
    }
    sum_x[l] = sum_to_double(sx);
    lead.weight[l] = sum_to_double(sw);
    lead.mean[l] = sw == 0 ? 0 : static_cast<double>(sx / sw);
    for (R_xlen_t i = d.start[l]; nf > 1 && i < d.start[l + 1]; ++i) {
      const std::size_t is = static_cast<std::size_t>(i);
      const double dev = x(is) - lead.mean[l];
      const long double p = Weighted ? static_cast<long double>(w[i]) * dev
                                     : static_cast<long double>(dev);
      for (std::size_t j = 0; j + 1 < nf; ++j) {
        lb[offset[j] + static_cast<std::size_t>(d.code[j][is])] += p;
      }
    }
  }
  std::vector<double> diag(m), b(m);
  for (std::size_t i = 0; i < m; ++i) {
    diag[i] = sum_to_double(other_w[i]);
    b[i] = sum_to_double(lb[i]);
  }
  std::vector<long double>().swap(other_w);
  std::vector<long double>().swap(lb);
  Outcome r;
  r.iterations = 1;
  std::vector<double> z;
  std::vector<double> effect(lead.mean);
  if (nf > 1) {
    if (!null) {
      null.reset(new NullSpace(d, offset, diag));
    }
    r = conjugate_gradients<Weighted>(d, w, lead, offset, diag, *null, b,
                                      tol * (scale > 0 ? scale : 1), max_iter, z);
    // The first factor's effects given the others': (sum of w * x less
    // the sum of w times the others' effects) over the sum of weights.
    for (std::size_t l = 0; l < nl; ++l) {
      double s = 0;
      for (R_xlen_t i = d.start[l]; i < d.start[l + 1]; ++i) {
        const std::size_t is = static_cast<std::size_t>(i);
        double v = 0;
        for (std::size_t j = 0; j + 1 < nf; ++j) {
          v += z[offset[j] + static_cast<std::size_t>(d.code[j][is])];
        }
        s += Weighted ? w[i] * v : v;
      }
      effect[l] = lead.weight[l] == 0 ? 0 : (sum_x[l] - s) / lead.weight[l];
    }
  }
  const bool undefined = std::isnan(r.change) || !std::isfinite(scale);
  const std::size_t n = static_cast<std::size_t>(d.size());
  for (std::size_t l = 0; l < nl; ++l) {
    for (R_xlen_t i = d.start[l]; i < d.start[l + 1]; ++i) {
      const std::size_t is = static_cast<std::size_t>(i);
      if (!d.identity && is + fetch_ahead < n) {
        __builtin_prefetch(res + d.row[is + fetch_ahead], 1);
      }
      double v = x(is);
      bool empty = false;
      for (int f : order) {
        if (f == 0) {
          empty = empty || lead.weight[l] == 0;
          v = v - effect[l];
        } else {
          const std::size_t fs = static_cast<std::size_t>(f);
          const std::size_t c = offset[fs - 1] +
                                static_cast<std::size_t>(d.code[fs - 1][is]);
          empty = empty || diag[c] == 0;
          v = v - z[c];
        }
      }
      res[d.at(is)] = empty ? NA_REAL : undefined ? R_NaN : v;
    }
  }
  return r;
}

// Whether every level of factor a (ranks ra) holds one level of factor b
// among the rows that `keep` marks.
bool nested_in(const std::vector<int> &ra, int la, const std::vector<int> &rb,
               const std::vector<char> &keep) {
  std::vector<int> seen(static_cast<std::size_t>(la), -1);
  for (std::size_t i = 0; i < ra.size(); ++i) {
    if (!keep[i]) {
      continue;
    }
    int &s = seen[static_cast<std::size_t>(ra[i])];
    if (s < 0) {
      s = rb[i];
    } else if (s != rb[i]) {
      return false;
    }
  }
  return true;
}

} // namespace

// The within transform of several factors. `keys`: one list per factor of
// integer keys in input order whose value order fixes the canonical order
// (equal ids have equal keys); `drop`: NULL, or logical per row, TRUE for
// rows left out (a missing id that is not a group); `tkey`: NULL, or
// integer keys of the periods, which only order the rows; `cols`: the
// columns; `w`: NULL or double weights (not missing where the rows are
// used: the caller drops rows with a missing weight through `drop`);
// `drop_singletons`: leave out, repeatedly, rows alone in a level.
// Out: list(values, iterations, change, converged, singletons, nested,
// levels): `values` one double per row and column, in input order; per
// column the iterations taken, the last one's change, whether it met the
// tolerance, and the rows alone in a level (or left out as such);
// `nested`, pairs (a, b), 1-based, of factor a nested in factor b, b then
// left out; `levels` the factors' numbers of levels.
// [[Rcpp::export(rng = false)]]
SEXP ops_demean_cpp(SEXP keys, SEXP drop, SEXP tkey, SEXP cols, SEXP w,
                    double tol, int max_iter, bool drop_singletons) {
  if (TYPEOF(keys) != VECSXP || Rf_xlength(keys) < 1 || Rf_xlength(keys) > 8) {
    Rcpp::stop("`keys` must be a list of 1 to 8 factors' keys");
  }
  if (TYPEOF(cols) != VECSXP || Rf_xlength(cols) < 1) {
    Rcpp::stop("`cols` must be a list of at least one column");
  }
  const R_xlen_t n = Rf_xlength(VECTOR_ELT(cols, 0));
  const R_xlen_t ncol = check_value_cols(cols, n);
  if (n > INT_MAX) {
    Rcpp::stop("the demeaning takes at most 2^31 - 1 rows");
  }
  const int nf = static_cast<int>(Rf_xlength(keys));
  for (int f = 0; f < nf; ++f) {
    SEXP k = VECTOR_ELT(keys, f);
    if (TYPEOF(k) != VECSXP || Rf_xlength(k) < 1) {
      Rcpp::stop("each factor's keys must be a list of integer vectors");
    }
    for (R_xlen_t j = 0; j < Rf_xlength(k); ++j) {
      if (TYPEOF(VECTOR_ELT(k, j)) != INTSXP) {
        Rcpp::stop("each factor's keys must be a list of integer vectors");
      }
      checked_length(VECTOR_ELT(k, j), n, "a factor's key", "`cols`");
    }
  }
  if (!Rf_isNull(drop)) {
    if (TYPEOF(drop) != LGLSXP) {
      Rcpp::stop("`drop` must be a logical vector or NULL");
    }
    checked_length(drop, n, "`drop`", "`cols`");
  }
  if (!Rf_isNull(tkey)) {
    if (TYPEOF(tkey) != INTSXP) {
      Rcpp::stop("`tkey` must be an integer vector or NULL");
    }
    checked_length(tkey, n, "`tkey`", "`cols`");
  }
  if (!Rf_isNull(w)) {
    if (TYPEOF(w) != REALSXP) {
      Rcpp::stop("`w` must be a double vector or NULL");
    }
    checked_length(w, n, "`w`", "`cols`");
  }
  if (!(tol > 0) || max_iter < 1) {
    Rcpp::stop("`tol` must be positive and `max_iter` at least 1");
  }

  std::vector<std::vector<int>> ranks(static_cast<std::size_t>(nf));
  std::vector<int> levels(static_cast<std::size_t>(nf));
  for (int f = 0; f < nf; ++f) {
    ranks[static_cast<std::size_t>(f)] =
        factor_ranks(VECTOR_ELT(keys, f), n, levels[static_cast<std::size_t>(f)]);
  }
  std::vector<int> textra;
  int tl = 0;
  if (!Rf_isNull(tkey)) {
    SEXP one = PROTECT(Rf_allocVector(VECSXP, 1));
    SET_VECTOR_ELT(one, 0, tkey);
    textra = factor_ranks(one, n, tl);
    UNPROTECT(1);
  }
  std::vector<char> keep(static_cast<std::size_t>(n), 1);
  if (!Rf_isNull(drop)) {
    const int *dr = LOGICAL(drop);
    for (R_xlen_t i = 0; i < n; ++i) {
      keep[static_cast<std::size_t>(i)] = dr[i] != TRUE;
    }
  }

  // A factor in which another is nested adds nothing: it is left out.
  std::vector<char> active(static_cast<std::size_t>(nf), 1);
  std::vector<int> nested;
  // (Without rows, no factor is nested in another.)
  const bool any_row = std::find(keep.begin(), keep.end(), 1) != keep.end();
  for (int a = 0; a < nf && any_row; ++a) {
    for (int b = 0; b < nf; ++b) {
      if (a == b || !active[static_cast<std::size_t>(a)] ||
          !active[static_cast<std::size_t>(b)]) {
        continue;
      }
      if (nested_in(ranks[static_cast<std::size_t>(a)], levels[static_cast<std::size_t>(a)],
                    ranks[static_cast<std::size_t>(b)], keep)) {
        nested.push_back(a + 1);
        nested.push_back(b + 1);
        active[static_cast<std::size_t>(b)] = 0;
      }
    }
  }
  // The leading factor: the active one of most levels (the first such).
  std::vector<int> use;
  int lead = -1;
  for (int f = 0; f < nf; ++f) {
    if (active[static_cast<std::size_t>(f)] &&
        (lead < 0 || levels[static_cast<std::size_t>(f)] > levels[static_cast<std::size_t>(lead)])) {
      lead = f;
    }
  }
  use.push_back(lead);
  for (int f = 0; f < nf; ++f) {
    if (active[static_cast<std::size_t>(f)] && f != lead) {
      use.push_back(f);
    }
  }
  // The factors' places in the design, in the user's order.
  std::vector<int> order;
  for (int f = 0; f < nf; ++f) {
    for (std::size_t u = 0; u < use.size(); ++u) {
      if (use[u] == f) {
        order.push_back(static_cast<int>(u));
      }
    }
  }
  const Design all = make_design(ranks, levels, use,
                                 textra.empty() ? nullptr : &textra, tl, keep);
  // The ranks and the rows kept are no longer needed.
  std::vector<std::vector<int>>().swap(ranks);
  std::vector<char>().swap(keep);

  const double *pw = Rf_isNull(w) ? nullptr : REAL(w);
  SEXP values = PROTECT(Rf_allocVector(VECSXP, ncol));
  SEXP iterations = PROTECT(Rf_allocVector(INTSXP, ncol));
  SEXP change = PROTECT(Rf_allocVector(REALSXP, ncol));
  SEXP alone = PROTECT(Rf_allocVector(REALSXP, ncol));
  SEXP done = PROTECT(Rf_allocVector(LGLSXP, ncol));
  // The rows alone in a level, found once for the columns that use every
  // row of the design.
  std::vector<char> shared;
  R_xlen_t shared_singles = -1, own_singles = 0;
  std::unique_ptr<NullSpace> shared_null;
  // The weights at the design's positions (read in place where the design
  // is the input order).
  std::vector<double> wall;
  if (pw != nullptr && !all.identity) {
    wall = gather(all, ColumnValues(pw));
  }
  const double *w_all = pw == nullptr ? nullptr : all.identity ? pw : wall.data();
  const std::size_t n_all = static_cast<std::size_t>(all.size());
  for (R_xlen_t c = 0; c < ncol; ++c) {
    SEXP col = VECTOR_ELT(cols, c);
    SEXP out = Rf_allocVector(REALSXP, n);
    SET_VECTOR_ELT(values, c, out);
    double *res = REAL(out);
    std::fill(res, res + n, NA_REAL);
    // The column's rows: those of the design whose value is not missing.
    const ColumnValues x(col);
    const PlacedValues at_all{all, x};
    // (Where the design holds every row, in whatever order, the column is
    // read in input order.)
    bool every = true;
    if (static_cast<R_xlen_t>(n_all) == n) {
      for (R_xlen_t i = 0; i < n && every; ++i) {
        every = !std::isnan(x(i));
      }
    } else {
      for (std::size_t i = 0; i < n_all && every; ++i) {
        every = !std::isnan(at_all(i));
      }
    }
    Design part;
    const double *wp = w_all;
    std::vector<double> wpart;
    if (!every) {
      std::vector<char> here(n_all);
      for (std::size_t i = 0; i < n_all; ++i) {
        here[i] = !std::isnan(at_all(i));
      }
      part = subset_design(all, here);
      if (pw != nullptr) {
        wpart = subset_values(w_all, n_all, here);
        wp = wpart.data();
      }
    }
    const Design *d = every ? &all : &part;
    std::vector<char> own;
    if (!every || shared_singles < 0) {
      own_singles = mark_singletons(*d, drop_singletons, own);
      if (every) {
        shared_singles = own_singles;
        shared.swap(own);
      }
    }
    const R_xlen_t singles = every ? shared_singles : own_singles;
    const std::vector<char> &single = every ? shared : own;
    REAL(alone)[c] = static_cast<double>(singles);
    Design kept;
    std::vector<double> wkept;
    if (drop_singletons && singles > 0) {
      std::vector<char> stay(single.size());
      for (std::size_t i = 0; i < single.size(); ++i) {
        stay[i] = !single[i];
      }
      const std::size_t nd = static_cast<std::size_t>(d->size());
      kept = subset_design(*d, stay);
      if (pw != nullptr) {
        wkept = subset_values(wp, nd, stay);
        wp = wkept.data();
      }
      d = &kept;
    }
    std::unique_ptr<NullSpace> own_null;
    std::unique_ptr<NullSpace> &null = d == &all ? shared_null : own_null;
    const Outcome r =
        pw != nullptr
            ? solve<true>(*d, PlacedValues{*d, x}, wp, tol, max_iter, order,
                          res, null)
            : solve<false>(*d, PlacedValues{*d, x}, nullptr, tol, max_iter,
                           order, res, null);
    INTEGER(iterations)[c] = r.iterations;
    REAL(change)[c] = r.change;
    LOGICAL(done)[c] = r.converged;
  }
  SEXP nest = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(nested.size())));
  std::copy(nested.begin(), nested.end(), INTEGER(nest));
  SEXP lev = PROTECT(Rf_allocVector(INTSXP, nf));
  std::copy(levels.begin(), levels.end(), INTEGER(lev));
  const SEXP parts[] = {values, iterations, change, done, alone, nest, lev};
  const char *names[] = {"values", "iterations", "change", "converged",
                         "singletons", "nested", "levels"};
  const int k = 7;
  SEXP ans = PROTECT(Rf_allocVector(VECSXP, k));
  SEXP nm = PROTECT(Rf_allocVector(STRSXP, k));
  for (int i = 0; i < k; ++i) {
    SET_VECTOR_ELT(ans, i, parts[i]);
    SET_STRING_ELT(nm, i, Rf_mkChar(names[i]));
  }
  Rf_setAttrib(ans, R_NamesSymbol, nm);
  UNPROTECT(9);
  return ans;
}
