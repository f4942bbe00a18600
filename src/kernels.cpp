// Panel kernels over parallel vectors, one element per row.
//
// Rules shared by every kernel below:
// - Lengths and row indices are R_xlen_t; each kernel reads the lengths once
//   and checks them before it allocates anything.
// - "Missing" means NA or any other NaN (std::isnan, which is true for
//   exactly the values R's ISNAN is true for); +-Inf is never missing.
// - Adjacent group codes compare with plain integer ==, so two NA_INTEGER
//   codes belong to one group. Only neighbouring rows are ever compared.
// - Inputs are read in place through raw pointers and never written to.
// - Sums accumulate in long double (the 80-bit x87 format on x86_64) and are
//   rounded to double once, when stored. Everything else is plain double
//   arithmetic with one rounding per operation.

// The results must not depend on the flags of whoever builds the package.
// Contracting a*b + c into a fused multiply-add changes the last bits, and
// both compilers may do it once FMA instructions are enabled (for example by
// -march=native), so switch contraction off for this translation unit. The
// pragma comes before every include so that all code here shares one set of
// optimisation options and inlining across it is unaffected. gcc is also
// asked to vectorise loops at -O2 (clang does by default); element-wise
// double operations give the same bits in vector registers.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off", "tree-vectorize")
#endif

#include "kernels.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

// The row loops of the two per-row kernels are also compiled for AVX2, and
// the loader picks that copy on processors that have it (an ifunc, hence
// glibc on x86_64 only, with gcc or clang 14 or later). Twice as many rows
// per instruction matters here: the forward transform divides in every row,
// and first differences compute five columns. Both copies perform the same
// IEEE operations element by element, without contraction, so they give the
// same bits. Defining CORVALEN_NO_CLONES builds the portable copy alone,
// which is how its tests run on machines that would pick the AVX2 copy.
#if defined(__x86_64__) && defined(__GLIBC__) && defined(__GNUC__) &&      \
    (!defined(__clang__) || __clang_major__ >= 14) &&                        \
    !defined(CORVALEN_NO_CLONES)
#define CORVALEN_AVX2_CLONE __attribute__((target_clones("avx2", "default")))
#else
#define CORVALEN_AVX2_CLONE
#endif

using Rcpp::IntegerVector;
using Rcpp::List;
using Rcpp::LogicalVector;
using Rcpp::NumericVector;

// A large result vector usually comes from fresh pages of the system, and
// the first write to each 4 KiB page faults: on virtual machines that costs
// more than the kernel's arithmetic. Where Linux offers transparent huge
// pages on request, ask for them on the whole pages inside the vector before
// the first write, so that one fault maps 2 MiB. Memory that the allocator
// hands out again is already mapped, and advising it only costs time, so
// the advice is given only when the vector's first whole page is not yet
// resident. This is advice and nothing else: where it is unsupported or
// refused, nothing changes.
template <typename T>
static void advise_huge_pages(T *data, R_xlen_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const std::size_t bytes = sizeof(T) * static_cast<std::size_t>(n);
  const std::size_t huge_page = std::size_t(2) << 20;
  if (bytes < 4 * huge_page) {
    return;
  }
  static const std::uintptr_t page =
      static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (first + page - 1) & ~(page - 1);
  const std::uintptr_t end = (first + bytes) & ~(page - 1);
  unsigned char resident = 0;
  if (mincore(reinterpret_cast<void *>(begin), page, &resident) == 0 &&
      (resident & 1) == 0) {
    (void)madvise(reinterpret_cast<void *>(begin), end - begin,
                  MADV_HUGEPAGE);
  }
#else
  (void)data;
  (void)n;
#endif
}

// Weighted mean of x with weights w over the rows where neither value is
// missing. Both the products and the sums are formed in long double and the
// quotient is rounded to double once. Returns NA_REAL when there is no row,
// when every row is skipped, or when the kept weights sum to exactly zero; a
// NaN sum (0 * Inf, Inf - Inf) gives NaN. Weights of any sign are used as
// they are.
double cpp_weighted_mean(NumericVector x, NumericVector w) {
  const R_xlen_t n = x.size();
  if (w.size() != n) {
    Rcpp::stop("cpp_weighted_mean: x and w must have equal length");
  }
  if (n == 0) {
    return NA_REAL;
  }
  const double *px = x.begin();
  const double *pw = w.begin();
  long double num = 0.0L;
  long double den = 0.0L;
  for (R_xlen_t i = 0; i < n; ++i) {
    const double xi = px[i];
    const double wi = pw[i];
    if (std::isnan(xi) || std::isnan(wi)) {
      continue;
    }
    num += static_cast<long double>(wi) * static_cast<long double>(xi);
    den += wi;
  }
  if (den == 0.0L) {
    return NA_REAL;
  }
  return static_cast<double>(num / den);
}

