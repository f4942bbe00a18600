// The layout of a panel's rows, in compiled code: codes of ids that have no
// integer form (strings, fractional doubles) by one hash of their values,
// and the order of rows by integer group code and then period, as R's radix
// order gives it (missing codes and periods last, -0 as 0, NA and NaN
// periods equal, ties in input order), found by counting where the codes
// or periods span a small range and without a sort where rows are already
// in order.

#include "ops.h"

using namespace corvalen;

namespace {

// --- A table of distinct 64-bit keys ---------------------------------

// Open addressing with linear probing from 64-bit keys to codes from 1,
// each key beside its code (one cache line a probe); grows at half full.
class KeyTable {
 public:
  KeyTable() { resize(10); }

  // The code of key k, 0 where k is not in the table.
  int find(uint64_t k) const {
    for (std::size_t s = slot(k);; s = (s + 1) & mask_) {
      const Entry &e = entries_[s];
      if (e.code == 0 || e.key == k) {
        return e.code;
      }
    }
  }
  // Asks the memory for the place of key k ahead of find(k).
  void prefetch(uint64_t k) const {
#if defined(__GNUC__)
    __builtin_prefetch(&entries_[slot(k)]);
#else
    (void)k;
#endif
  }
  // Adds key k, not in the table, with code c.
  void add(uint64_t k, int c) {
    if (2 * (size_ + 1) > entries_.size()) {
      resize(bits_ + 1);
    }
    place(k, c);
    ++size_;
  }

 private:
  struct Entry {
    uint64_t key;
    int code;
  };
  std::vector<Entry> entries_;
  std::size_t mask_ = 0, size_ = 0;
  int bits_ = 0;

  std::size_t slot(uint64_t k) const {
    return static_cast<std::size_t>((k * 0x9E3779B97F4A7C15ULL) >>
                                    (64 - bits_));
  }
  void place(uint64_t k, int c) {
    std::size_t s = slot(k);
    while (entries_[s].code != 0) {
      s = (s + 1) & mask_;
    }
    entries_[s] = {k, c};
  }
  void resize(int bits) {
    std::vector<Entry> old;
    old.swap(entries_);
    bits_ = bits;
    entries_.assign(std::size_t(1) << bits, Entry{0, 0});
    mask_ = (std::size_t(1) << bits) - 1;
    for (const Entry &e : old) {
      if (e.code != 0) {
        place(e.key, e.code);
      }
    }
  }
};

// --- Ids as keys -----------------------------------------------------

// Strings: the key is the address of the cached string (R keeps one copy
// of each string in each encoding), and strings that are equal but for
// their declared encoding are one id: such a string's key is that of its
// UTF-8 copy, made once per distinct string and kept alive in `keep_`.
class StringIds {
 public:
  explicit StringIds(SEXP x) : x_(x) {
    keep_ = Rf_allocVector(STRSXP, 16);
    R_ProtectWithIndex(keep_, &index_);
  }
  ~StringIds() { UNPROTECT(1); }

