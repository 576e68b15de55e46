#include "internal/store/memory/packed_event.h"

#include <boost/json/value.hpp>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::store::memory {
namespace {

namespace json = boost::json;
using domain::audit::Event;

// The block: each text as its length (base-128, low bits first) and its
// bytes, in the order of kTexts; the time as seconds, nanoseconds and zone
// offset; then each optional object as a presence byte and, when present,
// the object. A JSON value is a kind byte and what the kind needs.
enum Kind : uint8_t {
  kNull,
  kFalse,
  kTrue,
  kInt64,
  kUint64,
  kDouble,
  kString,
  kArray,
  kObject,
};

constexpr std::string Event::*kTexts[] = {
    &Event::ID,      &Event::SessionID, &Event::TicketID, &Event::Type,     &Event::Action,
    &Event::Channel, &Event::OpenID,    &Event::ActorID,  &Event::SourceIP,
};
constexpr std::optional<json::object> Event::*kObjects[] = {
    &Event::Payload,
    &Event::BeforeState,
    &Event::AfterState,
};

size_t lengthSize(size_t n) {
  size_t bytes = 1;
  while (n >= 0x80) {
    n >>= 7;
    ++bytes;
  }
  return bytes;
}

size_t textSize(std::string_view s) { return lengthSize(s.size()) + s.size(); }

size_t valueSize(const json::value& v);

size_t objectSize(const json::object& o) {
  size_t n = lengthSize(o.size());
  for (const auto& member : o) n += textSize(member.key()) + valueSize(member.value());
  return n;
}

size_t valueSize(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
    case json::kind::bool_:
      return 1;
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return 1 + 8;
    case json::kind::string:
      return 1 + textSize(v.get_string());
    case json::kind::array: {
      const auto& a = v.get_array();
      size_t n = 1 + lengthSize(a.size());
      for (const auto& item : a) n += valueSize(item);
      return n;
    }
    case json::kind::object:
      return 1 + objectSize(v.get_object());
  }
  return 1;
}

class Writer {
 public:
  explicit Writer(std::byte* at) : at_(at) {}

  void byte(uint8_t b) { *at_++ = static_cast<std::byte>(b); }
  void length(size_t n) {
    while (n >= 0x80) {
      byte(static_cast<uint8_t>(n | 0x80));
      n >>= 7;
    }
    byte(static_cast<uint8_t>(n));
  }
  template <class T>
  void fixed(const T& v) {
    std::memcpy(at_, &v, sizeof v);
    at_ += sizeof v;
  }
  void text(std::string_view s) {
    length(s.size());
    if (!s.empty()) std::memcpy(at_, s.data(), s.size());
    at_ += s.size();
  }
  void object(const json::object& o) {
    length(o.size());
    for (const auto& member : o) {
      text(member.key());
      value(member.value());
    }
  }
  void value(const json::value& v) {
    switch (v.kind()) {
      case json::kind::null:
        byte(kNull);
        return;
      case json::kind::bool_:
        byte(v.get_bool() ? kTrue : kFalse);
        return;
      case json::kind::int64:
        byte(kInt64);
        fixed(v.get_int64());
        return;
      case json::kind::uint64:
        byte(kUint64);
        fixed(v.get_uint64());
        return;
      case json::kind::double_:
        byte(kDouble);
        fixed(v.get_double());
        return;
      case json::kind::string:
        byte(kString);
        text(v.get_string());
        return;
      case json::kind::array: {
        const auto& a = v.get_array();
        byte(kArray);
        length(a.size());
        for (const auto& item : a) value(item);
        return;
      }
      case json::kind::object:
        byte(kObject);
        object(v.get_object());
        return;
    }
  }

 private:
  std::byte* at_;
};

class Reader {
 public:
  explicit Reader(const std::byte* at) : at_(at) {}

  uint8_t byte() { return static_cast<uint8_t>(*at_++); }
  size_t length() {
    size_t n = 0;
    for (int shift = 0;; shift += 7) {
      const uint8_t b = byte();
      n |= static_cast<size_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return n;
    }
  }
  template <class T>
  T fixed() {
    T v;
    std::memcpy(&v, at_, sizeof v);
    at_ += sizeof v;
    return v;
  }
  std::string_view text() {
    const size_t n = length();
    std::string_view s(reinterpret_cast<const char*>(at_), n);
    at_ += n;
    return s;
  }
  json::object object() {
    json::object o;
    const size_t n = length();
    o.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      const std::string_view key = text();
      o.emplace(key, value());
    }
    return o;
  }
  json::value value() {
    switch (byte()) {
      case kFalse:
        return json::value(false);
      case kTrue:
        return json::value(true);
      case kInt64:
        return json::value(fixed<int64_t>());
      case kUint64:
        return json::value(fixed<uint64_t>());
      case kDouble:
        return json::value(fixed<double>());
      case kString:
        return json::value(json::string(text()));
      case kArray: {
        json::array a;
        const size_t n = length();
        a.reserve(n);
        for (size_t i = 0; i < n; ++i) a.push_back(value());
        return json::value(std::move(a));
      }
      case kObject:
        return json::value(object());
      default:
        return json::value(nullptr);
    }
  }

 private:
  const std::byte* at_;
};

}  // namespace

PackedEvent::PackedEvent(const Event& e) {
  size_t n = 16;  // the time
  for (auto text : kTexts) n += textSize(e.*text);
  for (auto obj : kObjects) n += 1 + ((e.*obj).has_value() ? objectSize(*(e.*obj)) : 0);
  data_ = static_cast<std::byte*>(::operator new(n));
  size_ = n;
  Writer w(data_);
  for (auto text : kTexts) w.text(e.*text);
  w.fixed(e.CreatedAt.UnixSeconds());
  w.fixed(e.CreatedAt.Nanos());
  w.fixed(e.CreatedAt.OffsetSeconds());
  for (auto obj : kObjects) {
    const auto& o = e.*obj;
    w.byte(o.has_value() ? 1 : 0);
    if (o) w.object(*o);
  }
}

void PackedEvent::release() noexcept {
  if (data_ != nullptr) ::operator delete(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

Event PackedEvent::Unpack() const {
  Event e;
  if (data_ == nullptr) return e;
  Reader r(data_);
  for (auto text : kTexts) e.*text = std::string(r.text());
  const auto sec = r.fixed<int64_t>();
  const auto nsec = r.fixed<int32_t>();
  const auto offset = r.fixed<int32_t>();
  e.CreatedAt = domain::Instant::FromUnix(sec, nsec, offset);
  for (auto obj : kObjects) {
    if (r.byte() != 0) e.*obj = r.object();
  }
  return e;
}

}  // namespace tolvane::store::memory
