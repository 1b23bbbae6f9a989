// Exact cosine search over stored float32 vectors: the storage, the cosine rule and the top-k scan.
//
// Vectors may differ in length. The cosine of a and b is the dot product over the positions both have,
// divided by the product of each vector's norm over its own full length; a zero norm (which includes an
// empty vector) gives 0.0. Stored components are float32; everything else (the query, the products, the
// sums, the norms) is double, so a score differs from the all-double result only by the rounding of the
// stored components to float32 (well under 1e-6 for ordinary vectors).
//
// A top-k scan runs in two passes so that it is as fast as float32 arithmetic allows and still returns
// exactly the double results: the first pass scores every candidate with float32 products in wide SIMD lanes
// (approx_score_row; within kApproxScoreError of the double score, which bounds every row it is used for),
// keeping the best k and every row that could still reach them within that error; the second pass scores
// those few rows again in double and selects the best k from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorvex::core {

// One search result: a score and the row it belongs to.
struct Hit {
  double score;
  std::size_t row;
};

// Orders hits best first: the higher score first, then the lower row (the earlier-added vector wins a
// tie). NaN scores sort after every number, among themselves by row.
bool better_hit(const Hit& a, const Hit& b) noexcept;

// Sum of a[i] * b[i] over i < n, the b side widened to double.
double dot(const double* a, const float* b, std::size_t n) noexcept;

// The square root of the sum of squares of the n components (in double).
double norm(const float* v, std::size_t n) noexcept;
double norm(const double* v, std::size_t n) noexcept;

// The cosine rule for two double vectors (the reference the kernel is tested against).
double cosine(std::span<const double> a, std::span<const double> b) noexcept;

// The table's components: a growable float array. A small one lives in the C heap; a large one (4 MiB and
// up) in its own memory mapping, which grows by remapping its pages, with no copy and without touching the
// pages already filled, where a std::vector would allocate anew, copy everything and fault in fresh pages: a
// table filled by many small batches then costs what one big batch costs. The mapping asks for huge pages:
// a scan reads the whole block row after row, and with 4 KiB pages it misses the address cache (TLB) every
// 4 KiB, which cost one thread a quarter of its speed at 100,000 x 384 (16 ms against 12). Many kernels
// give huge pages only on such a request (numpy makes it for its large arrays too).
class FloatArray {
 public:
  FloatArray() = default;
  FloatArray(const FloatArray& other) { append(other.data_, other.size_); }
  FloatArray(FloatArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)),
        mapped_bytes_(std::exchange(other.mapped_bytes_, 0)) {}
  FloatArray& operator=(FloatArray other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(mapped_bytes_, other.mapped_bytes_);
    return *this;
  }
  ~FloatArray() { release(); }

  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  float* data() noexcept { return data_; }
  const float* data() const noexcept { return data_; }

  // Room for `n` components in all; throws std::bad_alloc (the array unchanged).
  void reserve(std::size_t n);
  // Makes the array `n` components longer (growing it, at least doubling, when the room is short) and returns
  // the first of them, for the caller to fill.
  float* extend(std::size_t n);
  void append(const float* v, std::size_t n);
  void shrink(std::size_t n) noexcept { size_ = n < size_ ? n : size_; }  // keeps the room

 private:
  void release() noexcept;

  float* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t mapped_bytes_ = 0;  // the mapping's length when data_ is a mapping of its own, else 0
};

// Vectors of any lengths in one contiguous float32 array, with each row's offset and norm (the norm of the
// stored float32 components, computed once when the row is added: stored rows never change).
class VectorTable {
 public:
  std::size_t size() const noexcept { return norms_.size(); }
  std::size_t length(std::size_t row) const noexcept { return offsets_[row + 1] - offsets_[row]; }
  const float* data(std::size_t row) const noexcept { return values_.data() + offsets_[row]; }
  double row_norm(std::size_t row) const noexcept { return norms_[row]; }
  std::size_t component_count() const noexcept { return values_.size(); }

