#include "internal/domain/json/writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include "internal/domain/text/utf8.h"

namespace tolvane::domain::json {
namespace {

// ASCII bytes that go out as they are.
constexpr std::array<bool, 128> kPlainASCII = [] {
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<size_t>(c)] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<size_t>(c)] = false;
  return t;
}();

// Writes the escape of an ASCII byte that does not go out as it is; returns
// the end of what it wrote (at most 6 bytes).
char* writeASCIIEscape(char* d, unsigned char c) {
  const auto put = [&](std::string_view esc) {
    std::memcpy(d, esc.data(), esc.size());
    return d + esc.size();
  };
  switch (c) {
    case '"':
      return put("\\\"");
    case '\\':
      return put("\\\\");
    case '\n':
      return put("\\n");
    case '\r':
      return put("\\r");
    case '\t':
      return put("\\t");
    case '\b':
      return put("\\b");
    case '\f':
      return put("\\f");
    default:
      break;
  }
  constexpr char kHex[] = "0123456789abcdef";
  const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  return put(std::string_view(esc, sizeof esc));
}

// Writes the escaped form of s[i, stop) at `d` and sets `d` past it; the last
// character may run up to 3 bytes past `stop`. Every character consumed takes
// at least one byte of `s` and writes at most six. Returns where it stopped.
size_t writeEscaped(char*& d, std::string_view s, size_t i, size_t stop) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < stop) {
    unsigned char c = p[i];
    if (c < 0x80) {
      if (!kPlainASCII[c]) {
        d = writeASCIIEscape(d, c);
        ++i;
        continue;
      }
      *d++ = static_cast<char>(c);
      ++i;
      continue;
    }
    const int n = text::Utf8SequenceAt(s, i);
    if (n < 0) {
      std::memcpy(d, text::kReplacementChar.data(), text::kReplacementChar.size());
      d += text::kReplacementChar.size();
      i += static_cast<size_t>(-n);
      continue;
    }
    // U+2028 and U+2029 end lines in some script parsers.
    if (n == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      std::memcpy(d, p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      d += 6;
      i += 3;
      continue;
    }
    std::memcpy(d, p + i, static_cast<size_t>(n));
    d += n;
    i += static_cast<size_t>(n);
  }
  return i;
}

void writeValue(Writer& w, const boost::json::value& v);

void writeSortedObject(Writer& w, const boost::json::object& o) {
  w.BeginObject();
  const auto less = [](const boost::json::key_value_pair* a, const boost::json::key_value_pair* b) {
    return a->key() < b->key();
  };
  // Objects decoded from sorted input or built in order need no copy.
  bool sorted = true;
  for (auto it = o.begin(); it != o.end() && sorted; ++it) {
    if (it != o.begin() && !(std::prev(it)->key() < it->key())) sorted = false;
  }
  if (sorted) {
    for (const auto& kv : o) {
      w.Key(kv.key());
      writeValue(w, kv.value());
    }
  } else {
    std::vector<const boost::json::key_value_pair*> members;
    members.reserve(o.size());
    for (const auto& kv : o) members.push_back(&kv);
    std::sort(members.begin(), members.end(), less);
    for (const auto* kv : members) {
      w.Key(kv->key());
      writeValue(w, kv->value());
    }
  }
  w.EndObject();
}

void writeValue(Writer& w, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      w.Null();
      return;
    case boost::json::kind::bool_:
      w.Bool(v.get_bool());
      return;
    case boost::json::kind::int64:
      w.Int(v.get_int64());
      return;
    case boost::json::kind::uint64:
      w.Uint(v.get_uint64());
      return;
    case boost::json::kind::double_:
      w.Real(v.get_double());
      return;
    case boost::json::kind::string:
      w.String(v.get_string());
      return;
    case boost::json::kind::array:
      w.BeginArray();
      for (const auto& e : v.get_array()) writeValue(w, e);
      w.EndArray();
      return;
    case boost::json::kind::object:
      writeSortedObject(w, v.get_object());
      return;
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  // Written through a pointer into room for the worst case of each span
  // (every byte a six-byte escape), then cut to what was written: no length
  // check per piece. Spans bound the room a long text asks for at once.
  constexpr size_t kSpan = 1024;
  size_t i = 0;
  do {
    const size_t stop = std::min(s.size(), i + kSpan);
    const size_t base = out.size();
    out.resize_and_overwrite(base + 6 * (stop - i) + 2, [&](char* buf, size_t) {
      char* d = buf + base;
      if (i == 0) *d++ = '"';
      i = writeEscaped(d, s, i, stop);
      if (i >= s.size()) *d++ = '"';
      return static_cast<size_t>(d - buf);
    });
  } while (i < s.size());
}

void AppendReal(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  const double a = std::fabs(v);
  const auto fmt = (a == 0 || (a >= 1e-6 && a < 1e21)) ? std::chars_format::fixed
                                                       : std::chars_format::scientific;
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, fmt);
  out.append(buf, res.ptr);
}

void Writer::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_member_.empty()) return;
  if (has_member_.back()) out_.push_back(',');
  has_member_.back() = true;
}

void Writer::BeginObject() {
  Separate();
  out_.push_back('{');
  has_member_.push_back(false);
}

void Writer::EndObject() {
  out_.push_back('}');
  has_member_.pop_back();
}

void Writer::BeginArray() {
  Separate();
  out_.push_back('[');
  has_member_.push_back(false);
}

void Writer::EndArray() {
  out_.push_back(']');
  has_member_.pop_back();
}

void Writer::Key(std::string_view key) {
  Separate();
  AppendQuoted(out_, key);
  out_.push_back(':');
  after_key_ = true;
}

void Writer::String(std::string_view s) {
  Separate();
  AppendQuoted(out_, s);
}

void Writer::Int(int64_t v) {
  Separate();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::Real(double v) {
  Separate();
  AppendReal(out_, v);
}

void Writer::Bool(bool v) {
  Separate();
  out_.append(v ? "true" : "false");
}

void Writer::Null() {
  Separate();
  out_.append("null");
}

void Writer::Time(const Instant& t) {
  Separate();
  out_.push_back('"');
  t.AppendRFC3339(out_);
  out_.push_back('"');
}

void Writer::Uint(uint64_t v) {
  Separate();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::Value(const boost::json::value& v) { writeValue(*this, v); }

void Writer::Object(const JsonMap& m) { writeSortedObject(*this, m); }

}  // namespace tolvane::domain::json
