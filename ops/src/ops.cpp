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
#include <atomic>
#include <cfloat>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(__linux__) && defined(__GLIBC__)
#include <pthread.h>
#include <sched.h>
#define CORVALEN_THREAD_AFFINITY 1
#else
#define CORVALEN_THREAD_AFFINITY 0
#endif

#if !defined(_WIN32)
#include <pthread.h>
#include <unistd.h>
#endif

// The fingerprint's AVX-512 loop and the AVX check of products in the group
// sums, chosen at run time, need x86-64 and a compiler that builds single
// functions for other instruction sets.
#if defined(__x86_64__) && defined(__GNUC__) && \
    (defined(__clang__) || __GNUC__ >= 8)
#define CORVALEN_WIDE_HASH 1
#include <immintrin.h>
#else
#define CORVALEN_WIDE_HASH 0
#endif

namespace {

// Fingerprints: a 64-bit hash of the values of a vector, sensitive to their
// order, for telling whether ids or periods were changed in place since a panel
// was made from them. The lag engine takes it in the same pass as the lag, so
// its arithmetic must cost little next to reading the rows: it works in 32
// lanes of 64-bit words, 64 words at a time, word k of each 64 going to lane k
// % 32, two words to one multiplication. The lanes are independent, so their
// multiplications overlap; where the processor has AVX-512 (asked once, at the
// first fingerprint), eight lanes make one vector and the four vectors run as
// four chains (lanes_wide()), with the same values as the portable loop. One
// round is a bijection of each of its words for any lane state and other word
// (xor, rotation, addition, odd multiplier), and the lanes are folded one by
// one with a bijection, so changing a single word always changes the hash;
// other changes of the values or of their order leave it as it was with a
// chance of about 2^-64.
//
// A vector is hashed as its type, its length and its elements in chunks, read
// through its data pointer or, for ALTREP vectors that have none (compact
// sequences, say), through a buffer filled by *_GET_REGION, which does not
// expand them. Elements are hashed as their bytes in 64-bit words, two 32-bit
// elements to a word; only the last chunk may have an odd number of elements,
// whose last one is padded. So the value does not depend on where the chunks
// end: a vector hashes alike before and after being expanded, and the lag
// engine can hash the ids and periods in pieces as its pass goes (see
// LayoutHash). A list hashes as the fingerprints of its elements; a factor adds
// the fingerprint of its levels.
class Fingerprint {
 public:
  static constexpr R_xlen_t chunk = 4096;

  // `wide`: whether to take whole groups with AVX-512 (the values are the
  // same; see have_wide()).
  explicit Fingerprint(bool wide = have_wide()) : wide_(wide) {
    std::memcpy(lane_, lane_start, sizeof lane_);
  }

  // The type and length go into the final value rather than the lanes, so
  // that the elements fill whole groups from the first.
  void start(int type, R_xlen_t len) {
    head_ = round(round(head_, static_cast<uint64_t>(type)),
                  static_cast<uint64_t>(len));
  }

  void int_chunk(const int *p, R_xlen_t k) {
    words(reinterpret_cast<const char *>(p), k / 2);
    if (k % 2) {
      word(static_cast<uint32_t>(p[k - 1]));
    }
  }

  void real_chunk(const double *p, R_xlen_t k) {
    words(reinterpret_cast<const char *>(p), k);
  }

  void word(uint64_t w) {
    pending_[npending_++] = w;
    if (npending_ == group) {
      lanes_from(reinterpret_cast<const char *>(pending_), 1);
      npending_ = 0;
    }
  }

  uint64_t value() {
    // The words short of a whole group, one round each.
    for (int k = 0; k < npending_; ++k) {
      lane_[k % lanes] = round(lane_[k % lanes], pending_[k]);
    }
    uint64_t h =
        round(head_, count_ * group + static_cast<uint64_t>(npending_));
    for (uint64_t v : lane_) {
      h = round(h, v);
    }
    return mix(h);
  }

  static uint64_t mix(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    return h ^ (h >> 33);
  }

  // Whether this processor runs lanes_wide() (asked once).
  static bool have_wide() {
#if CORVALEN_WIDE_HASH
    static const bool yes = __builtin_cpu_supports("avx512f") &&
                            __builtin_cpu_supports("avx512dq");
    return yes;
#else
    return false;
#endif
  }

 private:
  static constexpr int lanes = 32;
  static constexpr int group = 2 * lanes;
  static constexpr uint64_t multiplier = 0x9fb21c651e98df25ULL;
  static const uint64_t lane_start[lanes];
  bool wide_;
  uint64_t lane_[lanes];
  uint64_t head_ = 0x2545f4914f6cdd1dULL;
  uint64_t pending_[group] = {0};
  int npending_ = 0;
  uint64_t count_ = 0;  // groups of 64 words hashed

  static uint64_t rotl(uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }
  static uint64_t round(uint64_t acc, uint64_t w) {
    return rotl(acc ^ w, 27) * multiplier;
  }
  static uint64_t round(uint64_t acc, uint64_t w, uint64_t v) {
    return (rotl(acc ^ w, 27) + rotl(v, 31)) * multiplier;
  }
  static uint64_t load(const char *p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  }

  // `groups` groups of 64 words from unaligned memory, words k and k + 32
  // to lane k.
  void lanes_from(const char *p, R_xlen_t groups) {
#if CORVALEN_WIDE_HASH
    if (wide_) {
      lanes_wide(lane_, p, groups);
      count_ += static_cast<uint64_t>(groups);
      return;
    }
#endif
    uint64_t l[lanes];
    std::memcpy(l, lane_, sizeof l);
    for (R_xlen_t i = 0; i < groups; ++i, p += group * sizeof(uint64_t)) {
      for (int k = 0; k < lanes; ++k) {
        l[k] = round(l[k], load(p + 8 * k), load(p + 8 * (k + lanes)));
      }
    }
    std::memcpy(lane_, l, sizeof l);
    count_ += static_cast<uint64_t>(groups);
  }

#if CORVALEN_WIDE_HASH
  static_assert(lanes == 32, "lanes_wide() holds the lanes in four vectors");
  // The AVX-512 loop: lanes 0-7, 8-15, 16-23 and 24-31 are four vectors,
  // four chains of rounds; a group's words 8j..8j+7 are its vector j.
#define CORVALEN_AVX512 __attribute__((target("avx512f,avx512dq")))
  // round() of eight lanes: the words at w and v to the lanes of `acc`.
  CORVALEN_AVX512 static __m512i round8(__m512i acc, const char *w,
                                        const char *v, __m512i m) {
    const __m512i x =
        _mm512_rol_epi64(_mm512_xor_si512(acc, _mm512_loadu_si512(w)), 27);
    const __m512i y = _mm512_rol_epi64(_mm512_loadu_si512(v), 31);
    return _mm512_mullo_epi64(_mm512_add_epi64(x, y), m);
  }

  CORVALEN_AVX512 static void lanes_wide(uint64_t *lane, const char *p,
                                         R_xlen_t groups) {
    const __m512i m = _mm512_set1_epi64(static_cast<long long>(multiplier));
    __m512i a = _mm512_loadu_si512(lane), b = _mm512_loadu_si512(lane + 8);
    __m512i c = _mm512_loadu_si512(lane + 16);
    __m512i d = _mm512_loadu_si512(lane + 24);
    for (R_xlen_t i = 0; i < groups; ++i, p += group * sizeof(uint64_t)) {
      a = round8(a, p, p + 256, m);
      b = round8(b, p + 64, p + 320, m);
      c = round8(c, p + 128, p + 384, m);
      d = round8(d, p + 192, p + 448, m);
    }
    _mm512_storeu_si512(lane, a);
    _mm512_storeu_si512(lane + 8, b);
    _mm512_storeu_si512(lane + 16, c);
    _mm512_storeu_si512(lane + 24, d);
  }
#undef CORVALEN_AVX512
#endif

  // `k` words from unaligned memory: one by one until no word is pending,
  // then whole groups straight from it, then the rest one by one.
  void words(const char *p, R_xlen_t k) {
    R_xlen_t i = 0;
    for (; i < k && npending_ != 0; ++i) {
      word(load(p + i * sizeof(uint64_t)));
    }
    const R_xlen_t groups = (k - i) / group;
    lanes_from(p + i * sizeof(uint64_t), groups);
    for (i += groups * group; i < k; ++i) {
      word(load(p + i * sizeof(uint64_t)));
    }
  }
};

// The lanes' starting values: splitmix64's first 32 outputs from seed 0.
const uint64_t Fingerprint::lane_start[Fingerprint::lanes] = {
    0xe220a8397b1dcdafULL, 0x6e789e6aa1b965f4ULL, 0x06c45d188009454fULL,
    0xf88bb8a8724c81ecULL, 0x1b39896a51a8749bULL, 0x53cb9f0c747ea2eaULL,
    0x2c829abe1f4532e1ULL, 0xc584133ac916ab3cULL, 0x3ee5789041c98ac3ULL,
    0xf3b8488c368cb0a6ULL, 0x657eecdd3cb13d09ULL, 0xc2d326e0055bdef6ULL,
    0x8621a03fe0bbdb7bULL, 0x8e1f7555983aa92fULL, 0xb54e0f1600cc4d19ULL,
    0x84bb3f97971d80abULL, 0x7d29825c75521255ULL, 0xc3cf17102b7f7f86ULL,
    0x3466e9a083914f64ULL, 0xd81a8d2b5a4485acULL, 0xdb01602b100b9ed7ULL,
    0xa9038a921825f10dULL, 0xedf5f1d90dca2f6aULL, 0x54496ad67bd2634cULL,
    0xdd7c01d4f5407269ULL, 0x935e82f1db4c4f7bULL, 0x69b82ebc92233300ULL,
    0x40d29eb57de1d510ULL, 0xa2f09dabb45c6316ULL, 0xee521d7a0f4d3872ULL,
    0xf16952ee72f3454fULL, 0x377d35dea8e40225ULL};

// Strings hash by their bytes, so that a fingerprint saved with a panel
// holds in another session, where the same strings have other addresses.
// Ids repeat, so each distinct string met is hashed once, remembered by
// its cached CHARSXP.
class StringHashes {
 public:
  uint64_t operator()(SEXP s) {
    if (seen_.empty()) {
      seen_.resize(4096);
    }
    Seen &e = seen_[(reinterpret_cast<uintptr_t>(s) >> 4) & 4095];
    if (e.s != s) {
      e.s = s;
      e.h = s == NA_STRING ? 0x5bd1e9955bd1e995ULL : bytes(s);
    }
    return e.h;
  }

 private:
  struct Seen {
    SEXP s = nullptr;
    uint64_t h = 0;
  };
  std::vector<Seen> seen_;

  static uint64_t bytes(SEXP s) {
    const char *c = CHAR(s);
    const R_xlen_t len = Rf_xlength(s);
    uint64_t h = 0xcbf29ce484222325ULL ^ static_cast<uint64_t>(len);
    for (R_xlen_t j = 0; j < len; ++j) {
      h = (h ^ static_cast<unsigned char>(c[j])) * 0x100000001b3ULL;
    }
    return Fingerprint::mix(h);
  }
};

// fingerprint_of() of a logical, integer or double vector from its data
// pointer: its `type`, `n` elements at `p`, and where `levels` is not null
// the fingerprint of its levels. It makes no call into R, so that a helper
// thread can take it (see PendingPrints).
uint64_t fingerprint_data(int type, const void *p, R_xlen_t n,
                          const uint64_t *levels,
                          bool wide = Fingerprint::have_wide()) {
  Fingerprint f(wide);
  f.start(type, n);
  for (R_xlen_t i = 0; i < n; i += Fingerprint::chunk) {
    const R_xlen_t k = std::min(Fingerprint::chunk, n - i);
    if (type == REALSXP) {
      f.real_chunk(static_cast<const double *>(p) + i, k);
    } else {
      f.int_chunk(static_cast<const int *>(p) + i, k);
    }
  }
  if (levels) {
    f.word(*levels);
  }
  return f.value();
}

// The data of a logical, integer or double vector that has a data pointer
// (fingerprint_data() reads it); otherwise nullptr.
const void *plain_data(SEXP x) {
  const int type = TYPEOF(x);
  return type == LGLSXP || type == INTSXP || type == REALSXP
             ? DATAPTR_OR_NULL(x)
             : nullptr;
}

uint64_t fingerprint_of(SEXP x, bool wide = Fingerprint::have_wide()) {
  const int type = TYPEOF(x);
  const void *data = plain_data(x);
  if (data) {
    SEXP levels = Rf_getAttrib(x, R_LevelsSymbol);
    const uint64_t lp = Rf_isNull(levels) ? 0 : fingerprint_of(levels, wide);
    return fingerprint_data(type, data, Rf_xlength(x),
                            Rf_isNull(levels) ? nullptr : &lp, wide);
  }
  Fingerprint f(wide);
  const R_xlen_t n = Rf_xlength(x);
  f.start(TYPEOF(x), n);
  switch (TYPEOF(x)) {
  case LGLSXP:
  case INTSXP: {
    const int *p = static_cast<const int *>(DATAPTR_OR_NULL(x));
    int buf[Fingerprint::chunk];
    for (R_xlen_t i = 0; i < n; i += Fingerprint::chunk) {
      const R_xlen_t k = std::min(Fingerprint::chunk, n - i);
      if (!p) {
        if (TYPEOF(x) == LGLSXP) {
          LOGICAL_GET_REGION(x, i, k, buf);
        } else {
          INTEGER_GET_REGION(x, i, k, buf);
        }
      }
      f.int_chunk(p ? p + i : buf, k);
    }
    break;
  }
  case REALSXP: {
    const double *p = static_cast<const double *>(DATAPTR_OR_NULL(x));
    double buf[Fingerprint::chunk];
    for (R_xlen_t i = 0; i < n; i += Fingerprint::chunk) {
      const R_xlen_t k = std::min(Fingerprint::chunk, n - i);
      if (!p) {
        REAL_GET_REGION(x, i, k, buf);
      }
      f.real_chunk(p ? p + i : buf, k);
    }
    break;
  }
  case STRSXP: {
    StringHashes strings;
    for (R_xlen_t i = 0; i < n; ++i) {
      f.word(strings(STRING_ELT(x, i)));
    }
    break;
  }
  case VECSXP:
    for (R_xlen_t i = 0; i < n; ++i) {
      f.word(fingerprint_of(VECTOR_ELT(x, i), wide));
    }
    break;
  default:
    // Other types (NULL, complex, raw) are never ids or periods: their
    // type and length are enough.
    break;
  }
  // A factor's meaning lies in its levels too.
  SEXP levels = Rf_getAttrib(x, R_LevelsSymbol);
  if (!Rf_isNull(levels)) {
    f.word(fingerprint_of(levels, wide));
  }
  return f.value();
}

// A fingerprint as 16 lower-case hex digits and a terminating zero.
void hex_digits(uint64_t v, char *hex) {
  static const char digit[] = "0123456789abcdef";
  for (int k = 15; k >= 0; --k, v >>= 4) {
    hex[k] = digit[v & 15];
  }
  hex[16] = '\0';
}

SEXP hex_string(uint64_t v) {
  char hex[17];
  hex_digits(v, hex);
  return Rf_mkChar(hex);
}

// Whether the k fingerprints v are the strings of `expect`, as
// hex_string() gives them (compared as text, with no strings made).
bool hex_matches(const uint64_t *v, R_xlen_t k, SEXP expect) {
  if (TYPEOF(expect) != STRSXP || Rf_xlength(expect) != k) {
    return false;
  }
  for (R_xlen_t i = 0; i < k; ++i) {
    char hex[17];
    hex_digits(v[i], hex);
    if (std::strcmp(hex, CHAR(STRING_ELT(expect, i))) != 0) {
      return false;
    }
  }
  return true;
}

// A helper thread kept for the life of the process, started on first use,
// that takes the fingerprints beside the work that they check. Starting a
// thread for each call and waiting for it to end cost about 0.2 ms in an R
// process here, as much as hashing 7 MB. It runs one job at a time; R's
// thread posts it and later waits for it, spinning, since a job is posted
// to end with the work beside it. The job makes no call into R.
class Helper {
 public:
  // The helper, when it is free for a job; nullptr while it runs one, or
  // where no thread could be started. (In a forked child, whose copy of
  // the helper has no thread, a new one is started.)
  static Helper *free_one() {
    Helper *&own = current();
    if (own == nullptr || own->pid_ != this_process()) {
      Helper *h = new Helper();
      // (A forked child keeps its parent's copy, never used.)
      h->parent_ = own;
      if (!h->launch()) {
        delete h;
        return nullptr;
      }
      own = h;
    }
    return own->busy_ ? nullptr : own;
  }