  uint64_t raw(R_xlen_t i) const {
    return reinterpret_cast<uintptr_t>(STRING_ELT(x_, i));
  }
  // The key of a string met for the first time.
  uint64_t canonical(uint64_t raw) {
    SEXP s = reinterpret_cast<SEXP>(raw);
    if (s == NA_STRING || Rf_getCharCE(s) == CE_UTF8 ||
        Rf_getCharCE(s) == CE_BYTES || ascii(s)) {
      return raw;
    }
    SEXP u = Rf_mkCharCE(Rf_translateCharUTF8(s), CE_UTF8);
    if (kept_ == Rf_xlength(keep_)) {
      SEXP bigger = Rf_allocVector(STRSXP, 2 * kept_);
      for (R_xlen_t k = 0; k < kept_; ++k) {
        SET_STRING_ELT(bigger, k, STRING_ELT(keep_, k));
      }
      R_Reprotect(keep_ = bigger, index_);
    }
    SET_STRING_ELT(keep_, kept_++, u);
    return reinterpret_cast<uintptr_t>(u);
  }
  static constexpr bool has_words = true;
  // The word the string of key k adds to the fingerprint of the strings.
  static uint64_t word(uint64_t k) {
    return string_word(reinterpret_cast<SEXP>(k));
  }
  // The rank from 1 of each of the distinct ids `keys` in the order of
  // their values: by the bytes of the UTF-8 strings, as in the C locale,
  // the missing id last. The strings are sorted by their first 16 bytes,
  // read once each, and compared further only where those are equal.
  static std::vector<int> ranks(const std::vector<uint64_t> &keys) {
    struct Head {
      uint64_t a, b;  // bytes 0-7 and 8-15, big-endian, zero-padded
      SEXP s;
      int k;
    };
    std::vector<Head> heads(keys.size());
    for (std::size_t k = 0; k < keys.size(); ++k) {
      SEXP s = reinterpret_cast<SEXP>(keys[k]);
      Head h{0, 0, s, static_cast<int>(k)};
      if (s == NA_STRING) {
        h.a = h.b = UINT64_MAX;
      } else {
        const unsigned char *c =
            reinterpret_cast<const unsigned char *>(CHAR(s));
        const std::size_t len = static_cast<std::size_t>(LENGTH(s));
        for (std::size_t j = 0; j < 16 && j < len; ++j) {
          (j < 8 ? h.a : h.b) |= static_cast<uint64_t>(c[j])
                                 << (8 * (7 - j % 8));
        }
      }
      heads[k] = h;
    }
    std::sort(heads.begin(), heads.end(), [](const Head &u, const Head &v) {
      if (u.a != v.a) {
        return u.a < v.a;
      }
      if (u.b != v.b) {
        return u.b < v.b;
      }
      // The missing id sorts as the largest head, alone there unless a
      // string starts with 16 bytes of 0xFF, which UTF-8 has not.
      const bool na_u = u.s == NA_STRING, na_v = v.s == NA_STRING;
      if (na_u || na_v) {
        return na_v && !na_u;
      }
      const int cmp = LENGTH(u.s) > 16 && LENGTH(v.s) > 16
                          ? std::strcmp(CHAR(u.s) + 16, CHAR(v.s) + 16)
                          : LENGTH(u.s) - LENGTH(v.s);
      return cmp != 0 ? cmp < 0 : u.k < v.k;
    });
    std::vector<int> rank(keys.size());
    for (std::size_t r = 0; r < heads.size(); ++r) {
      rank[static_cast<std::size_t>(heads[r].k)] = static_cast<int>(r + 1);
    }
    return rank;
  }

 private:
  SEXP x_, keep_;
  PROTECT_INDEX index_;
  R_xlen_t kept_ = 0;

  static bool ascii(SEXP s) {
    for (const char *c = CHAR(s); *c; ++c) {
      if (static_cast<unsigned char>(*c) >= 0x80) {
        return false;
      }
    }
    return true;
  }
};

// Doubles: the key is the bits of the value with -0 read as 0 and every
// NaN as NA, so that keys are equal exactly where `==` finds the ids equal
// or both are missing.
class DoubleIds {
 public:
  explicit DoubleIds(SEXP x) : x_(REAL(x)) {}

  uint64_t raw(R_xlen_t i) const { return bits(x_[i]); }
  static uint64_t canonical(uint64_t raw) { return raw; }
  static constexpr bool has_words = false;
  static uint64_t word(uint64_t) { return 0; }
  // The rank from 1 of each of the distinct ids `keys` in the order of
  // their values, the missing id last.
  static std::vector<int> ranks(const std::vector<uint64_t> &keys) {
    std::vector<int> by_value(keys.size());
    for (std::size_t k = 0; k < by_value.size(); ++k) {
      by_value[k] = static_cast<int>(k);
    }
    std::sort(by_value.begin(), by_value.end(), [&](int a, int b) {
      return period_before(value(keys[static_cast<std::size_t>(a)]),
                           value(keys[static_cast<std::size_t>(b)]));
    });
    std::vector<int> rank(keys.size());
    for (std::size_t k = 0; k < by_value.size(); ++k) {
      rank[static_cast<std::size_t>(by_value[k])] = static_cast<int>(k + 1);
    }
    return rank;
  }

 private:
  const double *x_;

  static uint64_t bits(double v) {
    if (std::isnan(v)) {
      v = NA_REAL;
    } else if (v == 0) {
      v = 0;
    }
    uint64_t k;
    std::memcpy(&k, &v, sizeof k);
    return k;
  }
  static double value(uint64_t k) {
    double v;
    std::memcpy(&v, &k, sizeof v);
    return v;
  }
};

// A named list of the items, in order.
SEXP named_list(std::initializer_list<std::pair<const char *, SEXP>> items) {
  const R_xlen_t k = static_cast<R_xlen_t>(items.size());
  SEXP out = PROTECT(Rf_allocVector(VECSXP, k));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, k));
  R_xlen_t j = 0;
  for (const auto &item : items) {
    SET_VECTOR_ELT(out, j, item.second);
    SET_STRING_ELT(names, j, Rf_mkChar(item.first));
    ++j;
  }
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(2);
  return out;
}

