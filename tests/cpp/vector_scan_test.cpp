// The cosine rule, the float32 table and the top-k scan.
#include "core/vector_scan.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace core = sorvex::core;

namespace {

core::VectorTable table_of(const std::vector<std::vector<double>>& rows) {
  core::VectorTable t;
  for (const auto& r : rows) t.add(r.data(), r.size());
  return t;
}

double scan_score(const std::vector<double>& query, const std::vector<double>& stored) {
  core::VectorTable t = table_of({stored});
  auto hits = core::top_k(t, query, {}, true, 1);
  EXPECT_EQ(hits.size(), 1u);
  return hits.at(0).score;
}

}  // namespace

TEST(Cosine, EdgeCasesOfTheRule) {
  struct Case {
    std::vector<double> a, b;
    double expected;
  };
  const std::vector<Case> cases = {
      {{1, 0}, {1, 0}, 1.0},
      {{1, 0}, {0, 1}, 0.0},
      {{1, 0}, {-1, 0}, -1.0},
      {{1, 1}, {1}, 1 / (std::sqrt(2.0) * 1.0)},  // the surplus of the longer vector counts in its norm only
      {{1}, {1, 0, 0}, 1.0},
      {{0, 0}, {1, 2}, 0.0},                     // a zero vector
      {{}, {1, 2}, 0.0},                         // an empty vector
      {{}, {}, 0.0},
      {{3, 4}, {4, 3}, 24.0 / 25.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(core::cosine(c.a, c.b), c.expected);
    EXPECT_EQ(core::cosine(c.b, c.a), c.expected);  // symmetric
    // The kernel over float32 storage: both directions, exact for these small integers.
    EXPECT_EQ(scan_score(c.a, c.b), c.expected);
    EXPECT_EQ(scan_score(c.b, c.a), c.expected);
  }
}

TEST(Cosine, Float32StorageStaysWithinOneMillionthOfDouble) {
  std::mt19937_64 rng(7);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (std::size_t dim : {1u, 3u, 15u, 16u, 17u, 384u, 1000u}) {
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<double> a(dim), b(dim + trial % 3);
      for (double& x : a) x = normal(rng);
      for (double& x : b) x = normal(rng) * 1e3;
      EXPECT_NEAR(scan_score(a, b), core::cosine(a, b), 1e-6) << "dim " << dim;
    }
  }
}

TEST(TopK, EqualsAStableSortByScoreThenTheFirstK) {
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<int> small(-2, 2);  // few distinct values: many ties
  std::vector<std::vector<double>> rows(5000);
  for (auto& r : rows) r = {double(small(rng)), double(small(rng)), double(small(rng))};
  rows[17] = {};          // empty: score 0
  rows[18] = {0, 0, 0};   // zero: score 0
  rows[19] = {1, 1};      // shorter than the query
  rows[20] = {1, 1, 1, 5};  // longer than the query
  const core::VectorTable t = table_of(rows);
  const std::vector<double> query = {1, 1, 1};
  const double qn = core::norm(query.data(), query.size());

  std::vector<std::size_t> subset;
  for (std::size_t i = 0; i < rows.size(); i += 3) subset.push_back(i);

  for (bool all : {true, false}) {
    std::vector<std::size_t> candidates;
    if (all) {
      for (std::size_t i = 0; i < rows.size(); ++i) candidates.push_back(i);
    } else {
      candidates = subset;
    }
    std::vector<core::Hit> expected;
    for (std::size_t row : candidates) expected.push_back({core::score_row(t, row, query, qn), row});
    std::stable_sort(expected.begin(), expected.end(), [](const core::Hit& a, const core::Hit& b) {
      return a.score > b.score;
    });
    for (std::size_t k : {0ul, 1ul, 10ul, 1024ul, 1025ul, candidates.size() - 1, candidates.size(), 100000ul}) {
      for (unsigned threads : {1u, 3u, 8u}) {
        auto hits = core::top_k(t, query, all ? std::span<const std::size_t>() : std::span(subset), all, k, threads);
        ASSERT_EQ(hits.size(), std::min(k, candidates.size()));
        for (std::size_t i = 0; i < hits.size(); ++i) {
          ASSERT_EQ(hits[i].row, expected[i].row) << "k " << k << " threads " << threads << " at " << i;
          ASSERT_EQ(hits[i].score, expected[i].score);
        }
      }
    }
  }
}