  // Runs fn(arg) on the helper.
  void post(void (*fn)(void *), void *arg) {
    keep_off_own_cpu();
    busy_ = true;
    done_.store(false, std::memory_order_relaxed);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      fn_ = fn;
      arg_ = arg;
    }
    wake_.notify_one();
  }

  // Waits until the job posted has ended.
  void wait() {
    unsigned spins = 0;
    while (!done_.load(std::memory_order_acquire)) {
      pause(++spins);
    }
    busy_ = false;
  }

  // A short wait between two looks at what another thread does: spinning
  // at first, then giving the CPU up.
  static void pause(unsigned spins) {
    if (spins < 4096) {
#if defined(__SSE2__)
      _mm_pause();
#endif
    } else {
      std::this_thread::yield();
    }
  }

  // Stops the helper of this process, if any (when the library is
  // unloaded).
  static void stop() {
    Helper *h = current();
    if (h == nullptr || h->pid_ != this_process()) {
      return;
    }
    if (h->busy_) {
      h->wait();
    }
    {
      std::lock_guard<std::mutex> lock(h->mutex_);
      h->quit_ = true;
    }
    h->wake_.notify_one();
    h->join();
    current() = nullptr;
    delete h;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  void (*fn_)(void *) = nullptr;
  void *arg_ = nullptr;
  bool quit_ = false;
  bool busy_ = false;
  std::atomic<bool> done_{true};
  long pid_ = this_process();
  Helper *parent_ = nullptr;
  int kept_off_ = -1;

  static Helper *&current() {
    static Helper *h = nullptr;
    return h;
  }

  static long this_process() {
#if defined(_WIN32)
    return 0; // (No fork.)
#else
    return static_cast<long>(getpid());
#endif
  }

  // The thread is a POSIX thread where there are such: the state that
  // std::thread allocates for its start would be held only by the thread,
  // which a forked child does not have, and so reported lost there.
#if !defined(_WIN32)
  pthread_t thread_;

  static void *start(void *self) {
    static_cast<Helper *>(self)->loop();
    return nullptr;
  }

  bool launch() {
    return pthread_create(&thread_, nullptr, &Helper::start, this) == 0;
  }

  void join() { pthread_join(thread_, nullptr); }
#else
  std::thread thread_;

  bool launch() {
    try {
      thread_ = std::thread(&Helper::loop, this);
    } catch (const std::exception &) {
      return false;
    }
    return true;
  }

  void join() { thread_.join(); }
#endif

  void loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      while (fn_ == nullptr && !quit_) {
        wake_.wait(lock);
      }
      if (quit_) {
        return;
      }
      void (*fn)(void *) = fn_;
      void *arg = arg_;
      fn_ = nullptr;
      lock.unlock();
      fn(arg);
      done_.store(true, std::memory_order_release);
      lock.lock();
    }
  }

  // Keeps the helper off the CPU of the thread that posts to it. Linux
  // wakes a thread on its waker's CPU, and while the waker keeps that CPU
  // busy the helper waits there until the scheduler's balancing moves it:
  // here 2 to 3 ms at the median, longer than the hash it was woken for,
  // against about 0.1 ms when it may not run there. (Asked again only when
  // the poster has moved; nothing changes where it may run on one CPU
  // only, nor elsewhere.)
  void keep_off_own_cpu() {
#if CORVALEN_THREAD_AFFINITY
    const int own = sched_getcpu();
    if (own == kept_off_ || own < 0 || own >= CPU_SETSIZE) {
      return;
    }
    kept_off_ = own;
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 ||
        !CPU_ISSET(own, &allowed) || CPU_COUNT(&allowed) < 2) {
      return;
    }
    CPU_CLR(own, &allowed);
    // A refusal leaves the helper where the scheduler puts it.
    pthread_setaffinity_np(thread_, sizeof allowed, &allowed);
#endif
  }
};

// The fingerprints of the vectors of a list (as fingerprint_of() gives
// them), taken on the helper thread while R goes on with the work that they
// check, where there is enough to hash to make up for handing them over:
// two cores read memory at nearly twice the rate of one. Vectors read
// through their data pointers are hashed on the thread; any other (strings,
// ALTREP vectors without a data pointer, lists) and factors' levels are
// hashed at once, before it starts, since those reads call into R. Nothing
// is allocated while it hashes. (While the helper is busy with another
// job, the vectors are hashed at once.)
class PendingPrints {
 public:
  // Plain vectors of fewer bytes than this are hashed at once.
  static constexpr double thread_bytes = 4.0 * 1024 * 1024;

  // The bytes of the vectors of the list `x` that the thread would hash.
  static double thread_work(SEXP x) {
    double bytes = 0;
    for (R_xlen_t i = 0; i < Rf_xlength(x); ++i) {
      SEXP v = VECTOR_ELT(x, i);
      if (plain_data(v) != nullptr) {
        bytes += static_cast<double>(Rf_xlength(v)) *
                 (TYPEOF(v) == REALSXP ? 8 : 4);
      }
    }
    return bytes;
  }

  explicit PendingPrints(SEXP x)
      : prints_(static_cast<std::size_t>(Rf_xlength(x))) {
    const bool wide = Fingerprint::have_wide();
    for (R_xlen_t i = 0; i < Rf_xlength(x); ++i) {
      SEXP v = VECTOR_ELT(x, i);
      const int type = TYPEOF(v);
      const void *data = plain_data(v);
      if (!data) {
        prints_[static_cast<std::size_t>(i)] = fingerprint_of(v, wide);
        continue;
      }
      Job job{static_cast<std::size_t>(i), type, data, Rf_xlength(v), false, 0};
      SEXP levels = Rf_getAttrib(v, R_LevelsSymbol);
      if (!Rf_isNull(levels)) {
        job.has_levels = true;
        job.levels = fingerprint_of(levels, wide);
      }
      jobs_.push_back(job);
    }
    wide_ = wide;
    if (thread_work(x) >= thread_bytes) {
      helper_ = Helper::free_one();
      if (helper_ != nullptr) {
        helper_->post(&PendingPrints::job, this);
        return;
      }
    }
    run();
  }

  ~PendingPrints() { wait(); }

  const std::vector<uint64_t> &values() {
    wait();
    return prints_;
  }

 private:
  struct Job {
    std::size_t at;
    int type;
    const void *data;
    R_xlen_t n;
    bool has_levels;
    uint64_t levels;
  };
  std::vector<uint64_t> prints_;
  std::vector<Job> jobs_;
  bool wide_ = false;
  Helper *helper_ = nullptr;

  void run() {
    for (const Job &j : jobs_) {
      prints_[j.at] = fingerprint_data(j.type, j.data, j.n,
                                       j.has_levels ? &j.levels : nullptr,
                                       wide_);
    }
  }

  static void job(void *self) { static_cast<PendingPrints *>(self)->run(); }

  void wait() {
    if (helper_ != nullptr) {
      helper_->wait();
      helper_ = nullptr;
    }
  }
};

// The handles of PendingPrints that R holds: an external pointer whose
// protected value is the list being hashed, so that its vectors live as
// long as the thread may read them. Collected unfinished (after an error,
// say), the handle's finalizer waits for the thread.
SEXP pending_tag() {
  static SEXP tag = Rf_install("corvalen_pending_fingerprints");
  return tag;
}

void drop_pending(SEXP handle) {
  delete static_cast<PendingPrints *>(R_ExternalPtrAddr(handle));
  R_ClearExternalPtr(handle);
}

SEXP start_pending(SEXP x) {
  // The handle is made first: once the thread runs, nothing is allocated
  // until it is waited for (an allocation that failed would leave it
  // reading what R may free).
  SEXP handle = PROTECT(R_MakeExternalPtr(nullptr, pending_tag(), x));
  R_RegisterCFinalizerEx(handle, drop_pending, TRUE);
  R_SetExternalPtrAddr(handle, new PendingPrints(x));
  UNPROTECT(1);
  return handle;
}

// The fingerprints of the group codes and periods that the lag engine
// reads, fingerprint_of() of the two vectors, for a layout in input order,
// taken as the pass goes so that each row is read from memory once for
// both. The pass reports how far it has come with through(); the
// fingerprints are taken piece by piece just behind that point:
// - by the pass itself on smaller layouts, while the piece's codes and
//   periods are still in the L1 cache (hashing a piece just ahead of the
//   pass would wait on memory with no other work to hide it, and hashing
//   after longer blocks reads them again from further out);
// - on larger ones (`follow`), by a helper thread that follows the pass
//   and reads what the pass has just read from the shared cache. Hashed on
//   their own, beside the pass, they would be read from memory twice, and
//   the two reads slow each other.
// The helper reads the vectors through their data pointers and makes no
// call into R. The pass must neither allocate from R nor raise an R error
// while it runs: R's error would skip the destructor that stops the
// helper's job (C++ exceptions do not).
class LayoutHash {
 public:
  // Rows hashed at a time (even, for the pairs of integers in a word).
  static constexpr R_xlen_t piece = 512;

  LayoutHash(SEXP code, SEXP t, bool follow)
      : code_(INTEGER(code)),
        t_real_(TYPEOF(t) == REALSXP ? REAL(t) : nullptr),
        t_int_(TYPEOF(t) == INTSXP ? INTEGER(t) : nullptr),
        n_(Rf_xlength(code)) {
    fc_.start(TYPEOF(code), n_);
    ft_.start(TYPEOF(t), Rf_xlength(t));
    // (While the helper is busy with another job, the pass hashes the
    // pieces.)
    helper_ = follow ? Helper::free_one() : nullptr;
    if (helper_ != nullptr) {
      helper_->post(&LayoutHash::job, this);
    }
  }

  LayoutHash(const LayoutHash &) = delete;
  LayoutHash &operator=(const LayoutHash &) = delete;

  // (After an error in the pass, the helper stops where it is.)
  ~LayoutHash() {
    if (helper_ != nullptr) {
      quit_.store(true, std::memory_order_relaxed);
      helper_->wait();
    }
  }

  // Whether the pass hashes the pieces (and so should report every piece).
  bool in_pass() const { return helper_ == nullptr; }

  // The pass has read every row before `end`.
  void through(R_xlen_t end) {
    if (helper_ != nullptr) {
      reached_.store(end, std::memory_order_release);
      return;
    }
    while (done_ + piece <= end) {
      step();
    }
  }

  SEXP values() {
    finish();
    SEXP out = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(out, 0, hex_string(value_[0]));
    SET_STRING_ELT(out, 1, hex_string(value_[1]));
    UNPROTECT(1);
    return out;
  }

  // Whether the fingerprints are `expect`, two strings as values() gives
  // them.
  bool matches(SEXP expect) {
    finish();
    return hex_matches(value_, 2, expect);
  }

 private:
  const int *code_;
  const double *t_real_;
  const int *t_int_;
  R_xlen_t n_;
  R_xlen_t done_ = 0;
  Fingerprint fc_, ft_;
  bool finished_ = false;
  uint64_t value_[2] = {0, 0};
  Helper *helper_;
  std::atomic<R_xlen_t> reached_{0};
  std::atomic<bool> quit_{false};

  // Hashes the next piece.
  void step() {
    const R_xlen_t k = std::min(piece, n_ - done_);
    fc_.int_chunk(code_ + done_, k);
    if (t_real_ != nullptr) {
      ft_.real_chunk(t_real_ + done_, k);
    } else if (t_int_ != nullptr) {
      ft_.int_chunk(t_int_ + done_, k);
    }
    done_ += k;
  }

  // The helper's job: hashes the pieces behind the pass until every row is
  // hashed. Between the pass's reports (a block of rows) it waits.
  static void job(void *self) { static_cast<LayoutHash *>(self)->follow(); }

  void follow() {
    unsigned idle = 0;
    while (done_ < n_) {
      const R_xlen_t end = reached_.load(std::memory_order_acquire);
      if (done_ + piece <= end || end == n_) {
        while (done_ < end && (done_ + piece <= end || end == n_)) {
          step();
        }
        idle = 0;
        continue;
      }
      if (quit_.load(std::memory_order_relaxed)) {
        return;
      }
      Helper::pause(++idle);
    }
  }

