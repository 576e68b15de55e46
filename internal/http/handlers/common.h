// What the HTTP handlers share: the JSON response writer, the error body
// {"error":{"code","message"}}, request body decoding and the answer to a body
// that does not decode, query and path parameters, audit identifiers, the
// cut of the client's texts that audit payloads keep and the client address
// of a request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/domain/audit/audit.h"
#include "internal/domain/instant.h"
#include "internal/domain/json/decoder.h"
#include "internal/domain/json/writer.h"
#include "internal/platform/httpx/http.h"

namespace tolvane::http::handlers {

// The handlers' view of the audit trail. Handlers ignore its errors: a failing
// trail never changes a response.
using AuditRecorder = domain::audit::AuditRepository;

// Sets Content-Type "application/json" (replacing any earlier value), sends
// `status`, then `json` and one line feed.
void writeJSONBytes(platform::httpx::ResponseWriter& w, int status, std::string_view json);

// Writes a map as a JSON object with its keys in ascending order.
void writeJSON(platform::httpx::ResponseWriter& w, int status,
               const domain::json::JsonMap& payload);

// Writes any record that has a WriteJSON(json::Writer&, const T&) overload.
template <class T>
void writeJSON(platform::httpx::ResponseWriter& w, int status, const T& payload) {
  std::string out;
  domain::json::Writer jw(out);
  WriteJSON(jw, payload);
  writeJSONBytes(w, status, out);
}

// Answers 200 with {"items":[...]}, each item written by its WriteJSON.
template <class Items>
void writeItems(platform::httpx::ResponseWriter& w, const Items& items) {
  std::string out;
  domain::json::Writer jw(out);
  jw.BeginObject();
  jw.Key("items");
  jw.BeginArray();
  for (const auto& item : items) WriteJSON(jw, item);
  jw.EndArray();
  jw.EndObject();
  writeJSONBytes(w, 200, out);
}

// Writes the error body for `code` with the catalogue's message for it.
void writeError(platform::httpx::ResponseWriter& w, int status, std::string_view code);
// The same with a message of the caller's.
void writeError(platform::httpx::ResponseWriter& w, int status, std::string_view code,
                std::string_view message);

// An error answer: its status and catalogue code.
struct ErrorAnswer {
  int status;
  std::string_view code;
};

// Writes the error body of `answer.code` with the catalogue's message.
void writeError(platform::httpx::ResponseWriter& w, const ErrorAnswer& answer);

// A chunk source over the request's body for the JSON decoder. It refers to
// `r`, which must outlive it.
domain::json::ChunkSource bodySource(platform::httpx::Request& r);

// Decodes the first JSON value of the request body into `out`. A failure of
// the body reader (a size limit hit, for one) comes back with kind kSource and
// the reader's error.
template <class T>
std::expected<void, domain::json::DecodeError> decodeBody(platform::httpx::Request& r,
                                                          const domain::json::FieldTable<T>& table,
                                                          T& out,
                                                          const domain::json::DecodeOptions& opts) {
  return domain::json::Decode(bodySource(r), table, out, opts);
}

// The answer to a body that did not decode: 413 "CS_REQ_4131" when reading it
// passed the route's body limit (a source failure of kind kTooLarge), else
// 400 "CS_REQ_4001".
ErrorAnswer undecodableBody(const domain::json::DecodeError& err);

// The first value of `key` in the request's query string, without surrounding
// white space; empty when the key is missing.
std::string queryParam(const platform::httpx::Request& r, std::string_view key);

// The parameter a path carries below `prefix`: the path with `prefix` removed
// when it starts with it, then each of `suffixes` in turn removed when what is
// left ends with it, then every "/" at either end. The view is into `path`.
std::string_view pathParam(std::string_view path, std::string_view prefix,
                           std::initializer_list<std::string_view> suffixes = {});

// Most bytes of a text the client chose (a path, a method, a header value, a
// field of the body, a decoder's error that quotes the body) that an audit
// payload keeps: what one request can add to the trail stays small whatever
// the request carries.
inline constexpr size_t kMaxEchoBytes = 256;

// The head of `s` an audit payload keeps: all of it up to kMaxEchoBytes
// bytes, else the longest head within that bound that ends before a UTF-8
// character, so that no character is split. The view is into `s`.
std::string_view cutEcho(std::string_view s);

// `prefix`, "-", and `t` as decimal nanoseconds since the Unix epoch.
std::string newAuditID(std::string_view prefix, const domain::Instant& t);

// The audit event of a refused request: id "audit-<nanos>" of `at`, actor
// "system", the client address of the request's peer, `payload`, created at
// `at`; session, ticket, channel and open id empty.
domain::audit::Event rejectionEvent(const platform::httpx::Request& r, const domain::Instant& at,
                                    std::string_view type, std::string_view action,
                                    domain::json::JsonMap payload);

// True when `a` and `b` are equal. Texts of different length differ at once;
// equal lengths are compared over every byte, in time that does not depend on
// where they differ (secrets, signatures, tokens).
bool constantTimeEqual(std::string_view a, std::string_view b);

// The client address of a peer address "host:port": the text before the last
// ":" when that colon stands after the first character, else the whole text.
// "[::1]:8080" gives "[::1]".
std::string clientIP(std::string_view remote_addr);

}  // namespace tolvane::http::handlers