// Reverse cumulative sum within each run of equal adjacent group codes: row i
// receives the sum of the non-missing values of x from row i to the last row
// of its run. A missing value adds nothing, so its row receives the sum of
// the rows after it (0 at the end of a run). A code that comes back after
// other codes starts a new run.
//
// The sum is accumulated from the last row of the run backwards and rounded
// once per row, so each row's value depends only on the rows it covers: an
// infinite or cancelling value earlier in the run cannot leak into later
// rows. One backward pass over all rows; the accumulator restarts wherever
// the code differs from the code of the row after it.
NumericVector cpp_rev_cumsum_by_group(IntegerVector g, NumericVector x) {
  const R_xlen_t n = g.size();
  if (x.size() != n) {
    Rcpp::stop("cpp_rev_cumsum_by_group: g and x must have equal length");
  }
  NumericVector result(Rcpp::no_init(n));
  const int *pg = g.begin();
  const double *px = x.begin();
  double *pr = result.begin();
  advise_huge_pages(pr, n);
  // The total starts at +0 and never becomes -0 (an exact zero sum is +0),
  // so adding +0 for a missing value is the same as skipping it; selecting
  // instead of branching keeps the loop free of mispredictions.
  long double total = 0.0L;
  for (R_xlen_t i = n - 1; i >= 0; --i) {
    if (i < n - 1 && pg[i] != pg[i + 1]) {
      total = 0.0L;
    }
    const double xi = px[i];
    total += std::isnan(xi) ? 0.0 : xi;
    pr[i] = static_cast<double>(total);
  }
  return result;
}

// The row loop of the forward-difference transform, rows 0 to n - 2 (the
// last row has no next row). The result is a fresh vector and the inputs
// are only read, which the restrict qualifiers state. Every row is written
// without a branch on the data: the value is computed for every row and
// then selected, which lets the compiler use vector compares and blends.
CORVALEN_AVX2_CLONE
static void forward_transform_rows(R_xlen_t n, const int *__restrict__ g,
                                   const double *__restrict__ t,
                                   const double *__restrict__ w,
                                   const double *__restrict__ N,
                                   double *__restrict__ result) {
  for (R_xlen_t i = 0; i + 1 < n; ++i) {
    const double ratio = N[i + 1] / N[i];
    const double scaled = ratio * w[i + 1];
    const double f = w[i] - scaled;
    const bool consecutive = (g[i + 1] == g[i]) & (t[i] + 1.0 == t[i + 1]);
    result[i] = (consecutive & std::isfinite(f)) ? f : w[i];
  }
}

// Forward-difference transform of the weights w: where row i + 1 belongs to
// the same run of group codes and lies exactly one period later
// (t[i] + 1 == t[i + 1]), row i becomes
//   w[i] - (N[i + 1] / N[i]) * w[i + 1],
// three separately rounded double operations. Every other row, and every row
// whose value is not finite, keeps w[i] exactly as stored (an NA weight stays
// NA, a NaN stays NaN).
//
// The tests for missing t, N and w and for a zero N[i] need no code of their
// own: a NaN period fails the equality, and a NaN in N or w, or a zero N[i]
// (the quotient is then +-Inf or NaN), always makes the value non-finite, so
// such a row keeps its weight exactly as if it had been skipped.
NumericVector cpp_fdtr_wtilde2(IntegerVector g, NumericVector t,
                               NumericVector w, NumericVector N) {
  const R_xlen_t n = g.size();
  if (t.size() != n || w.size() != n || N.size() != n) {
    Rcpp::stop("cpp_fdtr_wtilde2: all inputs must have equal length");
  }
  NumericVector result(Rcpp::no_init(n));
  const double *pw = w.begin();
  double *pr = result.begin();
  advise_huge_pages(pr, n);
  forward_transform_rows(n, g.begin(), t.begin(), pw, N.begin(), pr);
  if (n > 0) {
    pr[n - 1] = pw[n - 1];
  }
  return result;
}

// Returns a when `pick` is true and b otherwise, by selecting bits, without
// a branch. A select written as `pick ? x * y : b` keeps its branch, because
// the compiler may not evaluate a floating-point operation that could raise
// an exception on the path where its result is unused; selecting the bits of
// a product computed for every row lets the loop around it be vectorised.
static inline double select_bits(bool pick, double a, double b) {
  std::uint64_t bits_a;
  std::uint64_t bits_b;
  std::memcpy(&bits_a, &a, sizeof a);
  std::memcpy(&bits_b, &b, sizeof b);
  const std::uint64_t mask = -static_cast<std::uint64_t>(pick);
  const std::uint64_t bits = (bits_a & mask) | (bits_b & ~mask);
  double out;
  std::memcpy(&out, &bits, sizeof out);
  return out;
}

