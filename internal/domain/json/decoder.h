// The one JSON decoder of the service. It reads the first JSON value of its
// input (whatever follows is not examined) incrementally, chunk by chunk, so a
// body is read only as far as that value reaches. Records are filled from an
// object through a FieldTable: keys match fields without regard to letter case,
// the last of repeated keys wins, null leaves a field at its zero value, a
// value of the wrong type is an error and, optionally, a key that matches no
// field is refused. The input "nothing but white space" is told apart from
// every other failure.
#pragma once

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/instant.h"
#include "internal/domain/result.h"

namespace tolvane::domain::json {

struct DecodeOptions {
  bool DisallowUnknownFields = false;
};

enum class DecodeFailure {
  kEmpty,    // the input held nothing but white space
  kSource,   // reading the input failed; `error` is the source's own error
  kInvalid,  // bad syntax, cut-off input, wrong type, unknown field, bad time
};

struct DecodeError {
  DecodeFailure kind;
  Error error;  // its Text() is the decoder's (or the source's) message
};

// Supplies the input: each call returns the next chunk, an empty view at the
// end of the input, or the reading error.
using ChunkSource = std::function<Result<std::string_view>()>;

// Reads the first JSON value from `source`. Returns the value (null for the
// literal null) or why it could not.
// The value's arrays, objects and strings live in `storage`.
std::expected<boost::json::value, DecodeError> ReadValue(const ChunkSource& source,
                                                         boost::json::storage_ptr storage = {});
// The same over a complete buffer.
std::expected<boost::json::value, DecodeError> ReadValue(std::string_view input,
                                                         boost::json::storage_ptr storage = {});

namespace detail {

// One member of a plain object (see ScanPlainObject): its key and its string
// value as they stand in the input.
struct PlainMember {
  std::string_view key;
  std::string_view value;
};
inline constexpr size_t kMaxPlainMembers = 16;

// Reads `input` as the most common request body: white space, then one object
// of at most kMaxPlainMembers members whose keys are printable ASCII and whose
// values are strings of valid UTF-8, keys and values without escapes, the
// object closed within `input` (what follows it is not examined). Returns the
// number of members stored in `out`, or no value for any other input, which
// the general reader then takes. On such an input both agree: the members are
// what the general reader gives, in input order, repeated keys included.
std::optional<size_t> ScanPlainObject(std::string_view input,
                                      std::span<PlainMember, kMaxPlainMembers> out);

}  // namespace detail

// Describes how a record T is filled from a JSON object. Build one per record
// type once (a function-local static) and reuse it.
template <class T>
class FieldTable {
 public:
  using Setter = std::function<Result<>(const boost::json::value&, T&)>;

  FieldTable& Text(std::string_view key, std::string T::* field);
  FieldTable& Int(std::string_view key, int64_t T::* field);
  FieldTable& Time(std::string_view key, Instant T::* field);
  FieldTable& Custom(std::string_view key, Setter set);

  // Fills `out` from `v`: null leaves `out` as it is; any other non-object is
  // an error.
  Result<> Fill(const boost::json::value& v, T& out, const DecodeOptions& opts) const;

  // Fills `out` straight from `input` when it is a plain object (see
  // detail::ScanPlainObject) whose members all go to text or time fields, or
  // to no field when unknown ones are allowed, and every time parses: the
  // outcome of reading it as a value and filling from that, without building
  // the value. Returns false, with `out` untouched, for any other input.
  bool FillPlain(std::string_view input, T& out, const DecodeOptions& opts) const;

 private:
  struct Field {
    std::string key;
    Setter set;
    // The field behind a Text or Time entry (null for the other kind), for
    // FillPlain.
    std::string T::* text = nullptr;
    Instant T::* time = nullptr;
  };
  // The field whose key is `key`, else the first whose key matches it without
  // regard to ASCII case.
  const Field* find(std::string_view key) const;
  std::vector<Field> fields_;
};

// Bytes on the stack that hold the decoded value of a typical record while
// Decode fills it; a larger value goes on in memory from the heap.
inline constexpr size_t kDecodeStackBytes = 4096;

// Reads the first JSON value from `source` into `out`. The value a setter
// sees lives only until Decode returns: setters copy what they keep.
template <class T>
std::expected<void, DecodeError> Decode(const ChunkSource& source, const FieldTable<T>& table,
                                        T& out, const DecodeOptions& opts) {
  // A body that arrives whole in its first chunk and is a plain object, as
  // nearly every request's is, fills the record without a parse into a value.
  auto first = source();
  if (!first) return std::unexpected(DecodeError{DecodeFailure::kSource, first.error()});
  if (table.FillPlain(*first, out, opts)) return {};
  bool replayed = false;
  const ChunkSource rest = [&]() -> Result<std::string_view> {
    if (replayed) return source();
    replayed = true;
    return *first;
  };
  alignas(std::max_align_t) unsigned char buf[kDecodeStackBytes];
  boost::json::monotonic_resource dom(buf, sizeof buf);
  auto v = ReadValue(rest, boost::json::storage_ptr(&dom));
  if (!v) return std::unexpected(v.error());
  if (auto r = table.Fill(*v, out, opts); !r) {
    return std::unexpected(DecodeError{DecodeFailure::kInvalid, r.error()});
  }
  return {};
}

// The same over a complete buffer.
template <class T>
std::expected<void, DecodeError> Decode(std::string_view input, const FieldTable<T>& table, T& out,
                                        const DecodeOptions& opts) {
  bool given = false;
  return Decode(ChunkSource([&]() -> Result<std::string_view> {
                  if (given) return std::string_view();
                  given = true;
                  return input;
                }),
                table, out, opts);
}

}  // namespace tolvane::domain::json

#include "internal/domain/json/field_table_impl.h"
