#include "internal/domain/json/decoder.h"

#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/version.hpp>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory_resource>
#include <optional>
#include <span>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "internal/domain/text/utf8.h"

// The decoder drives the library's event parser through its implementation
// header with a handler of its own, so it depends on that parser's events, its
// limits and its error codes as one release has them; it is tied to that
// release.
static_assert(BOOST_VERSION == 108100,
              "Boost is not 1.81.0: re-check internal/domain/json/decoder.cpp against the new "
              "Boost.JSON (basic_parser_impl.hpp, the handler events DomBuilder implements and "
              "their order, the max_*_size members, write_some's consumed count and error codes "
              "and their messages), run the domain tests and the JSON decoder fuzzer, then move "
              "this pin");

namespace tolvane::domain::json {
namespace {

namespace bj = boost::json;

// Deep enough for any request body, shallow enough to refuse a nesting bomb.
constexpr size_t kMaxDepth = 512;
// Objects up to this size find repeated keys by a plain scan.
constexpr size_t kLinearDedupMax = 16;

// Builds the DOM from the parser's events. It differs from the library's own
// builder in two ways that records depend on: a repeated key keeps its last
// value at the place of its last occurrence (the library keeps the first
// place, which would let an earlier case variant of the key win in
// FieldTable::Fill), and strings with invalid UTF-8 get U+FFFD in place of each
// bad part. It also tells when the first value is complete, so the reader
// stops asking for input there.
class DomBuilder {
 public:
  static constexpr size_t max_array_size = bj::array::max_size();
  static constexpr size_t max_object_size = bj::object::max_size();
  static constexpr size_t max_string_size = bj::string::max_size();
  static constexpr size_t max_key_size = bj::string::max_size();

  // `scratch` holds the parse's working memory; the finished value lives in
  // `storage`.
  DomBuilder(std::pmr::memory_resource* scratch, bj::storage_ptr storage)
      : scratch_(scratch),
        storage_(std::move(storage)),
        stack_(scratch),
        keys_(scratch),
        part_(scratch),
        number_(scratch) {
    stack_.reserve(16);
    keys_.reserve(16);
  }

  bool Complete() const { return complete_; }
  bj::value Release() { return std::move(stack_.back()); }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }

  bool on_array_begin(bj::error_code&) {
    ++depth_;
    return true;
  }
  bool on_array_end(size_t n, bj::error_code&) {
    bj::array a(storage_);
    a.reserve(n);
    const size_t base = stack_.size() - n;
    for (size_t i = base; i < stack_.size(); ++i) a.push_back(std::move(stack_[i]));
    stack_.resize(base);
    --depth_;
    push(bj::value(std::move(a)));
    return true;
  }

  bool on_object_begin(bj::error_code&) {
    ++depth_;
    return true;
  }
  bool on_object_end(size_t n, bj::error_code&) {
    const size_t base = stack_.size() - n;
    const size_t key_base = keys_.size() - n;
    const auto key = [&](size_t i) -> std::string_view { return keys_[key_base + i]; };
    // keep[i]: member i is the last one with its key.
    std::array<bool, kLinearDedupMax> small_keep;
    std::pmr::vector<bool> large_keep(scratch_);
    const auto keep = [&](size_t i) {
      return n <= kLinearDedupMax ? small_keep[i] : large_keep[i];
    };
    if (n <= kLinearDedupMax) {
      for (size_t i = 0; i < n; ++i) {
        small_keep[i] = true;
        for (size_t j = i + 1; j < n && small_keep[i]; ++j) small_keep[i] = key(i) != key(j);
      }
    } else {
      large_keep.resize(n);
      std::pmr::unordered_set<std::string_view> seen(scratch_);
      seen.reserve(n);
      for (size_t i = n; i-- > 0;) large_keep[i] = seen.insert(key(i)).second;
    }
    bj::object o(storage_);
    o.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      if (keep(i)) o.emplace(key(i), std::move(stack_[base + i]));
    }
    stack_.resize(base);
    keys_.resize(key_base);
    --depth_;
    push(bj::value(std::move(o)));
    return true;
  }

  bool on_string_part(bj::string_view s, size_t, bj::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, size_t, bj::error_code&) {
    push(takeString(s));
    return true;
  }
  bool on_key_part(bj::string_view s, size_t, bj::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, size_t, bj::error_code&) {
    // Keys wait in scratch memory until their object ends.
    part_.append(s.data(), s.size());
    if (text::IsValidUtf8(part_)) {
      keys_.emplace_back(part_);
    } else {
      keys_.emplace_back(text::ToValidUtf8(part_));
    }
    part_.clear();
    return true;
  }

