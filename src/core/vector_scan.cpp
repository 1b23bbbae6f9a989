#include "core/vector_scan.hpp"

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SORVEX_SCAN_X86 1
#endif

namespace sorvex::core {

bool better_hit(const Hit& a, const Hit& b) noexcept {
  const bool a_nan = std::isnan(a.score), b_nan = std::isnan(b.score);
  if (a_nan || b_nan) {
    if (a_nan != b_nan) return b_nan;
    return a.row < b.row;
  }
  if (a.score != b.score) return a.score > b.score;
  return a.row < b.row;
}

double dot(const double* a, const float* b, std::size_t n) noexcept {
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += a[i] * static_cast<double>(b[i]);
    s1 += a[i + 1] * static_cast<double>(b[i + 1]);
    s2 += a[i + 2] * static_cast<double>(b[i + 2]);
    s3 += a[i + 3] * static_cast<double>(b[i + 3]);
  }
  for (; i < n; ++i) s0 += a[i] * static_cast<double>(b[i]);
  return (s0 + s1) + (s2 + s3);
}

#ifdef SORVEX_SCAN_X86
namespace {
double sum_squares_avx2(const float* v, std::size_t n) noexcept;
bool has_avx2_fma() noexcept;
}  // namespace
#endif

double norm(const float* v, std::size_t n) noexcept {
#ifdef SORVEX_SCAN_X86
  if (has_avx2_fma()) return std::sqrt(sum_squares_avx2(v, n));
#endif
  double s = 0;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<double>(v[i]) * static_cast<double>(v[i]);
  return std::sqrt(s);
}

double norm(const double* v, std::size_t n) noexcept {
  double s = 0;
  for (std::size_t i = 0; i < n; ++i) s += v[i] * v[i];
  return std::sqrt(s);
}

double cosine(std::span<const double> a, std::span<const double> b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  double d = 0;
  for (std::size_t i = 0; i < n; ++i) d += a[i] * b[i];
  const double na = norm(a.data(), a.size()), nb = norm(b.data(), b.size());
  if (na == 0 || nb == 0) return 0.0;
  return d / (na * nb);
}

// ---- VectorTable --------------------------------------------------------------------------------------------

namespace {

// Makes room for `more` elements beyond the current size (a std::vector or the FloatArray). When the room is
// short the capacity at least doubles, so a table filled by many small batches copies each element O(1)
// times on average, as one big batch would (and the components, grown by realloc, not at all when large).
template <class Array>
void grow_for(Array& v, std::size_t more) {
  const std::size_t needed = v.size() + more;
  if (needed <= v.capacity()) return;
  v.reserve(std::max(needed, 2 * v.capacity()));
}

}  // namespace

void FloatArray::reserve(std::size_t n) {
  if (n <= capacity_) return;
  if (n > (SIZE_MAX >> 1) / sizeof(float)) throw std::bad_alloc();  // leaves room to round up to a page
  const std::size_t bytes = n * sizeof(float);
#ifdef __linux__
  constexpr std::size_t kMapped = std::size_t{4} << 20;
#else
  constexpr std::size_t kMapped = SIZE_MAX;  // no mremap: the C heap's realloc only
#endif
  if (bytes < kMapped && mapped_bytes_ == 0) {
    void* grown = std::realloc(data_, bytes);
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<float*>(grown);
    capacity_ = n;
    return;
  }
#ifdef __linux__
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t length = (bytes + page - 1) / page * page;
  void* block;
  if (mapped_bytes_ != 0) {
    block = ::mremap(data_, mapped_bytes_, length, MREMAP_MAYMOVE);
    if (block == MAP_FAILED) throw std::bad_alloc();
  } else {
    block = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    if (size_ > 0) std::memcpy(block, data_, size_ * sizeof(float));
    std::free(data_);
  }
#ifdef MADV_HUGEPAGE
  ::madvise(block, length, MADV_HUGEPAGE);  // the whole mapping: one region, so it can still be remapped
#endif
  data_ = static_cast<float*>(block);
  mapped_bytes_ = length;
  capacity_ = length / sizeof(float);
#endif
}

void FloatArray::release() noexcept {
  if (mapped_bytes_ != 0) {
#ifdef __linux__
    ::munmap(data_, mapped_bytes_);
#endif
  } else {
    std::free(data_);
  }
}