  // Makes room for `rows` more rows holding `components` more components in all, so that the appends that
  // follow cannot fail. Room grows geometrically (amortised O(1) per row over many calls). Throws
  // std::bad_alloc (the table is unchanged).
  void reserve_more(std::size_t rows, std::size_t components);

  // Appends one row; its components are rounded to float32. Reserve first to make it non-throwing.
  void add(const float* v, std::size_t n);
  void add(const double* v, std::size_t n);

  // Appends every row of `other` in order (reserve first to make it non-throwing).
  void append(const VectorTable& other);

  // Drops the rows from `rows` on (rows <= size()); no allocation. Undoes appends that were not kept.
  void truncate(std::size_t rows) noexcept;

  // Keeps only the listed rows, in the order given (each index ascending and < size()); no allocation.
  void keep(std::span<const std::size_t> rows) noexcept;

 private:
  void add_norm_and_offset() noexcept;

  FloatArray values_;
  std::vector<std::size_t> offsets_{0};  // size() + 1 entries
  std::vector<double> norms_;
};

// The cosine of `query` with stored row `row` (`query_norm` is norm(query)), in double: the score a search
// returns.
double score_row(const VectorTable& table, std::size_t row, std::span<const double> query,
                 double query_norm) noexcept;

// The largest difference between approx_score_row and score_row for any row and query (8 units in the last
// place of float32, 4.8e-7): a row whose magnitudes the float32 pass cannot bound is scored in double.
inline constexpr double kApproxScoreError = 8.0 / 16777216.0;

// The first pass's score of one row: float32 products in SIMD lanes, summed in double every 32 components.
// Equals score_row where the CPU lacks AVX2+FMA or the row's or query's magnitudes are out of bounds.
double approx_score_row(const VectorTable& table, std::size_t row, std::span<const double> query) noexcept;

// Scores the query against the given rows (ascending row indexes; empty span with `all_rows` set: every
// row) and returns the best `k` hits, best first (better_hit order), as a stable sort by score descending
// followed by taking the first k would; scores are score_row's. Large scans are split into chunks taken in
// turn by the calling thread and up to `threads - 1` workers of a pool made once per process (0: the
// process default). Pure C++: call it without holding any interpreter lock (it waits for the workers).
std::vector<Hit> top_k(const VectorTable& table, std::span<const double> query, std::span<const std::size_t> rows,
                       bool all_rows, std::size_t k, unsigned threads = 0);

// The process-wide number of scan threads: the number set, else the CPUs the process may use (usable_cpus(), read
// again on each call, so it follows a change of affinity), at most 16.
unsigned scan_threads() noexcept;
void set_scan_threads(unsigned threads) noexcept;  // 0 restores the default

// The CPUs this process may run on: the CPUs of its affinity mask (taskset, a cpuset), lowered to its control
// group's CPU quota rounded up (cgroup v2 cpu.max, v1 cpu.cfs_quota_us / cpu.cfs_period_us; the lowest quota
// from the process's group up to the hierarchy's root; read once per process), at least 1. A thread per
// hardware thread where the process may use fewer would only make the scan's threads wait for each other.
// Outside Linux: the hardware's thread count.
unsigned usable_cpus() noexcept;

// The CPU quota, in whole CPUs rounded up, of the control groups listed in `membership` (a file in the form of
// /proc/self/cgroup: "<hierarchy>:<controllers>:<path>" a line, v2's single hierarchy "0::<path>"), their files
// read from the hierarchies under `root` (/sys/fs/cgroup: v2 at the root, v1's cpu controller at cpu or
// cpu,cpuacct); 0 when none is set. Linux only (usable_cpus() calls it with the process's own files).
#ifdef __linux__
unsigned cgroup_cpus(const std::string& membership, const std::string& root);
#endif

// The whole CPUs a quota gives, rounded up, read from text of the form "<quota> <period>" (cgroup v2's cpu.max);
// 0 when there is no limit ("max" or a negative quota, as v1 writes it) or the text is not of that form.
unsigned quota_cpus(std::string_view text) noexcept;

}  // namespace sorvex::core
