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
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/prefetch.h"

namespace tolvane::base {

template <class V>
class ShardedMap {
 public:
  // Shards of an unbounded map; a bounded map has at most as many.
  static constexpr size_t kMaxShards = 64;
  // Fewest entries a shard of a bounded map holds: a small capacity lives in
  // one shard (or a few), so that which entry goes first stays close to the
  // oldest of the whole map rather than the oldest of a shard of one or two.
  static constexpr size_t kMinShardCapacity = 256;

  // A stored value, its key and its place in its shard's order. A node is
  // allocated on its own and stays where it is until erased, so the links stay
  // valid while the shard's index grows.
  class Node {
   public:
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

   private:
    friend class ShardedMap;
    template <class... Args>
    Node(std::string key, size_t hash, Args&&... args)
        : key_(std::move(key)), hash_(hash), value(std::forward<Args>(args)...) {}

    // What a look-up compares and a re-link rewrites comes first, in the
    // node's first cache line, ahead of a value that may span several.
    std::string key_;
    size_t hash_;  // std::hash of key_, kept so that the index never reads it again
    Node* older_ = nullptr;
    Node* newer_ = nullptr;

   public:
    V value;
  };

  // One shard: lock `mu` (exclusively for anything but Find and Size) before
  // calling any other member.
  //
  // A shard finds its nodes through an open-addressing index of (hash, node)
  // slots with linear probing: a look-up reads one run of adjacent slots and
  // then only the node whose full hash matches, and a look-up of an absent key
  // (every new message id) usually reads no node at all. Growing the index
  // moves slots, never nodes.
  //
  // Each shard starts a cache line of its own, so that threads working in
  // neighbouring shards do not take each other's lock line away.
  class alignas(kCacheLine) Shard {
   public:
    std::mutex mu;

    Shard() = default;
    Shard(const Shard&) = delete;
    Shard& operator=(const Shard&) = delete;
    ~Shard() {
      for (Node* node = oldest_; node != nullptr;) {
        Node* next = node->newer_;
        delete node;
        node = next;
      }
    }

    // The entry under `key`, or null; its place in the order is unchanged.
    Node* Find(std::string_view key) { return find(key, hashOf(key)); }
    const Node* Find(std::string_view key) const { return find(key, hashOf(key)); }

    // Adds `key` with a value made from `args` as the newest entry, unless
    // `key` is stored already: then the stored entry stays as it is, in its
    // place. Returns the entry under `key` and whether it was added. An add
    // into a full shard drops the oldest other entry.
    template <class... Args>
    std::pair<Node*, bool> TryEmplace(std::string key, Args&&... args) {
      const size_t hash = hashOf(key);
      if (Node* node = find(key, hash)) return {node, false};
      if (!slots_ || (size_ + 1) * 4 > slotCount() * 3) grow();
      Node* node = new Node(std::move(key), hash, std::forward<Args>(args)...);
      place(Slot{hash, node});
      ++size_;
      linkNewest(node);
      if (capacity_ != 0 && size_ > capacity_) {
        erase(oldest_);
        ++evictions_;
      }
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

    size_t Size() const { return size_; }

   private:
    friend class ShardedMap;

    struct Slot {
      size_t hash;
      Node* node;  // null: the slot is free
    };

    static constexpr size_t kInitialSlots = 16;
    // Fewest slots an index shrinks to.
    static constexpr size_t kShrinkFloor = 1024;

    static size_t hashOf(std::string_view key) { return std::hash<std::string_view>{}(key); }

    size_t slotCount() const { return mask_ + 1; }
    // Where a hash's probe run starts. The shard was picked from the same
    // hash's low bits, so the index takes the high bits of a multiplicative
    // mix instead.
    size_t home(size_t hash) const {
      return static_cast<size_t>((static_cast<uint64_t>(hash) * 0x9E3779B97F4A7C15ull) >> shift_);
    }

    Node* find(std::string_view key, size_t hash) const {
      if (size_ == 0) return nullptr;
      for (size_t i = home(hash);; i = (i + 1) & mask_) {
        const Slot& slot = slots_[i];
        if (slot.node == nullptr) return nullptr;
        if (slot.hash != hash) continue;
        // A stored node is rarely in the cache: its lines are asked for
        // together, so that the value's loads after the key's overlap.
        PrefetchWhole(*slot.node);
        if (slot.node->key_ == key) return slot.node;
      }
    }

    // Puts `slot` into the first free slot of its run; one is always free.
    void place(Slot slot) {
      size_t i = home(slot.hash);
      while (slots_[i].node != nullptr) i = (i + 1) & mask_;
      slots_[i] = slot;
    }

    // Doubles the index (or makes the first one); the nodes stay put.
    void grow() { rebuild(slots_ ? slotCount() * 2 : kInitialSlots); }

    // Makes an index of `count` slots (a power of two that holds every entry)
    // and places every entry in it again.
    void rebuild(size_t count) {
      const size_t old_count = slots_ ? slotCount() : 0;
      std::unique_ptr<Slot[]> old = std::exchange(slots_, std::make_unique<Slot[]>(count));
      mask_ = count - 1;
      shift_ = 64 - static_cast<unsigned>(std::countr_zero(count));
      for (size_t i = 0; i < old_count; ++i) {
        if (old[i].node != nullptr) place(old[i]);
      }
    }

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

    // Removes the node's slot and closes the gap: each later slot of the run
    // whose probe start does not lie between the gap and itself moves back
    // into the gap, so every run stays unbroken without tombstones.
    void erase(Node* node) {
      unlink(node);
      size_t gap = home(node->hash_);
      while (slots_[gap].node != node) gap = (gap + 1) & mask_;
      for (size_t j = (gap + 1) & mask_; slots_[j].node != nullptr; j = (j + 1) & mask_) {
        const size_t from_home = (j - home(slots_[j].hash)) & mask_;
        if (from_home >= ((j - gap) & mask_)) {
          slots_[gap] = slots_[j];
          gap = j;
        }
      }
      slots_[gap] = Slot{0, nullptr};
      --size_;
      delete node;
      // The index does not shrink with the entries by itself: one that a
      // flood of keys left mostly empty gives half back once under an eighth
      // of it is taken, which a later flood's growth pays for in turn.
      if (slotCount() > kShrinkFloor && size_ * 8 < slotCount()) rebuild(slotCount() / 2);
    }

    size_t capacity_ = 0;            // 0: unbounded
    std::unique_ptr<Slot[]> slots_;  // slotCount() slots, at most 3/4 of them taken
    size_t mask_ = kInitialSlots - 1;
    unsigned shift_ = 64 - std::countr_zero(kInitialSlots);
    size_t size_ = 0;
    uint64_t evictions_ = 0;  // entries dropped for the capacity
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
  // Shard `i` of ShardCount(), for work that goes round the shards.
  Shard& At(size_t i) { return shards_[i]; }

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
  // Entries dropped so far to stay within the capacity, summed as Size is.
  uint64_t Evictions() {
    uint64_t n = 0;
    for (size_t i = 0; i < count_; ++i) {
      std::lock_guard lock(shards_[i].mu);
      n += shards_[i].evictions_;
    }
    return n;
  }

 private:
  size_t count_;
  std::unique_ptr<Shard[]> shards_;
};

}  // namespace tolvane::base