float* FloatArray::extend(std::size_t n) {
  if (n > capacity_ - size_) grow_for(*this, n);
  float* added = data_ + size_;
  size_ += n;
  return added;
}

void FloatArray::append(const float* v, std::size_t n) {
  if (n > 0) std::memcpy(extend(n), v, n * sizeof(float));
}

void VectorTable::reserve_more(std::size_t rows, std::size_t components) {
  grow_for(values_, components);
  grow_for(offsets_, rows);
  grow_for(norms_, rows);
}

void VectorTable::add_norm_and_offset() noexcept {
  const std::size_t start = offsets_.back();
  norms_.push_back(norm(values_.data() + start, values_.size() - start));
  offsets_.push_back(values_.size());
}

void VectorTable::add(const float* v, std::size_t n) {
  values_.append(v, n);
  add_norm_and_offset();
}

void VectorTable::add(const double* v, std::size_t n) {
  float* out = values_.extend(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(v[i]);
  add_norm_and_offset();
}

void VectorTable::append(const VectorTable& other) {
  const std::size_t base = values_.size();
  values_.append(other.values_.data(), other.values_.size());
  for (std::size_t i = 1; i < other.offsets_.size(); ++i) offsets_.push_back(base + other.offsets_[i]);
  norms_.insert(norms_.end(), other.norms_.begin(), other.norms_.end());
}

void VectorTable::truncate(std::size_t rows) noexcept {
  if (rows >= size()) return;
  values_.shrink(offsets_[rows]);
  offsets_.resize(rows + 1);
  norms_.resize(rows);
}

void VectorTable::keep(std::span<const std::size_t> rows) noexcept {
  // Rows ascend, so every kept row moves towards the front (or stays): an in-place compaction.
  std::size_t write = 0;
  std::size_t out = 0;
  for (std::size_t row : rows) {
    const std::size_t begin = offsets_[row], end = offsets_[row + 1];
    if (begin != write) std::copy(values_.data() + begin, values_.data() + end, values_.data() + write);
    norms_[out] = norms_[row];
    write += end - begin;
    offsets_[++out] = write;
  }
  values_.shrink(write);
  offsets_.resize(out + 1);
  norms_.resize(out);
}

// ---- scoring ------------------------------------------------------------------------------------------------

namespace {

#ifdef SORVEX_SCAN_X86
// The double sum with AVX2 and FMA: four float32 components widened to double per step, four accumulators.
__attribute__((target("avx2,fma"))) double dot_avx2(const double* q, const float* v, std::size_t n) noexcept {
  __m256d a0 = _mm256_setzero_pd(), a1 = _mm256_setzero_pd(), a2 = _mm256_setzero_pd(),
          a3 = _mm256_setzero_pd();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    a0 = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm_loadu_ps(v + i)), _mm256_loadu_pd(q + i), a0);
    a1 = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm_loadu_ps(v + i + 4)), _mm256_loadu_pd(q + i + 4), a1);
    a2 = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm_loadu_ps(v + i + 8)), _mm256_loadu_pd(q + i + 8), a2);
    a3 = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm_loadu_ps(v + i + 12)), _mm256_loadu_pd(q + i + 12), a3);
  }
  for (; i + 4 <= n; i += 4) {
    a0 = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm_loadu_ps(v + i)), _mm256_loadu_pd(q + i), a0);
  }
  __m256d s = _mm256_add_pd(_mm256_add_pd(a0, a1), _mm256_add_pd(a2, a3));
  __m128d h = _mm_add_pd(_mm256_castpd256_pd128(s), _mm256_extractf128_pd(s, 1));
  double sum = _mm_cvtsd_f64(_mm_add_sd(h, _mm_unpackhi_pd(h, h)));
  for (; i < n; ++i) sum += q[i] * static_cast<double>(v[i]);
  return sum;
}

