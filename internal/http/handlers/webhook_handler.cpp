#include "internal/http/handlers/webhook_handler.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/domain/audit/audit.h"
#include "internal/domain/error/cserrors/codes.h"
#include "internal/domain/message/message.h"
#include "internal/domain/text/text.h"
#include "internal/http/handlers/store_errors.h"

namespace tolvane::http::handlers {
namespace {

namespace cserrors = domain::cserrors;
namespace json = domain::json;

constexpr std::string_view kAcceptedMethod = "POST";
// The one message of an error answer outside the catalogue: a body of white
// space only is told apart from one that is no JSON.
constexpr std::string_view kEmptyBodyMessage = "empty body";
// Room for a typical accepted answer, so that writing it does not regrow.
constexpr size_t kAcceptedBodyReserve = 512;

// Most bytes asked of a body at once while reading it for the user key.
constexpr size_t kKeyReadChunk = 64 * 1024;

// A body read ahead: its bytes, then the end or the error its reading met.
class ReadAheadBody final : public platform::httpx::BodyReader {
 public:
  ReadAheadBody(std::string bytes, std::optional<domain::Error> err)
      : bytes_(std::move(bytes)), err_(std::move(err)) {}

  std::string_view Bytes() const { return bytes_; }

  // platform::httpx::BodyReader
  domain::Result<std::string_view> Next(size_t max_bytes) override {
    if (pos_ == bytes_.size() && err_) return domain::Fail(*err_);
    const size_t n = std::min(max_bytes, bytes_.size() - pos_);
    const std::string_view chunk = std::string_view(bytes_).substr(pos_, n);
    pos_ += n;
    return chunk;
  }