// What codes the ids get (see ops_id_codes_cpp()).
enum CodeMode { FIRST_ROW = 0, RUNS = 1, LAYOUT = 2 };

// Sorts 64-bit keys, least significant 11 bits first, passing over the
// digits that all keys share (most of the bits of addresses).
void sort_keys(std::vector<uint64_t> &keys) {
  std::vector<uint64_t> tmp(keys.size());
  std::vector<std::size_t> start(2049);
  for (int shift = 0; shift < 64; shift += 11) {
    std::fill(start.begin(), start.end(), 0);
    for (uint64_t k : keys) {
      ++start[((k >> shift) & 2047) + 1];
    }
    if (std::find(start.begin(), start.end(), keys.size()) != start.end()) {
      continue;
    }
    for (std::size_t d = 1; d < start.size(); ++d) {
      start[d] += start[d - 1];
    }
    for (uint64_t k : keys) {
      tmp[start[(k >> shift) & 2047]++] = k;
    }
    keys.swap(tmp);
  }
}

// The fingerprint of the ids, taken in the pass that codes them where
// `on` (strings only, and only while every string met is its canonical
// form, whose word is then that of its code): the value ops_fingerprint()
// gives, at no pass of its own.
struct Print {
  bool on;
  Fingerprint f;
};

// Codes of ids that come in runs, the usual panel, without a hash table:
// the runs of equal keys, each run's id made canonical once, and a sort of
// the runs' keys to see whether any id comes back. Codes are those of
// id_codes() (no id comes back, so the number of a run is the number of
// its id by first appearance, and its first row that of its id), and
// nothing is written where an id comes back (outside mode RUNS, which
// needs no such test) or the runs are too many to pay: false then.
template <class Ids>
bool run_codes(Ids &ids, R_xlen_t n, int mode, int *code, Print &print) {
  std::vector<uint64_t> keys;
  std::vector<R_xlen_t> starts;
  std::vector<uint64_t> words;
  uint64_t last_raw = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    const uint64_t raw = ids.raw(i);
    if (i > 0 && raw == last_raw) {
      continue;
    }
    last_raw = raw;
    // Runs of fewer than about four rows on average: hashing is cheaper.
    if (static_cast<R_xlen_t>(keys.size()) > i / 4 + 1024) {
      return false;
    }
    const uint64_t key = ids.canonical(raw);
    print.on = print.on && key == raw;
    // Neighbouring runs of one id in two encodings are one run.
    if (keys.empty() || keys.back() != key) {
      keys.push_back(key);
      starts.push_back(i);
    }
  }
  if (mode != RUNS) {
    std::vector<uint64_t> sorted(keys);
    sort_keys(sorted);
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
      return false;
    }
  }
  starts.push_back(n);
  for (std::size_t r = 0; r + 1 < starts.size(); ++r) {
    const int c = mode == FIRST_ROW ? static_cast<int>(starts[r] + 1)
                                    : static_cast<int>(r + 1);
    std::fill(code + starts[r], code + starts[r + 1], c);
    if (print.on) {
      const uint64_t w = Ids::word(keys[r]);
      for (R_xlen_t i = starts[r]; i < starts[r + 1]; ++i) {
        print.f.word(w);
      }
    }
  }
  return true;
}

// The answer of ops_id_codes_cpp().
SEXP coded(SEXP code, bool back, Print &print) {
  SEXP flag = PROTECT(Rf_ScalarLogical(back));
  SEXP hex = PROTECT(print.on ? Rf_ScalarString(hex_string(print.f.value()))
                              : R_NilValue);
  SEXP res = named_list({{"code", code}, {"back", flag}, {"print", hex}});
  UNPROTECT(2);
  return res;
}