// The sum of squares of float32 components, widened to double, with AVX2 and FMA.
__attribute__((target("avx2,fma"))) double sum_squares_avx2(const float* v, std::size_t n) noexcept {
  __m256d a0 = _mm256_setzero_pd(), a1 = _mm256_setzero_pd();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256d x0 = _mm256_cvtps_pd(_mm_loadu_ps(v + i)), x1 = _mm256_cvtps_pd(_mm_loadu_ps(v + i + 4));
    a0 = _mm256_fmadd_pd(x0, x0, a0);
    a1 = _mm256_fmadd_pd(x1, x1, a1);
  }
  __m256d s = _mm256_add_pd(a0, a1);
  __m128d h = _mm_add_pd(_mm256_castpd256_pd128(s), _mm256_extractf128_pd(s, 1));
  double sum = _mm_cvtsd_f64(_mm_add_sd(h, _mm_unpackhi_pd(h, h)));
  for (; i < n; ++i) sum += static_cast<double>(v[i]) * static_cast<double>(v[i]);
  return sum;
}

__attribute__((target("avx2,fma"))) inline __m256d widen_add(__m256d acc, __m256 lanes) noexcept {
  acc = _mm256_add_pd(acc, _mm256_cvtps_pd(_mm256_castps256_ps128(lanes)));
  return _mm256_add_pd(acc, _mm256_cvtps_pd(_mm256_extractf128_ps(lanes, 1)));
}

// The first pass's dot product: float32 products in eight lanes. Each lane sums at most four products in
// float32 (an error of at most 4 units in the last place of float32 against the sum of the products'
// magnitudes) before the lanes are widened and added to double accumulators.
__attribute__((target("avx2,fma"))) double dot_f32_avx2(const float* q, const float* v, std::size_t n) noexcept {
  __m256d d0 = _mm256_setzero_pd(), d1 = _mm256_setzero_pd();
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    __m256 a = _mm256_mul_ps(_mm256_loadu_ps(q + i), _mm256_loadu_ps(v + i));
    __m256 b = _mm256_mul_ps(_mm256_loadu_ps(q + i + 8), _mm256_loadu_ps(v + i + 8));
    a = _mm256_fmadd_ps(_mm256_loadu_ps(q + i + 16), _mm256_loadu_ps(v + i + 16), a);
    b = _mm256_fmadd_ps(_mm256_loadu_ps(q + i + 24), _mm256_loadu_ps(v + i + 24), b);
    a = _mm256_fmadd_ps(_mm256_loadu_ps(q + i + 32), _mm256_loadu_ps(v + i + 32), a);
    b = _mm256_fmadd_ps(_mm256_loadu_ps(q + i + 40), _mm256_loadu_ps(v + i + 40), b);
    a = _mm256_fmadd_ps(_mm256_loadu_ps(q + i + 48), _mm256_loadu_ps(v + i + 48), a);
    b = _mm256_fmadd_ps(_mm256_loadu_ps(q + i + 56), _mm256_loadu_ps(v + i + 56), b);
    d0 = widen_add(d0, a);
    d1 = widen_add(d1, b);
  }
  for (; i + 8 <= n; i += 8) d0 = widen_add(d0, _mm256_mul_ps(_mm256_loadu_ps(q + i), _mm256_loadu_ps(v + i)));
  __m256d s = _mm256_add_pd(d0, d1);
  __m128d h = _mm_add_pd(_mm256_castpd256_pd128(s), _mm256_extractf128_pd(s, 1));
  double sum = _mm_cvtsd_f64(_mm_add_sd(h, _mm_unpackhi_pd(h, h)));
  for (; i < n; ++i) sum += static_cast<double>(q[i]) * static_cast<double>(v[i]);
  return sum;
}

bool has_avx2_fma() noexcept {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
}
#endif

inline double finish(double d, double query_norm, double row_norm) noexcept {
  if (query_norm == 0 || row_norm == 0) return 0.0;
  return d / (query_norm * row_norm);
}

inline double exact_dot(const double* q, const float* v, std::size_t n) noexcept {
#ifdef SORVEX_SCAN_X86
  if (has_avx2_fma()) return dot_avx2(q, v, n);
#endif
  return dot(q, v, n);
}

// A query made ready for both passes: the doubles and their norm for the exact score, and for the float32
// pass a copy scaled by a power of two (exact in double) so that its largest component lies in [0.5, 1),
// rounded to float32. The float32 pass is used for a row only when the scaled norms' product lies in
// [kLow, kHigh]: then no product or lane sum can overflow, and the absolute error of products that
// underflow (at most 2^-150 each) is negligible against the sum; otherwise the row is scored in double.
struct PreparedQuery {
  static constexpr double kLow = 1e-25, kHigh = 1e37;
  std::span<const double> values;
  double norm = 0;
  bool fast = false;
  double scaled_norm = 0;  // norm * scale
  std::vector<float> scaled;

