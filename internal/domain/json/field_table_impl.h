// The template part of FieldTable, included by decoder.h only: how a record's
// fields are looked up by key and set from decoded values.
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "internal/domain/instant.h"
#include "internal/domain/result.h"
#include "internal/domain/text/text.h"

namespace tolvane::domain::json {
namespace detail {

// The setters behind FieldTable's Text, Int and Time. Each leaves `out`
// untouched on null and on error; the error text names the problem, not the
// field.
Result<> SetText(const boost::json::value& v, std::string& out);
Result<> SetInt(const boost::json::value& v, int64_t& out);
Result<> SetTime(const boost::json::value& v, Instant& out);

// "array", "number", ...: the JSON kind of `v`, for error texts.
std::string_view KindName(const boost::json::value& v);

}  // namespace detail

template <class T>
FieldTable<T>& FieldTable<T>::Text(std::string_view key, std::string T::*field) {
  return Custom(
      key, [field](const boost::json::value& v, T& out) { return detail::SetText(v, out.*field); });
}

template <class T>
FieldTable<T>& FieldTable<T>::Int(std::string_view key, int64_t T::*field) {
  return Custom(
      key, [field](const boost::json::value& v, T& out) { return detail::SetInt(v, out.*field); });
}

template <class T>
FieldTable<T>& FieldTable<T>::Time(std::string_view key, Instant T::*field) {
  return Custom(
      key, [field](const boost::json::value& v, T& out) { return detail::SetTime(v, out.*field); });
}

template <class T>
FieldTable<T>& FieldTable<T>::Custom(std::string_view key, Setter set) {
  fields_.push_back(Field{std::string(key), std::move(set)});
  return *this;
}

template <class T>
Result<> FieldTable<T>::Fill(const boost::json::value& v, T& out, const DecodeOptions& opts) const {
  if (v.is_null()) return Ok();
  if (!v.is_object()) {
    return Fail("cannot decode " + std::string(detail::KindName(v)) + " into an object");
  }
  // Members in input order (the reader keeps it, with each repeated key at
  // its last place), so a later member overwrites an earlier one that
  // differs only in letter case.
  for (const auto& member : v.get_object()) {
    const std::string_view key = member.key();
    const Field* found = nullptr;
    for (const auto& f : fields_) {
      if (text::EqualFoldASCII(f.key, key)) {
        found = &f;
        break;
      }
    }
    if (found == nullptr) {
      if (opts.disallow_unknown_fields) return Fail("unknown field \"" + std::string(key) + "\"");
      continue;
    }
    if (auto r = found->set(member.value(), out); !r) {
      return Fail("field \"" + found->key + "\": " + r.error().Text());
    }
  }
  return Ok();
}

}  // namespace tolvane::domain::json