// The row loop of first differences, rows 1 to n - 1 (row 0 has no previous
// row). The five output columns are fresh vectors that share no memory with
// each other or with the inputs, and the inputs are only read; the restrict
// qualifiers say so, which lets the compiler vectorise the loop without
// run-time overlap checks. Every row is written without a branch on the
// data: each value is computed and the default selected where the row has
// no difference, the sign as a difference of two masked comparisons.
CORVALEN_AVX2_CLONE
static void first_difference_rows(
    R_xlen_t n, const int *__restrict__ g, const double *__restrict__ t,
    const double *__restrict__ D, const double *__restrict__ N, double na,
    double *__restrict__ delta, int *__restrict__ sign,
    double *__restrict__ abs_delta, double *__restrict__ nat,
    int *__restrict__ keep) {
  for (R_xlen_t i = 1; i < n; ++i) {
    const double d = D[i] - D[i - 1];
    const bool keep_i =
        (g[i - 1] == g[i]) & (t[i] - 1.0 == t[i - 1]) & !std::isnan(d);
    const double abs_d = std::fabs(d);
    const double Ni = N[i];
    const double weighted = Ni * abs_d;
    delta[i] = keep_i ? d : na;
    sign[i] = static_cast<int>(keep_i & (d > 0.0)) -
              static_cast<int>(keep_i & (d < 0.0));
    abs_delta[i] = keep_i ? abs_d : na;
    nat[i] = select_bits(keep_i & !std::isnan(Ni), weighted, na);
    keep[i] = keep_i;
  }
}

// First differences of D against the previous row, where that row belongs to
// the same run of group codes and lies exactly one period earlier
// (t[i] - 1 == t[i - 1]; subtracting from the later period, not adding to the
// earlier one, which differs for some fractional periods). A row with such a
// predecessor and a non-NaN difference d is a computed row:
//   delta_D = d, abs_delta_D = |d|, s_gt = sign(d) (0 for +-0),
//   nat_weight = N[i] * |d| (NA when N[i] is missing), keep = TRUE.
// Every other row, the first row of each run among them, is a default row:
// NA, 0, NA, NA, FALSE. A missing period fails the equality and a missing D
// makes d NaN, so neither needs a test of its own.
List cpp_feS_delta(IntegerVector g, NumericVector t, NumericVector D,
                   NumericVector N) {
  const R_xlen_t n = g.size();
  if (t.size() != n || D.size() != n || N.size() != n) {
    Rcpp::stop("cpp_feS_delta: all inputs must have equal length");
  }
  // The five columns are allocated straight into the result list, which
  // protects them; wrapping each in a vector object of its own would cost a
  // protection record per column on every call. The names vector only needs
  // protecting until it is attached, which R's protection stack does more
  // cheaply than a vector object would.
  static const char *const names[] = {"delta_D", "s_gt", "abs_delta_D",
                                      "nat_weight", "keep"};
  static const SEXPTYPE types[] = {REALSXP, INTSXP, REALSXP, REALSXP, LGLSXP};
  List result(5);
  Rcpp::Shield<SEXP> result_names(Rf_allocVector(STRSXP, 5));
  for (int k = 0; k < 5; ++k) {
    SET_VECTOR_ELT(result, k, Rf_allocVector(types[k], n));
    SET_STRING_ELT(result_names, k, Rf_mkChar(names[k]));
  }
  Rf_setAttrib(result, R_NamesSymbol, result_names);
  double *pdelta = REAL(VECTOR_ELT(result, 0));
  int *psign = INTEGER(VECTOR_ELT(result, 1));
  double *pabs = REAL(VECTOR_ELT(result, 2));
  double *pnat = REAL(VECTOR_ELT(result, 3));
  int *pkeep = LOGICAL(VECTOR_ELT(result, 4));
  advise_huge_pages(pdelta, n);
  advise_huge_pages(psign, n);
  advise_huge_pages(pabs, n);
  advise_huge_pages(pnat, n);
  advise_huge_pages(pkeep, n);
  // NA_REAL is a global of R's; read it once rather than in every row.
  const double na = NA_REAL;
  if (n > 0) {
    pdelta[0] = na;
    psign[0] = 0;
    pabs[0] = na;
    pnat[0] = na;
    pkeep[0] = FALSE;
  }
  first_difference_rows(n, g.begin(), t.begin(), D.begin(), N.begin(), na,
                        pdelta, psign, pabs, pnat, pkeep);
  return result;
}
