// Fingerprints of vectors, and the helper thread that takes them beside
// the work they check: for fingerprint.cpp and the lag engine (lag.cpp),
// which hashes the layout in its pass.

#ifndef CORVALEN_FINGERPRINT_H
#define CORVALEN_FINGERPRINT_H

#include "ops.h"

namespace corvalen {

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


// --- The helper thread -----------------------------------------------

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

// Fingerprints of fewer bytes than this are taken at once rather than on
// the helper thread, whose hand-over would cost more than it saves.
constexpr double helper_bytes = 4.0 * 1024 * 1024;

// fingerprint_of() reads a vector through its data pointer where
// plain_data() gives one; hex_string() and hex_matches() write and compare
// fingerprints as R sees them (16 hex digits).
const void *plain_data(SEXP x);
uint64_t fingerprint_of(SEXP x, bool wide = Fingerprint::have_wide());
// The word a string (a CHARSXP, NA_STRING too) adds to the fingerprint of
// a character vector: the hash of its bytes.
uint64_t string_word(SEXP s);
SEXP hex_string(uint64_t v);
bool hex_matches(const uint64_t *v, R_xlen_t k, SEXP expect);

} // namespace corvalen

#endif