  bool on_int64(int64_t v, bj::string_view, bj::error_code&) {
    number_.clear();
    push(bj::value(v, storage_));
    return true;
  }
  bool on_uint64(uint64_t v, bj::string_view, bj::error_code&) {
    number_.clear();
    push(bj::value(v, storage_));
    return true;
  }
  bool on_double(double v, bj::string_view s, bj::error_code&) {
    push(bj::value(nearestDouble(v, s), storage_));
    return true;
  }
  bool on_bool(bool v, bj::error_code&) {
    push(bj::value(v, storage_));
    return true;
  }
  bool on_null(bj::error_code&) {
    push(bj::value(nullptr, storage_));
    return true;
  }

 private:
  void push(bj::value v) {
    stack_.push_back(std::move(v));
    if (depth_ == 0) complete_ = true;
  }

  // The double nearest to the number whose text ends in `last`. The library's
  // own conversion `v` is not always that ("9.223372036854777e+43" comes out
  // two units off, so the encoder's shortest form would not read back) and
  // turns "0e400" into NaN; the standard conversion is exact. Beyond the range
  // of a double the library's infinity or zero stands.
  double nearestDouble(double v, bj::string_view last) {
    std::string_view text(last.data(), last.size());
    if (!number_.empty()) {
      number_.append(last.data(), last.size());
      text = number_;
    }
    double exact = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), exact);
    number_.clear();
    return ec == std::errc() && end == text.data() + text.size() ? exact : v;
  }

  // The string made of the buffered parts and `last`, as valid UTF-8.
  bj::value takeString(bj::string_view last) {
    std::string_view s(last.data(), last.size());
    if (!part_.empty()) {
      part_.append(last.data(), last.size());
      s = part_;
    }
    bj::value v = text::IsValidUtf8(s) ? bj::value(bj::string_view(s.data(), s.size()), storage_)
                                       : bj::value(bj::string(text::ToValidUtf8(s), storage_));
    part_.clear();
    return v;
  }

  std::pmr::memory_resource* scratch_;
  bj::storage_ptr storage_;
  // Finished values of the open arrays and objects, in input order.
  std::pmr::vector<bj::value> stack_;
  // Keys of the open objects, one per value of theirs on `stack_`.
  std::pmr::vector<std::pmr::string> keys_;
  std::pmr::string part_;
  // The parts so far of a number cut between chunks.
  std::pmr::string number_;
  size_t depth_ = 0;
  bool complete_ = false;
};

DecodeError invalid(std::string text) {
  return DecodeError{DecodeFailure::kInvalid, Error(std::move(text))};
}

// The error text for a parse failure at byte `offset` of the input; `at` is
// the offending byte when the failure happened inside a chunk.
std::string describe(const bj::error_code& ec, size_t offset, const char* at) {
  const std::string where = " at offset " + std::to_string(offset);
  if (ec == bj::error::incomplete) return "unexpected end of JSON input";
  if (ec == bj::error::too_deep) return "JSON nested too deeply" + where;
  if (ec == bj::error::syntax && at != nullptr) {
    const auto c = static_cast<unsigned char>(*at);
    if (c >= 0x20 && c < 0x7F) return std::string("invalid character '") + *at + "'" + where;
    constexpr char kHex[] = "0123456789abcdef";
    return std::string("invalid byte 0x") + kHex[c >> 4] + kHex[c & 0xF] + where;
  }
  return ec.message() + where;
}

}  // namespace

std::expected<boost::json::value, DecodeError> ReadValue(const ChunkSource& source,
                                                         boost::json::storage_ptr storage) {
  // Working memory for a typical request body lives on the stack.
  alignas(std::max_align_t) std::array<std::byte, 2048> buf;
  std::pmr::monotonic_buffer_resource scratch(buf.data(), buf.size());

  bj::parse_options opts;
  opts.allow_invalid_utf8 = true;  // DomBuilder repairs it instead
  opts.max_depth = kMaxDepth;
  try {
    bj::basic_parser<DomBuilder> parser(opts, &scratch, std::move(storage));
    size_t offset = 0;
    bool seen_token = false;
    for (;;) {
      auto chunk = source();
      if (!chunk) return std::unexpected(DecodeError{DecodeFailure::kSource, chunk.error()});
      if (chunk->empty()) break;
      if (!seen_token) seen_token = chunk->find_first_not_of(" \t\r\n") != std::string_view::npos;
      bj::error_code ec;
      const size_t n = parser.write_some(true, chunk->data(), chunk->size(), ec);
      if (parser.handler().Complete()) return parser.handler().Release();
      if (ec) {
        return std::unexpected(
            invalid(describe(ec, offset + n, n < chunk->size() ? chunk->data() + n : nullptr)));
      }
      offset += n;
    }
    if (!seen_token) {
      return std::unexpected(DecodeError{DecodeFailure::kEmpty, Error("empty JSON input")});
    }
    bj::error_code ec;
    parser.write_some(false, "", 0, ec);
    if (parser.handler().Complete()) return parser.handler().Release();
    if (!ec) ec = bj::error::incomplete;
    return std::unexpected(invalid(describe(ec, offset, nullptr)));
  } catch (const std::exception& e) {
    // Allocation failures and the library's size limits.
    return std::unexpected(invalid(std::string("cannot decode JSON: ") + e.what()));
  }
}