 private:
  std::string bytes_;
  std::optional<domain::Error> err_;
  size_t pos_ = 0;
};

// The name of the first of channel, open_id and message_id that is longer
// than `max_bytes`, or the empty text when none is.
std::string_view tooLongID(const domain::message::UnifiedMessage& msg, size_t max_bytes) {
  if (msg.Channel.size() > max_bytes) return "channel";
  if (msg.OpenID.size() > max_bytes) return "open_id";
  if (msg.MessageID.size() > max_bytes) return "message_id";
  return {};
}

// The answer to a processed message, written straight out, keys in ascending
// order as for any JSON map, without building the map first: this is the
// answer to nearly every request.
void writeAccepted(platform::httpx::ResponseWriter& w, const service::dialog::Result& result) {
  std::string out;
  out.reserve(kAcceptedBodyReserve);
  json::Writer jw(out);
  jw.BeginObject();
  jw.Key("handoff");
  jw.Bool(result.Handoff ? result.Handoff->ShouldHandoff : false);
  jw.Key("intent");
  jw.String(result.Intent ? std::string_view(result.Intent->Intent) : std::string_view());
  jw.Key("received");
  jw.Bool(true);
  jw.Key("reply");
  jw.String(result.Reply);
  jw.Key("session_id");
  jw.String(result.SessionID);
  jw.Key("ticket_id");
  jw.String(result.TicketID);
  jw.EndObject();
  writeJSONBytes(w, 200, out);
}

}  // namespace

std::optional<std::string> webhookUserKey(platform::httpx::Request& r,
                                          std::string_view channel_override,
                                          int64_t max_body_bytes) {
  // One byte past the bound tells an oversized body from one of exactly the
  // bound; the body limit after this layer refuses it on those bytes.
  const size_t most = max_body_bytes > 0 ? static_cast<size_t>(max_body_bytes) + 1 : SIZE_MAX;
  std::string bytes;
  std::optional<domain::Error> err;
  bool whole = false;
  while (r.body && bytes.size() < most) {
    auto chunk = r.body->Next(std::min(kKeyReadChunk, most - bytes.size()));
    if (!chunk) {
      err = std::move(chunk.error());
      break;
    }
    if (chunk->empty()) {
      whole = true;
      break;
    }
    bytes.append(*chunk);
  }
  auto ahead = std::make_unique<ReadAheadBody>(std::move(bytes), std::move(err));
  const std::string_view body = ahead->Bytes();
  const bool decodable = whole && !ahead->Bytes().empty();
  r.body = std::move(ahead);
  if (!decodable) return std::nullopt;
  domain::message::UnifiedMessage msg;
  if (!json::Decode(body, domain::message::UnifiedMessageFields(), msg,
                    json::DecodeOptions{.DisallowUnknownFields = true})) {
    return std::nullopt;
  }
  const std::string_view channel =
      channel_override.empty() ? domain::text::TrimSpace(msg.Channel) : channel_override;
  const std::string_view open_id = domain::text::TrimSpace(msg.OpenID);
  if (channel.empty() || open_id.empty() || channel.size() + open_id.size() > kMostUserKeyBytes) {
    return std::nullopt;
  }
  // The channel's length first, so that no two pairs give one key.
  std::string key = "user:" + std::to_string(channel.size()) + ":";
  key.append(channel).append(":").append(open_id);
  return key;
}

WebhookHandler::WebhookHandler(service::dialog::Service& dialog, platform::logging::Logger* logger,
                               AuditRecorder* audit, size_t max_id_bytes)
    : dialog_(dialog),
      logger_(logger),
      audit_(audit),
      max_id_bytes_(max_id_bytes),
      now_(domain::SystemNow) {}

void WebhookHandler::Handle(platform::httpx::ResponseWriter& w, platform::httpx::Request& r) {
  // An empty override keeps the channel named in the body.
  handle(w, r, "");
}

void WebhookHandler::HandleChannel(platform::httpx::ResponseWriter& w, platform::httpx::Request& r,
                                   std::string_view channel) {
  handle(w, r, domain::text::TrimSpace(channel));
}

void WebhookHandler::handle(platform::httpx::ResponseWriter& w, platform::httpx::Request& r,
                            std::string_view channel_override) {
  if (r.method != kAcceptedMethod) {
    auditRejectedRequest(r.ctx, r, cserrors::kHTTPMethodNotAllowed,
                         cserrors::ErrorMsg(cserrors::kHTTPMethodNotAllowed),
                         json::JsonMap{{"method", cutEcho(r.method)}});
    writeError(w, 405, cserrors::kHTTPMethodNotAllowed);
    return;
  }

  domain::message::UnifiedMessage msg;
  if (auto decoded = decodeBody(r, domain::message::UnifiedMessageFields(), msg,
                                json::DecodeOptions{.DisallowUnknownFields = true});
      !decoded) {
    const auto& err = decoded.error();
    const ErrorAnswer answer = undecodableBody(err);
    const std::string_view message = err.kind == json::DecodeFailure::kEmpty
                                         ? kEmptyBodyMessage
                                         : cserrors::ErrorMsg(answer.code);
    auditRejectedRequest(r.ctx, r, answer.code, message,
                         json::JsonMap{{"decode_error", cutEcho(err.error.Text())}});
    writeError(w, answer.status, answer.code, message);
    return;
  }

  domain::text::TrimSpaceInPlace(msg.Channel);
  domain::text::TrimSpaceInPlace(msg.OpenID);
  domain::text::TrimSpaceInPlace(msg.Content);
  if (!channel_override.empty()) msg.Channel = std::string(channel_override);

  if (msg.Channel.empty() || msg.OpenID.empty() || msg.Content.empty()) {
    auditRejectedRequest(
        r.ctx, r, cserrors::kReqMissingFields, cserrors::ErrorMsg(cserrors::kReqMissingFields),
        json::JsonMap{{"channel", cutEcho(msg.Channel)}, {"open_id", cutEcho(msg.OpenID)}});
    writeError(w, 400, cserrors::kReqMissingFields);
    return;
  }

  // The three become keys and copies in every store a turn writes to, so
  // they are bounded before any store sees them.
  if (const std::string_view field = tooLongID(msg, max_id_bytes_); !field.empty()) {
    auditRejectedRequest(r.ctx, r, cserrors::kReqIDTooLong,
                         cserrors::ErrorMsg(cserrors::kReqIDTooLong),
                         json::JsonMap{
                             {"channel", cutEcho(msg.Channel)},
                             {"open_id", cutEcho(msg.OpenID)},
                             {"message_id", cutEcho(msg.MessageID)},
                             {"field", field},
                             {"max_id_bytes", static_cast<int64_t>(max_id_bytes_)},
                         });
    writeError(w, 400, cserrors::kReqIDTooLong);
    return;
  }

  if (msg.Content.size() > kMaxContentBytes) {
    auditRejectedRequest(r.ctx, r, cserrors::kReqContentTooLong, "content truncated",
                         json::JsonMap{
                             {"channel", cutEcho(msg.Channel)},
                             {"open_id", cutEcho(msg.OpenID)},
                             {"original_length", static_cast<int64_t>(msg.Content.size())},
                             {"truncated_length", static_cast<int64_t>(kMaxContentBytes)},
                         });
    // A byte cut: it may split the last multi-byte character.
    msg.Content.resize(kMaxContentBytes);
  }

  if (msg.Timestamp.IsZero()) msg.Timestamp = now_();

  const bool counted = platform::metrics::kEnabled && dialog_metrics_ != nullptr;
  const base::TimePoint start = counted ? clock_->Now() : base::TimePoint{};
  auto result = dialog_.Process(r.ctx, &msg);
  if (!result) {
    if (logger_ != nullptr) {
      logger_->Error("webhook process failed", {{"channel", msg.Channel},
                                                {"open_id", msg.OpenID},
                                                {"message_id", msg.MessageID},
                                                {"error", result.error().Text()},
                                                {"request_id", r.request_id}});
    }
    writeStoreError(w, StoreCall::kWebhookTurn, result.error());
    return;
  }
  if (counted) countTurn(msg.Channel, *result, clock_->Now() - start);

  writeAccepted(w, *result);
}

void WebhookHandler::countTurn(std::string_view channel, const service::dialog::Result& result,
                               std::chrono::nanoseconds took) {
  using Outcome = platform::metrics::DialogMetrics::Outcome;
  const bool handoff = result.Handoff && result.Handoff->ShouldHandoff;
  const Outcome outcome = result.Duplicate ? Outcome::kDuplicate
                          : handoff        ? Outcome::kHandoff
                                           : Outcome::kProcessed;
  dialog_metrics_->Turn(channel, result.Intent ? std::string_view(result.Intent->Intent) : "",
                        outcome, took);
  if (handoff) dialog_metrics_->HandedOff(platform::metrics::DialogMetrics::Handoff::kPolicy);
  if (result.WindowDropped > 0) dialog_metrics_->Truncated(result.WindowDropped);
  if (ticket_metrics_ != nullptr && !result.TicketID.empty()) ticket_metrics_->Created();
}

void WebhookHandler::auditRejectedRequest(const domain::Context& ctx,
                                          const platform::httpx::Request& r, std::string_view code,
                                          std::string_view message, const json::JsonMap& details) {
  if (audit_ == nullptr) return;
  const domain::Instant now = now_();
  json::JsonMap payload{
      {"error_code", code},
      {"message", message},
      {"path", cutEcho(r.path)},
      {"remote_addr", r.remote_addr},
  };
  for (const auto& entry : details) payload[entry.key()] = entry.value();

  // A failing trail must not change the answer.
  (void)audit_->Add(ctx, rejectionEvent(r, now, domain::audit::kTypeWebhookRejected,
                                        domain::audit::kActionReject, std::move(payload)));
}

}  // namespace tolvane::http::handlers
