// Errors as values for the whole service: every operation that can fail
// returns Result<T> (Result<> for no value). An Error carries a short fixed
// English text and a code that says what kind of failure it is; nothing is
// thrown across modules. Stores fail with one of the store kinds below, made
// by their creators (NotFoundError, ConflictError, UnavailableError,
// InvalidError), and the HTTP layer answers each kind from one table.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tolvane::domain {

// What kind of failure an error is. Most errors of the program's own are
// kGeneric and are only ever shown or logged by their text.
enum class ErrorCode {
  kGeneric,
  kNotFound,          // the record looked up is not stored
  kConflict,          // what is stored refuses the write: a key already taken, a
                      // move the record's status does not allow
  kUnavailable,       // the store cannot do the work now: no database, a
                      // connection refused or lost, a pool closed
  kDeadlineExceeded,  // a context's deadline passed (the caller waits no longer)
  kCanceled,          // a context was cancelled (the caller gave up)
  kInvalid,           // the input cannot be stored as given (a value the
                      // database refuses: not a UUID, a broken constraint)
  kTooLarge,          // a request body passed its size limit
  kServerClosed,      // the HTTP server was shut down (not a failure)
  kBusy,              // the store is up but every connection stayed taken for
                      // longer than a caller may wait: retry later
};

// The kinds a store's failure comes in, as callers answer them: an ended
// context counts as the store being unavailable to the caller.
enum class ErrorKind {
  kNotFound,
  kConflict,
  kUnavailable,
  kInvalid,
  kBusy,   // up, but too busy to take the call now
  kOther,  // anything else: a failure of the program or the database itself
};

class Error {
 public:
  explicit Error(std::string text, ErrorCode code = ErrorCode::kGeneric)
      : text_(std::move(text)), code_(code) {}

  // The error's text, as logged or shown in an audit payload.
  const std::string& Text() const { return text_; }
  ErrorCode Code() const { return code_; }
  bool Is(ErrorCode code) const { return code_ == code; }

  // The store kind of the code.
  ErrorKind Kind() const {
    switch (code_) {
      case ErrorCode::kNotFound:
        return ErrorKind::kNotFound;
      case ErrorCode::kConflict:
        return ErrorKind::kConflict;
      case ErrorCode::kBusy:
        return ErrorKind::kBusy;
      case ErrorCode::kUnavailable:
      case ErrorCode::kDeadlineExceeded:
      case ErrorCode::kCanceled:
        return ErrorKind::kUnavailable;
      case ErrorCode::kInvalid:
        return ErrorKind::kInvalid;
      default:
        return ErrorKind::kOther;
    }
  }

 private:
  std::string text_;
  ErrorCode code_;
};

// One creator per store kind.
inline Error NotFoundError(std::string text) {
  return Error(std::move(text), ErrorCode::kNotFound);
}
inline Error ConflictError(std::string text) {
  return Error(std::move(text), ErrorCode::kConflict);
}
inline Error UnavailableError(std::string text) {
  return Error(std::move(text), ErrorCode::kUnavailable);
}
inline Error InvalidError(std::string text) { return Error(std::move(text), ErrorCode::kInvalid); }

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
