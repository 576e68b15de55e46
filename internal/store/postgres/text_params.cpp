/*
 * Turns strings and JSON objects into parameters PostgreSQL accepts. Both entry points first look
 * for offending content and rebuild the value only when they find some. For JSON, a pair of
 * recursive functions searches the tree and another pair copies it, while ill-formed UTF-8 is left
 * to the writer.
 */
#include "internal/store/postgres/text_params.h"

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include "internal/domain/text/utf8.h"

namespace tolvane::store::postgres {
namespace {

namespace bj = boost::json;

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::string replaceNul(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\0') {
      out.append(domain::text::kReplacementChar);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Declared ahead because the object and value overloads call each other.
bool holdsNul(const bj::value& v);

bool holdsNul(const bj::object& o) {
  for (const auto& kv : o) {
    if (hasNul(kv.key()) || holdsNul(kv.value())) return true;
  }
  return false;
}

bool holdsNul(const bj::value& v) {
  if (v.is_string()) return hasNul(v.get_string());
  if (v.is_object()) return holdsNul(v.get_object());
  if (v.is_array()) {
    for (const bj::value& e : v.get_array()) {
      if (holdsNul(e)) return true;
    }
  }
  return false;
}

// A copy of `v` without NUL characters in its strings and keys. Ill-formed
// UTF-8 is left to the encoder, which replaces it.
bj::value withoutNul(const bj::value& v);

bj::object withoutNul(const bj::object& o) {
  bj::object out;
  // Keys that become equal after the replacement collapse into one, and the later value wins.
  for (const auto& kv : o) out.insert_or_assign(replaceNul(kv.key()), withoutNul(kv.value()));
  return out;
}

bj::value withoutNul(const bj::value& v) {
  if (v.is_string()) return bj::string(replaceNul(v.get_string()));
  if (v.is_object()) return withoutNul(v.get_object());
  if (v.is_array()) {
    bj::array out;
    out.reserve(v.get_array().size());
    for (const bj::value& e : v.get_array()) out.push_back(withoutNul(e));
    return out;
  }
  return v;
}

}  // namespace

std::string ValidText(std::string_view s) {
  if (!hasNul(s) && domain::text::IsValidUtf8(s)) return std::string(s);
  // NUL is itself well-formed UTF-8, so ToValidUtf8 is no substitute for the second pass. For
  // example, "u", NUL, "x" becomes "u", U+FFFD, "x".
  return replaceNul(domain::text::ToValidUtf8(s));
}

std::string ValidJSON(const domain::json::JsonMap& m) {
  std::string out;
  domain::json::Writer w(out);
  // Only a map that holds a NUL somewhere pays for the deep copy.
  if (holdsNul(m)) {
    w.Object(withoutNul(m));
  } else {
    w.Object(m);
  }
  return out;
}

}  // namespace tolvane::store::postgres
