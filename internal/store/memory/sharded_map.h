// ShardedMap: a string-keyed hash map split into shards, each under its own
// lock. Operations on different keys rarely wait for each other, and a
// growing map rehashes one small shard at a time instead of the whole table
// while every caller waits on one lock.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tolvane::store::memory {

template <class V, class Mutex>
class ShardedMap {
 public:
  struct Shard {
    Mutex mu;  // guards `items`
    std::unordered_map<std::string, V> items;
  };

  // The shard that holds `key`; lock its `mu` before touching its items.
  Shard& For(std::string_view key) { return shards_[std::hash<std::string_view>{}(key) % kShards]; }

 private:
  static constexpr size_t kShards = 64;
  std::array<Shard, kShards> shards_;
};

}  // namespace tolvane::store::memory