  // Hashes the rest and takes the two values (once: taking a value ends a
  // fingerprint).
  void finish() {
    if (!finished_) {
      if (helper_ != nullptr) {
        reached_.store(n_, std::memory_order_release);
        helper_->wait();
        helper_ = nullptr;
      }
      while (done_ < n_) {
        step();
      }
      value_[0] = fc_.value();
      value_[1] = ft_.value();
      finished_ = true;
    }
  }
};

// What a pass of the lag engine produces for each column and step.
enum Kind { PARTNERS = 0, LAG = 1, DIFF = 2, GROWTH = 3 };

// Periods as the engine reads them: doubles, or integers with NA_INTEGER
// read as NaN.
struct RealPeriods {
  const double *t;
  double operator()(R_xlen_t i) const { return t[i]; }
};
struct IntPeriods {
  const int *t;
  double operator()(R_xlen_t i) const {
    const int v = t[i];
    return v == NA_INTEGER ? std::numeric_limits<double>::quiet_NaN()
                           : static_cast<double>(v);
  }
};

// The doubles of double periods, for loops that read them two at a time;
// nullptr for integer periods.
inline const double *period_doubles(RealPeriods p) { return p.t; }
inline const double *period_doubles(IntPeriods) { return nullptr; }

// The input row (0-based) of each layout position: the position itself, or
// `o` (1-based, as R's order() gives it): integer, or double for the
// diagnostics of panels of more than 2^31 - 1 rows.
struct SameRows {
  static constexpr bool identity = true;
  R_xlen_t operator()(R_xlen_t i) const { return i; }
};
struct IntRows {
  static constexpr bool identity = false;
  const int *o;
  R_xlen_t operator()(R_xlen_t i) const {
    return static_cast<R_xlen_t>(o[i]) - 1;
  }
};
struct RealRows {
  static constexpr bool identity = false;
  const double *o;
  R_xlen_t operator()(R_xlen_t i) const {
    return static_cast<R_xlen_t>(o[i]) - 1;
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

// One value column and its results, one per step. Lags copy the stored
// value (of the column's type); differences and rates read it as double,
// NA_INTEGER as NA_REAL, and with `take_log` as its logarithm.
struct Column {
  int type = REALSXP;
  const double *real = nullptr;
  const int *ints = nullptr;
  std::vector<void *> out;

  double value(R_xlen_t r, bool take_log) const {
    double v;
    if (type == REALSXP) {
      v = real[r];
    } else {
      const int iv = ints[r];
      v = iv == NA_INTEGER ? NA_REAL : static_cast<double>(iv);
    }
    return take_log && !std::isnan(v) ? r_log(v) : v;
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

// How far ahead, in layout positions, the rows that a shuffled layout will
// touch are fetched into the cache: its reads and writes land anywhere in
// the columns, and fetching them early lets several wait for memory at
// once.
constexpr R_xlen_t fetch_ahead = 24;

// `a` where `c` is false and `b` where it is true, computed on the bits so
// that the compiler cannot turn the choice into a branch, which would
// mispredict at every group start, gap and missing value.
inline double blend(bool c, double a, double b) {
  std::uint64_t ua, ub;
  std::memcpy(&ua, &a, sizeof ua);
  std::memcpy(&ub, &b, sizeof ub);
  const std::uint64_t m = 0 - static_cast<std::uint64_t>(c);
  const std::uint64_t r = (ua & ~m) | (ub & m);
  double out;
  std::memcpy(&out, &r, sizeof out);
  return out;
}
inline int blend(bool c, int a, int b) {
  const unsigned m = 0u - static_cast<unsigned>(c);
  return static_cast<int>((static_cast<unsigned>(a) & ~m) |
                          (static_cast<unsigned>(b) & m));
}

// The magnitude up to which whole_rising() reads periods as 32-bit
// integers (INT_MAX), and a bound on the magnitude of the periods it
// passes (-2^31 passes too).
constexpr double int_periods = 2147483647.0;
constexpr double int_periods_bound = 2147483648.0;

// A quick test of a block of double periods: TRUE when rows b0..b1-1 all
// have whole periods of magnitude at most int_periods_bound that rise
// strictly within each group (each row compared with the row before it,
// which for b0 > 0 lies in the block before). FALSE means only that the
// exact test must decide. With SSE2 (every x86-64 target) two rows are
// tested at a time, without a branch: converting a period to a 32-bit
// integer and back gives the period only when it is whole and within range
// (out of range, or for NaN, the conversion gives INT_MIN).
inline bool whole_rising(const int *code, RealPeriods per, R_xlen_t b0,
                         R_xlen_t b1) {
#if defined(__SSE2__)
  const double *t = per.t;
  const auto one_row = [code, t](R_xlen_t i) {
    const double ti = t[i];
    return std::fabs(ti) <= int_periods &&
           ti == static_cast<double>(static_cast<int>(ti)) &&
           (i == 0 || code[i] != code[i - 1] || ti > t[i - 1]);
  };
  R_xlen_t i = b0;
  if (i == 0 && i < b1) {
    if (!one_row(0)) {
      return false;
    }
    i = 1;
  }
  __m128d bad = _mm_setzero_pd();
  for (; i + 2 <= b1; i += 2) {
    const __m128d ti = _mm_loadu_pd(t + i);
    const __m128d before = _mm_loadu_pd(t + i - 1);
    const __m128d back = _mm_cvtepi32_pd(_mm_cvttpd_epi32(ti));
    const __m128i ci =
        _mm_loadl_epi64(reinterpret_cast<const __m128i *>(code + i));
    const __m128i cb =
        _mm_loadl_epi64(reinterpret_cast<const __m128i *>(code + i - 1));
    const __m128i same32 = _mm_cmpeq_epi32(ci, cb);
    const __m128d same = _mm_castsi128_pd(_mm_unpacklo_epi32(same32, same32));
    bad = _mm_or_pd(bad, _mm_cmpneq_pd(back, ti));
    bad = _mm_or_pd(bad, _mm_andnot_pd(_mm_cmpgt_pd(ti, before), same));
  }
  if (_mm_movemask_pd(bad) != 0) {
    return false;
  }
  return i == b1 || one_row(i);
#else
  (void)code;
  (void)per;
  (void)b0;
  (void)b1;
  return false;
#endif
}

// Integer periods are whole already; the exact test reads them.
inline bool whole_rising(const int *, IntPeriods, R_xlen_t, R_xlen_t) {
  return false;
}

// Steps of up to this many periods either way look at each row they could
// reach (see ShortSteps and near_lags()).
constexpr int short_reach = 4;

// Short steps: all steps of one to short_reach periods back, or all those
// ahead, of a double column on a simple layout of double periods (see
// Pass::simple_pass()), with results as Pass's for the kind. The code is
// the same whatever the order of the rows and, but for a choice of the
// arithmetic, for every kind, so it is made once.
struct ShortSteps {
  int kind;  // LAG, DIFF or GROWTH
  const int *code;
  const double *t;
  R_xlen_t n;
  double na;
  double scale;

  // The result of row i against row j, or NA where `hit` is false, as
  // write_lags() and write_rates() give it for a double column.
  double result(const double *x, R_xlen_t i, R_xlen_t j, bool hit) const {
    if (kind == LAG) {
      return blend(!hit, x[j], na);
    }
    const double diff = x[i] - x[j];
    double v = diff;
    if (kind == GROWTH) {
      v = diff / x[j];
    }
    if (scale != 1.0) {
      v = v * scale;
    }
    return blend(!hit | std::isnan(diff), v, na);
  }

#if defined(__SSE2__)
  // result() for two rows, of values xi, against their partners' values xj:
  // NA (`na`, in both lanes) where the lane of `hit` is zero, and `xj` is
  // only read where it is all ones. `scale` holds the scale in both lanes,
  // applied only when `scaled`.
  // (The kind K is a template argument, so that the loops hold no test of
  // it.)
  template <int K>
  static __m128d pair_result(__m128d xi, __m128d xj, __m128d hit, __m128d na,
                             __m128d scale, bool scaled) {
    __m128d keep = hit, v = xj;
    if (K != LAG) {
      const __m128d diff = _mm_sub_pd(xi, xj);
      v = diff;
      if (K == GROWTH) {
        v = _mm_div_pd(diff, xj);
      }
      if (scaled) {
        v = _mm_mul_pd(v, scale);
      }
      keep = _mm_andnot_pd(_mm_cmpunord_pd(diff, diff), hit);
    }
    return _mm_or_pd(_mm_and_pd(keep, v), _mm_andnot_pd(keep, na));
  }
#endif

  // The result of row i for the step of m periods in direction `dir` (-1
  // back, 1 ahead) on a simple layout, by looking at the m rows that way
  // while they are of row i's group (see steps()).
  double search(const double *x, R_xlen_t i, int dir,
                      R_xlen_t m) const {
    const double target = t[i] - static_cast<double>(-dir * m);
    R_xlen_t found = -1;
    for (R_xlen_t r = 0, q = i + dir; r < m; ++r, q += dir) {
      if (q < 0 || q >= n || code[q] != code[q - dir]) {
        break;
      }
      found = t[q] == target ? q : found;
    }
    return result(x, i, found < 0 ? i : found, found >= 0);
  }

  // Short steps on a simple layout, for a double column x indexed by layout
  // position (the rows' own column when they are in layout order, else
  // their values gathered), with results out[m - 1] indexed the same way:
  // the steps of m = 1..reach periods back (dir -1) or ahead
  // (dir 1) whose results out[m - 1] wants (nullptr for none) are written
  // in one loop over rows b0..b1-1. The periods of a group rise by at least
  // one a row, so a row's partner for m is one of the m rows that way, when
  // those up to it are of the row's group, and the only one with the
  // period sought. Each is tested, two rows at a time with SSE2, without a
  // branch: group starts and gaps cost nothing, and no partners are stored.
  // (Not inlined: one copy serves every pass.)
  __attribute__((noinline)) bool run(int reach, int dir, const double *x,
                                     double *const *out, R_xlen_t b0,
                                     R_xlen_t b1) const {
    switch (kind) {
    case LAG:
      return run_kind<LAG>(reach, dir, x, out, b0, b1);
    case DIFF:
      return run_kind<DIFF>(reach, dir, x, out, b0, b1);
    default:
      return run_kind<GROWTH>(reach, dir, x, out, b0, b1);
    }
  }

  template <int K>
  bool run_kind(int reach, int dir, const double *x, double *const *out,
                R_xlen_t b0, R_xlen_t b1) const {
    if (dir > 0) {
      switch (reach) {
      case 1:
        return steps<1, 1, K>(x, out, b0, b1);
      case 2:
        return steps<2, 1, K>(x, out, b0, b1);
      case 3:
        return steps<3, 1, K>(x, out, b0, b1);
      default:
        return steps<short_reach, 1, K>(x, out, b0, b1);
      }
    }
    switch (reach) {
    case 1:
      return steps<1, -1, K>(x, out, b0, b1);
    case 2:
      return steps<2, -1, K>(x, out, b0, b1);
    case 3:
      return steps<3, -1, K>(x, out, b0, b1);
    default:
      return steps<short_reach, -1, K>(x, out, b0, b1);
    }
  }

  template <int Reach, int Dir, int K>
  bool steps(const double *x, double *const *out, R_xlen_t b0,
             R_xlen_t b1) const {
    // Rows whose rows within reach leave the layout are searched one by
    // one, as are those after the last pair.
    const R_xlen_t from =
        Dir < 0 ? std::max(b0, std::min<R_xlen_t>(b1, Reach)) : b0;
    const R_xlen_t to =
        Dir > 0 ? std::max(b0, std::min<R_xlen_t>(b1, n - Reach)) : b1;
    R_xlen_t i = from;
    bool quick = true;
#if defined(__SSE2__)
    // (Local copies: the results could overlap the members.)
    const __m128d na2 = _mm_set1_pd(na), scale2 = _mm_set1_pd(scale);
    const bool scaled = scale != 1.0;
    __m128d bad = _mm_setzero_pd();
    for (; i + 2 <= to; i += 2) {
      // For the k-th row that way (k = 1..Reach): whether it and the rows
      // before it are of row i's group, its period and its value.
      __m128i prev =
          _mm_loadl_epi64(reinterpret_cast<const __m128i *>(code + i));
      __m128d same = _mm_castsi128_pd(_mm_set1_epi32(-1));
      const __m128d ti = _mm_loadu_pd(t + i);
      const __m128d xi = _mm_loadu_pd(x + i);
      __m128d in_group[Reach], tk[Reach], xk[Reach];
#pragma GCC unroll 4
      for (int k = 0; k < Reach; ++k) {
        const R_xlen_t q = i + Dir * (k + 1);
        const __m128i ck =
            _mm_loadl_epi64(reinterpret_cast<const __m128i *>(code + q));
        const __m128i eq = _mm_cmpeq_epi32(ck, prev);
        same = _mm_and_pd(same, _mm_castsi128_pd(_mm_unpacklo_epi32(eq, eq)));
        prev = ck;
        in_group[k] = same;
        tk[k] = _mm_loadu_pd(t + q);
        xk[k] = _mm_loadu_pd(x + q);
      }
      if (Dir < 0) {
        // whole_rising()'s test of rows i and i + 1, against the rows
        // before them, which the loop has read.
        const __m128d back = _mm_cvtepi32_pd(_mm_cvttpd_epi32(ti));
        bad = _mm_or_pd(bad, _mm_cmpneq_pd(back, ti));
        bad = _mm_or_pd(bad,
                        _mm_andnot_pd(_mm_cmpgt_pd(ti, tk[0]), in_group[0]));
      }
#pragma GCC unroll 4
      for (int m = 1; m <= Reach; ++m) {
        if (out[m - 1] == nullptr) {
          continue;
        }
        const __m128d target =
            _mm_sub_pd(ti, _mm_set1_pd(static_cast<double>(-Dir * m)));
        __m128d hit = _mm_setzero_pd(), xj = _mm_setzero_pd();
        // At most one row has the period sought: its value is taken whole.
#pragma GCC unroll 4
        for (int k = 0; k < m; ++k) {
          const __m128d h =
              _mm_and_pd(in_group[k], _mm_cmpeq_pd(tk[k], target));
          hit = _mm_or_pd(hit, h);
          xj = _mm_or_pd(xj, _mm_and_pd(h, xk[k]));
        }
        _mm_storeu_pd(out[m - 1] + i,
                      pair_result<K>(xi, xj, hit, na2, scale2, scaled));
      }
    }
    quick = _mm_movemask_pd(bad) == 0;
#endif
    for (int m = 1; m <= Reach; ++m) {
      double *o = out[m - 1];
      if (o == nullptr) {
        continue;
      }
      for (R_xlen_t r = b0; r < from; ++r) {
        o[r] = search(x, r, Dir, m);
      }
      for (R_xlen_t r = i; r < b1; ++r) {
        o[r] = search(x, r, Dir, m);
      }
    }
    if (Dir > 0) {
      return true;
    }
    // The rows outside the loop, one by one (without SSE2, every row).
    for (R_xlen_t r = b0; quick && r < from; ++r) {
      quick = whole_rising_row(r);
    }
    for (R_xlen_t r = i; quick && r < b1; ++r) {
      quick = whole_rising_row(r);
    }
    return quick;
  }

  // whole_rising()'s test of row i of double periods.
  bool whole_rising_row(R_xlen_t i) const {
    const double ti = t[i];
    return std::fabs(ti) <= int_periods &&
           ti == static_cast<double>(static_cast<int>(ti)) &&
           (i == 0 || code[i] != code[i - 1] || ti > t[i - 1]);
  }
};

// One pass of the lag engine over a layout, for one kind of periods (P) and
// of row order (Rows). Groups are taken one at a time; within a group the
// rows are read in order of period, which is the layout order whenever the
// periods rise (always, for a layout made by R's radix order) and otherwise
// a stable sort of the group's rows, so that no result depends on the order
// of the rows. Rows with a missing period come last and have no partner.
//
// The partner of a row for a step s > 0 (a lag) is the row of its group
// whose period equals its own minus s, in double arithmetic, other than the
// row itself (a period so large that subtracting s leaves it unchanged finds
// itself). For s < 0 (a lead) it is the row whose lag of step -s is this
// row; where rounding gives several such rows, the last. Periods minus s
// rise with the periods, so one pointer per step walks each group once.
// Without periods, the partner is the row |s| places away in the group.
//
// The results of a row are written as soon as its partners are known: a
// lag copies the partner's value (NA of the column's type where there is
// none); a difference is the row's value minus the partner's, NA_REAL where
// that is missing or undefined (NaN, Inf - Inf); a growth rate is NA_REAL
// where its difference is and otherwise the difference divided by the
// partner's value (none for log rates), times the scale unless it is 1.
// Layout positions in order of their periods, missing ones last and equal
// ones in the order given. (A function of the periods' kind alone, so that
// every kind of pass shares its sort.)
template <class P>
void sort_by_period(std::vector<R_xlen_t> &rows, const P &per) {
  std::stable_sort(rows.begin(), rows.end(), [&per](R_xlen_t a, R_xlen_t b) {
    const double ta = per(a);
    const double tb = per(b);
    return !std::isnan(ta) && (std::isnan(tb) || ta < tb);
  });
}

template <class P, class Rows, int Kind>
class Pass {
public:
  Pass(const int *code, P per, Rows row, R_xlen_t n, bool has_t,
       const std::vector<double> &steps, std::vector<Column> &cols,
       bool take_log, double scale, std::vector<void *> &partner_out,
       bool partner_int, LayoutHash *hash)
      : code(code), per(per), row(row), n(n), has_t(has_t), steps(steps),
        cols(cols), take_log(take_log), scale(scale),
        partner_int(partner_int), hash(hash), na(NA_REAL), walk(steps.size()),
        lo(steps.size()), hi(steps.size()), partner(steps.size()),
        partner_row(steps.size()) {
    // Every result's first byte and element width, column by column and
    // step by step (or the partners', step by step).
    for (void *o : partner_out) {
      outs.push_back(static_cast<char *>(o));
      width.push_back(partner_int ? sizeof(int) : sizeof(double));
    }
    for (const Column &c : cols) {
      for (void *o : c.out) {
        outs.push_back(static_cast<char *>(o));
        width.push_back(Kind == LAG && c.type != REALSXP ? sizeof(int)
                                                          : sizeof(double));
      }
    }
  }

  // For a pass of kind DIFF: growth rates rather than differences.
  bool growth = false;

  Repeats run() {
    if (has_t && simple_pass()) {
      return repeats;
    }
    R_xlen_t gs = 0;
    while (gs < n) {
      if (hash) {
        hash->through(gs);
      }
      R_xlen_t ge = gs + 1;
      while (ge < n && code[ge] == code[gs]) {
        ++ge;
      }
      const auto in_layout = [gs](R_xlen_t q) { return gs + q; };
      if (!has_t) {
        by_place(ge - gs, in_layout);
      } else if (in_order(gs, ge)) {
        if (repeats.count == 0) {
          by_period(ge - gs, valid, in_layout);
        }
      } else {
        sort_group(gs, ge);
        const std::vector<R_xlen_t> &idx = sorted;
        if (repeats.count == 0) {
          by_period(ge - gs, valid, [&idx](R_xlen_t q) { return idx[q]; });
        }
      }
      gs = ge;
    }
    return repeats;
  }

private:
  const int *code;
  P per;
  Rows row;
  R_xlen_t n;
  bool has_t;
  const std::vector<double> &steps;
  std::vector<Column> &cols;
  bool take_log;
  double scale;
  bool partner_int;
  // Fingerprints taken of the layout as the pass reads it, or nullptr.
  LayoutHash *hash;
  double na;
  Repeats repeats;
  R_xlen_t valid = 0;
  std::vector<R_xlen_t> sorted;
  std::vector<R_xlen_t> walk, lo, hi, partner, partner_row;
  std::vector<char *> outs;
  std::vector<R_xlen_t> width;
  // The simple pass's partners and logarithms of one block of rows, and
  // the column whose logarithms `logs` holds.
  static constexpr R_xlen_t block_rows = 4096;
  std::vector<R_xlen_t> block;
  std::vector<double> logs;
  R_xlen_t logged = -1;

  // Whether rows b0..b1-1 belong to a simple layout: every period a whole
  // number that rises strictly within its group, none missing, and every
  // period plus or minus any step exact (at most 2^53 in size). On such a
  // layout a lag of step s is the row of the group whose period is t - s,
  // and a lead the row whose period is t + s, each the only one.
  bool simple_rows(R_xlen_t b0, R_xlen_t b1, double limit) const {
    if (limit >= int_periods_bound && whole_rising(code, per, b0, b1)) {
      return true;
    }
    for (R_xlen_t i = b0; i < b1; ++i) {
      const double ti = per(i);
      // A whole number within 2^53 survives the round trip through a 64-bit
      // integer, which costs less than trunc() without SSE4.1.
      if (!(std::fabs(ti) <= limit) ||
          ti != static_cast<double>(static_cast<std::int64_t>(ti))) {
        return false;
      }
      if (i > 0 && code[i] == code[i - 1] && !(ti > per(i - 1))) {
        return false;
      }
    }
    return true;
  }

  // The pass over a simple layout, block by block: the block's rows are
  // checked, then for each step the partners of its rows are found (a walk
  // per step through each group, the lag's from the group's first row, the
  // lead's ahead of the row), then the block's results column by column.
  // The block's codes, periods and partners stay in the cache for every
  // step and column. Gives up, returning false, at the first block that is
  // not simple (the general pass then writes every result again).
  bool simple_pass() {
    const std::size_t ns = steps.size();
    double reach = 0;
    for (double s : steps) {
      reach = std::max(reach, std::fabs(s));
    }
    const double limit = 9007199254740992.0 - reach;
    // Short steps on double columns without logs take short_steps(): no
    // partners are stored. short_at[w][m - 1] is the index of the step of
    // m periods back (w = 0) or ahead (w = 1), or ns for none.
    bool all_real = true;
    for (const Column &c : cols) {
      all_real = all_real && c.type == REALSXP;
    }
    const bool fused = Kind != PARTNERS && !take_log && all_real &&
                       period_doubles(per) != nullptr;
    std::size_t short_at[2][short_reach];
    int short_max[2] = {0, 0};
    std::vector<bool> is_short(ns, false);
    std::size_t shorts = 0;
    for (int w = 0; w < 2; ++w) {
      std::fill(short_at[w], short_at[w] + short_reach, ns);
    }
    for (std::size_t k = 0; fused && k < ns; ++k) {
      const double st = steps[k];
      if (std::fabs(st) <= short_reach) {
        const int w = st > 0 ? 0 : 1;
        const int m = static_cast<int>(std::fabs(st));
        short_at[w][m - 1] = k;
        short_max[w] = std::max(short_max[w], m);
        is_short[k] = true;
        ++shorts;
      }
    }
    if (!Rows::identity && shorts > 0) {
      // (Not initialised: every element read is written first.)
      stride = std::min(n, block_rows);
      // (One allocation for both: on small panels it counts.)
      gathered.reset(new double[stride + 2 * short_reach +
                                short_reach * stride]);
      results = gathered.get() + stride + 2 * short_reach;
    }
    // (Only the other steps store partners.)
    if (shorts < ns) {
      block.resize(static_cast<std::size_t>(std::min(n, block_rows)));
      logs.resize(take_log ? block.size() : 0);
    }
    // Blocks are shorter where the fingerprints are taken behind each one,
    // so that its ids and periods are still in the L1 cache.
    const R_xlen_t rows =
        hash && hash->in_pass() ? LayoutHash::piece : block_rows;
    for (R_xlen_t b0 = 0; b0 < n; b0 += rows) {
      const R_xlen_t b1 = std::min(n, b0 + rows);
      // Where every step is a short one and some look back, the loop of
      // the first column's takes the quick test of the periods.
      const bool in_loop = shorts == ns && short_max[0] > 0 &&
                           !cols.empty() && limit >= int_periods_bound;
      if (!in_loop && !simple_rows(b0, b1, limit)) {
        return false;
      }
      const bool quick =
          shorts == 0 ||
          short_block(takes_short{}, short_at, short_max, b0, b1);
      if (in_loop && !quick && !simple_rows(b0, b1, limit)) {
        return false;
      }
      for (std::size_t k = 0; k < ns; ++k) {
        if (is_short[k]) {
          continue;
        }
        simple_partners(k, b0, b1);
        if (Kind == PARTNERS) {
          write_partners(outs[k], b0, b1);
          continue;
        }
        for (std::size_t c = 0; c < cols.size(); ++c) {
          char *out = outs[c * ns + k];
          const Column &col = cols[c];
          if (Kind == LAG) {
            if (col.type == REALSXP) {
              write_lags(reinterpret_cast<double *>(out), col.real, na, b0, b1);
            } else {
              write_lags(reinterpret_cast<int *>(out), col.ints, NA_INTEGER,
                         b0, b1);
            }
          } else if (col.type == REALSXP) {
            write_rates(reinterpret_cast<double *>(out), col.real, c, k, b0,
                        b1);
          } else {
            write_rates(reinterpret_cast<double *>(out), col.ints, c, k, b0,
                        b1);
          }
        }
      }
      if (hash) {
        hash->through(b1);
      }
    }
    return true;
  }

  // Partners (layout positions, -1 for none) of rows b0..b1-1 for step k
  // into `block`; the walks go on from where the block before left them.
  void simple_partners(std::size_t k, R_xlen_t b0, R_xlen_t b1) {
    const double s = steps[k];
    R_xlen_t *out = block.data() - b0;
    if (s == 1 || s == -1) {
      adjacent_partners(s, out, b0, b1);
      return;
    }
    if (s > 0 && s <= short_reach) {
      near_lags(k, out, b0, b1);
      return;
    }
    if (s < 0 && s >= -short_reach) {
      near_leads(s, out, b0, b1);
      return;
    }
    if (s > 0) {
      R_xlen_t p = b0 == 0 ? 0 : walk[k];
      for (R_xlen_t i = b0; i < b1; ++i) {
        if (i == 0 || code[i] != code[i - 1]) {
          p = i;
        }
        // Never past row i, whose period is above the target.
        const double target = per(i) - s;
        while (per(p) < target) {
          ++p;
        }
        out[i] = per(p) == target ? p : -1;
      }
      walk[k] = p;
    } else {
      R_xlen_t l = b0 == 0 ? 0 : lo[k];
      for (R_xlen_t i = b0; i < b1; ++i) {
        const int gi = code[i];
        if (l < i) {
          l = i;
        }
        const double target = per(i) - s;
        while (l < n && code[l] == gi && per(l) < target) {
          ++l;
        }
        out[i] = l < n && code[l] == gi && per(l) == target ? l : -1;
      }
      lo[k] = l;
    }
  }

  // Steps of one on a simple layout: the periods of a group rise by at
  // least one from row to row, so a row's partner can only be its
  // neighbour in the layout (before it for a lag, after it for a lead),
  // when that row is of its group and one period away. Computed as a
  // select rather than the walk's loop, whose exit mispredicts at every
  // group start and gap.
  void adjacent_partners(double s, R_xlen_t *out, R_xlen_t b0,
                         R_xlen_t b1) const {
    const R_xlen_t d = s > 0 ? -1 : 1;
    // The first row has no row before it and the last none after it.
    const R_xlen_t from = s > 0 && b0 == 0 ? 1 : b0;
    const R_xlen_t to = s < 0 && b1 == n ? n - 1 : b1;
    for (R_xlen_t i = b0; i < from; ++i) {
      out[i] = -1;
    }
    for (R_xlen_t i = from; i < to; ++i) {
      const R_xlen_t j = i + d;
      const bool hit = (code[j] == code[i]) & (per(j) == per(i) - s);
      out[i] = hit ? j : -1;
    }
    for (R_xlen_t i = to; i < b1; ++i) {
      out[i] = -1;
    }
  }

  // For rows not in layout order: the values of a block's rows and of the
  // short_reach rows either side in layout order, and the block's results
  // of each short step in layout order, `stride` apart (the rows of a
  // block).
  std::unique_ptr<double[]> gathered;
  double *results = nullptr;  // within `gathered`
  R_xlen_t stride = 0;

  // Gathers column x for rows b0..b1-1 and those within reach into
  // `gathered`; returns it as indexed by layout position.
  const double *gather(const double *x, R_xlen_t b0, R_xlen_t b1) {
    const R_xlen_t g0 = std::max<R_xlen_t>(0, b0 - short_reach);
    const R_xlen_t g1 = std::min(n, b1 + short_reach);
    double *at = gathered.get() + short_reach - b0;
    const Rows row = this->row;
    for (R_xlen_t i = g0; i < g1; ++i) {
      if (i + fetch_ahead < g1) {
        __builtin_prefetch(x + row(i + fetch_ahead));
      }
      at[i] = x[row(i)];
    }
    return at;
  }

  // Writes the results of rows b0..b1-1 (indexed by layout position) to
  // their input rows.
  void scatter(const double *from, double *out, R_xlen_t b0,
               R_xlen_t b1) const {
    const Rows row = this->row;
    for (R_xlen_t i = b0; i < b1; ++i) {
      if (i + fetch_ahead < b1) {
        __builtin_prefetch(out + row(i + fetch_ahead), 1);
      }
      out[row(i)] = from[i];
    }
  }

  // Whether a pass takes short steps: one over double periods that
  // computes values (see simple_pass()). The others need no code for them.
  using takes_short =
      std::integral_constant<bool, Kind != PARTNERS &&
                                       std::is_same<P, RealPeriods>::value>;

  bool short_block(std::false_type, const std::size_t (*)[short_reach],
                   const int *, R_xlen_t, R_xlen_t) {
    return true;
  }

  // The short steps of rows b0..b1-1 of every column (see simple_pass()).
  // Returns, where there are steps back, whether the periods pass
  // whole_rising()'s quick test, taken in the first column's loop.
  bool short_block(std::true_type, const std::size_t (*short_at)[short_reach],
                   const int *short_max, R_xlen_t b0, R_xlen_t b1) {
    const std::size_t ns = steps.size();
    bool quick = true;
    for (std::size_t c = 0; c < cols.size(); ++c) {
      // Rows not in layout order are read through the block's values
      // gathered in layout order, and their results scattered.
      const double *x =
          Rows::identity ? cols[c].real : gather(cols[c].real, b0, b1);
      for (int w = 0; w < 2; ++w) {
        if (short_max[w] == 0) {
          continue;
        }
        double *out[short_reach];
        for (int m = 0; m < short_reach; ++m) {
          const std::size_t k = short_at[w][m];
          out[m] = k == ns ? nullptr
                 : Rows::identity
                     ? reinterpret_cast<double *>(outs[c * ns + k])
                     : results + m * stride - b0;
        }
        const bool passed =
            ShortSteps{growth ? GROWTH : Kind, code, period_doubles(per), n,
                       na, scale}
                .run(
                short_max[w], w == 0 ? -1 : 1, x, out, b0, b1);
        quick = quick && (c > 0 || w > 0 || passed);
        for (int m = 0; !Rows::identity && m < short_reach; ++m) {
          if (out[m] != nullptr) {
            scatter(out[m], reinterpret_cast<double *>(
                                outs[c * ns + short_at[w][m]]),
                    b0, b1);
          }
        }
      }
    }
    return quick;
  }


  // Lags of a short step s on a simple layout: the periods of a group rise
  // by at least one from row to row, so a row's partner can only be one of
  // the s rows before it that are of its group, and at most one of them has
  // the period sought. Each is looked at, with selects rather than branches,
  // so that group starts and gaps cost nothing. `walk[k]` carries the start
  // of the group of the block's last row into the next block.
  void near_lags(std::size_t k, R_xlen_t *out, R_xlen_t b0, R_xlen_t b1) {
    const double s = steps[k];
    const R_xlen_t m = static_cast<R_xlen_t>(s);
    R_xlen_t gs = b0 == 0 ? 0 : walk[k];
    for (R_xlen_t i = b0; i < b1; ++i) {
      gs = i > 0 && code[i] != code[i - 1] ? i : gs;
      const double target = per(i) - s;
      R_xlen_t found = -1;
      for (R_xlen_t q = i - m; q < i; ++q) {
        const R_xlen_t at = q < gs ? gs : q;
        found = q >= gs && per(at) == target ? q : found;
      }
      out[i] = found;
    }
    walk[k] = gs;
  }

  // Leads of a short step -m, as near_lags() looks back: the m rows after
  // each row, as long as their codes stay those of its group.
  void near_leads(double s, R_xlen_t *out, R_xlen_t b0, R_xlen_t b1) const {
    const R_xlen_t m = static_cast<R_xlen_t>(-s);
    for (R_xlen_t i = b0; i < b1; ++i) {
      const double target = per(i) - s;
      R_xlen_t found = -1;
      bool same = true;
      for (R_xlen_t q = i + 1; q <= i + m; ++q) {
        const R_xlen_t at = q < n ? q : i;
        same = same && q < n && code[at] == code[at - 1];
        found = same && per(at) == target ? q : found;
      }
      out[i] = found;
    }
  }

  void write_partners(char *out, R_xlen_t b0, R_xlen_t b1) {
    const R_xlen_t *j = block.data() - b0;
    for (R_xlen_t i = b0; i < b1; ++i) {
      const R_xlen_t r = row(i);
      const R_xlen_t jr = j[i] < 0 ? -1 : row(j[i]);
      if (partner_int) {
        reinterpret_cast<int *>(out)[r] =
            jr < 0 ? NA_INTEGER : static_cast<int>(jr + 1);
      } else {
        reinterpret_cast<double *>(out)[r] =
            jr < 0 ? na : static_cast<double>(jr + 1);
      }
    }
  }

  template <class T>
  void write_lags(T *out, const T *x, T missing, R_xlen_t b0, R_xlen_t b1) {
    const R_xlen_t *j = block.data() - b0;
    const Rows row = this->row;
    for (R_xlen_t i = b0; i < b1; ++i) {
      if (!Rows::identity && i + fetch_ahead < b1) {
        __builtin_prefetch(out + row(i + fetch_ahead), 1);
        const R_xlen_t ja = j[i + fetch_ahead];
        if (ja >= 0) {
          __builtin_prefetch(x + row(ja));
        }
      }
      // Reading the row's own value where it has no partner keeps the
      // load unconditional, so that the choice compiles to a select.
      const T v = x[row(j[i] < 0 ? i : j[i])];
      out[row(i)] = blend(j[i] < 0, v, missing);
    }
  }

  static double as_double(double v) { return v; }
  static double as_double(int v) {
    return v == NA_INTEGER ? NA_REAL : static_cast<double>(v);
  }

  // Differences and rates of rows b0..b1-1 for step k of column c. With
  // logs, the block's own logarithms are taken once, for the rows and for
  // the partners that lie in the block.
  template <class T>
  void write_rates(double *out, const T *x, std::size_t c, std::size_t k,
                   R_xlen_t b0, R_xlen_t b1) {
    const R_xlen_t *j = block.data() - b0;
    // Local copies: the results are doubles, which the compiler must assume
    // could overlap the members, and would reload these in every row.
    const bool take_log = this->take_log;
    const double scale = this->scale;
    const double na = this->na;
    const Rows row = this->row;
    const auto value = [row, x, take_log](R_xlen_t i) {
      const double v = as_double(x[row(i)]);
      return take_log && !std::isnan(v) ? r_log(v) : v;
    };
    // (No logarithms are kept without logs: `logs` is then empty.)
    double *own = take_log ? logs.data() - b0 : nullptr;
    if (take_log && (k == 0 || logged != static_cast<R_xlen_t>(c))) {
      for (R_xlen_t i = b0; i < b1; ++i) {
        own[i] = value(i);
      }
      logged = static_cast<R_xlen_t>(c);
    }
    for (R_xlen_t i = b0; i < b1; ++i) {
      if (!Rows::identity && i + fetch_ahead < b1) {
        const R_xlen_t ra = row(i + fetch_ahead);
        __builtin_prefetch(out + ra, 1);
        __builtin_prefetch(x + ra);
        const R_xlen_t ja = j[i + fetch_ahead];
        if (ja >= 0) {
          __builtin_prefetch(x + row(ja));
        }
      }
      // A row without a partner is computed against itself and then given
      // NA_REAL: no branch on the data but the choice of the result.
      const R_xlen_t r = row(i);
      const bool none = j[i] < 0;
      const R_xlen_t ji = none ? i : j[i];
      const double vi = take_log ? own[i] : as_double(x[r]);
      // (A lead's partner may lie in the next block, whose logarithms are
      // not taken yet.)
      const double vj = !take_log ? as_double(x[row(ji)])
                        : ji >= b0 && ji < b1 ? own[ji] : value(ji);
      const double d = vi - vj;
      double v = d;
      if (growth && !take_log) {
        v = d / vj;
      }
      if (scale != 1.0) {
        v = v * scale;
      }
      out[r] = blend(none | std::isnan(d), v, na);
    }
  }

  // Whether the periods of rows gs..ge-1 rise (missing ones last); if so,
  // counts the rows that repeat the period before them and sets `valid` to
  // the number of rows with a period.
  bool in_order(R_xlen_t gs, R_xlen_t ge) {
    valid = ge - gs;
    double prev = per(gs);
    if (std::isnan(prev)) {
      valid = 0;
    }
    Repeats found;
    for (R_xlen_t i = gs + 1; i < ge; ++i) {
      const double cur = per(i);
      if (cur > prev) {
        prev = cur;
        continue;
      }
      if (std::isnan(cur)) {
        if (valid == ge - gs) {
          valid = i - gs;
        }
      } else if (std::isnan(prev) || cur < prev) {
        return false;
      } else {
        found.add(i, i - 1);
      }
      prev = cur;
    }
    if (found.count > 0) {
      merge(found);
    }
    return true;
  }

  void merge(const Repeats &found) {
    if (repeats.count == 0) {
      repeats = found;
    } else {
      repeats.count += found.count;
    }
  }

  // The rows of a group whose periods do not rise, in order of period
  // (missing last; rows with equal periods in layout order), into `sorted`;
  // counts the rows that repeat a period and sets `valid`.
  void sort_group(R_xlen_t gs, R_xlen_t ge) {
    const R_xlen_t m = ge - gs;
    sorted.resize(static_cast<std::size_t>(m));
    for (R_xlen_t q = 0; q < m; ++q) {
      sorted[static_cast<std::size_t>(q)] = gs + q;
    }
    sort_by_period(sorted, per);
    valid = m;
    while (valid > 0 && std::isnan(per(sorted[valid - 1]))) {
      --valid;
    }
    // Equal periods are neighbours now; the first row of each run of equal
    // periods is the one the others repeat.
    Repeats found;
    R_xlen_t start = 0;
    for (R_xlen_t q = 1; q < valid; ++q) {
      if (per(sorted[q]) == per(sorted[q - 1])) {
        found.add(sorted[q], sorted[start]);
      } else {
        start = q;
      }
    }
    if (found.count > 0) {
      merge(found);
    }
  }

  // The rows of a group of m rows, the q-th in order of period at layout
  // position pos(q), of which the first `has` have a period.
  template <class Pos>
  void by_period(R_xlen_t m, R_xlen_t has, Pos pos) {
    const std::size_t ns = steps.size();
    for (std::size_t k = 0; k < ns; ++k) {
      walk[k] = lo[k] = hi[k] = 0;
    }
    for (R_xlen_t q = 0; q < has; ++q) {
      const double tq = per(pos(q));
      for (std::size_t k = 0; k < ns; ++k) {
        const double s = steps[k];
        R_xlen_t j = -1;
        if (s > 0) {
          // The first row whose period is not below t - s: never past row
          // q, whose own period is not below t - s.
          const double target = tq - s;
          R_xlen_t &p = walk[k];
          while (per(pos(p)) < target) {
            ++p;
          }
          if (p != q && per(pos(p)) == target) {
            j = p;
          }
        } else {
          // Rows l..h-1 are those whose period minus |s| equals t.
          const double a = -s;
          R_xlen_t &l = lo[k];
          R_xlen_t &h = hi[k];
          while (l < has && per(pos(l)) - a < tq) {
            ++l;
          }
          if (h < l) {
            h = l;
          }
          while (h < has && per(pos(h)) - a <= tq) {
            ++h;
          }
          j = h - 1 == q ? h - 2 : h - 1;
          if (j < l) {
            j = -1;
          }
        }
        partner[k] = j < 0 ? -1 : pos(j);
      }
      emit(pos(q));
    }
    std::fill(partner.begin(), partner.end(), -1);
    for (R_xlen_t q = has; q < m; ++q) {
      emit(pos(q));
    }
  }

  // Without periods: the rows |s| places away in the group of m rows.
  template <class Pos>
  void by_place(R_xlen_t m, Pos pos) {
    for (R_xlen_t q = 0; q < m; ++q) {
      const double before = static_cast<double>(q);
      const double after = static_cast<double>(m - 1 - q);
      for (std::size_t k = 0; k < steps.size(); ++k) {
        const double s = steps[k];
        if (s > 0) {
          partner[k] = s <= before ? pos(q - static_cast<R_xlen_t>(s)) : -1;
        } else {
          partner[k] = -s <= after ? pos(q + static_cast<R_xlen_t>(-s)) : -1;
        }
      }
      emit(pos(q));
    }
  }

  // Writes the results of layout position i, whose partners are known.
  // Kept inline: it runs once per row, and its loops over columns and
  // steps are one iteration long in most calls.
  __attribute__((always_inline)) inline void emit(R_xlen_t i) {
    const R_xlen_t r = row(i);
    const std::size_t ns = steps.size();
    const R_xlen_t *pj = partner.data();
    R_xlen_t *jr = partner_row.data();
    for (std::size_t k = 0; k < ns; ++k) {
      jr[k] = pj[k] < 0 ? -1 : row(pj[k]);
    }
    if (!Rows::identity && i + fetch_ahead < n) {
      const R_xlen_t ahead = row(i + fetch_ahead);
      for (const Column &c : cols) {
        __builtin_prefetch(c.type == REALSXP
                               ? static_cast<const void *>(c.real + ahead)
                               : static_cast<const void *>(c.ints + ahead));
      }
      for (std::size_t m = 0; m < outs.size(); ++m) {
        __builtin_prefetch(outs[m] + width[m] * ahead, 1);
      }
    }
    if (Kind == PARTNERS) {
      for (std::size_t k = 0; k < ns; ++k) {
        if (partner_int) {
          reinterpret_cast<int *>(outs[k])[r] =
              jr[k] < 0 ? NA_INTEGER : static_cast<int>(jr[k] + 1);
        } else {
          reinterpret_cast<double *>(outs[k])[r] =
              jr[k] < 0 ? na : static_cast<double>(jr[k] + 1);
        }
      }
      return;
    }
    for (std::size_t c = 0; c < cols.size(); ++c) {
      const Column &col = cols[c];
      char *const *out = outs.data() + c * ns;
      if (Kind == LAG) {
        if (col.type == REALSXP) {
          const double *x = col.real;
          for (std::size_t k = 0; k < ns; ++k) {
            reinterpret_cast<double *>(out[k])[r] = jr[k] < 0 ? na : x[jr[k]];
          }
        } else {
          const int *x = col.ints;
          for (std::size_t k = 0; k < ns; ++k) {
            reinterpret_cast<int *>(out[k])[r] =
                jr[k] < 0 ? NA_INTEGER : x[jr[k]];
          }
        }
        continue;
      }
      const double vi = col.value(r, take_log);
      for (std::size_t k = 0; k < ns; ++k) {
        double *res = reinterpret_cast<double *>(out[k]);
        if (jr[k] < 0) {
          res[r] = na;
          continue;
        }
        const double vj = col.value(jr[k], take_log);
        const double d = vi - vj;
        if (std::isnan(d)) {
          res[r] = na;
        } else if (!growth || take_log) {
          res[r] = scale == 1.0 ? d : d * scale;
        } else {
          const double g = d / vj;
          res[r] = scale == 1.0 ? g : g * scale;
        }
      }
    }
  }
};

template <class P, class Rows>
Repeats run_pass(const int *code, P per, Rows row, R_xlen_t n, bool has_t,
                 const std::vector<double> &steps, std::vector<Column> &cols,
                 int kind, bool take_log, double scale,
                 std::vector<void *> &partner_out, bool partner_int,
                 LayoutHash *hash) {
  switch (kind) {
  case PARTNERS:
    return Pass<P, Rows, PARTNERS>(code, per, row, n, has_t, steps, cols,
                                   take_log, scale, partner_out, partner_int,
                                   hash)
        .run();
  case LAG:
    return Pass<P, Rows, LAG>(code, per, row, n, has_t, steps, cols, take_log,
                              scale, partner_out, partner_int, hash)
        .run();
  default: {
    // Differences and growth rates share one pass (less code), which tells
    // them apart by `growth`.
    Pass<P, Rows, DIFF> pass(code, per, row, n, has_t, steps, cols, take_log,
                             scale, partner_out, partner_int, hash);
    pass.growth = kind == GROWTH;
    return pass.run();
  }
  }
}

template <class P>
Repeats run_rows(SEXP o, const int *code, P per, R_xlen_t n, bool has_t,
                 const std::vector<double> &steps, std::vector<Column> &cols,
                 int kind, bool take_log, double scale,
                 std::vector<void *> &partner_out, bool partner_int,
                 LayoutHash *hash) {
  if (Rf_isNull(o)) {
    return run_pass(code, per, SameRows{}, n, has_t, steps, cols, kind,
                    take_log, scale, partner_out, partner_int, hash);
  }
  return run_pass(code, per, IntRows{INTEGER(o)}, n, has_t, steps, cols,
                  kind, take_log, scale, partner_out, partner_int, hash);
}

R_xlen_t checked_length(SEXP x, R_xlen_t n, const char *what,
                        const char *ref = "`code`") {
  const R_xlen_t len = Rf_xlength(x);
  if (len != n) {
    Rcpp::stop("%s has %.0f elements, not %.0f as %s", what,
               static_cast<double>(len), static_cast<double>(n), ref);
  }
  return len;
}

// Checks that every layout position maps to a row 1..n, so that no read or
// write leaves the columns whatever else `o` holds.
void check_rows(SEXP o, R_xlen_t n, bool allow_double = false) {
  if (Rf_isNull(o)) {
    return;
  }
  checked_length(o, n, "`o`");
  if (TYPEOF(o) == INTSXP) {
    // Without a branch per row: rows below 1 (NA among them) wrap around
    // to large unsigned values; four rows at a time with SSE2.
    const int *p = INTEGER(o);
    const int top = static_cast<int>(std::min<R_xlen_t>(n, INT_MAX));
    uint32_t outside = 0;
    R_xlen_t i = 0;
#if defined(__SSE2__)
    const __m128i one = _mm_set1_epi32(1), last = _mm_set1_epi32(top);
    __m128i off = _mm_setzero_si128();
    for (; i + 4 <= n; i += 4) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
      off = _mm_or_si128(off, _mm_or_si128(_mm_cmpgt_epi32(one, v),
                                           _mm_cmpgt_epi32(v, last)));
    }
    outside = static_cast<uint32_t>(_mm_movemask_epi8(off));
#endif
    for (; i < n; ++i) {
      outside |= static_cast<uint32_t>(static_cast<uint32_t>(p[i]) - 1U >=
                                       static_cast<uint32_t>(top));
    }
    if (outside != 0) {
      Rcpp::stop("`o` must hold rows 1 to %.0f", static_cast<double>(n));
    }
  } else if (allow_double && TYPEOF(o) == REALSXP) {
    const double *p = REAL(o);
    for (R_xlen_t i = 0; i < n; ++i) {
      if (!(p[i] >= 1 && p[i] <= static_cast<double>(n)) ||
          p[i] != std::trunc(p[i])) {
        Rcpp::stop("`o` must hold rows 1 to %.0f", static_cast<double>(n));
      }
    }
  } else {
    Rcpp::stop(allow_double
                   ? "`o` must be an integer or double vector, or NULL"
                   : "`o` must be an integer vector or NULL");
  }
}

} // namespace

// Whether every element of `o` is an input row 1..n (an integer vector, or
// a double one of whole numbers), for a caller that refuses a malformed
// layout before any work; `o` may be a part's slice, shorter than n.
// [[Rcpp::export(rng = false)]]
bool ops_rows_ok_cpp(SEXP o, double n) {
  const R_xlen_t len = Rf_xlength(o);
  if (TYPEOF(o) == INTSXP) {
    const int *p = INTEGER(o);
    // Rows below 1 (NA among them) wrap around to large unsigned values.
    const double top = std::min(n, static_cast<double>(INT_MAX));
    const uint32_t limit = top >= 0 ? static_cast<uint32_t>(top) : 0U;
    uint32_t outside = 0;
    for (R_xlen_t i = 0; i < len; ++i) {
      outside |= static_cast<uint32_t>(static_cast<uint32_t>(p[i]) - 1U >=
                                       limit);
    }
    return outside == 0;
  }
  if (TYPEOF(o) == REALSXP) {
    const double *p = REAL(o);
    for (R_xlen_t i = 0; i < len; ++i) {
      if (!(p[i] >= 1 && p[i] <= n) || p[i] != std::trunc(p[i])) {
        return false;
      }
    }
    return true;
  }
  return false;
}

namespace {

// Whether s is a step of the lag engine: a non-zero whole number within
// +-2^53 (NaN is not).
inline bool lag_step(double s) {
  return std::fabs(s) <= 9007199254740992.0 && s != 0 && s == std::trunc(s);
}

// Whether the fingerprints of the elements of `source` are `expect`, as
// ops_fingerprint_cpp(source, true) gives them.
bool source_matches(SEXP source, SEXP expect) {
  const R_xlen_t k = Rf_xlength(source);
  std::vector<uint64_t> v(static_cast<std::size_t>(k));
  for (R_xlen_t i = 0; i < k; ++i) {
    v[static_cast<std::size_t>(i)] = fingerprint_of(VECTOR_ELT(source, i));
  }
  return hex_matches(v.data(), k, expect);
}

// Makes list x of columns of n rows a data frame with names `labels`.
void as_frame(SEXP x, SEXP labels, R_xlen_t n) {
  Rf_setAttrib(x, R_NamesSymbol, labels);
  Rf_setAttrib(x, R_ClassSymbol, Rf_mkString("data.frame"));
  // Compact row names, c(NA, -n), as R's data.frame() makes them (none
  // for no rows; double beyond INT_MAX rows, as c(NA_integer_, -n) is).
  SEXP rows = R_NilValue;
  if (n > INT_MAX) {
    rows = PROTECT(Rf_allocVector(REALSXP, 2));
    REAL(rows)[0] = NA_REAL;
    REAL(rows)[1] = -static_cast<double>(n);
  } else {
    rows = PROTECT(Rf_allocVector(INTSXP, n > 0 ? 2 : 0));
    if (n > 0) {
      INTEGER(rows)[0] = NA_INTEGER;
      INTEGER(rows)[1] = -static_cast<int>(n);
    }
  }
  Rf_setAttrib(x, R_RowNamesSymbol, rows);
  UNPROTECT(1);
}

// The lag engine's result: list(values, repeated, fingerprints).
SEXP lag_result(SEXP values, SEXP repeated, SEXP prints) {
  static const char *names[] = {"values", "repeated", "fingerprints", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, values);
  SET_VECTOR_ELT(out, 1, repeated);
  SET_VECTOR_ELT(out, 2, prints);
  UNPROTECT(1);
  return out;
}

} // namespace

// The lag engine: lags, leads, differences and growth rates of every step
// in `steps` for every column of `cols`, or the partners themselves, in one
// pass over the ordered layout (`code`, `t`, `o`; see Pass).
//
// In: `code`, integer group codes in layout order; `t`, double or integer
// periods in layout order, or NULL for none; `o`, the input row of each
// layout position (integer, 1-based), or NULL when the layout is the input
// order; `steps`, non-zero whole numbers (double) of at most 2^53 in
// magnitude; `cols`, a list of double, integer or logical columns in input
// order; `kind`, 0 for partners, 1 lags, 2 differences, 3 growth rates;
// `take_log` and `scale` for growth rates; `hash`, whether to take the
// fingerprints of `code` and `t` in the pass; `expect`, NULL or the
// fingerprints expected (of `code` and `t` with `hash`, else of the
// elements of `source`); `source`, NULL or a list of the vectors the
// layout was made from, checked against `expect` before the pass;
// `labels`, NULL or the names of the values, which then form a data frame;
// `input_order`, whether `code` and `t` are given in input order (and are
// then taken in the order of `o`) rather than in layout order.
// Out: list(values, repeated, fingerprints). `values` holds, for kind 0,
// one vector per step of the partners' input rows (1-based, NA for none;
// integer, or double on more than INT_MAX rows); otherwise one vector per
// column and step, column by column, in input order: lags of the column's
// type with its attributes, differences and rates as double with its
// names. Where the periods of a group repeat, `values` is NULL and
// `repeated` holds the number of rows that repeat a period, the layout
// position (1-based) of the first met, in order of group and period, and
// of the row it repeats. With `hash`, `fingerprints` holds those of `code`
// and `t` (as ops_fingerprint_cpp() gives them). Where the fingerprints
// checked are not `expect`, `values` is NULL (and with `source`, no pass
// is made).
// [[Rcpp::export(rng = false)]]
SEXP ops_lag_cpp(SEXP code, SEXP t, SEXP o, SEXP steps, SEXP cols, int kind,
                 bool take_log, double scale, bool hash, SEXP expect,
                 SEXP source, SEXP labels, bool input_order) {
  if (TYPEOF(code) != INTSXP) {
    Rcpp::stop("`code` must be an integer vector");
  }
  const R_xlen_t n = Rf_xlength(code);
  if (!Rf_isNull(t)) {
    checked_length(t, n, "`t`");
    if (TYPEOF(t) != REALSXP && TYPEOF(t) != INTSXP) {
      Rcpp::stop("`t` must be a double or integer vector, or NULL");
    }
  }
  check_rows(o, n);
  if (hash && !Rf_isNull(o)) {
    Rcpp::stop("`hash` needs a layout in input order (`o` NULL)");
  }
  if (input_order && hash) {
    Rcpp::stop("`input_order` and `hash` exclude each other");
  }
  if (!Rf_isNull(source) && (hash || TYPEOF(source) != VECSXP)) {
    Rcpp::stop("`source` must be NULL or, without `hash`, a list");
  }
  if (!Rf_isNull(expect) && !hash && Rf_isNull(source)) {
    Rcpp::stop("`expect` needs `hash` or `source`");
  }
  if (TYPEOF(steps) != REALSXP || Rf_xlength(steps) == 0) {
    Rcpp::stop("`steps` must be a non-empty double vector");
  }
  std::vector<double> step(REAL(steps), REAL(steps) + Rf_xlength(steps));
  for (double s : step) {
    if (!lag_step(s)) {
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
    checked_length(col, n, "a column of `cols`");
  }

  const R_xlen_t nvalues =
      (kind == PARTNERS ? 1 : ncol) * Rf_xlength(steps);
  if (!Rf_isNull(labels) &&
      (TYPEOF(labels) != STRSXP || Rf_xlength(labels) != nvalues)) {
    Rcpp::stop("`labels` must be NULL or one string per vector of values "
               "(%.0f)",
               static_cast<double>(nvalues));
  }
  if (!Rf_isNull(source) && !source_matches(source, expect)) {
    return lag_result(R_NilValue, R_NilValue, R_NilValue);
  }

  // Every element of every result is written once, since `o` visits every
  // row once; results are allocated without initialising them.
  const std::size_t ns = step.size();
  const bool partner_int = n <= INT_MAX;
  Rcpp::List values(kind == PARTNERS ? static_cast<R_xlen_t>(ns)
                                     : ncol * static_cast<R_xlen_t>(ns));
  std::vector<Column> columns(static_cast<std::size_t>(ncol));
  std::vector<void *> partner_out(kind == PARTNERS ? ns : 0);
  for (std::size_t k = 0; k < partner_out.size(); ++k) {
    SEXP v = Rf_allocVector(partner_int ? INTSXP : REALSXP, n);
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
      SEXP v = Rf_allocVector(out_type, n);
      SET_VECTOR_ELT(values, c * static_cast<R_xlen_t>(ns) +
                                 static_cast<R_xlen_t>(k), v);
      // Lags keep the column's attributes; differences and rates its names.
      if (kind == LAG) {
        DUPLICATE_ATTRIB(v, col);
      } else {
        SEXP names = Rf_getAttrib(col, R_NamesSymbol);
        if (!Rf_isNull(names)) {
          Rf_setAttrib(v, R_NamesSymbol, names);
        }
      }
      cc.out.push_back(out_type == REALSXP ? static_cast<void *>(REAL(v))
                       : out_type == INTSXP ? static_cast<void *>(INTEGER(v))
                                            : static_cast<void *>(LOGICAL(v)));
    }
  }

  const int *pcode = INTEGER(code);
  const double *pt_real =
      !Rf_isNull(t) && TYPEOF(t) == REALSXP ? REAL(t) : nullptr;
  const int *pt_int = !Rf_isNull(t) && TYPEOF(t) == INTSXP ? INTEGER(t)
                                                           : nullptr;
  // Codes and periods given in input order are taken in the order of `o`.
  std::vector<int> code_laid, t_int_laid;
  std::vector<double> t_real_laid;
  if (input_order && !Rf_isNull(o)) {
    const int *po = INTEGER(o);
    code_laid.resize(static_cast<std::size_t>(n));
    for (R_xlen_t i = 0; i < n; ++i) {
      code_laid[i] = pcode[po[i] - 1];
    }
    pcode = code_laid.data();
    if (pt_real != nullptr) {
      t_real_laid.resize(static_cast<std::size_t>(n));
      for (R_xlen_t i = 0; i < n; ++i) {
        t_real_laid[i] = pt_real[po[i] - 1];
      }
      pt_real = t_real_laid.data();
    } else if (pt_int != nullptr) {
      t_int_laid.resize(static_cast<std::size_t>(n));
      for (R_xlen_t i = 0; i < n; ++i) {
        t_int_laid[i] = pt_int[po[i] - 1];
      }
      pt_int = t_int_laid.data();
    }
  }
  // A large layout's fingerprints are taken on a helper thread that
  // follows the pass, a smaller one's by the pass itself (see LayoutHash).
  const double layout_bytes =
      static_cast<double>(n) *
      (4.0 + (pt_real != nullptr ? 8.0 : pt_int != nullptr ? 4.0 : 0.0));
  LayoutHash layout_hash(code, t,
                         hash && layout_bytes >= PendingPrints::thread_bytes);
  LayoutHash *lh = hash ? &layout_hash : nullptr;
  const Repeats rep =
      pt_int == nullptr
          ? run_rows(o, pcode, RealPeriods{pt_real}, n, !Rf_isNull(t), step,
                     columns, kind, take_log, scale, partner_out, partner_int,
                     lh)
          : run_rows(o, pcode, IntPeriods{pt_int}, n, true, step, columns,
                     kind, take_log, scale, partner_out, partner_int, lh);
  // Fingerprints as expected are returned as the very strings given.
  // (Without `hash`, `expect` was that of `source`, checked before.)
  bool fresh = true;
  SEXP prints = R_NilValue;
  if (hash) {
    fresh = Rf_isNull(expect) || layout_hash.matches(expect);
    prints = !Rf_isNull(expect) && fresh ? expect : layout_hash.values();
  }
  PROTECT(prints);
  SEXP repeated = R_NilValue;
  if (rep.count > 0) {
    repeated = PROTECT(Rf_allocVector(REALSXP, 3));
    REAL(repeated)[0] = rep.count;
    REAL(repeated)[1] = static_cast<double>(rep.first + 1);
    REAL(repeated)[2] = static_cast<double>(rep.earlier + 1);
  } else {
    PROTECT(repeated);
  }
  if (!Rf_isNull(labels)) {
    as_frame(values, labels, n);
  }
  SEXP out = lag_result(rep.count == 0 && fresh ? static_cast<SEXP>(values)
                                                : R_NilValue,
                        repeated, prints);
  UNPROTECT(2);
  return out;
}

namespace {

// The elements of list `x` named `wanted[0..k-1]` (k at most 32) into
// `out`, NULL where there is none, each as .subset2() finds it (the first
// exact match), in one scan of the names.
void elements(SEXP x, const char *const *wanted, int k, SEXP *out) {
  std::fill(out, out + k, R_NilValue);
  SEXP names = Rf_getAttrib(x, R_NamesSymbol);
  if (TYPEOF(names) != STRSXP) {
    return;
  }
  uint32_t found = 0;
  const R_xlen_t len = std::min(Rf_xlength(x), Rf_xlength(names));
  for (R_xlen_t i = 0; i < len; ++i) {
    const char *name = CHAR(STRING_ELT(names, i));
    for (int j = 0; j < k; ++j) {
      if (!(found >> j & 1U) && std::strcmp(name, wanted[j]) == 0) {
        out[j] = VECTOR_ELT(x, i);
        found |= 1U << j;
        break;
      }
    }
  }
}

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

// Whether period a sorts before period b as R's radix order puts them:
// by value, -0 as 0, with NA and NaN last and equal to each other.
inline bool period_before(double a, double b) {
  return !std::isnan(a) && (std::isnan(b) || a < b);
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

}  // namespace

// The usual calls of Corvalen's panel_lag(), panel_diff() and
// panel_growth(), checked and run in one call, since on small panels the
// checks cost more in R than the engine does: one plain numeric column `x`
// (double, integer or logical, without a class; without dimensions for
// lags), `sorted` TRUE or FALSE, steps `n` as the lag functions accept
// them, and either a prepared panel `g` in one piece (`t_given` FALSE) or
// integer ids `g` with double periods `t`. `labels` holds the names of
// steps -9 to 9 for the kind. Gives the values as ops_lag() does (one
// step, the vector itself), or NULL for any other call and for one that
// the general path must refuse, report on or rebuild: invalid steps, more
// than nine steps or steps beyond 9, ids or periods changed since the panel
// was made, repeated periods.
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
  const bool take_log = LOGICAL(log)[0] != 0;
  const double by = Rf_asReal(scale);  // (an integer NA becomes NA_real_)
  if (!std::isfinite(by)) {
    return R_NilValue;
  }
  const R_xlen_t nx = Rf_xlength(x);
  // The elements of a prepared panel that are read.
  enum { CUTS, ROWS, SOURCE, PRINTS, FUSED, CODE, TIMES, ORDER, fields };
  static const char *const panel_fields[fields] = {
      "cuts", "n", "source", "fingerprint", "fused", "code", "t", "o"};
  SEXP panel[fields];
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
    elements(g, panel_fields, fields, panel);
    if (!Rf_isNull(panel[CUTS])) {
      return R_NilValue;
    }
    SEXP rows = panel[ROWS];
    if (!Rf_isNumeric(rows) || Rf_xlength(rows) != 1 ||
        Rf_asReal(rows) != static_cast<double>(nx)) {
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
    names = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(step.size())));
    for (std::size_t k = 0; k < step.size(); ++k) {
      if (std::fabs(step[k]) > 9) {
        UNPROTECT(1);
        return R_NilValue;
      }
      SET_STRING_ELT(names, static_cast<R_xlen_t>(k),
                     STRING_ELT(labels, static_cast<R_xlen_t>(step[k]) + 9));
    }
  } else {
    PROTECT(names);
  }
  SEXP steps = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(step.size())));
  std::copy(step.begin(), step.end(), REAL(steps));
  SEXP cols = PROTECT(Rf_allocVector(VECSXP, 1));
  SET_VECTOR_ELT(cols, 0, x);

  SEXP r = R_NilValue;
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
    if (in_order) {
      r = ops_lag_cpp(g, t, R_NilValue, steps, cols, kind, take_log, by,
                      false, R_NilValue, R_NilValue, names, false);
    } else {
      // The rows laid out here, or beyond a million rows or so (where R's
      // radix order takes less time than these sorts) and for ids spread
      // wide, by R's order(g, t, na.last = TRUE, method = "radix").
      SEXP o = R_NilValue;
      if (nx <= quick_order_rows) {
        o = PROTECT(Rf_allocVector(INTSXP, nx));
        if (!order_ids_periods(pg, REAL(t), nx, 4 * nx + 1024, INTEGER(o))) {
          o = R_NilValue;
        }
      } else {
        PROTECT(o);
      }
      if (Rf_isNull(o)) {
        Rcpp::Function order("order", R_BaseNamespace);
        o = order(g, t, Rcpp::Named("na.last") = true,
                  Rcpp::Named("method") = "radix");
      }
      PROTECT(o);
      if (TYPEOF(o) == INTSXP) {
        r = ops_lag_cpp(g, t, o, steps, cols, kind, take_log, by, false,
                        R_NilValue, R_NilValue, names, true);
      }
      UNPROTECT(2);
    }
  } else try {
    // A panel whose fields the engine refuses (altered by hand) takes the
    // general path, which says what is wrong with it.
    SEXP source = panel[SOURCE];
    SEXP expect = panel[PRINTS];
    SEXP fused = panel[FUSED];
    if (TYPEOF(source) == VECSXP && !Rf_isNull(expect) &&
        TYPEOF(fused) == LGLSXP && Rf_xlength(fused) == 1 &&
        LOGICAL(fused)[0] == TRUE) {
      // The engine checks the fingerprints of the ids and periods the panel
      // was made from in its pass, where they are the layout.
      static const char *const source_fields[2] = {"g", "t"};
      SEXP gt[2];
      elements(source, source_fields, 2, gt);
      r = ops_lag_cpp(gt[0], gt[1], R_NilValue,
                      steps, cols, kind, take_log, by, true, expect,
                      R_NilValue, names, false);
    } else {
      SEXP code = panel[CODE], pt = panel[TIMES], o = panel[ORDER];
      if (TYPEOF(code) != VECSXP && TYPEOF(pt) != VECSXP &&
          TYPEOF(o) != VECSXP) {
        // ... and otherwise before it.
        r = ops_lag_cpp(code, pt, o, steps, cols, kind, take_log, by,
                        false, Rf_isNull(source) ? R_NilValue : expect,
                        source, names, false);
      }
    }
  } catch (Rcpp::exception &) {
    r = R_NilValue;
  }
  UNPROTECT(3);
  if (Rf_isNull(r)) {
    return R_NilValue;
  }
  SEXP values = VECTOR_ELT(r, 0);
  if (Rf_isNull(values) || step.size() > 1) {
    return values;
  }
  return VECTOR_ELT(values, 0);
}

