#include "internal/platform/logging/logger.h"

#include <string>

#include "internal/domain/json/writer.h"

namespace tolvane::platform::logging {

Logger::Logger() : Logger(stdout, domain::SystemNow) {}

Logger::Logger(std::FILE* out, domain::Clock now) : out_(out), now_(std::move(now)) {}

void Logger::Info(std::string_view msg, std::initializer_list<Attr> attrs) {
  write("INFO", msg, std::span(attrs.begin(), attrs.size()));
}

void Logger::Error(std::string_view msg, std::initializer_list<Attr> attrs) {
  write("ERROR", msg, std::span(attrs.begin(), attrs.size()));
}

void Logger::Info(std::string_view msg, std::span<const Attr> attrs) { write("INFO", msg, attrs); }

void Logger::write(std::string_view level, std::string_view msg, std::span<const Attr> attrs) {
  std::string line = "{\"time\":";
  domain::json::AppendQuoted(line, now_().Format());
  line += ",\"level\":";
  domain::json::AppendQuoted(line, level);
  line += ",\"msg\":";
  domain::json::AppendQuoted(line, msg);
  for (const auto& [key, value] : attrs) {
    line.push_back(',');
    domain::json::AppendQuoted(line, key);
    line.push_back(':');
    domain::json::AppendQuoted(line, value);
  }
  line += "}\n";
  // One write and one flush per record under the lock, so that lines of
  // concurrent callers never interleave and a record is out before the
  // process may exit.
  std::lock_guard<std::mutex> lock(mu_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

}  // namespace tolvane::platform::logging
