// The structured logger: one JSON object per line on standard output with
// "time" (RFC 3339, nanoseconds, local zone), "level", "msg", then the call's
// attributes in the order given, each a string. Thread-safe.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>

#include "internal/domain/instant.h"

namespace tolvane::platform::logging {

using Attr = std::pair<std::string_view, std::string_view>;

class Logger {
 public:
  // Writes to standard output with the system clock.
  Logger();
  // Writes to `out` (not owned) with `now` (tests).
  Logger(std::FILE* out, domain::Clock now);

  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {});
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {});
  // The same, with attributes the caller has gathered.
  void Info(std::string_view msg, std::span<const Attr> attrs);

 private:
  void write(std::string_view level, std::string_view msg, std::span<const Attr> attrs);

  std::FILE* out_;
  domain::Clock now_;
  std::mutex mu_;
};

}  // namespace tolvane::platform::logging