namespace {

// What the group-statistics pass gives for each group.
enum Stat { SUM = 0, MEAN = 1, COUNT = 2, WITHIN = 3 };

// A value column read as double: NA_INTEGER as NA_REAL.
struct RealValues {
  const double *x;
  double operator()(R_xlen_t r) const { return x[r]; }
};
struct IntValues {
  const int *x;
  double operator()(R_xlen_t r) const {
    const int v = x[r];
    return v == NA_INTEGER ? NA_REAL : static_cast<double>(v);
  }
};

// The doubles of double values, for loops that read them two at a time;
// nullptr for integer values.
inline const double *real_values(RealValues v) { return v.x; }
inline const double *real_values(IntValues) { return nullptr; }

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

// A long double sum rounded to double as R's sum() rounds it: beyond the
// largest double it is infinite, where a plain conversion could round down
// to the largest double.
inline double sum_to_double(long double s) {
  if (s > DBL_MAX) {
    return R_PosInf;
  }
  if (s < -DBL_MAX) {
    return R_NegInf;
  }
  return static_cast<double>(s);
}

// A mean as weighted_mean() gives it: the quotient in long double rounded
// once, NA where the weights sum to 0.
inline double mean_to_double(long double num, long double den) {
  return den == 0.0L ? NA_REAL : static_cast<double>(num / den);
}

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

} // namespace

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

