#include "core/vector_scan.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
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

// Makes room for `more` elements beyond the current size. When the room is short the capacity at least
// doubles, so a table filled by many small batches copies each element O(1) times on average, as one big
// batch would.
template <class T>
void grow_for(std::vector<T>& v, std::size_t more) {
  const std::size_t needed = v.size() + more;
  if (needed <= v.capacity()) return;
  v.reserve(std::max(needed, 2 * v.capacity()));
}

}  // namespace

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
  values_.insert(values_.end(), v, v + n);
  add_norm_and_offset();
}

void VectorTable::add(const double* v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) values_.push_back(static_cast<float>(v[i]));
  add_norm_and_offset();
}

void VectorTable::append(const VectorTable& other) {
  const std::size_t base = values_.size();
  values_.insert(values_.end(), other.values_.begin(), other.values_.end());
  for (std::size_t i = 1; i < other.offsets_.size(); ++i) offsets_.push_back(base + other.offsets_[i]);
  norms_.insert(norms_.end(), other.norms_.begin(), other.norms_.end());
}

void VectorTable::truncate(std::size_t rows) noexcept {
  if (rows >= size()) return;
  values_.resize(offsets_[rows]);
  offsets_.resize(rows + 1);
  norms_.resize(rows);
}

void VectorTable::keep(std::span<const std::size_t> rows) noexcept {
  // Rows ascend, so every kept row moves towards the front (or stays): an in-place compaction.
  std::size_t write = 0;
  std::size_t out = 0;
  for (std::size_t row : rows) {
    const std::size_t begin = offsets_[row], end = offsets_[row + 1];
    if (begin != write) std::copy(values_.begin() + begin, values_.begin() + end, values_.begin() + write);
    norms_[out] = norms_[row];
    write += end - begin;
    offsets_[++out] = write;
  }
  values_.resize(write);
  offsets_.resize(out + 1);
  norms_.resize(out);
}

// ---- scoring ------------------------------------------------------------------------------------------------

namespace {

#ifdef SORVEX_SCAN_X86
// The same sum with AVX2 and FMA: four float32 components widened to double per step, four accumulators.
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

bool has_avx2_fma() noexcept {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
}
#endif

inline double finish(double d, double query_norm, double row_norm) noexcept {
  if (query_norm == 0 || row_norm == 0) return 0.0;
  return d / (query_norm * row_norm);
}

// Keeps the best k hits offered so far; the worst of them sits on top of a heap.
struct Best {
  std::size_t k;
  std::vector<Hit> heap;
  explicit Best(std::size_t k_) : k(k_) { heap.reserve(k_); }
  inline void offer(double score, std::size_t row) {
    const Hit hit{score, row};
    if (heap.size() < k) {
      heap.push_back(hit);
      std::push_heap(heap.begin(), heap.end(), better_hit);
    } else if (better_hit(hit, heap.front())) {
      std::pop_heap(heap.begin(), heap.end(), better_hit);
      heap.back() = hit;
      std::push_heap(heap.begin(), heap.end(), better_hit);
    }
  }
};

// Where a range's scores go: the best k (Best) or one slot per candidate (Hit*).
struct AllSink {
  Hit* out;
  inline void offer(double score, std::size_t row) { *out++ = Hit{score, row}; }
};

struct Scan {
  const VectorTable& table;
  std::span<const double> query;
  double query_norm;
  std::span<const std::size_t> rows;  // empty when all_rows
  bool all_rows;

  std::size_t row_at(std::size_t i) const noexcept { return all_rows ? i : rows[i]; }

  template <class Sink>
  void run_generic(std::size_t begin, std::size_t end, Sink& sink) const {
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t row = row_at(i);
      const std::size_t n = std::min(query.size(), table.length(row));
      sink.offer(finish(dot(query.data(), table.data(row), n), query_norm, table.row_norm(row)), row);
    }
  }

#ifdef SORVEX_SCAN_X86
  template <class Sink>
  __attribute__((target("avx2,fma"))) void run_avx2(std::size_t begin, std::size_t end, Sink& sink) const {
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t row = row_at(i);
      const std::size_t n = std::min(query.size(), table.length(row));
      sink.offer(finish(dot_avx2(query.data(), table.data(row), n), query_norm, table.row_norm(row)), row);
    }
  }
