// An audit event kept in one block of memory: its texts, its time and its
// JSON members written one after another. A bounded trail drops its oldest
// event on every new one once it is full; the oldest has not been looked at
// for a long time, and freeing one block costs one cold line where the event
// itself (nine strings and up to three JSON objects, each member and text a
// block of its own) costs a dozen. Unpacking gives back exactly what was
// packed, the kind of every JSON number included.
#pragma once

#include <cstddef>
#include <utility>

#include "internal/domain/audit/audit.h"

namespace tolvane::store::memory {

class PackedEvent {
 public:
  PackedEvent() = default;
  explicit PackedEvent(const domain::audit::Event& e);
  PackedEvent(PackedEvent&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  PackedEvent& operator=(PackedEvent&& other) noexcept {
    if (this != &other) {
      release();
      data_ = other.data_;
      size_ = other.size_;
      other.data_ = nullptr;
      other.size_ = 0;
    }
    return *this;
  }
  PackedEvent(const PackedEvent&) = delete;
  PackedEvent& operator=(const PackedEvent&) = delete;
  ~PackedEvent() { release(); }

  // The event as it was packed; a default-constructed one gives an empty
  // event.
  domain::audit::Event Unpack() const;
  // Bytes of the block.
  size_t size() const { return size_; }

  friend void swap(PackedEvent& a, PackedEvent& b) noexcept {
    std::swap(a.data_, b.data_);
    std::swap(a.size_, b.size_);
  }

 private:
  void release() noexcept;

  std::byte* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace tolvane::store::memory