// A period after which `next` may follow within a group in layout order:
// periods rise or repeat, and missing periods come last.
inline bool period_follows(double before, double next) {
  return std::isnan(before) ? std::isnan(next) : !(next < before);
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

// Group numbers in input order from an ordered layout (`code`, `o` as for
// ops_group_stat_cpp(), `o` not NULL): row o[i] gets the number of the
// group of layout position i. NULL where some group's rows in input order
// are not in layout order (its layout rows have falling input rows), for
// then statistics must follow the layout.
// [[Rcpp::export(rng = false)]]
SEXP ops_input_groups_cpp(SEXP code, SEXP o) {
  if (TYPEOF(code) != INTSXP || TYPEOF(o) != INTSXP) {
    Rcpp::stop("`code` and `o` must be integer vectors");
  }
  const R_xlen_t n = Rf_xlength(code);
  check_rows(o, n);
  const int *pc = INTEGER(code);
  const int *po = INTEGER(o);
  SEXP gid = PROTECT(Rf_allocVector(INTSXP, n));
  int *pg = INTEGER(gid);
  int k = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    if (i == 0 || pc[i] != pc[i - 1]) {
      ++k;
    } else if (po[i] < po[i - 1]) {
      UNPROTECT(1);
      return R_NilValue;
    }
    pg[po[i] - 1] = k;
  }
  UNPROTECT(1);
  return gid;
}