template <class Ids>
SEXP id_codes(SEXP x, Ids &ids, int mode, bool want_print) {
  const R_xlen_t n = Rf_xlength(x);
  SEXP out = PROTECT(Rf_allocVector(INTSXP, n));
  int *code = INTEGER(out);
  Print print{want_print && Ids::has_words &&
                  Rf_isNull(Rf_getAttrib(x, R_LevelsSymbol)),
              Fingerprint()};
  print.f.start(TYPEOF(x), n);
  if (run_codes(ids, n, mode, code, print)) {
    SEXP res = coded(out, false, print);
    UNPROTECT(1);
    return res;
  }
  // The runs may have seen a string that is not canonical before giving
  // up; every string is seen again here.
  print.on = want_print && Ids::has_words &&
             Rf_isNull(Rf_getAttrib(x, R_LevelsSymbol));
  std::vector<uint64_t> words;  // the fingerprint word of each code
  KeyTable table;
  std::vector<uint64_t> distinct;  // the key of each code
  std::vector<int> first;          // the first row of each code
  bool back = false;
  uint64_t last_raw = 0;
  // Ids in no order miss the caches at each row: the table is asked for
  // the place of the id some rows ahead.
  constexpr R_xlen_t ahead = 16;
  for (R_xlen_t i = 0; i < n; ++i) {
    if (i + ahead < n) {
      table.prefetch(ids.raw(i + ahead));
    }
    const uint64_t raw = ids.raw(i);
    if (i > 0 && raw == last_raw) {
      code[i] = code[i - 1];
      continue;
    }
    last_raw = raw;
    int c = table.find(raw);
    if (c == 0) {
      const uint64_t key = ids.canonical(raw);
      c = key == raw ? 0 : table.find(key);
      print.on = print.on && key == raw;
      if (c == 0) {
        distinct.push_back(key);
        first.push_back(static_cast<int>(i + 1));
        if (print.on) {
          words.push_back(Ids::word(key));
        }
        c = static_cast<int>(distinct.size());
        if (key != raw) {
          table.add(key, c);
        }
      }
      table.add(raw, c);
    }
    // An id other than the row before's, met before: it comes back.
    back = back || (i > 0 && c != code[i - 1] && first[c - 1] <= i);
    code[i] = c;
  }
  if (print.on) {
    Fingerprint f;
    f.start(TYPEOF(x), n);
    for (R_xlen_t i = 0; i < n; ++i) {
      f.word(words[static_cast<std::size_t>(code[i] - 1)]);
    }
    print.f = f;
  }
  if (mode == FIRST_ROW) {
    for (R_xlen_t i = 0; i < n; ++i) {
      code[i] = first[static_cast<std::size_t>(code[i] - 1)];
    }
  } else if (mode == RUNS) {
    int run = 0;
    int before = 0;
    for (R_xlen_t i = 0; i < n; ++i) {
      const int c = code[i];
      run += c != before;
      before = c;
      code[i] = run;
    }
  } else if (back) {
    // Codes by the order of the ids' values.
    const std::vector<int> rank = Ids::ranks(distinct);
    for (R_xlen_t i = 0; i < n; ++i) {
      code[i] = rank[static_cast<std::size_t>(code[i] - 1)];
    }
  }
  SEXP res = coded(out, back, print);
  UNPROTECT(1);
  return res;
}

// --- The order of rows by code and period ----------------------------

// A group code as a sortable unsigned key: by value, the missing code
// (NA_INTEGER, the smallest int) last.
// (The subtraction wraps NA_INTEGER, 0x80000000, round to UINT32_MAX and
// needs no branch.)
inline uint32_t code_key(int c) {
  return static_cast<uint32_t>(c) - 0x80000001U;
}
inline int key_code(uint32_t k) {
  return static_cast<int>(k + 0x80000001U);
}

// The periods of rows without periods.
struct NoPeriods {
  double operator()(R_xlen_t) const { return 0; }
};

// A row on its way through the passes of the sort.
struct Placed {
  double t;
  int row;
  int code;
};

// One stable counting pass of a radix sort: row j (read(j), j from 0) to
// position start[digit] of its digit, in order, through write(at, row).
// Leaves start[d] at the end of digit d's rows.
template <class Read, class Digit, class Write>
void counting_pass(R_xlen_t n, std::size_t buckets, Read read, Digit digit,
                   Write write, std::vector<int> &start) {
  start.assign(buckets + 1, 0);
  for (R_xlen_t j = 0; j < n; ++j) {
    ++start[digit(read(j)) + 1];
  }
  for (std::size_t b = 1; b <= buckets; ++b) {
    start[b] += start[b - 1];
  }
  for (R_xlen_t j = 0; j < n; ++j) {
    const Placed r = read(j);
    write(start[digit(r)]++, r);
  }
}

