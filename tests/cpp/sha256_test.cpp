#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/sha256.hpp"
#include "core/store_order_cache.hpp"

namespace {

using sorvex::core::sha256;
using sorvex::core::sha256_hex;
using sorvex::core::StoreOrderCache;

// Expected values from hashlib.sha256(data).hexdigest().
TEST(Sha256, MatchesHashlib) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("hello world"), "b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9");
  // "\u00e9t\u00e9 \u2603 \U0001f600" in UTF-8.
  EXPECT_EQ(sha256_hex("\xc3\xa9t\xc3\xa9 \xe2\x98\x83 \xf0\x9f\x98\x80"),
            "1ca66a844379f288830b2603c4563c684a61c94561aa0632be9ad80654396f8c");
  // 1000 times "a": crosses many 64-byte blocks and ends mid-block.
  EXPECT_EQ(sha256_hex(std::string(1000, 'a')), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3");
}

TEST(Sha256, EmbeddedZeroBytesCount) {
  EXPECT_NE(sha256_hex(std::string("a\0b", 3)), sha256_hex("ab"));
}

sorvex::core::Sha256Digest key(const char* text) { return sha256(std::string_view(text)); }

TEST(StoreOrderCache, OverwriteKeepsPlaceAndReturnsTheOldValue) {
  StoreOrderCache<int> cache;
  std::optional<int> out;
  cache.store(key("a"), 1, 1.0, out);
  cache.store(key("b"), 2, 2.0, out);
  EXPECT_FALSE(out);
  cache.store(key("a"), 3, 3.0, out);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, 1);
  std::vector<int> order;
  cache.for_each_in_order([&](const auto&, const auto& entry) { order.push_back(entry.value); });
  EXPECT_EQ(order, (std::vector<int>{3, 2}));
  EXPECT_EQ(cache.find(key("a"))->stored, 3.0);
  EXPECT_EQ(cache.find(key("c")), nullptr);
}

TEST(StoreOrderCache, EvictsTheOldestStoredTimeThenTheFirstEntered) {
  StoreOrderCache<int> cache;
  std::optional<int> out;
  cache.store(key("a"), 1, 5.0, out);
  cache.store(key("b"), 2, 5.0, out);  // the same time as "a", entered later
  cache.store(key("c"), 3, 1.0, out);  // the oldest time, entered last
  std::optional<int> removed;
  ASSERT_TRUE(cache.evict_oldest(removed));
  EXPECT_EQ(*removed, 3);
  removed.reset();
  ASSERT_TRUE(cache.evict_oldest(removed));
  EXPECT_EQ(*removed, 1);  // tie at 5.0: "a" entered first
  // A refreshed entry moves to its new time but keeps its place for ties.
  cache.store(key("d"), 4, 9.0, out);
  cache.store(key("b"), 5, 9.0, out);
  removed.reset();
  ASSERT_TRUE(cache.evict_oldest(removed));
  EXPECT_EQ(*removed, 5);  // "b" entered before "d"
  EXPECT_EQ(cache.size(), 1u);
}

TEST(StoreOrderCache, RemovedKeyStoredAgainGoesLast) {
  StoreOrderCache<int> cache;
  std::optional<int> out, removed;
  cache.store(key("a"), 1, 1.0, out);
  cache.store(key("b"), 2, 1.0, out);
  cache.evict_oldest(removed);  // "a"
  cache.store(key("a"), 3, 1.0, out);
  removed.reset();
  cache.evict_oldest(removed);
  EXPECT_EQ(*removed, 2);  // "b" is now first in entry order
}

TEST(StoreOrderCache, ClearMovesEverythingOut) {
  StoreOrderCache<int> cache;
  std::optional<int> out, removed;
  for (int i = 0; i < 100; ++i) cache.store(sha256(&i, sizeof i), i, i, out);
  std::unordered_map<sorvex::core::Sha256Digest, int, sorvex::core::DigestHash> moved;
  cache.clear(moved);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(moved.size(), 100u);
  EXPECT_FALSE(cache.evict_oldest(removed));
}

}  // namespace