TEST(TopK, LargeScansSplitOverThreadsKeepTheStableOrder) {
  // 40,000 rows drawn from 20 distinct vectors: big enough to be split over threads, full of ties.
  std::mt19937_64 rng(5);
  std::normal_distribution<float> normal(0.f, 1.f);
  const std::size_t dim = 64, n = 40000;
  std::vector<std::vector<float>> pool(20, std::vector<float>(dim));
  for (auto& v : pool)
    for (float& x : v) x = normal(rng);
  core::VectorTable t;
  std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
  for (std::size_t i = 0; i < n; ++i) t.add(pool[pick(rng)].data(), dim);
  std::vector<double> query(dim);
  for (double& x : query) x = normal(rng);
  const double qn = core::norm(query.data(), dim);
  std::vector<core::Hit> expected;
  for (std::size_t row = 0; row < n; ++row) expected.push_back({core::score_row(t, row, query, qn), row});
  std::stable_sort(expected.begin(), expected.end(),
                   [](const core::Hit& a, const core::Hit& b) { return a.score > b.score; });
  for (std::size_t k : {50ul, 5000ul, n}) {
    for (unsigned threads : {1u, 8u}) {
      auto hits = core::top_k(t, query, {}, true, k, threads);
      ASSERT_EQ(hits.size(), k);
      for (std::size_t i = 0; i < k; ++i) ASSERT_EQ(hits[i].row, expected[i].row) << "k " << k << " at " << i;
    }
  }
}

TEST(TopK, NanScoresSortLast) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const core::VectorTable t = table_of({{nan, 1}, {1, 0}, {-1, 0}, {nan, 0}});
  const std::vector<double> query = {1, 0};
  auto hits = core::top_k(t, query, {}, true, 4);
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[0].row, 1u);
  EXPECT_EQ(hits[1].row, 2u);
  EXPECT_TRUE(std::isnan(hits[2].score));
  EXPECT_EQ(hits[2].row, 0u);
  EXPECT_EQ(hits[3].row, 3u);
}

TEST(VectorTable, KeepCompactsRowsOfMixedLengthsInPlace) {
  core::VectorTable t = table_of({{1, 2, 3}, {4}, {}, {5, 6}, {7, 8, 9, 10}});
  const std::vector<std::size_t> kept = {1, 2, 4};
  t.keep(kept);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t.length(0), 1u);
  EXPECT_EQ(t.data(0)[0], 4.f);
  EXPECT_EQ(t.length(1), 0u);
  EXPECT_EQ(t.row_norm(1), 0.0);
  ASSERT_EQ(t.length(2), 4u);
  EXPECT_EQ(std::vector<float>(t.data(2), t.data(2) + 4), (std::vector<float>{7, 8, 9, 10}));
  EXPECT_EQ(t.row_norm(2), std::sqrt(49.0 + 64 + 81 + 100));
  EXPECT_EQ(t.component_count(), 5u);

  core::VectorTable more = table_of({{1, 1}});
  t.reserve_more(more.size(), more.component_count());
  t.append(more);
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t.length(3), 2u);
  EXPECT_EQ(t.row_norm(3), std::sqrt(2.0));
}