// Stable radix sort of the rows: first by period where `t_slots` > 0
// (whole periods, t_lo + s in slot s and the missing periods in the last
// slot), then by code (`lo` the smallest code_key(), `codes` its span).
// Writes each row's input row (0-based), code and, where `tt` is not null,
// period into o, sorted and tt.
//
// Every pass reads its rows in order and writes each row once, the rows
// travelling with their codes and periods, so that no pass reads the input
// out of order; and no pass writes to more than a few thousand places at
// once, which the caches hold. Codes of the usual panel (a span of at most
// 2n + 1024) are sorted in two passes: by their high bits into at most
// 256 runs, then each run by the low bits, in the caches. Codes spread
// wider are sorted in passes of at most 11 bits, least significant first.
template <class P>
void radix_rows(const int *code, P t, R_xlen_t n, uint32_t lo,
                uint64_t codes, double t_lo, std::size_t t_slots, int *o,
                int *sorted, double *tt) {
  const bool dense = codes <= 2 * static_cast<uint64_t>(n) + 1024;
  int bits = 1;
  while (bits < 32 && ((codes - 1) >> bits) != 0) {
    ++bits;
  }
  // Dense codes of more than 12 bits: the high bits first (most
  // significant digit), each run then on its own.
  const int low_bits = dense ? (bits > 18 ? bits - 10 : bits) : 0;
  const int code_passes = dense ? (bits > 18 ? 2 : 1) : (bits + 10) / 11;
  const int width = dense ? 0 : (bits + code_passes - 1) / code_passes;
  const int passes = code_passes + (t_slots > 0 ? 1 : 0);
  const std::size_t m = static_cast<std::size_t>(n);
  std::unique_ptr<Placed[]> buf[2];
  for (int k = 0; k < 2 && k < passes - 1; ++k) {
    buf[k].reset(new Placed[m]);
  }
  std::vector<int> start;
  const auto input = [&](R_xlen_t j) {
    return Placed{t(j), static_cast<int>(j), code[j]};
  };
  const auto give = [&](R_xlen_t at, const Placed &r) {
    o[at] = r.row;
    sorted[at] = r.code;
    if (tt != nullptr) {
      tt[at] = r.t;
    }
  };
  // Pass p reads the input or the buffer the pass before wrote, and
  // writes the next buffer or, the last, the results.
  const auto pass = [&](int p, auto digit, std::size_t buckets) {
    Placed *dst = p < passes - 1 ? buf[p % 2].get() : nullptr;
    const Placed *src = p > 0 ? buf[(p - 1) % 2].get() : nullptr;
    const auto keep = [dst](R_xlen_t at, const Placed &r) { dst[at] = r; };
    const auto buffered = [src](R_xlen_t j) { return src[j]; };
    if (src == nullptr && dst == nullptr) {
      counting_pass(n, buckets, input, digit, give, start);
    } else if (src == nullptr) {
      counting_pass(n, buckets, input, digit, keep, start);
    } else if (dst == nullptr) {
      counting_pass(n, buckets, buffered, digit, give, start);
    } else {
      counting_pass(n, buckets, buffered, digit, keep, start);
    }
  };
  const auto place = [lo](const Placed &r) {
    return static_cast<std::size_t>(code_key(r.code) - lo);
  };
  int p = 0;
  if (t_slots > 0) {
    pass(p++, [&](const Placed &r) {
      return std::isnan(r.t) ? t_slots - 1
                             : static_cast<std::size_t>(r.t - t_lo);
    }, t_slots);
  }
  if (dense && code_passes == 1) {
    pass(p, place, static_cast<std::size_t>(codes));
    return;
  }
  if (dense) {
    // By the high bits into runs, then each run by the low bits.
    const std::size_t runs = ((codes - 1) >> low_bits) + 1;
    pass(p++, [&](const Placed &r) { return place(r) >> low_bits; }, runs);
    const std::vector<int> end(start.begin(), start.begin() + runs);
    const Placed *src = buf[(p - 1) % 2].get();
    const std::size_t low = std::size_t(1) << low_bits;
    const std::size_t low_mask = low - 1;
    std::vector<int> at(low + 1);
    for (std::size_t h = 0; h < runs; ++h) {
      const int a = h == 0 ? 0 : end[h - 1];
      const int b = end[h];
      if (b - a < 2) {
        if (b > a) {
          give(a, src[a]);
        }
        continue;
      }
      std::fill(at.begin(), at.end(), 0);
      for (int j = a; j < b; ++j) {
        ++at[(place(src[j]) & low_mask) + 1];
      }
      at[0] = a;
      for (std::size_t k = 1; k <= low; ++k) {
        at[k] += at[k - 1];
      }
      for (int j = a; j < b; ++j) {
        give(at[place(src[j]) & low_mask]++, src[j]);
      }
    }
    return;
  }
  const std::size_t buckets = std::size_t(1) << width;
  for (int q = 0; q < code_passes; ++q) {
    const int shift = q * width;
    pass(p++, [&, shift](const Placed &r) {
      return (place(r) >> shift) & (buckets - 1);
    }, buckets);
  }
}

