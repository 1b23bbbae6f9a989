// A map from SHA-256 digests to values that remembers when each value was stored and the order in which
// keys entered it: the index behind the caching embedder.
//
//  - Overwriting a present key keeps its place in the entry order; a removed key stored again goes last.
//  - evict_oldest removes the entry with the smallest stored time, ties going to the key that entered
//    first. Stored times are kept in a second ordered index, (time, entry order) -> key, so eviction costs
//    O(log n) instead of a scan over every entry.
//  - Reading never changes anything.
//
// Values leave the map only through an out-parameter (or the swapped-out map of clear), so a caller whose
// values run code when destroyed (Python objects) can destroy them after the map is consistent again.
// Stored times must be comparable (no NaN): the caller checks its clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/sha256.hpp"

namespace sorvex::core {

template <class Value>
class StoreOrderCache {
 public:
  using Key = Sha256Digest;

  struct Entry {
    Value value;
    double stored;
    std::uint64_t order;  // the key's place in the entry order
  };

  // The entry of `key`, or nullptr. The pointer stays valid until the next change of the map.
  const Entry* find(const Key& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second.entry;
  }

  std::size_t size() const { return entries_.size(); }

  // Stores `value` under `key` with the stored time `now`. A present key keeps its place and its old value
  // moves into `replaced`.
  void store(const Key& key, Value value, double now, std::optional<Value>& replaced) {
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      Slot& slot = it->second;
      by_age_.erase(slot.age);
      slot.age = by_age_.emplace(std::make_pair(now, slot.entry.order), key).first;
      slot.entry.stored = now;
      replaced.emplace(std::exchange(slot.entry.value, std::move(value)));
      return;
    }
    std::uint64_t order = next_order_++;
    auto age = by_age_.emplace(std::make_pair(now, order), key).first;
    entries_.emplace(key, Slot{Entry{std::move(value), now, order}, age});
  }

  // Removes the entry stored longest ago (ties: the one that entered first) and moves its value into
  // `removed`. Returns false when the map is empty.
  bool evict_oldest(std::optional<Value>& removed) {
    if (by_age_.empty()) return false;
    auto oldest = by_age_.begin();
    auto it = entries_.find(oldest->second);
    removed.emplace(std::move(it->second.entry.value));
    entries_.erase(it);
    by_age_.erase(oldest);
    return true;
  }

  // Empties the map; the entries move into `out` (whatever `out` held is dropped first).
  void clear(std::unordered_map<Key, Value, DigestHash>& out) {
    out.clear();
    for (auto& [key, slot] : entries_) out.emplace(key, std::move(slot.entry.value));
    entries_.clear();
    by_age_.clear();
  }

  // Visits the entries in entry order: fn(key, entry).
  template <class Fn>
  void for_each_in_order(Fn&& fn) const {
    std::map<std::uint64_t, const std::pair<const Key, Slot>*> ordered;
    for (const auto& item : entries_) ordered.emplace(item.second.entry.order, &item);
    for (const auto& [order, item] : ordered) fn(item->first, item->second.entry);
  }

 private:
  using AgeIndex = std::map<std::pair<double, std::uint64_t>, Key>;
  struct Slot {
    Entry entry;
    typename AgeIndex::iterator age;
  };

  std::unordered_map<Key, Slot, DigestHash> entries_;
  AgeIndex by_age_;
  std::uint64_t next_order_ = 0;
};

}  // namespace sorvex::core