TEST(VectorTable, BatchAddsGrowGeometricallyAndKeepEveryRow) {
  // The store's add pattern: reserve room for a batch, then append it. Many small batches must move the
  // stored components only a logarithmic number of times, not once per batch.
  constexpr std::size_t kBatches = 4000, kRows = 64, kDim = 8;
  core::VectorTable t;
  std::size_t moves = 0;
  const float* first = nullptr;
  std::vector<double> row(kDim);
  for (std::size_t b = 0; b < kBatches; ++b) {
    core::VectorTable batch;
    for (std::size_t r = 0; r < kRows; ++r) {
      for (std::size_t i = 0; i < kDim; ++i) row[i] = static_cast<double>(b * kRows + r + i);
      batch.add(row.data(), row.size());
    }
    t.reserve_more(batch.size(), batch.component_count());
    if (b % 2 == 0) {
      t.append(batch);
    } else {
      for (std::size_t r = 0; r < batch.size(); ++r) t.add(batch.data(r), batch.length(r));
    }
    if (t.data(0) != first) {
      ++moves;
      first = t.data(0);
    }
  }
  EXPECT_LE(moves, 40u);  // log2(4000 * 64 * 8) is about 21
  ASSERT_EQ(t.size(), kBatches * kRows);
  EXPECT_EQ(t.component_count(), kBatches * kRows * kDim);
  for (std::size_t r = 0; r < t.size(); ++r) {  // every row survives every move of the components
    ASSERT_EQ(t.length(r), kDim);
    EXPECT_EQ(t.data(r)[0], static_cast<float>(r));
    EXPECT_EQ(t.data(r)[kDim - 1], static_cast<float>(r + kDim - 1));
  }

  // Room already made is used as it is: a reserve that fits moves nothing.
  const float* before = t.data(0);
  t.truncate(t.size() - 1);
  t.reserve_more(1, kDim);
  EXPECT_EQ(t.data(0), before);

  // The components (8 MB) now live in a mapping of their own: copies and moves keep every row.
  core::VectorTable copy = t;
  core::VectorTable moved = std::move(copy);
  ASSERT_EQ(moved.size(), t.size());
  for (std::size_t r = 0; r < moved.size(); r += 997) EXPECT_EQ(moved.data(r)[1], static_cast<float>(r + 1));
  moved = core::VectorTable();  // the mapping goes back
  EXPECT_EQ(moved.size(), 0u);
}

TEST(ApproxScore, StaysWithinItsBoundOfTheDoubleScoreOnAdversarialData) {
  // The first pass's float32 products must stay within kApproxScoreError of the double score for every row,
  // or the second pass could miss a row of the best k. The worst case for the float32 sums is products that
  // all have one sign (the error bound is relative to the sum of their magnitudes, which then equals the
  // dot product): vectors with mostly positive components, many dimensions, magnitudes spread over many
  // powers of two, and rows whose magnitudes no float32 product could hold (scored in double instead).
  std::mt19937_64 rng(13);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> exponent(-20, 20);
  double worst = 0;
  for (std::size_t dim : {1u, 7u, 8u, 63u, 64u, 65u, 384u, 1536u, 4096u, 65536u}) {
    for (int kind = 0; kind < 6; ++kind) {
      auto component = [&](std::size_t) {
        switch (kind) {
          case 0: return unit(rng);                                                 // all positive, [0, 1)
          case 1: return std::ldexp(unit(rng) + 0.5, exponent(rng));                // mixed magnitudes, positive
          case 2: return (unit(rng) < 0.5 ? -1 : 1) * std::ldexp(unit(rng), exponent(rng));  // mixed signs
          case 3: return 1.0 + unit(rng) * 1e-7;                                    // nearly equal: cosine near 1
          case 4: return std::ldexp(unit(rng) + 0.5, 100 + exponent(rng));           // huge
          default: return std::ldexp(unit(rng) + 0.5, -120 + exponent(rng));         // tiny
        }
      };
      std::vector<double> query(dim);
      for (std::size_t i = 0; i < dim; ++i) query[i] = component(i);
      if (kind >= 4) {  // query of an ordinary magnitude against rows near the ends of the float32 range
        for (double& x : query) x = std::ldexp(x, kind == 4 ? -100 : 120);
      }
      core::VectorTable t;
      for (int r = 0; r < 8; ++r) {
        std::vector<double> row(dim + static_cast<std::size_t>(r % 3));  // some rows longer than the query
        for (std::size_t i = 0; i < row.size(); ++i) row[i] = component(i);
        if (r == 7) row.assign(row.size(), std::ldexp(1.0, kind == 5 ? -149 : 127));  // float32's very ends
        t.add(row.data(), row.size());
      }
      const double qn = core::norm(query.data(), query.size());
      for (std::size_t row = 0; row < t.size(); ++row) {
        const double exact = core::score_row(t, row, query, qn);
        const double approx = core::approx_score_row(t, row, query);
        ASSERT_TRUE(std::isfinite(approx)) << "dim " << dim << " kind " << kind << " row " << row;
        const double error = std::fabs(approx - exact);
        worst = std::max(worst, error);
        EXPECT_LE(error, core::kApproxScoreError) << "dim " << dim << " kind " << kind << " row " << row;
      }
    }
  }
  EXPECT_GT(worst, 0.0);  // the float32 pass did run
  EXPECT_LT(core::kApproxScoreError, 1e-6);
}