// Group numbers in input order from integer ids, without ordering the rows:
// the groups are numbered in ascending order of id with the missing id
// last, as a radix order of the ids lays them out. With periods `t` (double
// or integer, or NULL), only where every group's periods in input order
// rise or repeat with missing periods last, so that input order is layout
// order within each group. Returns list(gid, groups, first), `first` the
// first input row of each group, or NULL where the ids span more than
// 2 * n + 1024 values or the periods fall within a group.
// [[Rcpp::export(rng = false)]]
SEXP ops_dense_groups_cpp(SEXP key, SEXP t) {
  if (TYPEOF(key) != INTSXP) {
    Rcpp::stop("`key` must be an integer vector");
  }
  const R_xlen_t n = Rf_xlength(key);
  if (!Rf_isNull(t) &&
      ((TYPEOF(t) != REALSXP && TYPEOF(t) != INTSXP) ||
       Rf_xlength(t) != n)) {
    Rcpp::stop("`t` must be NULL or a double or integer vector as long as "
               "`key`");
  }
  if (n > INT_MAX) {
    return R_NilValue;
  }
  const int *pk = INTEGER(key);
  // Without a branch: the missing id (INT_MIN) is never above another.
  int lo = INT_MAX;
  int hi = INT_MIN;
  for (R_xlen_t i = 0; i < n; ++i) {
    const int v = pk[i];
    lo = std::min(lo, v == NA_INTEGER ? INT_MAX : v);
    hi = std::max(hi, v);
  }
  const double span = lo <= hi ? static_cast<double>(hi) - lo + 1 : 0;
  if (span > 2.0 * static_cast<double>(n) + 1024) {
    return R_NilValue;
  }
  // Slot s holds id lo + s; the last slot the missing id.
  const std::size_t slots = static_cast<std::size_t>(span) + 1;
  const auto slot = [&](int v) {
    return v == NA_INTEGER
               ? slots - 1
               : static_cast<std::size_t>(static_cast<int64_t>(v) - lo);
  };
  std::vector<int> number(slots, 0);
  for (R_xlen_t i = 0; i < n; ++i) {
    number[slot(pk[i])] = 1;
  }
  int groups = 0;
  for (std::size_t s = 0; s < slots; ++s) {
    if (number[s]) {
      number[s] = ++groups;
    }
  }
  SEXP gid = PROTECT(Rf_allocVector(INTSXP, n));
  int *pg = INTEGER(gid);
  SEXP first = PROTECT(Rf_allocVector(INTSXP, groups));
  int *pf = INTEGER(first);
  std::fill(pf, pf + groups, 0);
  // One pass numbers the rows and finds each group's first row.
  for (R_xlen_t i = 0; i < n; ++i) {
    const int k = number[slot(pk[i])];
    pg[i] = k;
    if (pf[k - 1] == 0) {
      pf[k - 1] = static_cast<int>(i + 1);
    }
  }
  if (!Rf_isNull(t)) {
    // Each group's periods in input order must rise or repeat.
    const double *tr = TYPEOF(t) == REALSXP ? REAL(t) : nullptr;
    const int *tn = TYPEOF(t) == INTSXP ? INTEGER(t) : nullptr;
    std::vector<double> last(static_cast<std::size_t>(groups));
    for (R_xlen_t i = 0; i < n; ++i) {
      const std::size_t k = static_cast<std::size_t>(pg[i] - 1);
      const double ti = tr != nullptr            ? tr[i]
                        : tn[i] == NA_INTEGER ? NA_REAL
                                              : static_cast<double>(tn[i]);
      if (pf[k] != i + 1 && !period_follows(last[k], ti)) {
        UNPROTECT(2);
        return R_NilValue;
      }
      last[k] = ti;
    }
  }
  SEXP out = Rcpp::List::create(Rcpp::Named("gid") = gid,
                                Rcpp::Named("groups") = groups,
                                Rcpp::Named("first") = first);
  UNPROTECT(2);
  return out;
}