  explicit PreparedQuery(std::span<const double> q) : values(q), norm(core::norm(q.data(), q.size())) {
#ifdef SORVEX_SCAN_X86
    if (!has_avx2_fma() || !std::isfinite(norm) || norm == 0) return;
    double largest = 0;
    for (double x : q) largest = std::max(largest, std::fabs(x));
    int exponent = 0;
    std::frexp(largest, &exponent);
    const double scale = std::ldexp(1.0, -exponent);
    scaled_norm = norm * scale;
    if (!std::isfinite(scale) || scale == 0 || !std::isfinite(scaled_norm) || scaled_norm == 0) return;
    scaled.resize(q.size());
    for (std::size_t i = 0; i < q.size(); ++i) scaled[i] = static_cast<float>(q[i] * scale);
    fast = true;
#endif
  }

  double exact(const VectorTable& table, std::size_t row) const noexcept {
    const std::size_t n = std::min(values.size(), table.length(row));
    return finish(exact_dot(values.data(), table.data(row), n), norm, table.row_norm(row));
  }

  bool fast_for(double row_norm) const noexcept {
    const double p = scaled_norm * row_norm, unscaled = norm * row_norm;
    return fast && p >= kLow && p <= kHigh && unscaled >= 1e-280 && unscaled <= 1e280;
  }

  double approx(const VectorTable& table, std::size_t row) const noexcept {
#ifdef SORVEX_SCAN_X86
    const double row_norm = table.row_norm(row);
    if (fast_for(row_norm)) {
      const std::size_t n = std::min(values.size(), table.length(row));
      return dot_f32_avx2(scaled.data(), table.data(row), n) / (scaled_norm * row_norm);
    }
#endif
    return exact(table, row);
  }
};

// Keeps the best k hits offered so far by their first-pass scores (the worst of them on top of a heap), and
// beside them every other hit within twice the first pass's error of the k-th: after the second pass one of
// those may be among the best k.
struct alignas(64) Best {
  std::size_t k;
  double slack;
  double floor = -std::numeric_limits<double>::infinity();  // the k-th score minus the slack, once full
  std::vector<Hit> heap;
  std::vector<Hit> near;
  Best(std::size_t k_, double slack_) : k(k_), slack(slack_) {
    heap.reserve(k_);  // room for everything up front: offer never allocates (it runs on pool workers)
    near.reserve(4 * k_ + 64);
  }

  inline void offer(double score, std::size_t row) {
    if (score < floor) return;  // the common case of a full heap
    const Hit hit{score, row};
    if (heap.size() < k) {
      heap.push_back(hit);
      std::push_heap(heap.begin(), heap.end(), better_hit);
      if (heap.size() == k) floor = heap.front().score - slack;
      return;
    }
    if (better_hit(hit, heap.front())) {
      std::pop_heap(heap.begin(), heap.end(), better_hit);
      const Hit out = heap.back();
      heap.back() = hit;
      std::push_heap(heap.begin(), heap.end(), better_hit);
      floor = heap.front().score - slack;
      keep_near(out);
    } else {
      keep_near(hit);
    }
  }

  // NaN scores are exact (the first pass never makes one) and ordered by row, so one that leaves the heap
  // cannot come back; neither can a hit below the floor, which only rises.
  inline void keep_near(const Hit& hit) {
    if (!(hit.score >= floor)) return;
    near.push_back(hit);
    if (near.size() >= 4 * k + 64) {
      std::erase_if(near, [&](const Hit& h) { return !(h.score >= floor); });
    }
  }
};

// Where a range's scores go when every candidate is returned scored (many results): one slot per candidate.
struct AllSink {
  Hit* out;
};

struct Scan {
  const VectorTable& table;
  const PreparedQuery& query;
  std::span<const std::size_t> rows;  // empty when all_rows
  bool all_rows;

  std::size_t row_at(std::size_t i) const noexcept { return all_rows ? i : rows[i]; }

