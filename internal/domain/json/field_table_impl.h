// The template part of FieldTable, included by decoder.h only: how a record's
// fields are looked up by key and set from decoded values.
#pragma once

#include <array>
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
FieldTable<T>& FieldTable<T>::Text(std::string_view key, std::string T::* field) {
  Custom(key,
         [field](const boost::json::value& v, T& out) { return detail::SetText(v, out.*field); });
  fields_.back().text = field;
  return *this;
}

template <class T>
FieldTable<T>& FieldTable<T>::Int(std::string_view key, int64_t T::* field) {
  return Custom(
      key, [field](const boost::json::value& v, T& out) { return detail::SetInt(v, out.*field); });
}

template <class T>
FieldTable<T>& FieldTable<T>::Time(std::string_view key, Instant T::* field) {
  Custom(key,
         [field](const boost::json::value& v, T& out) { return detail::SetTime(v, out.*field); });
  fields_.back().time = field;
  return *this;
}

template <class T>
FieldTable<T>& FieldTable<T>::Custom(std::string_view key, Setter set) {
  fields_.push_back(Field{std::string(key), std::move(set)});
  return *this;
}

template <class T>
const typename FieldTable<T>::Field* FieldTable<T>::find(std::string_view key) const {
  // Keys mostly come as declared: an exact pass first, then one that folds case.
  for (const auto& f : fields_) {
    if (f.key == key) return &f;
  }
  for (const auto& f : fields_) {
    if (text::EqualFoldASCII(f.key, key)) return &f;
  }
  return nullptr;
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
    const Field* found = find(key);
    if (found == nullptr) {
      if (opts.DisallowUnknownFields) return Fail("unknown field \"" + std::string(key) + "\"");
      continue;
    }
    if (auto r = found->set(member.value(), out); !r) {
      return Fail("field \"" + found->key + "\": " + r.error().Text());
    }
  }
  return Ok();
}

template <class T>
bool FieldTable<T>::FillPlain(std::string_view input, T& out, const DecodeOptions& opts) const {
  std::array<detail::PlainMember, detail::kMaxPlainMembers> members;
  const auto n = detail::ScanPlainObject(input, members);
  if (!n) return false;
  // Everything is checked before anything is set, so that a refusal leaves
  // `out` as it was. Members go in input order, as Fill takes them: the last
  // member of a key, in any letter case, is the one that stays.
  std::array<const Field*, detail::kMaxPlainMembers> targets;
  std::array<Instant, detail::kMaxPlainMembers> times;
  for (size_t i = 0; i < *n; ++i) {
    const Field* found = find(members[i].key);
    targets[i] = found;
    if (found == nullptr) {
      if (opts.DisallowUnknownFields) return false;
      continue;
    }
    if (found->time != nullptr) {
      auto t = Instant::Parse(members[i].value);
      if (!t) return false;
      times[i] = *t;
    } else if (found->text == nullptr) {
      return false;
    }
  }
  for (size_t i = 0; i < *n; ++i) {
    const Field* f = targets[i];
    if (f == nullptr) continue;
    if (f->time != nullptr) {
      out.*(f->time) = times[i];
    } else {
      (out.*(f->text)).assign(members[i].value);
    }
  }
  return true;
}

}  // namespace tolvane::domain::json
