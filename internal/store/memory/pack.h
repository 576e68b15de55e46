// Records kept as one block of memory each: an owned block, and the writer
// and reader of what goes into it. A length is written in base 128, low bits
// first (one byte below 128), a text as its length and its bytes, a number
// of fixed size as its bytes, a time as its seconds, nanoseconds and zone
// offset. The writer is handed a block of exactly the size its caller
// counted; the reader trusts the block it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "internal/base/prefetch.h"
#include "internal/domain/instant.h"

namespace tolvane::store::memory::pack {

// Bytes `n` takes as a length.
inline size_t LengthSize(size_t n) {
  size_t bytes = 1;
  for (; n >= 0x80; n >>= 7) ++bytes;
  return bytes;
}

// Bytes a text takes.
inline size_t TextSize(std::string_view s) { return LengthSize(s.size()) + s.size(); }

// Bytes a time takes.
inline constexpr size_t kTimeSize = sizeof(int64_t) + 2 * sizeof(int32_t);

// A block of memory of a fixed size, owned; empty when default-made or moved
// from.
class Block {
 public:
  Block() = default;
  explicit Block(size_t size)
      : data_(size == 0 ? nullptr : static_cast<std::byte*>(::operator new(size))), size_(size) {}
  Block(Block&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  Block& operator=(Block&& other) noexcept {
    Block(std::move(other)).swap(*this);
    return *this;
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() {
    if (data_ != nullptr) ::operator delete(data_, size_);
  }

  void swap(Block& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
  }
  friend void swap(Block& a, Block& b) noexcept { a.swap(b); }

  std::byte* data() { return data_; }
  const std::byte* data() const { return data_; }
  size_t size() const { return size_; }

  // Asks the cache for every line of the block, ahead of reading it.
  void Prefetch() const { base::PrefetchBytes(data_, size_); }

 private:
  std::byte* data_ = nullptr;
  size_t size_ = 0;
};

class Writer {
 public:
  explicit Writer(std::byte* at) : at_(at) {}

  void Byte(uint8_t b) { *at_++ = static_cast<std::byte>(b); }
  void Length(size_t n) {
    for (; n >= 0x80; n >>= 7) Byte(static_cast<uint8_t>(n | 0x80));
    Byte(static_cast<uint8_t>(n));
  }
  template <class T>
  void Fixed(const T& v) {
    std::memcpy(at_, &v, sizeof v);
    at_ += sizeof v;
  }
  void Text(std::string_view s) {
    Length(s.size());
    if (!s.empty()) std::memcpy(at_, s.data(), s.size());
    at_ += s.size();
  }
  void Time(const domain::Instant& t) {
    Fixed(t.UnixSeconds());
    Fixed(t.Nanos());
    Fixed(t.OffsetSeconds());
  }

 private:
  std::byte* at_;
};

class Reader {
 public:
  explicit Reader(const std::byte* at) : at_(at) {}

  uint8_t Byte() { return static_cast<uint8_t>(*at_++); }
  size_t Length() {
    size_t n = 0;
    for (int shift = 0;; shift += 7) {
      const uint8_t b = Byte();
      n |= static_cast<size_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return n;
    }
  }
  template <class T>
  T Fixed() {
    T v;
    std::memcpy(&v, at_, sizeof v);
    at_ += sizeof v;
    return v;
  }
  // A view into the block: valid while the block is.
  std::string_view Text() {
    const size_t n = Length();
    std::string_view s(reinterpret_cast<const char*>(at_), n);
    at_ += n;
    return s;
  }
  domain::Instant Time() {
    const auto sec = Fixed<int64_t>();
    const auto nsec = Fixed<int32_t>();
    const auto offset = Fixed<int32_t>();
    return domain::Instant::FromUnix(sec, nsec, offset);
  }

 private:
  const std::byte* at_;
};

}  // namespace tolvane::store::memory::pack
