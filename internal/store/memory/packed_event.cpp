/*
 * Turns an audit event into one contiguous block and back, and prepares events that are kept
 * unpacked. Packing takes two passes over the event: SizeOf counts the bytes, then the constructor
 * allocates that many and writes them in order. Unpack walks the block in the same order and
 * rebuilds the event with its own copies. Nothing in the block marks where a field starts, so the
 * counting, writing and reading functions must agree byte for byte and change together.
 */
#include "internal/store/memory/packed_event.h"

#include <boost/json/value.hpp>
#include <cstdint>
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

// The sizing, writing and reading loops share this table, so a text member of Event left out of it
// comes back from Unpack unset.
constexpr std::string Event::* kTexts[] = {
    &Event::ID,      &Event::SessionID, &Event::TicketID, &Event::Type,     &Event::Action,
    &Event::Channel, &Event::OpenID,    &Event::ActorID,  &Event::SourceIP, &Event::RequestID,
};
constexpr std::optional<json::object> Event::* kObjects[] = {
    &Event::Payload,
    &Event::BeforeState,
    &Event::AfterState,
};

using pack::LengthSize;
using pack::TextSize;

size_t valueSize(const json::value& v);

// An object is its member count, then key and value in turn. {"a": 1} with an int64 takes 1 + 2 +
// 9 = 12 bytes.
size_t objectSize(const json::object& o) {
  size_t n = LengthSize(o.size());
  for (const auto& member : o) n += TextSize(member.key()) + valueSize(member.value());
  return n;
}

// Must match writeValue case by case: the writer does not check bounds, so a count too small here
// means writes past the end of the block.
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
      return 1 + TextSize(v.get_string());
    case json::kind::array: {
      const auto& a = v.get_array();
      size_t n = 1 + LengthSize(a.size());
      for (const auto& item : a) n += valueSize(item);
      return n;
    }
    case json::kind::object:
      return 1 + objectSize(v.get_object());
  }
  return 1;
}

void writeValue(pack::Writer& w, const json::value& v);

void writeObject(pack::Writer& w, const json::object& o) {
  w.Length(o.size());
  for (const auto& member : o) {
    w.Text(member.key());
    writeValue(w, member.value());
  }
}

void writeValue(pack::Writer& w, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      w.Byte(kNull);
      return;
    case json::kind::bool_:
      w.Byte(v.get_bool() ? kTrue : kFalse);
      return;
    case json::kind::int64:
      w.Byte(kInt64);
      w.Fixed(v.get_int64());
      return;
    case json::kind::uint64:
      // Kept apart from kInt64 so that the number comes back with the same kind.
      w.Byte(kUint64);
      w.Fixed(v.get_uint64());
      return;
    case json::kind::double_:
      w.Byte(kDouble);
      w.Fixed(v.get_double());
      return;
    case json::kind::string:
      w.Byte(kString);
      w.Text(v.get_string());
      return;
    case json::kind::array: {
      const auto& a = v.get_array();
      w.Byte(kArray);
      w.Length(a.size());
      for (const auto& item : a) writeValue(w, item);
      return;
    }
    case json::kind::object:
      w.Byte(kObject);
      writeObject(w, v.get_object());
      return;
  }
}

json::value readValue(pack::Reader& r);

json::object readObject(pack::Reader& r) {
  json::object o;
  const size_t n = r.Length();
  o.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // Read in a statement of its own: as arguments of one call, key and value could be read in
    // either order.
    const std::string_view key = r.Text();
    o.emplace(key, readValue(r));
  }
  return o;
}

json::value readValue(pack::Reader& r) {
  switch (r.Byte()) {
    case kFalse:
      return json::value(false);
    case kTrue:
      return json::value(true);
    case kInt64:
      return json::value(r.Fixed<int64_t>());
    case kUint64:
      return json::value(r.Fixed<uint64_t>());
    case kDouble:
      return json::value(r.Fixed<double>());
    case kString:
      // The string copies the view's bytes, so the value can outlive the block.
      return json::value(json::string(r.Text()));
    case kArray: {
      json::array a;
      const size_t n = r.Length();
      a.reserve(n);
      for (size_t i = 0; i < n; ++i) a.push_back(readValue(r));
      return json::value(std::move(a));
    }
    case kObject:
      return json::value(readObject(r));
    // kNull has no case of its own and is read here.
    default:
      return json::value(nullptr);
  }
}

}  // namespace

// With empty texts and no objects this gives 16 + 10 + 3 = 29, so a packed event never has size 0.
size_t PackedEvent::SizeOf(const Event& e) {
  size_t n = pack::kTimeSize;
  for (auto text : kTexts) n += TextSize(e.*text);
  for (auto obj : kObjects) n += 1 + ((e.*obj).has_value() ? objectSize(*(e.*obj)) : 0);
  return n;
}

PackedEvent::PackedEvent(const Event& e) {
  block_ = pack::Block(SizeOf(e));
  pack::Writer w(block_.data());
  for (auto text : kTexts) w.Text(e.*text);
  w.Time(e.CreatedAt);
  for (auto obj : kObjects) {
    const auto& o = e.*obj;
    w.Byte(o.has_value() ? 1 : 0);
    if (o) writeObject(w, *o);
  }
}

Event PackedEvent::Unpack() const {
  Event e;
  // A default-constructed event has no block, and its null data must not be read.
  if (block_.size() == 0) return e;
  pack::Reader r(block_.data());
  for (auto text : kTexts) e.*text = std::string(r.Text());
  e.CreatedAt = r.Time();
  for (auto obj : kObjects) {
    // An absent object stays unset, while an empty one is written as presence 1 and count 0, so
    // the two remain distinct.
    if (r.Byte() != 0) e.*obj = readObject(r);
  }
  return e;
}

// The size is taken before anything is moved out of `e`.
PlainEvent::PlainEvent(Event& e) : size_(PackedEvent::SizeOf(e)) {
  for (auto obj : kObjects) {
    auto& o = e.*obj;
    // An object already in the default memory is left to be moved without a copy.
    if (!o || o->storage().get() == json::storage_ptr().get()) continue;
    // An assignment would copy back into the object's own memory: the copy
    // takes the place of the object instead.
    json::object copy(*o, json::storage_ptr());
    o.reset();
    o.emplace(std::move(copy));
  }
  event_ = std::move(e);
}

}  // namespace tolvane::store::memory