// Sorts the positions a..b-1 of one group by period, stably: `o` the
// input rows, `t` their periods in the same order. Few rows by insertion;
// whole periods of a range at most four times the rows by counting (each
// row's place found from the group's first period); others by a merge
// sort.
void order_group(int *o, double *t, R_xlen_t a, R_xlen_t b,
                 std::vector<int> &ro, std::vector<double> &rt) {
  const R_xlen_t m = b - a;
  if (m <= 32) {
    for (R_xlen_t i = a + 1; i < b; ++i) {
      const double ti = t[i];
      const int oi = o[i];
      R_xlen_t j = i;
      for (; j > a && period_before(ti, t[j - 1]); --j) {
        t[j] = t[j - 1];
        o[j] = o[j - 1];
      }
      t[j] = ti;
      o[j] = oi;
    }
    return;
  }
  double lo = R_PosInf, hi = R_NegInf;
  bool whole = true;
  for (R_xlen_t i = a; i < b && whole; ++i) {
    const double v = t[i];
    if (!std::isnan(v)) {
      whole = std::fabs(v) < exact_whole && is_whole(v);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
  ro.assign(o + a, o + b);
  rt.assign(t + a, t + b);
  if (whole && hi - lo < 4.0 * static_cast<double>(m)) {
    // Slot s holds period lo + s, the last slot the missing periods.
    const std::size_t slots =
        (lo <= hi ? static_cast<std::size_t>(hi - lo) + 1 : 0) + 1;
    std::vector<int> start(slots + 1, 0);
    const auto place = [&](double v) {
      return std::isnan(v) ? slots - 1 : static_cast<std::size_t>(v - lo);
    };
    for (R_xlen_t k = 0; k < m; ++k) {
      ++start[place(rt[static_cast<std::size_t>(k)]) + 1];
    }
    for (std::size_t s = 1; s <= slots; ++s) {
      start[s] += start[s - 1];
    }
    for (R_xlen_t k = 0; k < m; ++k) {
      const double v = rt[static_cast<std::size_t>(k)];
      const R_xlen_t at = a + start[place(v)]++;
      t[at] = v;
      o[at] = ro[static_cast<std::size_t>(k)];
    }
    return;
  }
  std::vector<int> idx(static_cast<std::size_t>(m));
  for (R_xlen_t k = 0; k < m; ++k) {
    idx[static_cast<std::size_t>(k)] = static_cast<int>(k);
  }
  std::stable_sort(idx.begin(), idx.end(), [&](int u, int v) {
    return period_before(rt[static_cast<std::size_t>(u)],
                         rt[static_cast<std::size_t>(v)]);
  });
  for (R_xlen_t k = 0; k < m; ++k) {
    const std::size_t from =
        static_cast<std::size_t>(idx[static_cast<std::size_t>(k)]);
    t[a + k] = rt[from];
    o[a + k] = ro[from];
  }
}

// The rows in order of code and period into o, sorted and tt (see
// radix_rows()): the range of the codes and of the periods from one pass,
// one radix sort by both where the periods allow it, otherwise by code
// and then each group's periods sorted.
template <class P>
void order_rows(const int *code, P t, bool has_t, R_xlen_t n, int *o,
                int *sorted, double *tt) {
  uint32_t lo = UINT32_MAX, hi = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    const uint32_t k = code_key(code[i]);
    lo = std::min(lo, k);
    hi = std::max(hi, k);
  }
  // The range of the periods (comparisons with NaN are false, so missing
  // periods are passed over), and whether they are whole numbers.
  // Without branches, so that the loop runs several rows at a time: a
  // magnitude below 2^52 is whole when adding and taking away 2^52, which
  // rounds it to a whole number, leaves it unchanged; from 2^52 to 2^53
  // every double is whole.
  double t_lo = R_PosInf, t_hi = R_NegInf;
  bool whole = has_t;
  if (has_t) {
    const double big = 4503599627370496.0;  // 2^52
    double l = R_PosInf, h = R_NegInf;
    bool w = true;
    for (R_xlen_t i = 0; i < n; ++i) {
      const double v = t(i);
      const double a = std::fabs(v);
      l = v < l ? v : l;
      h = v > h ? v : h;
      w &= (v != v) | ((a < exact_whole) & ((a >= big) |
                                            ((a + big) - big == a)));
    }
    t_lo = l;
    t_hi = h;
    whole = w;
  }
  const uint64_t codes = static_cast<uint64_t>(hi) - lo + 1;
  // Periods sorted in a pass of their own where they are whole and their
  // range is not far beyond the rows; otherwise each group's after.
  std::size_t t_slots = 0;
  if (whole) {
    const double span = t_lo <= t_hi ? t_hi - t_lo + 1 : 0;
    if (span <= static_cast<double>(n) + 1024) {
      t_slots = static_cast<std::size_t>(span) + 1;
    }
  }
  radix_rows(code, t, n, lo, codes, t_lo <= t_hi ? t_lo : 0, t_slots, o,
             sorted, tt);
  if (!has_t || t_slots != 0) {
    return;
  }
  // Each group's rows, in input order so far, sorted by period.
  std::vector<int> ro;
  std::vector<double> rt;
  for (R_xlen_t a = 0; a < n;) {
    const int c = sorted[a];
    R_xlen_t b = a + 1;
    bool up = true;
    for (; b < n && sorted[b] == c; ++b) {
      up = up && period_follows(tt[b - 1], tt[b]);
    }
    if (!up) {
      order_group(o, tt, a, b, ro, rt);
    }
    a = b;
  }
}

template <class P>
bool rows_in_order(const int *code, P per, R_xlen_t n, bool has_t) {
  for (R_xlen_t i = 1; i < n; ++i) {
    const int c0 = code[i - 1];
    const int c1 = code[i];
    if (c0 == c1) {
      if (has_t && !period_follows(per(i - 1), per(i))) {
        return false;
      }
    } else if (code_key(c1) < code_key(c0)) {
      return false;
    }
  }
  return true;
}


}  // namespace

