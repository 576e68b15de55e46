// Errors as values for the whole service: every operation that can fail
// returns Result<T> (Result<> for no value). An Error carries a short fixed
// English text and a coarse code that callers may branch on (a body over its
// size limit, an expired deadline); nothing is thrown across modules.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tolvane::domain {

// Coarse kinds that callers test for; most errors are kGeneric and are only
// ever shown or logged by their text.
enum class ErrorCode {
  kGeneric,
  kTooLarge,          // a request body passed its size limit
  kDeadlineExceeded,  // a context's deadline passed
  kCanceled,          // a context was cancelled
  kNotFound,          // a looked-up record does not exist
  kServerClosed,      // the HTTP server was shut down (not a failure)
  kConflict,          // a unique constraint refused a write (SQLSTATE 23505)
};

class Error {
 public:
  explicit Error(std::string text, ErrorCode code = ErrorCode::kGeneric)
      : text_(std::move(text)), code_(code) {}

  // The error's text, as logged or shown in an audit payload.
  const std::string& Text() const { return text_; }
  ErrorCode Code() const { return code_; }
  bool Is(ErrorCode code) const { return code_ == code; }

 private:
  std::string text_;
  ErrorCode code_;
};

// Result<T> is std::expected<T, Error> under the project's name; Result<> is
// the value-less form.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};

// Builds the failure side of any Result.
inline std::unexpected<Error> Fail(std::string text, ErrorCode code = ErrorCode::kGeneric) {
  return std::unexpected<Error>(Error(std::move(text), code));
}
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// The success value of Result<>.
inline Result<> Ok() { return {}; }

}  // namespace tolvane::domain