std::expected<boost::json::value, DecodeError> ReadValue(std::string_view input,
                                                         boost::json::storage_ptr storage) {
  bool given = false;
  return ReadValue(
      [&]() -> Result<std::string_view> {
        if (given) return std::string_view();
        given = true;
        return input;
      },
      std::move(storage));
}

namespace detail {
namespace {

// Bytes that end a run of plain bytes in a key: the closing quote, the
// escape, control characters, and everything that is not printable ASCII.
constexpr auto kKeyStop = [] {
  std::array<bool, 256> t{};
  for (size_t c = 0; c < 0x20; ++c) t[c] = true;
  for (size_t c = 0x7F; c < 0x100; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  return t;
}();
// The same in a value, where UTF-8 runs on (and is checked as a whole).
constexpr auto kValueStop = [] {
  std::array<bool, 256> t{};
  for (size_t c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  return t;
}();

}  // namespace

std::optional<size_t> ScanPlainObject(std::string_view input,
                                      std::span<PlainMember, kMaxPlainMembers> out) {
  const char* p = input.data();
  const char* const end = p + input.size();
  const auto skipSpace = [&] {
    while (p != end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  };
  // The text of a string that starts at p (on its opening quote) and runs to
  // its closing quote without a byte of `stop` (kKeyStop or kValueStop).
  // Leaves p after the quote. Works on copies of p and end, which the
  // compiler can keep in registers.
  const auto plainString =
      [&](const std::array<bool, 256>& stop) -> std::optional<std::string_view> {
    const char* q = p;
    const char* const e = end;
    if (q == e || *q != '"') return std::nullopt;
    const char* const start = ++q;
    unsigned seen = 0;  // every byte or-ed: a top bit tells of UTF-8
    for (; q != e && !stop[static_cast<unsigned char>(*q)]; ++q) {
      seen |= static_cast<unsigned char>(*q);
    }
    if (q == e || *q != '"') return std::nullopt;  // escape, control character
    const std::string_view text(start, static_cast<size_t>(q - start));
    p = q + 1;
    if ((seen & 0x80U) != 0 && !text::IsValidUtf8(text)) return std::nullopt;
    return text;
  };

  skipSpace();
  if (p == end || *p != '{') return std::nullopt;
  ++p;
  skipSpace();
  if (p != end && *p == '}') return 0;
  size_t n = 0;
  for (;;) {
    if (n == kMaxPlainMembers) return std::nullopt;
    const auto key = plainString(kKeyStop);
    if (!key) return std::nullopt;
    skipSpace();
    if (p == end || *p != ':') return std::nullopt;
    ++p;
    skipSpace();
    const auto value = plainString(kValueStop);
    if (!value) return std::nullopt;
    out[n++] = PlainMember{*key, *value};
    skipSpace();
    if (p == end) return std::nullopt;
    if (*p == '}') return n;
    if (*p != ',') return std::nullopt;
    ++p;
    skipSpace();
  }
}

std::string_view KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return "null";
    case bj::kind::bool_:
      return "bool";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
      return "number";
    case bj::kind::string:
      return "string";
    case bj::kind::array:
      return "array";
    case bj::kind::object:
      return "object";
  }
  return "value";
}

Result<> SetText(const boost::json::value& v, std::string& out) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return Fail("cannot decode " + std::string(KindName(v)) + " as text");
  out.assign(v.get_string().data(), v.get_string().size());
  return Ok();
}

Result<> SetInt(const boost::json::value& v, int64_t& out) {
  if (v.is_null()) return Ok();
  if (v.is_int64()) {
    out = v.get_int64();
    return Ok();
  }
  if (v.is_uint64()) return Fail("number " + std::to_string(v.get_uint64()) + " overflows integer");
  if (v.is_double()) return Fail("cannot decode non-integer number as integer");
  return Fail("cannot decode " + std::string(KindName(v)) + " as integer");
}

Result<> SetTime(const boost::json::value& v, Instant& out) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return Fail("cannot decode " + std::string(KindName(v)) + " as time");
  auto t = Instant::Parse(std::string_view(v.get_string().data(), v.get_string().size()));
  if (!t) return Fail(t.error());
  out = *t;
  return Ok();
}

}  // namespace detail
}  // namespace tolvane::domain::json
