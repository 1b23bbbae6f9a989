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

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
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

  std::vector<float> values_;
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

// Rows handed to a scan while it runs: one producer appends ascending row indexes (at most `capacity`) and
// publishes them in batches; the scan's threads take the published rows in turn and wait (without spinning)
// for more until the producer finishes.
class RowStream {
 public:
  explicit RowStream(std::size_t capacity);
  ~RowStream();
  RowStream(const RowStream&) = delete;
  RowStream& operator=(const RowStream&) = delete;

  // Producer side. push() publishes every kBatch rows; finish() publishes the rest and ends the stream.
  void push(std::size_t row) noexcept {
    rows_[count_++] = row;
    if (count_ - published_.load(std::memory_order_relaxed) >= kBatch) publish();
  }
  void finish() noexcept;
  std::size_t size() const noexcept { return count_; }

  // Scan side: waits until at least `wanted` rows are published or the stream is finished; returns the
  // number published.
  std::size_t wait_for(std::size_t wanted) noexcept;
  const std::size_t* data() const noexcept { return rows_.get(); }

  // True in a child forked since the stream was made (by code the producer ran): the scan's threads are
  // the parent's, and a lock one of them held at that moment stays held, so the child touches none.
  bool forked() const noexcept;

 private:
  static constexpr std::size_t kBatch = 1024;
  void publish() noexcept;

  std::unique_ptr<std::size_t[]> rows_;
  std::size_t count_ = 0;  // producer only
  std::atomic<std::size_t> published_{0};
  std::atomic<bool> finished_{false};
  struct Sync {
    std::mutex mutex;
    std::condition_variable more;
  };
  std::unique_ptr<Sync> sync_;  // left alone in a forked child: destroying a condition variable that had
                                // waiters (the parent's threads) waits for them forever
  const long pid_;
};

// top_k over rows that a producer finds while the scan runs: `produce(context)` runs on the calling thread
// (as the first participant) and pushes the rows into `stream`, whose finish() the scan calls after it;
// meanwhile a worker of the pool (none when `threads` is 1) scores the published rows. `produce` must not throw; it
// may leave the thread in any state the caller restores afterwards. The results are top_k's for the rows
// pushed. Returns false (and no hits) when the process forked inside `produce`: the child has none of the
// workers, and the hits are incomplete.
bool top_k_streamed(const VectorTable& table, std::span<const double> query, RowStream& stream, std::size_t k,
                    void (*produce)(void* context), void* context, std::vector<Hit>& hits, unsigned threads = 0);

// The process-wide default number of scan threads (initially the hardware's thread count, at most 16).
unsigned scan_threads() noexcept;
void set_scan_threads(unsigned threads) noexcept;  // 0 restores the hardware default

}  // namespace sorvex::core
