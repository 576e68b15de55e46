// ShardedMap: a string-keyed hash map split into shards, each under its own
// lock. Operations on different keys rarely wait for each other, and a
// growing map rehashes one small shard at a time instead of the whole table
// while every caller waits on one lock.
//
// A map may be given a capacity. Each shard then keeps its entries in an order
// from oldest to newest (an insert is newest; Touch and Put make an entry
// newest again) and holds at most its part of the capacity: an insert into a
// full shard drops that shard's oldest entry in the same hold of the lock.
// Every operation is O(1); nothing ever walks a shard or the whole map while
// holding a lock. Oldest is per shard, so a full map drops an entry that is
// among the oldest, not always the single oldest of all.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tolvane::store::memory {

template <class V, class Mutex>
class ShardedMap {
 public:
  // Shards of an unbounded map; a bounded map has at most as many.
  static constexpr size_t kMaxShards = 64;
  // Fewest entries a shard of a bounded map holds: a small capacity lives in
  // one shard (or a few), so that which entry goes first stays close to the
  // oldest of the whole map rather than the oldest of a shard of one or two.
  static constexpr size_t kMinShardCapacity = 256;

  // A stored value and its place in its shard's order. Nodes stay where they
  // are until erased (the map is node-based), so the links stay valid across
  // rehashes.
  class Node {
   public:
    template <class... Args>
    explicit Node(Args&&... args) : value(std::forward<Args>(args)...) {}
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    V value;

   private:
    friend class ShardedMap;
    const std::string* key_ = nullptr;  // the map's own key of this node
    Node* older_ = nullptr;
    Node* newer_ = nullptr;
  };

  // One shard: lock `mu` (exclusively for anything but Find and Size) before
  // calling any other member.
  class Shard {
   public:
    Mutex mu;

    // The entry under `key`, or null; its place in the order is unchanged.
    Node* Find(const std::string& key) {
      auto it = items_.find(key);
      return it == items_.end() ? nullptr : &it->second;
    }
    const Node* Find(const std::string& key) const {
      auto it = items_.find(key);
      return it == items_.end() ? nullptr : &it->second;
    }

    // Adds `key` with a value made from `args` as the newest entry, unless
    // `key` is stored already: then the stored entry stays as it is, in its
    // place. Returns the entry under `key` and whether it was added. An add
    // into a full shard drops the oldest other entry.
    template <class... Args>
    std::pair<Node*, bool> TryEmplace(std::string key, Args&&... args) {
      auto [it, inserted] = items_.try_emplace(std::move(key), std::forward<Args>(args)...);
      Node* node = &it->second;
      if (!inserted) return {node, false};
      node->key_ = &it->first;
      linkNewest(node);
      if (capacity_ != 0 && items_.size() > capacity_) erase(oldest_);
      return {node, true};
    }

    // Stores `value` under `key` as the newest entry, replacing a stored one.
    void Put(const std::string& key, V value) {
      if (Node* node = Find(key)) {
        node->value = std::move(value);
        Touch(node);
        return;
      }
      TryEmplace(key, std::move(value));
    }

    // Stores a copy of `value` under `key` as the newest entry. A stored entry
    // is overwritten in place, which reuses the storage it holds.
    void Assign(const std::string& key, const V& value) {
      if (Node* node = Find(key)) {
        node->value = value;
        Touch(node);
        return;
      }
      TryEmplace(key, value);
    }

    // Stores `value` under `key` as Assign does, handing the value it replaces
    // back in `value`, so that the caller frees it outside the lock. `key`
    // may be part of `value`: it is read before anything moves.
    void Exchange(const std::string& key, V& value) {
      if (Node* node = Find(key)) {
        std::swap(node->value, value);
        Touch(node);
        return;
      }
      TryEmplace(key, std::move(value));
    }

    // Makes a stored entry the newest.
    void Touch(Node* node) {
      if (node == newest_) return;
      unlink(node);
      linkNewest(node);
    }

    // The oldest entry, or null when the shard is empty.
    Node* Oldest() { return oldest_; }

    // Drops a stored entry.
    void Erase(Node* node) { erase(node); }

    size_t Size() const { return items_.size(); }

   private:
    friend class ShardedMap;

    void linkNewest(Node* node) {
      node->older_ = newest_;
      node->newer_ = nullptr;
      if (newest_ != nullptr) newest_->newer_ = node;
      newest_ = node;
      if (oldest_ == nullptr) oldest_ = node;
    }
    void unlink(Node* node) {
      (node->older_ != nullptr ? node->older_->newer_ : oldest_) = node->newer_;
      (node->newer_ != nullptr ? node->newer_->older_ : newest_) = node->older_;
      node->older_ = node->newer_ = nullptr;
    }
    void erase(Node* node) {
      unlink(node);
      items_.erase(*node->key_);
    }

    size_t capacity_ = 0;  // 0: unbounded
    std::unordered_map<std::string, Node> items_;
    Node* oldest_ = nullptr;
    Node* newest_ = nullptr;
  };

  // A map that holds at most `capacity` entries (0: no limit). The capacity is
  // split over the shards so that the shards' parts add up to it exactly.
  explicit ShardedMap(size_t capacity = 0)
      : count_(capacity == 0 ? kMaxShards
                             : std::clamp<size_t>(capacity / kMinShardCapacity, 1, kMaxShards)),
        shards_(std::make_unique<Shard[]>(count_)) {
    if (capacity == 0) return;
    for (size_t i = 0; i < count_; ++i) {
      shards_[i].capacity_ = capacity / count_ + (i < capacity % count_ ? 1 : 0);
    }
  }

  // The shard that holds `key`.
  Shard& For(std::string_view key) { return shards_[std::hash<std::string_view>{}(key) % count_]; }

  size_t ShardCount() const { return count_; }

  // Entries stored, summed one shard at a time (each shard locked in turn, so
  // under concurrent changes the sum is approximate). Diagnostics and tests.
  size_t Size() {
    size_t n = 0;
    for (size_t i = 0; i < count_; ++i) {
      std::lock_guard lock(shards_[i].mu);
      n += shards_[i].Size();
    }
    return n;
  }

 private:
  size_t count_;
  std::unique_ptr<Shard[]> shards_;
};

}  // namespace tolvane::store::memory