#endif

  template <class Sink>
  void run(std::size_t begin, std::size_t end, Sink& sink) const {
#ifdef SORVEX_SCAN_X86
    if (has_avx2_fma()) return run_avx2(begin, end, sink);
#endif
    run_generic(begin, end, sink);
  }
};

std::atomic<unsigned> g_scan_threads{0};

unsigned hardware_threads() noexcept {
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n, 1u, 16u);
}

// Runs body(part) for part in [0, parts): parts 1.. on their own threads, part 0 on the caller's. A thread
// that cannot be started has its part run by the caller instead.
template <class Body>
void run_parts(unsigned parts, Body body) {
  std::vector<std::thread> workers;
  std::vector<unsigned> inline_parts{0};
  workers.reserve(parts);
  for (unsigned p = 1; p < parts; ++p) {
    try {
      workers.emplace_back(body, p);
    } catch (const std::system_error&) {
      inline_parts.push_back(p);
    }
  }
  for (unsigned p : inline_parts) body(p);
  for (std::thread& t : workers) t.join();
}

constexpr std::size_t kComponentsPerThread = std::size_t{1} << 18;  // 1 MB of float32 per thread at least

}  // namespace

double score_row(const VectorTable& table, std::size_t row, std::span<const double> query,
                 double query_norm) noexcept {
  const std::size_t n = std::min(query.size(), table.length(row));
#ifdef SORVEX_SCAN_X86
  if (has_avx2_fma()) return finish(dot_avx2(query.data(), table.data(row), n), query_norm, table.row_norm(row));
#endif
  return finish(dot(query.data(), table.data(row), n), query_norm, table.row_norm(row));
}

unsigned scan_threads() noexcept {
  unsigned n = g_scan_threads.load(std::memory_order_relaxed);
  return n ? n : hardware_threads();
}

void set_scan_threads(unsigned threads) noexcept { g_scan_threads.store(threads, std::memory_order_relaxed); }

std::vector<Hit> top_k(const VectorTable& table, std::span<const double> query, std::span<const std::size_t> rows,
                       bool all_rows, std::size_t k, unsigned threads) {
  const std::size_t n = all_rows ? table.size() : rows.size();
  k = std::min(k, n);
  if (k == 0) return {};
  const Scan scan{table, query, norm(query.data(), query.size()), rows, all_rows};

  // Split big scans over threads, by candidate count (about the same bytes each for equal-length rows).
  const std::size_t components =
      all_rows ? table.component_count() : n * std::max<std::size_t>(1, table.component_count() / table.size());
  if (threads == 0) threads = scan_threads();
  const unsigned parts = static_cast<unsigned>(
      std::clamp<std::size_t>(components / kComponentsPerThread, 1, std::min<std::size_t>(threads, n)));
  auto bounds = [&](unsigned p) { return std::pair{n * p / parts, n * (p + 1) / parts}; };

  std::vector<Hit> result;
  constexpr std::size_t kHeapLimit = 1024;
  if (k <= kHeapLimit && k < n) {
    // Each part keeps its own best k; the union of those holds the overall best k.
    std::vector<Best> best(parts, Best(k));
    run_parts(parts, [&](unsigned p) {
      auto [begin, end] = bounds(p);
      scan.run(begin, end, best[p]);
    });
    result.reserve(k * parts);
    for (Best& b : best) result.insert(result.end(), b.heap.begin(), b.heap.end());
  } else {
    // Many results: score every candidate, then select.
    result.resize(n);
    run_parts(parts, [&](unsigned p) {
      auto [begin, end] = bounds(p);
      AllSink sink{result.data() + begin};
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
