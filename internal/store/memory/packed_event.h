// An audit event kept in one block of memory: its texts, its time and its
// JSON members written one after another. A bounded trail drops its oldest
// event on every new one once it is full; the oldest has not been looked at
// for a long time, and freeing one block costs one cold line where the event
// itself (nine strings and up to three JSON objects, each member and text a
// block of its own) costs a dozen. Unpacking gives back exactly what was
// packed, the kind of every JSON number included.
//
// PlainEvent keeps an event as the plain record instead, behind the same
// interface, for a build without packed_records.
#pragma once

#include <cstddef>
#include <utility>

#include "internal/domain/audit/audit.h"
#include "internal/store/memory/pack.h"

namespace tolvane::store::memory {

class PackedEvent {
 public:
  PackedEvent() = default;
  explicit PackedEvent(const domain::audit::Event& e);

  // The event as it was packed; a default-constructed one gives an empty
  // event.
  domain::audit::Event Unpack() const;
  // Bytes of the block.
  size_t size() const { return block_.size(); }

  friend void swap(PackedEvent& a, PackedEvent& b) noexcept { swap(a.block_, b.block_); }

  // Bytes the block of `e` takes.
  static size_t SizeOf(const domain::audit::Event& e);

 private:
  pack::Block block_;
};

class PlainEvent {
 public:
  PlainEvent() = default;
  // Takes `e` over, leaving it moved-from. JSON objects that live in memory
  // of their own (a request's, say) are copied into the default memory.
  explicit PlainEvent(domain::audit::Event& e);

  domain::audit::Event Unpack() const { return event_; }
  // What the event's packed block would take, so that a trail bounded in
  // bytes keeps the same events either way; 0 for a default-constructed one.
  size_t size() const { return size_; }

  friend void swap(PlainEvent& a, PlainEvent& b) noexcept {
    std::swap(a.event_, b.event_);
    std::swap(a.size_, b.size_);
  }

 private:
  domain::audit::Event event_;
  size_t size_ = 0;
};

}  // namespace tolvane::store::memory
