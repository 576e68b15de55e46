/*
 * Turns a UnifiedMessage into JSON and supplies the table that decodes one. The writer calls run
 * in output order, so the order of the statements is the key order in the text. Both functions
 * spell the same eight keys, so a renamed key has to change in both or a message no longer
 * survives a round trip.
 */
#include "internal/domain/message/message.h"

namespace tolvane::domain::message {

void WriteJSON(json::Writer& w, const UnifiedMessage& m) {
  w.BeginObject();
  w.Key("message_id");
  w.String(m.MessageID);
  w.Key("channel");
  w.String(m.Channel);
  w.Key("open_id");
  w.String(m.OpenID);
  if (!m.UserID.empty()) {
    w.Key("user_id");
    w.String(m.UserID);
  }
  w.Key("content");
  w.String(m.Content);
  if (!m.ContentType.empty()) {
    w.Key("content_type");
    w.String(m.ContentType);
  }
  w.Key("timestamp");
  w.Time(m.Timestamp);
  if (!m.ReplyTo.empty()) {
    w.Key("reply_to");
    w.String(m.ReplyTo);
  }
  w.EndObject();
}

const json::FieldTable<UnifiedMessage>& UnifiedMessageFields() {
  // Built on the first call and shared by all later ones; initialisation of a function-local
  // static is thread-safe.
  static const json::FieldTable<UnifiedMessage> kFields = [] {
    json::FieldTable<UnifiedMessage> t;
    t.Text("message_id", &UnifiedMessage::MessageID)
        .Text("channel", &UnifiedMessage::Channel)
        .Text("open_id", &UnifiedMessage::OpenID)
        .Text("user_id", &UnifiedMessage::UserID)
        .Text("content", &UnifiedMessage::Content)
        .Text("content_type", &UnifiedMessage::ContentType)
        .Time("timestamp", &UnifiedMessage::Timestamp)
        .Text("reply_to", &UnifiedMessage::ReplyTo);
    return t;
  }();
  return kFields;
}

}  // namespace tolvane::domain::message