// Codes of ids with no integer form, character or double (NaN read as NA,
// -0 as 0; strings equal but for their declared encoding are one id), by
// one hash of their values. `mode` 0: the row of each id's first
// appearance, as match(x, x) gives it; 1: the number of each run of equal
// ids; 2: the number of each id in order of first appearance where no id
// comes back after another id, otherwise its number in the order of the
// ids' values (strings by their UTF-8 bytes, as in the C locale), the
// missing id last. Returns list(code, back, print), `back` whether an id
// comes back, `print` with `print` TRUE the fingerprint of x as
// ops_fingerprint() gives it, where the pass could take it (strings in
// their canonical encodings; NULL otherwise).
// [[Rcpp::export(rng = false)]]
SEXP ops_id_codes_cpp(SEXP x, int mode, bool print) {
  if (mode < FIRST_ROW || mode > LAYOUT) {
    Rcpp::stop("`mode` must be 0, 1 or 2");
  }
  if (Rf_xlength(x) > INT_MAX) {
    Rcpp::stop("`x` must have at most 2^31 - 1 elements");
  }
  if (TYPEOF(x) == STRSXP) {
    StringIds ids(x);
    return id_codes(x, ids, mode, print);
  }
  if (TYPEOF(x) == REALSXP) {
    DoubleIds ids(x);
    return id_codes(x, ids, mode, print);
  }
  Rcpp::stop("`x` must be a character or double vector");
}