  void run(std::size_t begin, std::size_t end, Best& best) const {
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t row = row_at(i);
      best.offer(query.approx(table, row), row);
    }
  }

  void run(std::size_t begin, std::size_t end, AllSink& sink) const {
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t row = row_at(i);
      sink.out[i] = Hit{query.exact(table, row), row};
    }
  }
};

std::atomic<unsigned> g_scan_threads{0};

#ifdef __linux__
// A small file's text; empty when it cannot be read.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text, '\0');
  return text;
}

// The lowest CPU quota set on the control group `path` or on any group above it, in the hierarchy mounted at
// `mount` (v2: cpu.max; v1: cpu.cfs_quota_us and cpu.cfs_period_us); 0 when none is set. A group the process
// cannot see (its path outside the container's view of the hierarchy) has no files and is skipped; the mount's
// root, read last, is then the container's own group.
unsigned lowest_quota(const std::string& mount, std::string path, bool v2) {
  unsigned lowest = 0;
  for (;;) {
    const std::string dir = mount + path;
    const std::string text = v2 ? read_text(dir + "/cpu.max")
                                : read_text(dir + "/cpu.cfs_quota_us") + " " + read_text(dir + "/cpu.cfs_period_us");
    const unsigned cpus = quota_cpus(text);
    if (cpus != 0 && (lowest == 0 || cpus < lowest)) lowest = cpus;
    if (path.empty() || path == "/") return lowest;
    const std::size_t slash = path.find_last_of('/');
    path.resize(slash == std::string::npos ? 0 : slash);
  }
}

bool lists_cpu(std::string_view controllers) {
  while (!controllers.empty()) {
    const std::size_t comma = controllers.find(',');
    if (controllers.substr(0, comma) == "cpu") return true;
    if (comma == std::string_view::npos) break;
    controllers.remove_prefix(comma + 1);
  }
  return false;
}

#endif

// ---- the scan pool ------------------------------------------------------------------------------------------

// Worker threads made once per process, on first use, and kept waiting for work. A job is a function that
// every participant runs with its own slot number: the caller as slot 0, workers as 1..helpers. Jobs run one
// at a time; a scan that finds the pool busy (another thread's scan) runs on its caller alone, so nothing
// ever waits for a pool that is in use. A child process made by fork has none of its parent's threads: the
// pool remembers the process that made it and a child makes its own (the parent's copy is left alone, since
// its lock may have been taken at the moment of the fork).
class ScanPool {
 public:
  using Body = void (*)(void* context, unsigned slot);

  static ScanPool& get() {
    static std::atomic<ScanPool*> current{nullptr};
    ScanPool* pool = current.load(std::memory_order_acquire);
    const pid_t pid = ::getpid();
    while (pool == nullptr || pool->pid_ != pid) {
      auto fresh = std::make_unique<ScanPool>(pid);
      if (current.compare_exchange_strong(pool, fresh.get(), std::memory_order_acq_rel)) {
        pool = fresh.release();  // kept for the life of the process: workers never stop
      }
    }
    return *pool;
  }

  explicit ScanPool(pid_t pid) : pid_(pid) {}
  ScanPool(const ScanPool&) = delete;
  ScanPool& operator=(const ScanPool&) = delete;
  ~ScanPool() {
    // Reached only by a pool that lost the race to be installed: it has no workers yet.
  }