TEST(TopK, ReturnsTheDoubleScoresAndOrderWhenFirstPassScoresDifferOnlyInFloat32Rounding) {
  // Rows whose double scores differ by less than the first pass's error: the first pass cannot order them,
  // the result must still be exactly the double ranking (row 0 and its near copies are all within 1e-7).
  std::mt19937_64 rng(17);
  std::normal_distribution<double> normal(0.0, 1.0);
  const std::size_t dim = 384;
  std::vector<double> base(dim);
  for (double& x : base) x = normal(rng);
  core::VectorTable t;
  std::vector<double> row(dim);
  for (std::size_t r = 0; r < 20000; ++r) {
    for (std::size_t i = 0; i < dim; ++i) row[i] = r % 5 == 0 ? base[i] * (1 + 1e-7 * normal(rng)) : normal(rng);
    t.add(row.data(), dim);
  }
  const std::vector<double>& query = base;
  const double qn = core::norm(query.data(), dim);
  std::vector<core::Hit> expected;
  for (std::size_t r = 0; r < t.size(); ++r) expected.push_back({core::score_row(t, r, query, qn), r});
  std::stable_sort(expected.begin(), expected.end(),
                   [](const core::Hit& a, const core::Hit& b) { return a.score > b.score; });
  for (std::size_t k : {1ul, 10ul, 100ul, 1000ul}) {
    for (unsigned threads : {1u, 4u}) {
      auto hits = core::top_k(t, query, {}, true, k, threads);
      ASSERT_EQ(hits.size(), k);
      for (std::size_t i = 0; i < k; ++i) {
        ASSERT_EQ(hits[i].row, expected[i].row) << "k " << k << " at " << i;
        ASSERT_EQ(hits[i].score, expected[i].score);
      }
    }
  }
}

