// An audit event kept in one block of memory: its texts, its time and its
// JSON members written one after another. A bounded trail drops its oldest
// event on every new one once it is full; the oldest has not been looked at
// for a long time, and freeing one block costs one cold line where the event
// itself (nine strings and up to three JSON objects, each member and text a
// block of its own) costs a dozen. Unpacking gives back exactly what was
// packed, the kind of every JSON number included.
#pragma once

#include <cstddef>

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

 private:
  pack::Block block_;
};

}  // namespace tolvane::store::memory