namespace {

// Whether a double (not missing) is a whole number, without a call of
// trunc(): doubles of 2^52 and more in size are all whole.
inline bool is_whole(double v) {
  return std::fabs(v) >= 4503599627370496.0 ||
         v == static_cast<double>(static_cast<int64_t>(v));
}

// The magnitude up to which doubles hold every whole number (2^53). Gaps
// and grids list the periods between two periods one by one, so they take
// only periods within it; beyond it a missing period may have no double.
constexpr double exact_whole = 9007199254740992.0;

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

// The rows of one group of a layout (positions a..b-1) in order of period,
// missing periods last: the layout's own order where the periods already
// rise (the usual case, as the layout is sorted by period), otherwise
// sorted here, stably, into `pos`. at(k) is the k-th position.
template <class P>
struct PeriodOrder {
  P per;
  R_xlen_t a = 0;
  bool rising = true;
  std::vector<R_xlen_t> pos;

  explicit PeriodOrder(P p) : per(p) {}

  void take(R_xlen_t from, R_xlen_t to) {
    bool up = true;
    for (R_xlen_t i = from + 1; i < to && up; ++i) {
      up = period_follows(per(i - 1), per(i));
    }
    take(from, to, up);
  }
  // The same, where the caller found whether the periods rise.
  void take(R_xlen_t from, R_xlen_t to, bool up) {
    a = from;
    rising = up;
    if (rising) {
      return;
    }
    pos.clear();
    for (R_xlen_t i = from; i < to; ++i) {
      pos.push_back(i);
    }
    std::stable_sort(pos.begin(), pos.end(), [this](R_xlen_t u, R_xlen_t v) {
      const double tu = per(u);
      const double tv = per(v);
      if (std::isnan(tu)) {
        return false;
      }
      return std::isnan(tv) || tu < tv;
    });
  }
  R_xlen_t at(R_xlen_t k) const {
    return rising ? a + k : pos[static_cast<std::size_t>(k)];
  }
};

// The number of distinct values (none missing): on whole numbers of a
// moderate range, by marking them in a table; otherwise by sorting them.
inline double count_distinct(std::vector<double> &v) {
  if (v.empty()) {
    return 0;
  }
  const auto mm = std::minmax_element(v.begin(), v.end());
  const double lo = *mm.first;
  const double range = *mm.second - lo;
  bool whole = range < 4.0 * static_cast<double>(v.size()) + 1024;
  for (std::size_t i = 0; whole && i < v.size(); ++i) {
    whole = v[i] == std::trunc(v[i]);
  }
  if (whole) {
    std::vector<unsigned char> seen(static_cast<std::size_t>(range) + 1, 0);
    double count = 0;
    for (double x : v) {
      unsigned char &s = seen[static_cast<std::size_t>(x - lo)];
      count += !s;
      s = 1;
    }
    return count;
  }
  std::sort(v.begin(), v.end());
  return static_cast<double>(std::unique(v.begin(), v.end()) - v.begin());
}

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

// The range of a layout's periods and its number of groups, and whether
// its periods are clean: whole, of magnitude at most int_periods_bound and
// strictly rising within each group, none missing (as whole_rising() tests
// them, in the same pass). Where they are not clean, `lo` and `hi` are
// left for the caller to find.
struct Shape {
  double lo = R_PosInf, hi = R_NegInf;
  R_xlen_t groups = 0;
  bool clean = false;
};
inline Shape clean_shape(const int *code, const double *t, R_xlen_t n) {
  Shape s;
  if (!n) {
    return s;
  }
  s.groups = 1;
  s.lo = s.hi = t[0];
  // (Here, as in whole_rising(), a scalar test converts only periods
  // within int's range.)
  bool clean = std::fabs(t[0]) <= int_periods &&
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
    const __m128d back = _mm_cvtepi32_pd(_mm_cvttpd_epi32(ti));
    const __m128i ci =
        _mm_loadl_epi64(reinterpret_cast<const __m128i *>(code + i));
    const __m128i cb =
        _mm_loadl_epi64(reinterpret_cast<const __m128i *>(code + i - 1));
    const __m128i same32 = _mm_cmpeq_epi32(ci, cb);
    const __m128i same64 = _mm_unpacklo_epi32(same32, same32);
    same_rows = _mm_sub_epi64(same_rows, same64);
    bad = _mm_or_pd(bad, _mm_cmpneq_pd(back, ti));
    bad = _mm_or_pd(bad, _mm_andnot_pd(_mm_cmpgt_pd(ti, before),
                                       _mm_castsi128_pd(same64)));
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
    clean = clean && std::fabs(v) <= int_periods &&
            v == static_cast<double>(static_cast<int>(v)) &&
            (b || v > t[i - 1]);
    s.lo = std::min(s.lo, v);
    s.hi = std::max(s.hi, v);
    s.groups += b;
  }
  s.clean = clean;
  return s;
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
  if (!n || range >= int_periods) {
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

// Marks, in input order, every row whose group has another row at its
// (non-missing) period.
template <class P, class Rows>
void mark_repeated(const int *code, P per, Rows row, R_xlen_t n, int *out) {
  PeriodOrder<P> ord(per);
  R_xlen_t a = 0;
  while (a < n) {
    R_xlen_t b = a + 1;
    while (b < n && code[b] == code[a]) {
      ++b;
    }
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
    R_xlen_t b = a + 1;
    while (b < n && code[b] == code[a]) {
      ++b;
    }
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

// The answer of gaps and grids where a period is infinite or beyond
// +-exact_whole: the periods between two periods cannot all be listed.
SEXP beyond_exact() {
  return Rcpp::List::create(Rcpp::Named("whole") = true,
                            Rcpp::Named("beyond") = true);
}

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
    R_xlen_t b = a + 1;
    while (b < n && code[b] == code[a]) {
      ++b;
    }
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
    R_xlen_t b = a + 1;
    while (b < n && code[b] == code[a]) {
      ++b;
    }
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

// Checks `code`, `t` (double, as long as `code`) and `o` of a diagnostic.
R_xlen_t check_scan_args(SEXP code, SEXP t, SEXP o,
                         bool allow_double = false) {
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

} // namespace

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
    b = a + 1;
    while (b < n && pc[b] == pc[a]) {
      ++b;
    }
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

namespace {

// TRUE when `x` is `src`, or one of the vectors that `src` holds, or reads
// the same memory.
bool shares_memory(SEXP x, SEXP src) {
  if (x == src) {
    return true;
  }
  if (TYPEOF(src) == VECSXP) {
    for (R_xlen_t i = 0; i < Rf_xlength(src); ++i) {
      if (shares_memory(x, VECTOR_ELT(src, i))) {
        return true;
      }
    }
    return false;
  }
  if (!Rf_isVectorAtomic(src) || !Rf_isVectorAtomic(x)) {
    return false;
  }
  const void *a = DATAPTR_OR_NULL(x);
  return a != nullptr && a == DATAPTR_OR_NULL(src);
}

} // namespace

// ops_fingerprint_cpp(): the fingerprint of `x`, a vector or a list of
// vectors, as 16 hexadecimal digits; with `each`, of each element of the
// list `x`.
// [[Rcpp::export(rng = false)]]
SEXP ops_fingerprint_cpp(SEXP x, bool each) {
  if (!each) {
    return Rf_ScalarString(hex_string(fingerprint_of(x)));
  }
  if (TYPEOF(x) != VECSXP) {
    Rcpp::stop("`x` must be a list with `each = TRUE`");
  }
  const R_xlen_t n = Rf_xlength(x);
  SEXP out = PROTECT(Rf_allocVector(STRSXP, n));
  for (R_xlen_t i = 0; i < n; ++i) {
    SET_STRING_ELT(out, i, hex_string(fingerprint_of(VECTOR_ELT(x, i))));
  }
  UNPROTECT(1);
  return out;
}

// fingerprint_paths_cpp(): the fingerprint of `x` as ops_fingerprint_cpp()
// takes it on this processor, and by the portable loop, for the tests
// (where the processor has no AVX-512, both are the portable loop's).
// [[Rcpp::export(rng = false)]]
SEXP fingerprint_paths_cpp(SEXP x) {
  SEXP out = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(out, 0, hex_string(fingerprint_of(x)));
  SET_STRING_ELT(out, 1, hex_string(fingerprint_of(x, false)));
  UNPROTECT(1);
  return out;
}

// ops_fingerprint_start_cpp(): begins to take the fingerprints of the
// elements of the list `x` (those of ops_fingerprint_cpp(x, true)) on a
// helper thread, where they are many, and returns a handle for
// ops_fingerprint_finish_cpp(); the handle keeps `x` alive, and collected
// unfinished, it waits for the thread. Where they are few, it takes them
// at once and returns them (on small panels a handle would cost more than
// the hash).
// [[Rcpp::export(rng = false)]]
SEXP ops_fingerprint_start_cpp(SEXP x) {
  if (TYPEOF(x) != VECSXP) {
    Rcpp::stop("`x` must be a list");
  }
  if (PendingPrints::thread_work(x) < PendingPrints::thread_bytes) {
    return ops_fingerprint_cpp(x, true);
  }
  return start_pending(x);
}

// ops_fingerprint_finish_cpp(): waits for the fingerprints that `handle`
// is taking and returns them, as ops_fingerprint_cpp(x, true) would (or
// the fingerprints themselves, where ops_fingerprint_start_cpp() took them
// at once).
// [[Rcpp::export(rng = false)]]
SEXP ops_fingerprint_finish_cpp(SEXP handle) {
  if (TYPEOF(handle) == STRSXP) {
    return handle;
  }
  if (TYPEOF(handle) != EXTPTRSXP ||
      R_ExternalPtrTag(handle) != pending_tag()) {
    Rcpp::stop("`pending` must come from ops_fingerprint_start()");
  }
  PendingPrints *pending =
      static_cast<PendingPrints *>(R_ExternalPtrAddr(handle));
  if (!pending) {
    Rcpp::stop("these fingerprints were taken already");
  }
  const std::vector<uint64_t> &v = pending->values();
  SEXP out = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(v.size())));
  for (std::size_t i = 0; i < v.size(); ++i) {
    SET_STRING_ELT(out, static_cast<R_xlen_t>(i), hex_string(v[i]));
  }
  drop_pending(handle);
  UNPROTECT(1);
  return out;
}

// ops_own_cpp(): `x` itself, or a fresh copy of it where it is, or may be,
// memory that a vector of `src` holds: the same object, the same data, or
// an ALTREP object, which may wrap another's data. A copy is a plain
// vector without attributes.
// [[Rcpp::export(rng = false)]]
SEXP ops_own_cpp(SEXP x, SEXP src) {
  if (!Rf_isVectorAtomic(x) || (!ALTREP(x) && !shares_memory(x, src))) {
    return x;
  }
  const R_xlen_t n = Rf_xlength(x);
  SEXP out = PROTECT(Rf_allocVector(TYPEOF(x), n));
  switch (TYPEOF(x)) {
  case LGLSXP:
    for (R_xlen_t i = 0; i < n; i += Fingerprint::chunk) {
      const R_xlen_t k = std::min(Fingerprint::chunk, n - i);
      LOGICAL_GET_REGION(x, i, k, LOGICAL(out) + i);
    }
    break;
  case INTSXP:
    for (R_xlen_t i = 0; i < n; i += Fingerprint::chunk) {
      const R_xlen_t k = std::min(Fingerprint::chunk, n - i);
      INTEGER_GET_REGION(x, i, k, INTEGER(out) + i);
    }
    break;
  case REALSXP:
    for (R_xlen_t i = 0; i < n; i += Fingerprint::chunk) {
      const R_xlen_t k = std::min(Fingerprint::chunk, n - i);
      REAL_GET_REGION(x, i, k, REAL(out) + i);
    }
    break;
  default:
    UNPROTECT(1);
    return Rf_duplicate(x);
  }
  UNPROTECT(1);
  return out;
}

// ops_set_attr_cpp(): sets the attribute `name` of `x` to `value` in place,
// as data.table does for its tables, which are changed by reference.
// [[Rcpp::export(rng = false)]]
SEXP ops_set_attr_cpp(SEXP x, SEXP name, SEXP value) {
  if (TYPEOF(name) != STRSXP || Rf_xlength(name) != 1 ||
      STRING_ELT(name, 0) == NA_STRING) {
    Rcpp::stop("`name` must be one string");
  }
  Rf_setAttrib(x, Rf_installChar(STRING_ELT(name, 0)), value);
  return R_NilValue;
}

// ops_is_altrep_cpp(): TRUE for an ALTREP object (a compact sequence, a
// wrapper, ...), whose data pointer may expand it when taken.
// [[Rcpp::export(rng = false)]]
bool ops_is_altrep_cpp(SEXP x) {
  return ALTREP(x) != 0;
}

// Unloading the library stops the helper thread first, which would
// otherwise run code that is no longer there.
extern "C" void R_unload_CorvalenOps(DllInfo *) { Helper::stop(); }
