// Fuzz target for the JSON decoder: the input is a request body. Besides
// surviving any bytes, the decoder must keep these promises:
// - a body of nothing but white space, and only that, is reported as empty;
// - reading the body in chunks of any size gives the outcome of reading it
//   whole, and a source that fails midway yields that outcome or the
//   source's own error;
// - a decoded value holds valid UTF-8 only, and no NaN;
// - the Writer turns a decoded value into one valid JSON text that decodes to
//   an equivalent value, and a second round changes nothing;
// - a UnifiedMessage decoded from the body, encoded and decoded again, comes
//   back field for field;
// - decoding a record gives what reading the value and filling the record
//   from it gives (the short path for plain bodies changes no outcome).
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/domain/json/decoder.h"
#include "internal/domain/json/writer.h"
#include "internal/domain/message/message.h"
#include "internal/domain/result.h"
#include "internal/domain/text/utf8.h"

namespace {

namespace bj = boost::json;
namespace json = tolvane::domain::json;
using tolvane::domain::Result;
using tolvane::domain::message::UnifiedMessage;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "json_decoder_fuzz: %s\n", what);
  if (!detail.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

void require(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

// Chunk sizes drawn from the input itself, so that a saved input replays the
// same split.
class Splitter {
 public:
  explicit Splitter(std::string_view input) {
    for (unsigned char c : input) state_ = (state_ ^ c) * 0x100000001b3ULL;
  }
  size_t Next() {
    state_ ^= state_ >> 33;
    state_ *= 0xff51afd7ed558ccdULL;
    state_ ^= state_ >> 29;
    // Mostly tiny chunks, which split tokens, escapes and UTF-8 sequences.
    return (state_ & 3) == 0 ? 1 + (state_ >> 8) % 64 : 1 + (state_ >> 8) % 4;
  }

 private:
  uint64_t state_ = 0xcbf29ce484222325ULL;
};

// The input in chunks; with `fail_after`, the chunk after that many fails.
json::ChunkSource chunked(std::string_view input, size_t fail_after = SIZE_MAX) {
  auto splitter = std::make_shared<Splitter>(input);
  auto served = std::make_shared<size_t>(0);
  return [input, splitter, served, fail_after]() mutable -> Result<std::string_view> {
    if ((*served)++ == fail_after) return tolvane::domain::Fail("source failed");
    const size_t n = std::min(splitter->Next(), input.size());
    std::string_view chunk = input.substr(0, n);
    input.remove_prefix(n);
    return chunk;
  };
}

bool isNumber(const bj::value& v) { return v.is_int64() || v.is_uint64() || v.is_double(); }

// Equal up to what the encoder may change on purpose: numbers compare by
// value (1.0 is written "1" and reads back as an integer), a real that is not
// finite is written as null.
bool equivalent(const bj::value& a, const bj::value& b) {
  if (a.is_double() && !std::isfinite(a.get_double())) return b.is_null();
  if (isNumber(a) && isNumber(b)) {
    if (!a.is_double() && !b.is_double()) return a == b;
    return a.to_number<double>() == b.to_number<double>();
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto& x = a.get_array();
    const auto& y = b.get_array();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
      if (!equivalent(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const auto& x = a.get_object();
    const auto& y = b.get_object();
    if (x.size() != y.size()) return false;
    for (const auto& kv : x) {
      const auto* other = y.if_contains(kv.key());
      if (other == nullptr || !equivalent(kv.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

// Valid UTF-8 in every string and key, and no NaN, which no JSON text
// stands for.
bool wellFormed(const bj::value& v) {
  if (v.is_double()) return !std::isnan(v.get_double());
  if (v.is_string()) {
    return tolvane::domain::text::IsValidUtf8(std::string_view(v.get_string()));
  }
  if (v.is_array()) {
    for (const auto& e : v.get_array()) {
      if (!wellFormed(e)) return false;
    }
  }
  if (v.is_object()) {
    for (const auto& kv : v.get_object()) {
      if (!tolvane::domain::text::IsValidUtf8(std::string_view(kv.key()))) return false;
      if (!wellFormed(kv.value())) return false;
    }
  }
  return true;
}

std::string encode(const bj::value& v) {
  std::string out;
  json::Writer w(out);
  w.Value(v);
  return out;
}

// Whether `text` is exactly one JSON value, judged by the library's strict
// parser rather than by the decoder under test.
bool isOneJSONText(std::string_view text) {
  // As deep as the decoder reads (the library's default stops at 32 levels,
  // which a decoded value may exceed).
  bj::parse_options opts;
  opts.max_depth = 512;
  bj::error_code ec;
  bj::parse(text, ec, {}, opts);
  return !ec;
}

// An error text as far as it must not depend on how the input was split.
// Where the library meets a whole token in one piece it checks the token at
// once and reports a fault at the token's start, sometimes under another name
// (a lone low surrogate escape is a bad leading or a bad trailing surrogate);
// split across pieces it reports the offending byte. So a fault inside the
// input counts as one kind, told apart only from a cut-off input and the
// decoder's own failures.
std::string stableText(std::string_view text) {
  if (text.find(" at offset ") != std::string_view::npos) return "fault inside the input";
  return std::string(text);
}

bool sameOutcome(const std::expected<bj::value, json::DecodeError>& a,
                 const std::expected<bj::value, json::DecodeError>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (a) return *a == *b;
  return a.error().kind == b.error().kind &&
         stableText(a.error().error.Text()) == stableText(b.error().error.Text());
}

std::string describe(const std::expected<bj::value, json::DecodeError>& r) {
  if (r) return "value " + encode(*r);
  return "error " + std::to_string(static_cast<int>(r.error().kind)) + " " + r.error().error.Text();
}

bool sameMessage(const UnifiedMessage& a, const UnifiedMessage& b) {
  return a.MessageID == b.MessageID && a.Channel == b.Channel && a.OpenID == b.OpenID &&
         a.UserID == b.UserID && a.Content == b.Content && a.ContentType == b.ContentType &&
         a.Timestamp == b.Timestamp && a.Timestamp.OffsetSeconds() == b.Timestamp.OffsetSeconds() &&
         a.ReplyTo == b.ReplyTo;
}

void checkValue(std::string_view input) {
  const auto whole = json::ReadValue(input);
  const bool blank = input.find_first_not_of(" \t\r\n") == std::string_view::npos;
  require(blank == (!whole && whole.error().kind == json::DecodeFailure::kEmpty),
          "empty-body verdict is wrong", describe(whole));
  require(whole || whole.error().kind != json::DecodeFailure::kSource,
          "a buffer read reported a source error");

  const auto split = json::ReadValue(chunked(input));
  require(sameOutcome(whole, split), "chunked read differs from whole read",
          describe(whole) + " / " + describe(split));

  const size_t fail_after = input.empty() ? 0 : static_cast<unsigned char>(input.back()) % 8;
  const auto broken = json::ReadValue(chunked(input, fail_after));
  require(sameOutcome(whole, broken) ||
              (!broken && broken.error().kind == json::DecodeFailure::kSource &&
               broken.error().error.Text() == "source failed"),
          "a failing source gave another outcome", describe(whole) + " / " + describe(broken));

  if (!whole) return;
  require(wellFormed(*whole), "decoded value holds invalid UTF-8 or NaN", encode(*whole));

  const std::string once = encode(*whole);
  require(isOneJSONText(once), "encoded value is not valid JSON", once);
  const auto reread = json::ReadValue(once);
  require(reread.has_value(), "encoded value does not decode", once);
  require(equivalent(*whole, *reread), "encoded value decodes to something else", once);
  const std::string twice = encode(*reread);
  const auto third = json::ReadValue(twice);
  require(third.has_value() && encode(*third) == twice, "encoding does not settle",
          once + " / " + twice);
}

// Decode against the long way round: the value read first, then the record
// filled from it.
void checkAgainstValue(std::string_view input, const json::DecodeOptions& opts) {
  const auto& fields = tolvane::domain::message::UnifiedMessageFields();
  UnifiedMessage got;
  const auto r = json::Decode(input, fields, got, opts);
  const auto v = json::ReadValue(input);
  if (!v) {
    require(
        !r && r.error().kind == v.error().kind && r.error().error.Text() == v.error().error.Text(),
        "decoding a record failed unlike reading the value", describe(v));
    return;
  }
  UnifiedMessage want;
  const auto filled = fields.Fill(*v, want, opts);
  require(r.has_value() == filled.has_value(), "decoding a record and filling it disagree",
          filled ? std::string("fill succeeded") : filled.error().Text());
  if (!r) {
    require(r.error().error.Text() == filled.error().Text(), "decoding a record failed otherwise",
            r.error().error.Text() + " / " + filled.error().Text());
    return;
  }
  require(sameMessage(got, want), "decoding a record filled other fields", encode(*v));
}

void checkMessage(std::string_view input) {
  checkAgainstValue(input, json::DecodeOptions{});
  checkAgainstValue(input, json::DecodeOptions{.DisallowUnknownFields = true});
  UnifiedMessage strict;
  const auto strict_result =
      json::Decode(input, tolvane::domain::message::UnifiedMessageFields(), strict,
                   json::DecodeOptions{.DisallowUnknownFields = true});
  UnifiedMessage lax;
  const auto lax_result = json::Decode(input, tolvane::domain::message::UnifiedMessageFields(), lax,
                                       json::DecodeOptions{});
  if (!strict_result) return;
  require(lax_result.has_value() && sameMessage(strict, lax),
          "refusing unknown fields changed an accepted message");

  const std::string text = json::Encode(strict);
  require(isOneJSONText(text), "encoded message is not valid JSON", text);
  UnifiedMessage back;
  const auto again = json::Decode(text, tolvane::domain::message::UnifiedMessageFields(), back,
                                  json::DecodeOptions{.DisallowUnknownFields = true});
  require(again.has_value(), "encoded message does not decode",
          text + " / " + (again ? std::string() : again.error().error.Text()));
  require(sameMessage(strict, back), "message changed in a round trip", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkValue(input);
  checkMessage(input);
  return 0;
}
