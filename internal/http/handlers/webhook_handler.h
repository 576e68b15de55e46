// WebhookHandler: the intake of user messages from the messaging channels. It
// accepts one JSON message per POST, checks, bounds and normalises it, hands it
// to the dialog pipeline and answers with the pipeline's reply. Refused
// requests and cut contents leave an audit event.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/clock.h"
#include "internal/domain/context.h"
#include "internal/domain/instant.h"
#include "internal/domain/json/writer.h"
#include "internal/http/handlers/common.h"
#include "internal/platform/httpx/http.h"
#include "internal/platform/logging/logger.h"
#include "internal/platform/metrics/service.h"
#include "internal/service/dialog/dialog.h"

namespace tolvane::http::handlers {

// Longest content passed to the pipeline, in bytes of UTF-8 after trimming.
inline constexpr size_t kMaxContentBytes = 2000;
// Longest channel, open_id and message_id accepted unless the handler is
// given another bound, in bytes after trimming.
inline constexpr size_t kDefaultMaxIDBytes = 256;

// The rate-limit key of a webhook message by its sender: channel and open_id
// as the handler reads them (trimmed; a non-empty `channel_override`, the
// channel a path names, in place of the body's), or no value when the body
// does not decode as a message, holds more than `max_body_bytes` (no bound
// when zero or less), lacks either field or names ids longer together than
// kMostUserKeyBytes (which the intake refuses at its default id bound; they
// are not worth a key of their own in the limiter's table or store). The
// body is read here, before the
// limit, and put back for the layers after it with the same bytes: at most
// one byte past the bound, so that the body limit after it still refuses an
// oversized one.
inline constexpr size_t kMostUserKeyBytes = 1024;
std::optional<std::string> webhookUserKey(platform::httpx::Request& r,
                                          std::string_view channel_override,
                                          int64_t max_body_bytes);

class WebhookHandler {
 public:
  // Keeps the references; all three must outlive the handler. `logger` and
  // `audit` may be null (no log line, no audit events). A message whose
  // channel, open_id or message_id is longer than `max_id_bytes` is refused.
  // The clock is the system clock.
  WebhookHandler(service::dialog::Service& dialog, platform::logging::Logger* logger,
                 AuditRecorder* audit, size_t max_id_bytes = kDefaultMaxIDBytes);

  // Replaces the clock that stamps audit events and missing timestamps (tests).
  void SetClock(domain::Clock now) { now_ = std::move(now); }

  // Counts every turn and the tickets turns open, timing turns on `clock`
  // (null: the system clock). Each may be null; all must outlive the
  // handler. At assembly, before the first request.
  void SetMetrics(platform::metrics::DialogMetrics* dialog,
                  platform::metrics::TicketMetrics* tickets, const base::Clock* clock) {
    dialog_metrics_ = dialog;
    ticket_metrics_ = tickets;
    if (clock != nullptr) clock_ = clock;
  }

  // A message whose channel comes from its body.
  void Handle(platform::httpx::ResponseWriter& w, platform::httpx::Request& r);
  // A message on a channel named by the path; the trimmed name, when not
  // empty, replaces the body's channel.
  void HandleChannel(platform::httpx::ResponseWriter& w, platform::httpx::Request& r,
                     std::string_view channel);

 private:
  void handle(platform::httpx::ResponseWriter& w, platform::httpx::Request& r,
              std::string_view channel_override);
  void countTurn(std::string_view channel, const service::dialog::Result& result,
                 std::chrono::nanoseconds took);
  // Writes one "webhook_rejected" event (refused requests and cut contents);
  // the trail's error is ignored.
  void auditRejectedRequest(const domain::Context& ctx, const platform::httpx::Request& r,
                            std::string_view code, std::string_view message,
                            const domain::json::JsonMap& details);

  service::dialog::Service& dialog_;
  platform::logging::Logger* logger_;
  AuditRecorder* audit_;
  size_t max_id_bytes_;
  domain::Clock now_;
  platform::metrics::DialogMetrics* dialog_metrics_ = nullptr;
  platform::metrics::TicketMetrics* ticket_metrics_ = nullptr;
  const base::Clock* clock_ = &base::SystemClock();
};

}  // namespace tolvane::http::handlers