TEST(TopK, ConcurrentScansFromManyThreadsAndAChildAfterFork) {
  // Scans from several threads at once share the pool (one uses it, the others scan alone); a child made by
  // fork has none of the parent's workers and must make its own pool.
  std::mt19937_64 rng(19);
  std::normal_distribution<float> normal(0.f, 1.f);
  const std::size_t dim = 64, n = 30000;
  core::VectorTable t;
  std::vector<float> row(dim);
  for (std::size_t r = 0; r < n; ++r) {
    for (float& x : row) x = normal(rng);
    t.add(row.data(), dim);
  }
  std::vector<double> query(dim);
  for (double& x : query) x = normal(rng);
  const auto expected = core::top_k(t, query, {}, true, 10, 1);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 20; ++j) {
        auto hits = core::top_k(t, query, {}, true, 10, 4);
        for (std::size_t h = 0; h < hits.size(); ++h) wrong += hits[h].row != expected[h].row;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);

  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    auto hits = core::top_k(t, query, {}, true, 10, 4);
    bool same = hits.size() == expected.size();
    for (std::size_t h = 0; same && h < hits.size(); ++h) same = hits[h].row == expected[h].row;
    _exit(same ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ScanThreads, DefaultIsTheCpusTheProcessMayUse) {
  // Restricted to one CPU (as `taskset -c 0` does), the process may use one CPU, and the default scan thread
  // count follows; checked in a child so the test process keeps its own affinity.
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(2);
    core::set_scan_threads(0);
    _exit(core::usable_cpus() == 1 && core::scan_threads() == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // Unrestricted: no more than the affinity mask allows, at most 16 scan threads; a set count wins until reset.
  cpu_set_t mask;
  ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
  EXPECT_GE(core::usable_cpus(), 1u);
  EXPECT_LE(core::usable_cpus(), static_cast<unsigned>(CPU_COUNT(&mask)));
  EXPECT_EQ(core::scan_threads(), std::min(core::usable_cpus(), 16u));
  core::set_scan_threads(3);
  EXPECT_EQ(core::scan_threads(), 3u);
  core::set_scan_threads(0);
  EXPECT_EQ(core::scan_threads(), std::min(core::usable_cpus(), 16u));
}

TEST(ScanThreads, QuotaInWholeCpusRoundedUp) {
  struct Case {
    const char* text;
    unsigned cpus;
  };
  const std::vector<Case> cases = {
      {"max 100000\n", 0},     {"-1 100000", 0},     {"100000 100000\n", 1}, {"150000 100000", 2},
      {"50000 100000", 1},     {"400000 100000", 4}, {"1 100000", 1},        {"250000\t100000", 3},
      {"", 0},                 {" ", 0},             {"100000", 0},          {"100000 0", 0},
      {"0 100000", 0},         {"abc def", 0},       {"  200000   100000 ", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(core::quota_cpus(c.text), c.cpus) << '"' << c.text << '"';
}

TEST(ScanThreads, CgroupQuotaIsTheLowestOnTheWayToTheRoot) {
  // A fake /proc/self/cgroup and /sys/fs/cgroup in a temporary folder.
  char folder[] = "/tmp/sorvex-cgroup-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::filesystem::path root = folder;
  auto write = [&](const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
  };
  auto cpus = [&](const std::string& membership) {
    write(root / "cgroup", membership);
    return core::cgroup_cpus((root / "cgroup").string(), (root / "fs").string());
  };
  // v2: the group has no limit, its parent 1.5 CPUs, the root no file at all.
  write(root / "fs/a/b/cpu.max", "max 100000\n");
  write(root / "fs/a/cpu.max", "150000 100000\n");
  EXPECT_EQ(cpus("0::/a/b\n"), 2u);
  EXPECT_EQ(cpus("0::/a\n"), 2u);
  EXPECT_EQ(cpus("0::/\n"), 0u);
  EXPECT_EQ(cpus("0::/elsewhere/c\n"), 0u);
  // v1 seen from inside a container: the group's path is not in this view of the hierarchy; the mount's root
  // is the container's own group, with half a CPU.
  write(root / "fs/cpu,cpuacct/cpu.cfs_quota_us", "50000\n");
  write(root / "fs/cpu,cpuacct/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(cpus("4:cpu,cpuacct:/docker/0123\n"), 1u);
  EXPECT_EQ(cpus("4:cpuacct:/docker/0123\n"), 0u);  // not the cpu controller
  // Both hierarchies listed (a hybrid system): the lower quota wins; lines that are not of the form are skipped.
  write(root / "fs/cpu,cpuacct/cpu.cfs_quota_us", "300000\n");
  EXPECT_EQ(cpus("garbage\n4:cpu,cpuacct:/\n0::/a/b\n"), 2u);
  write(root / "fs/cpu,cpuacct/cpu.cfs_quota_us", "-1\n");
  EXPECT_EQ(cpus("4:cpu,cpuacct:/\n"), 0u);
  EXPECT_EQ(core::cgroup_cpus((root / "missing").string(), (root / "fs").string()), 0u);
  std::filesystem::remove_all(root);
}
