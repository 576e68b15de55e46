// The one JSON encoder of the service. Writer appends compact JSON to a string:
// object members in the order the caller writes them (records write their
// fields in table order), the keys of free-form maps sorted in ascending byte
// order, "<", ">", "&", U+2028 and U+2029 escaped, other non-ASCII as plain
// UTF-8 and invalid UTF-8 as U+FFFD, reals in their shortest round-trip form,
// instants as RFC 3339.
#pragma once

#include <boost/container/small_vector.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/instant.h"

namespace tolvane::domain::json {

// A "JSON map" field of a record: text keys to arbitrary JSON values. Held as
// std::optional<JsonMap> where the record distinguishes absent from empty.
using JsonMap = boost::json::object;

class Writer {
 public:
  // Appends to `out`, which must outlive the writer.
  explicit Writer(std::string& out) : out_(out) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // Writes a member key; the next call writes its value.
  void Key(std::string_view key);

  void String(std::string_view s);
  void Int(int64_t v);
  // Integers above the int64 range, as decoded JSON maps may hold them.
  void Uint(uint64_t v);
  void Real(double v);
  void Bool(bool v);
  void Null();
  void Time(const Instant& t);
  // Any JSON value; object keys come out sorted at every depth.
  void Value(const boost::json::value& v);
  void Object(const JsonMap& m);
  // A map written as an object with sorted keys (std::map is already sorted).
  template <class V>
  void Map(const std::map<std::string, V>& m) {
    BeginObject();
    for (const auto& [k, v] : m) {
      Key(k);
      Put(v);
    }
    EndObject();
  }

 private:
  void Put(int64_t v) { Int(v); }
  void Put(const std::string& v) { String(v); }
  void Separate();

  std::string& out_;
  // One entry per open container: whether it already holds a member. Room
  // for the nesting of nearly every document is inline, not allocated.
  boost::container::small_vector<bool, 16> has_member_;
  bool after_key_ = false;
};

// Appends `s` as a JSON string literal (quotes included) with the escapes above.
void AppendQuoted(std::string& out, std::string_view s);
// Appends the shortest decimal form of `v` that reads back to the same double;
// exponent form only below 1e-6 or from 1e21 on ("1e-07", "1e+21").
void AppendReal(std::string& out, double v);

// Encodes any record that has a WriteJSON(Writer&, const T&) overload.
template <class T>
std::string Encode(const T& record) {
  std::string out;
  Writer w(out);
  WriteJSON(w, record);
  return out;
}

}  // namespace tolvane::domain::json