// Whether rows are in order of integer group code (missing codes last)
// and, within each group, of period `t` (NULL, double or integer; missing
// periods last), as a radix order of the codes and periods would leave
// them.
// [[Rcpp::export(rng = false)]]
bool ops_in_order_cpp(SEXP code, SEXP t) {
  if (TYPEOF(code) != INTSXP) {
    Rcpp::stop("`code` must be an integer vector");
  }
  const R_xlen_t n = Rf_xlength(code);
  if (!Rf_isNull(t) && TYPEOF(t) == REALSXP) {
    checked_length(t, n, "`t`");
    return rows_in_order(INTEGER(code), RealPeriods{REAL(t)}, n, true);
  }
  if (!Rf_isNull(t) && (TYPEOF(t) == INTSXP || TYPEOF(t) == LGLSXP)) {
    checked_length(t, n, "`t`");
    return rows_in_order(INTEGER(code), IntPeriods{INTEGER(t)}, n, true);
  }
  if (!Rf_isNull(t)) {
    Rcpp::stop("`t` must be NULL or a double, integer or logical vector");
  }
  return rows_in_order(INTEGER(code), NoPeriods{}, n, false);
}

// The order of rows by integer group code and then period, the order of
// order(code, t, na.last = TRUE, method = "radix"). Returns list(code, t,
// o): `o` NULL where the rows are in that order already (then `code` and
// `t` are the arguments); otherwise `o` the permutation (1-based) and, with
// `gather`, `code` and `t` in that order (`t` only with `need_t`), or
// without it the arguments again.
// [[Rcpp::export(rng = false)]]
SEXP ops_order_rows_cpp(SEXP code, SEXP t, bool need_t, bool gather) {
  if (TYPEOF(code) != INTSXP) {
    Rcpp::stop("`code` must be an integer vector");
  }
  const R_xlen_t n = Rf_xlength(code);
  if (n > INT_MAX) {
    Rcpp::stop("`code` must have at most 2^31 - 1 elements");
  }
  const bool has_t = !Rf_isNull(t);
  if (has_t) {
    if (TYPEOF(t) != REALSXP && TYPEOF(t) != INTSXP && TYPEOF(t) != LGLSXP) {
      Rcpp::stop("`t` must be NULL or a double, integer or logical vector");
    }
    checked_length(t, n, "`t`");
  }
  const int *pc = INTEGER(code);
  const double *tr = has_t && TYPEOF(t) == REALSXP ? REAL(t) : nullptr;
  const IntPeriods ti{has_t && tr == nullptr ? INTEGER(t) : nullptr};
  const bool in_order =
      !has_t ? rows_in_order(pc, NoPeriods{}, n, false)
      : tr   ? rows_in_order(pc, RealPeriods{tr}, n, true)
             : rows_in_order(pc, ti, n, true);
  if (in_order) {
    return named_list({{"code", code}, {"t", need_t ? t : R_NilValue},
                       {"o", R_NilValue}});
  }
  // The results where they are returned, temporaries otherwise: double
  // periods are sorted in their result, integer ones as doubles.
  const bool give_t = has_t && need_t && gather;
  SEXP o = PROTECT(Rf_allocVector(INTSXP, n));
  SEXP code_out = PROTECT(gather ? Rf_allocVector(INTSXP, n) : code);
  SEXP t_out = PROTECT(give_t ? Rf_allocVector(TYPEOF(t), n) : R_NilValue);
  const std::size_t m = static_cast<std::size_t>(n);
  std::unique_ptr<int[]> code_tmp(gather ? nullptr : new int[m]);
  std::unique_ptr<double[]> t_tmp(has_t && !(give_t && tr) ? new double[m]
                                                          : nullptr);
  int *po = INTEGER(o);
  int *sorted = gather ? INTEGER(code_out) : code_tmp.get();
  double *tt = !has_t ? nullptr : give_t && tr ? REAL(t_out) : t_tmp.get();
  if (!has_t) {
    order_rows(pc, NoPeriods{}, false, n, po, sorted, tt);
  } else if (tr) {
    order_rows(pc, RealPeriods{tr}, true, n, po, sorted, tt);
  } else {
    order_rows(pc, ti, has_t, n, po, sorted, tt);
  }
  if (give_t && !tr) {
    int *pt = INTEGER(t_out);
    for (R_xlen_t j = 0; j < n; ++j) {
      pt[j] = std::isnan(tt[j]) ? NA_INTEGER : static_cast<int>(tt[j]);
    }
  }
  // 1-based rows, as R's order() gives them.
  for (R_xlen_t j = 0; j < n; ++j) {
    ++po[j];
  }
  SEXP out = named_list({{"code", code_out},
                         {"t", give_t ? t_out : need_t ? t : R_NilValue},
                         {"o", o}});
  UNPROTECT(3);
  return out;
}