  // Runs body(context, slot) for slot in [0, participants) (fewer when the pool is busy or threads cannot
  // be started) and returns once all have finished. Returns the number of slots that ran.
  unsigned run(unsigned participants, Body body, void* context) {
    std::unique_lock<std::mutex> busy(busy_, std::try_to_lock);
    if (!busy.owns_lock() || participants <= 1) {
      body(context, 0);
      return 1;
    }
    const unsigned helpers = grow(participants - 1);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      body_ = body;
      context_ = context;
      helpers_ = helpers;
      pending_ = helpers;
      ++generation_;
    }
    if (helpers > 0) wake_.notify_all();
    body(context, 0);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return pending_ == 0; });
    return helpers + 1;
  }

 private:
  // Makes sure `wanted` workers exist (as many as can be started); returns how many there are, at most
  // `wanted`. Called with busy_ held, so no job is running.
  unsigned grow(unsigned wanted) {
    wanted = std::min(wanted, 63u);
    while (workers_ < wanted) {
      std::uint64_t seen;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        seen = generation_;
      }
      try {
        std::thread(&ScanPool::work, this, workers_ + 1, seen).detach();
      } catch (const std::system_error&) {
        break;
      }
      ++workers_;
    }
    return std::min(wanted, workers_);
  }

  void work(unsigned slot, std::uint64_t seen) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return generation_ != seen; });
      seen = generation_;
      if (slot > helpers_) continue;
      Body body = body_;
      void* context = context_;
      lock.unlock();
      body(context, slot);
      lock.lock();
      if (--pending_ == 0) done_.notify_one();
    }
  }

  const pid_t pid_;
  std::mutex busy_;   // held by the scan that uses the workers
  std::mutex mutex_;  // guards the job below
  std::condition_variable wake_, done_;
  std::uint64_t generation_ = 0;
  Body body_ = nullptr;
  void* context_ = nullptr;
  unsigned helpers_ = 0, pending_ = 0;
  unsigned workers_ = 0;  // changed only with busy_ held
};

// Runs body(part) over [0, parts) chunk indexes, taken in turn by up to `threads` participants. `state(slot)`
// picks the participant's own state. Each participant takes the next chunk from a shared counter, so a
// participant that is slow (a busy core) leaves more chunks to the others.
template <class Body>
void run_chunks(std::size_t chunks, unsigned threads, Body body) {
  struct Context {
    std::atomic<std::size_t> next{0};
    std::size_t chunks;
    Body* body;
  } context{{}, chunks, &body};
  auto run = [](void* p, unsigned slot) {
    auto* c = static_cast<Context*>(p);
    for (;;) {
      const std::size_t chunk = c->next.fetch_add(1, std::memory_order_relaxed);
      if (chunk >= c->chunks) return;
      (*c->body)(slot, chunk);
    }
  };
  const unsigned participants = static_cast<unsigned>(std::min<std::size_t>(threads, chunks));
  ScanPool::get().run(participants, run, &context);
}

// 512 KB runs stream better than 128 KB ones (3.4 against 3.8 ms at 100,000 x 384 on 8 threads)
constexpr std::size_t kComponentsPerChunk = std::size_t{1} << 17;   // 512 KB of float32 per chunk
constexpr std::size_t kComponentsPerThread = std::size_t{1} << 17;  // 512 KB per participant at least

}  // namespace

double score_row(const VectorTable& table, std::size_t row, std::span<const double> query,
                 double query_norm) noexcept {
  const std::size_t n = std::min(query.size(), table.length(row));
  return finish(exact_dot(query.data(), table.data(row), n), query_norm, table.row_norm(row));
}

double approx_score_row(const VectorTable& table, std::size_t row, std::span<const double> query) noexcept {
  const PreparedQuery prepared(query);
  return prepared.approx(table, row);
}

unsigned quota_cpus(std::string_view text) noexcept {
  auto next = [&text](long long& value) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data()) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
  };
  long long quota = 0, period = 0;
  if (!next(quota) || !next(period) || quota <= 0 || period <= 0) return 0;
  const long long cpus = quota / period + (quota % period != 0);
  return static_cast<unsigned>(std::min<long long>(cpus, std::numeric_limits<unsigned>::max()));
}

#ifdef __linux__
unsigned cgroup_cpus(const std::string& membership, const std::string& root) {
  std::ifstream in(membership);
  std::string line;
  unsigned lowest = 0;
  while (std::getline(in, line)) {
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    unsigned cpus = 0;
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      cpus = lowest_quota(root, path, true);
    } else if (lists_cpu(controllers)) {
      for (const char* mount : {"/cpu", "/cpu,cpuacct"}) {
        if ((cpus = lowest_quota(root + mount, path, false)) != 0) break;
      }
    }
    if (cpus != 0 && (lowest == 0 || cpus < lowest)) lowest = cpus;
  }
  return lowest;
}
#endif

unsigned usable_cpus() noexcept {
#ifdef __linux__
  unsigned cpus = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<unsigned>(CPU_COUNT(&set));
  if (cpus == 0) cpus = std::thread::hardware_concurrency();  // more CPUs than a cpu_set_t holds
  static const unsigned quota = [] {
    try {
      return cgroup_cpus("/proc/self/cgroup", "/sys/fs/cgroup");
    } catch (...) {  // std::bad_alloc reading the files: no quota known
      return 0u;
    }
  }();
  if (quota != 0 && (cpus == 0 || quota < cpus)) cpus = quota;
  return std::max(cpus, 1u);
#else
  return std::max(std::thread::hardware_concurrency(), 1u);
#endif
}

unsigned scan_threads() noexcept {
  const unsigned n = g_scan_threads.load(std::memory_order_relaxed);
  return n ? n : std::min(usable_cpus(), 16u);
}

void set_scan_threads(unsigned threads) noexcept { g_scan_threads.store(threads, std::memory_order_relaxed); }

std::vector<Hit> top_k(const VectorTable& table, std::span<const double> query, std::span<const std::size_t> rows,
                       bool all_rows, std::size_t k, unsigned threads) {
  const std::size_t n = all_rows ? table.size() : rows.size();
  k = std::min(k, n);
  if (k == 0) return {};
  const PreparedQuery prepared(query);
  const Scan scan{table, prepared, rows, all_rows};

  // Chunks of about the same bytes each (for equal-length rows), and one participant per 512 KB at most.
  const std::size_t per_row = std::max<std::size_t>(1, table.component_count() / table.size());
  const std::size_t components = n * per_row;
  const std::size_t rows_per_chunk = std::max<std::size_t>(1, kComponentsPerChunk / per_row);
  const std::size_t chunks = (n + rows_per_chunk - 1) / rows_per_chunk;
  // The default thread count asks the kernel for the process's CPUs: only a scan large enough to split asks.
  std::size_t wanted = std::max<std::size_t>(1, components / kComponentsPerThread);
  if (wanted > 1) wanted = std::min<std::size_t>({wanted, threads ? threads : scan_threads(), chunks});
  const unsigned participants = static_cast<unsigned>(wanted);
  auto bounds = [&](std::size_t chunk) {
    return std::pair{chunk * rows_per_chunk, std::min(n, (chunk + 1) * rows_per_chunk)};
  };

  std::vector<Hit> result;
  constexpr std::size_t kHeapLimit = 1024;
  if (k <= kHeapLimit && k < n) {
    // First pass: each participant keeps its best k by the float32 score and the rows near them; the union
    // holds the overall best k by the double score. Second pass: score that union in double.
    const double slack = prepared.fast ? 2 * kApproxScoreError : 0.0;
    std::vector<Best> best;
    best.reserve(participants);
    for (unsigned p = 0; p < participants; ++p) best.emplace_back(k, slack);
    run_chunks(chunks, participants, [&](unsigned slot, std::size_t chunk) {
      auto [begin, end] = bounds(chunk);
      scan.run(begin, end, best[slot]);
    });
    std::vector<Hit> first;
    for (Best& b : best) {
      first.insert(first.end(), b.heap.begin(), b.heap.end());
      first.insert(first.end(), b.near.begin(), b.near.end());
    }
    if (slack > 0 && first.size() > k) {
      // Everything within the slack of the k-th first-pass score may be among the best k.
      std::nth_element(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(k - 1), first.end(), better_hit);
      const double floor = first[k - 1].score - slack;
      auto keep_end = std::partition(first.begin() + static_cast<std::ptrdiff_t>(k), first.end(),
                                     [&](const Hit& h) { return h.score >= floor; });
      first.erase(keep_end, first.end());
    }
    result.reserve(first.size());
    for (const Hit& h : first) result.push_back(Hit{prepared.exact(table, h.row), h.row});
  } else {
    // Many results: score every candidate in double, then select.
    result.resize(n);
    run_chunks(chunks, participants, [&](unsigned, std::size_t chunk) {
      auto [begin, end] = bounds(chunk);
      AllSink sink{result.data()};
      scan.run(begin, end, sink);
    });
  }
  if (k < result.size()) {
    std::nth_element(result.begin(), result.begin() + static_cast<std::ptrdiff_t>(k), result.end(), better_hit);
    result.resize(k);
  }
  std::sort(result.begin(), result.end(), better_hit);
  return result;
}

}  // namespace sorvex::core
