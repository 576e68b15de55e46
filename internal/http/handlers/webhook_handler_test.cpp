/*
 * Runs webhook requests through the handler and checks three things together: the answer, the
 * handler's audit trail and what the dialog pipeline stored. The fixture wires the real pipeline
 * to memory stores, and its post() picks the plain or the channel route. Tests that need a broken
 * store, another id bound or another trail build their own handler. Many tests loop over a table
 * of cases that share one fixture, so they compare counts taken before a case or give a case its
 * own open_id. The last part tests webhookUserKey on its own, including that the body can be read
 * again afterwards.
 */
#include "internal/http/handlers/webhook_handler.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/domain/error/cserrors/codes.h"
#include "internal/domain/json/writer.h"
#include "internal/http/handlers/testing_test.h"
#include "internal/platform/httpx/limits.h"
#include "internal/platform/httpx/testing_test.h"
#include "internal/service/handoff/handoff.h"
#include "internal/service/intent/intent.h"
#include "internal/store/memory/audit_store.h"
#include "internal/store/memory/dedup_store.h"
#include "internal/store/memory/session_store.h"
#include "internal/store/memory/ticket_store.h"

namespace tolvane::http::handlers {
namespace {

using domain::Instant;
using platform::httpx::testing::newRequest;
using platform::httpx::testing::RecordingWriter;
using testing::errorBody;
using testing::FailingAudit;

// The handler's clock and the pipeline's, kept apart to see which one stamps.
constexpr Instant kHandlerNow = Instant::FromUnix(1777606985, 123456789, 8 * 3600);
// This is 6985 seconds before kHandlerNow, so a time taken from the wrong clock can't compare
// equal.
constexpr Instant kDialogNow = Instant::FromUnix(1777600000, 0);

// A session store that fails every call, to break the pipeline.
class FailingSessions final : public domain::session::SessionRepository {
 public:
  // The code travels with each failure, so a test can choose which kind of store error the handler
  // has to map to an answer.
  explicit FailingSessions(domain::ErrorCode code = domain::ErrorCode::kGeneric) : code_(code) {}

  // domain::session::SessionRepository
  domain::Result<domain::session::Session> GetByID(const domain::Context&,
                                                   const std::string&) override {
    return domain::Fail("session store down", code_);
  }
  domain::Result<domain::session::Session> GetOrCreate(const domain::Context&, const std::string&,
                                                       const std::string&, Instant) override {
    return domain::Fail("session store down", code_);
  }
  domain::Result<> Save(const domain::Context&, domain::session::Session) override {
    return domain::Fail("session store down", code_);
  }

 private:
  domain::ErrorCode code_;
};

// The real pipeline over the memory stores; the handler's events go to a
// trail of their own so that the pipeline's "message_processed" events stay
// out of the way.
class WebhookTest : public ::testing::Test {
 protected:
  // Runs after the members below are built, so both clocks are replaced before a test body sends
  // its first request.
  WebhookTest() {
    dialog_.SetClock([] { return kDialogNow; });
    handler_.SetClock([] { return kHandlerNow; });
  }

  RecordingWriter post(std::string body, std::string_view channel = {},
                       std::string method = "POST") {
    RecordingWriter w;
    auto r = newRequest(std::move(method), "/api/v1/customer-service/webhook", std::move(body));
    // A default-made view has a null data pointer, while a literal such as " " has not. Testing
    // the pointer rather than emptiness lets a test send a blank channel name down the channel
    // route.
    if (channel.data() == nullptr) {
      handler_.Handle(w, r);
    } else {
      handler_.HandleChannel(w, r, channel);
    }
    return w;
  }

  // The stored session named by a 200 answer.
  domain::session::Session sessionOf(const RecordingWriter& w) {
    auto v = boost::json::parse(w.body());
    auto s = sessions_.GetByID({}, std::string(v.at("session_id").as_string()));
    // ASSERT_TRUE can't be used here, since it returns without a value and this function has one
    // to return. A missing session is therefore recorded as a failure and an empty session handed
    // back, and the caller goes on.
    EXPECT_TRUE(s.has_value());
    return s ? *s : domain::session::Session{};
  }

  store::memory::SessionStore sessions_;
  store::memory::AuditStore dialog_audit_;
  store::memory::TicketStore tickets_;
  store::memory::DedupStore dedup_;
  service::intent::Service intent_;
  service::handoff::Service handoff_;
  // The order of the members matters: the pipeline refers to the stores and services above it, and
  // the handler to the pipeline and to events_. Built top down and destroyed bottom up, nothing is
  // left referring to a destroyed member.
  service::dialog::Service dialog_{sessions_, dialog_audit_, &tickets_, &dedup_, intent_, handoff_};
  store::memory::AuditStore events_;
  WebhookHandler handler_{dialog_, nullptr, &events_};
};

TEST_F(WebhookTest, RefusedRequestsAnswerAndLeaveOneEvent) {
  struct Case {
    const char* name;
    const char* method;
    const char* body;
    int status;
    const char* code;
    const char* message;
    const char* detail_key;    // the case's own payload key
    const char* detail_value;  // nullptr: any text
  };
  const Case cases[] = {
      {"get", "GET", R"({"channel":"web","open_id":"u1","content":"hi"})", 405, "CS_HTTP_405",
       "method not allowed", "method", "GET"},
      {"lower-case post", "post", R"({"channel":"web","open_id":"u1","content":"hi"})", 405,
       "CS_HTTP_405", "method not allowed", "method", "post"},
      {"empty body", "POST", "", 400, "CS_REQ_4001", "empty body", "decode_error", nullptr},
      {"white space body", "POST", " \r\n\t ", 400, "CS_REQ_4001", "empty body", "decode_error",
       nullptr},
      {"empty object", "POST", "{}", 400, "CS_REQ_4002",
       "channel, open_id and content are required", "channel", ""},
      {"null", "POST", "null", 400, "CS_REQ_4002", "channel, open_id and content are required",
       "open_id", ""},
      {"blank content", "POST", R"({"channel":"web","open_id":"u1","content":" \u3000 "})", 400,
       "CS_REQ_4002", "channel, open_id and content are required", "open_id", "u1"},
      {"unknown key", "POST", R"({"channel":"web","open_id":"u1","content":"hi","extra":1})", 400,
       "CS_REQ_4001", "invalid JSON", "decode_error", nullptr},
      {"numeric timestamp", "POST",
       R"({"channel":"web","open_id":"u1","content":"hi","timestamp":1777606985})", 400,
       "CS_REQ_4001", "invalid JSON", "decode_error", nullptr},
      {"bad timestamp text", "POST",
       R"({"channel":"web","open_id":"u1","content":"hi","timestamp":"yesterday"})", 400,
       "CS_REQ_4001", "invalid JSON", "decode_error", nullptr},
      {"wrong type", "POST", R"({"channel":7,"open_id":"u1","content":"hi"})", 400, "CS_REQ_4001",
       "invalid JSON", "decode_error", nullptr},
      {"cut off", "POST", R"({"channel":"web","open_id")", 400, "CS_REQ_4001", "invalid JSON",
       "decode_error", nullptr},
      {"array", "POST", "[]", 400, "CS_REQ_4001", "invalid JSON", "decode_error", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The trail is shared by the cases, so each one is measured against the count it starts from.
    const size_t before = events_.Events().size();
    auto w = post(c.body, {}, c.method);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.header("Content-Type"), "application/json");
    EXPECT_EQ(w.body(), errorBody(c.code, c.message));

    auto events = events_.Events();
    ASSERT_EQ(events.size(), before + 1);
    const auto& p = *events.back().Payload;
    EXPECT_EQ(p.at("error_code").as_string(), c.code);
    EXPECT_EQ(p.at("message").as_string(), c.message);
    // Stops the test before at() would throw on a missing key. An expected "" still requires the
    // key: an absent channel is reported as an empty text, not left out.
    ASSERT_TRUE(p.contains(c.detail_key));
    if (c.detail_value != nullptr) {
      EXPECT_EQ(p.at(c.detail_key).as_string(), c.detail_value);
    } else {
      EXPECT_FALSE(p.at(c.detail_key).as_string().empty());
    }
  }
  EXPECT_TRUE(dialog_audit_.Events().empty()) << "no refused request reaches the pipeline";
}

// Texts the client chose reach a rejection event cut to 256 bytes, ending
// before a character rather than inside one; the answers stay those of short
// texts.
TEST_F(WebhookTest, EchoedTextsAreCutTo256BytesInTheEvent) {
  const std::string path = "/api/v1/customer-service/webhook";
  const std::string long_path = path + "/" + std::string(500'000, 'c');
  std::string zh_path = path + "/";  // 33 bytes, then 3-byte characters
  std::string zh_kept;
  for (int i = 0; i < 1000; ++i) zh_path += "\u6e20";
  // The prefix takes 33 bytes and 74 characters take 222, together 255. A 75th character would end
  // at byte 258, past the bound of 256, so it is dropped whole.
  for (int i = 0; i < 74; ++i) zh_kept += "\u6e20";
  const std::string big(300'000, 'u');
  // The blank content makes the message fail the check for required fields, which comes before the
  // check of id lengths; otherwise these ids would be refused as too long. The space before the
  // open_id is trimmed before the text is echoed, so the expected value starts at the slash.
  std::string body_of_long_ids =
      R"({"channel":")" + big + R"(","open_id":" )" + zh_path + R"(","content":" "})";
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::string body;
    int status;
    const char* code;
    std::map<std::string, std::string> want;  // payload texts expected exactly
  };
  // In ASCII texts the cut falls at exactly 256 bytes. In the Chinese ones it falls at 255, in the
  // path as well as in the open_id, since both are made from the same text.
  const Case cases[] = {
      {"long path",
       "GET",
       long_path,
       "",
       405,
       "CS_HTTP_405",
       {{"path", long_path.substr(0, 256)}, {"method", "GET"}}},
      {"long path of chinese",
       "GET",
       zh_path,
       "",
       405,
       "CS_HTTP_405",
       {{"path", path + "/" + zh_kept}}},
      {"long method",
       std::string(300, 'X'),
       path,
       "",
       405,
       "CS_HTTP_405",
       {{"method", std::string(256, 'X')}, {"path", path}}},
      {"long unknown key", "POST", path, R"({")" + big + R"(":1})", 400, "CS_REQ_4001", {}},
      {"long channel and open id, no content",
       "POST",
       path,
       body_of_long_ids,
       400,
       "CS_REQ_4002",
       {{"channel", big.substr(0, 256)}, {"open_id", zh_path.substr(0, 255)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = events_.Events().size();
    RecordingWriter w;
    auto r = newRequest(c.method, c.path, c.body);
    handler_.Handle(w, r);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), errorBody(c.code, domain::cserrors::ErrorMsg(c.code)));

    const auto events = events_.Events();
    ASSERT_EQ(events.size(), before + 1);
    const auto& p = *events.back().Payload;
    for (const auto& entry : p) {
      SCOPED_TRACE(std::string(entry.key()));
      // Holds for the refusals in this table, whose details are texts. Refusals for long ids and
      // the event of a cut content carry numbers too, so such cases could not simply be added
      // here.
      ASSERT_TRUE(entry.value().is_string());
      EXPECT_LE(entry.value().get_string().size(), 256u);
    }
    for (const auto& [key, value] : c.want) {
      SCOPED_TRACE(key);
      ASSERT_TRUE(p.contains(key));
      EXPECT_EQ(p.at(key).as_string(), value);
    }
    // The case of the long unknown key names no exact text, because the decoder words the message.
    // The message must exceed the bound before the cut, which the 300,000-byte key brings about,
    // and so fill it exactly.
    if (c.want.empty()) {
      EXPECT_EQ(p.at("decode_error").as_string().size(), 256u);
    }
  }
}

// The method is refused before the body is looked at, so an empty body is enough. The whole event
// is checked here, where the table above looks at the payload alone.
TEST_F(WebhookTest, RejectionEventShape) {
  RecordingWriter w;
  auto r = newRequest("PUT", "/api/v1/customer-service/webhook/web", "", "[::1]:8080");
  handler_.HandleChannel(w, r, "web");
  ASSERT_EQ(w.status(), 405);

  auto events = events_.Events();
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  // "audit-" and the reading in nanoseconds, moved on past ids handed out
  // earlier in this process when they share the reading.
  ASSERT_EQ(e.ID.rfind("audit-", 0), 0u) << e.ID;
  EXPECT_GE(std::stoll(e.ID.substr(6)), kHandlerNow.UnixNano()) << e.ID;
  EXPECT_EQ(e.Type, "webhook_rejected");
  EXPECT_EQ(e.Action, "reject");
  EXPECT_EQ(e.ActorID, "system");
  EXPECT_EQ(e.SourceIP, "[::1]");
  EXPECT_EQ(e.CreatedAt, kHandlerNow);
  EXPECT_EQ(e.SessionID, "");
  EXPECT_EQ(e.TicketID, "");
  // Empty although the path names "web": a refusal describes the request in its payload and leaves
  // the event's own conversation fields unset.
  EXPECT_EQ(e.Channel, "");
  EXPECT_EQ(e.OpenID, "");
  std::string payload;
  domain::json::Writer(payload).Object(*e.Payload);
  // The handler adds "method" after the common keys, yet it is expected between "message" and
  // "path": the keys are written in ascending order.
  EXPECT_EQ(payload,
            R"({"error_code":"CS_HTTP_405","message":"method not allowed","method":"PUT",)"
            R"("path":"/api/v1/customer-service/webhook/web","remote_addr":"[::1]:8080"})");
}

TEST_F(WebhookTest, AcceptedMessageAnswersWithSortedSixKeys) {
  // In this raw string \t and \n are JSON escapes, so the decoder produces a real tab and line
  // feed around the open_id, and the handler trims them.
  auto w = post(R"({"channel":" web ","open_id":"\tu1\n","content":" hello ","message_id":"m1"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.header("Content-Type"), "application/json");
  auto v = boost::json::parse(w.body());
  const std::string sid(v.at("session_id").as_string());
  // The reply and the session id are taken from the answer itself, since this test does not fix
  // their values. The rest, with the order of the keys and the closing line feed, must match byte
  // for byte.
  std::string want = R"({"handoff":false,"intent":"general","received":true,"reply":)";
  domain::json::AppendQuoted(want, v.at("reply").as_string());
  want += R"(,"session_id":)";
  domain::json::AppendQuoted(want, sid);
  want += ",\"ticket_id\":\"\"}\n";
  EXPECT_EQ(w.body(), want);
  EXPECT_FALSE(sid.empty());

  auto s = sessionOf(w);
  EXPECT_EQ(s.Channel, "web");
  EXPECT_EQ(s.OpenID, "u1");
  // Guards the front() below, which is undefined on an empty container.
  ASSERT_FALSE(s.Context.empty());
  EXPECT_EQ(s.Context.front().Content, "hello");
  // An accepted message within the bounds leaves nothing in the handler's trail; the pipeline
  // writes to its own.
  EXPECT_TRUE(events_.Events().empty());
}

TEST_F(WebhookTest, HandoffAnswerCarriesTheTicket) {
  // The content asks for a human agent. The id in the answer is then looked up in the ticket
  // store, to show that it names a stored ticket and isn't merely a non-empty text.
  auto w = post(R"({"channel":"web","open_id":"u1","content":"转人工"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  auto v = boost::json::parse(w.body());
  EXPECT_EQ(v.at("handoff").as_bool(), true);
  EXPECT_EQ(v.at("intent").as_string(), "handoff");
  const std::string ticket(v.at("ticket_id").as_string());
  ASSERT_FALSE(ticket.empty());
  EXPECT_TRUE(tickets_.GetByID({}, ticket).has_value());
}

TEST_F(WebhookTest, CapitalisedKeysAreAccepted) {
  // The decoder refuses unknown keys, so a 200 shows that these spellings were matched to the
  // known fields without regard to case.
  auto w = post(R"({"CHANNEL":"web","OPEN_ID":"u1","CONTENT":"hi","Message_Id":"m1"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(sessionOf(w).OpenID, "u1");
}

TEST_F(WebhookTest, MissingTimestampTakesTheHandlersClock) {
  struct Case {
    const char* name;
    const char* timestamp_member;
    Instant want;
  };
  // A null timestamp decodes and leaves the field at zero, just as a missing one does, so both get
  // the handler's time. Were the pipeline to stamp them, kDialogNow would appear instead. A given
  // time must pass through untouched.
  const Case cases[] = {
      {"missing", "", kHandlerNow},
      {"null", R"(,"timestamp":null)", kHandlerNow},
      {"given", R"(,"timestamp":"2026-01-02T03:04:05Z")", Instant::FromUnix(1767323045, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's name serves as open_id, which gives each case a session of its own; the first
    // context entry is then the message just sent.
    auto w = post(std::string(R"({"channel":"web","open_id":")") + c.name + R"(","content":"hi")" +
                  c.timestamp_member + "}");
    ASSERT_EQ(w.status(), 200) << w.body();
    auto s = sessionOf(w);
    ASSERT_FALSE(s.Context.empty());
    EXPECT_EQ(s.Context.front().Timestamp, c.want);
  }
}

TEST_F(WebhookTest, LongContentIsCutAtByte2000WithAnEvent) {
  std::string chinese;
  for (int i = 0; i < 700; ++i) chinese += "\u4e2d";  // 3 bytes each
  struct Case {
    const char* name;
    std::string content;
    int64_t original_length;
  };
  // 700 characters of 3 bytes make 2100 bytes. The cut at 2000 keeps 666 whole characters (1998
  // bytes) and two bytes of the next one.
  const Case cases[] = {
      {"ascii", std::string(2001, 'a'), 2001},
      {"chinese", chinese, 2100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = events_.Events().size();
    std::string body = R"({"channel":"web","open_id":")" + std::string(c.name) + R"(","content":)";
    domain::json::AppendQuoted(body, c.content);
    body += "}";
    auto w = post(body);
    ASSERT_EQ(w.status(), 200) << w.body();

    auto s = sessionOf(w);
    ASSERT_FALSE(s.Context.empty());
    // Compared as bytes, so the split last character of the Chinese case is part of what is
    // expected.
    EXPECT_EQ(s.Context.front().Content, c.content.substr(0, 2000));

    auto events = events_.Events();
    ASSERT_EQ(events.size(), before + 1);
    std::string payload;
    domain::json::Writer(payload).Object(*events.back().Payload);
    // The lengths appear as JSON numbers, without quotes. A cut is recorded in the same trail as
    // the refusals, though the request goes on and is answered with 200.
    EXPECT_EQ(payload, std::string(R"({"channel":"web","error_code":"CS_REQ_4003",)") +
                           R"("message":"content truncated","open_id":")" + c.name +
                           R"(","original_length":)" + std::to_string(c.original_length) +
                           R"(,"path":"/api/v1/customer-service/webhook",)" +
                           R"("remote_addr":"10.0.0.7:51234","truncated_length":2000})");
  }
  // Exactly the limit is no cut.
  auto w =
      post(R"({"channel":"web","open_id":"exact","content":")" + std::string(2000, 'b') + "\"}");
  ASSERT_EQ(w.status(), 200);
  EXPECT_EQ(sessionOf(w).Context.front().Content.size(), 2000u);
  // Still the two events of the cases above, so the content of exactly 2000 bytes added none.
  EXPECT_EQ(events_.Events().size(), 2u);
}

// Channel, open_id and message_id are bounded in bytes after trimming (the
// message id is not trimmed) and after the path's channel replaced the
// body's; the bound is checked after the required fields and before the
// content is cut, and a refusal touches no store.
TEST_F(WebhookTest, IDsOverTheBoundAreRefusedBeforeAnyStore) {
  const auto n = [](size_t count, char c) { return std::string(count, c); };
  std::string zh85, zh86;  // 255 and 258 bytes
  for (int i = 0; i < 85; ++i) zh85 += "\u4e2d";
  zh86 = zh85 + "\u4e2d";
  // The values are quoted by the JSON writer, so a tab or other control character in an id still
  // gives a valid body.
  const auto body = [](std::string channel, std::string open_id, std::string message_id,
                       std::string content = "hi") {
    std::string b = "{";
    b += R"("channel":)";
    domain::json::AppendQuoted(b, channel);
    b += R"(,"open_id":)";
    domain::json::AppendQuoted(b, open_id);
    b += R"(,"message_id":)";
    domain::json::AppendQuoted(b, message_id);
    b += R"(,"content":)";
    domain::json::AppendQuoted(b, content);
    return b + "}";
  };
  struct Case {
    const char* name;
    std::string body;
    std::string_view path_channel;  // null: the plain route
    const char* code;               // nullptr: accepted
    const char* field;              // the refusal's "field"
  };
  // Kept in a variable because the case holds just a view of it; a temporary string would be
  // destroyed once the table is built.
  const std::string long_path_channel = n(257, 'p');
  // The untrimmed message_id has 1 + 255 + 1 = 257 bytes, one over the bound, though it would fit
  // if trimmed; the channel and open_id of the case before it do fit once trimmed. When several
  // ids are too long, the first in the order channel, open_id, message_id is named. The last two
  // cases pin the order of the checks: a blank content is reported before a long channel, and a
  // long open_id before an overlong content.
  const Case cases[] = {
      {"all at the bound", body(n(256, 'c'), n(256, 'u'), n(256, 'm')), {}, nullptr, nullptr},
      {"channel over", body(n(257, 'c'), "u1", "m1"), {}, "CS_REQ_4011", "channel"},
      {"open_id over", body("web", n(257, 'u'), "m2"), {}, "CS_REQ_4011", "open_id"},
      {"message_id over", body("web", "u3", n(257, 'm')), {}, "CS_REQ_4011", "message_id"},
      {"all over, the first named",
       body(n(300, 'c'), n(300, 'u'), n(300, 'm')),
       {},
       "CS_REQ_4011",
       "channel"},
      {"trimmed to the bound",
       body(" " + n(256, 'c') + "\t", "\u3000" + n(256, 'v'), "m4"),
       {},
       nullptr,
       nullptr},
      {"message_id is not trimmed",
       body("web", "u5", " " + n(255, 'm') + " "),
       {},
       "CS_REQ_4011",
       "message_id"},
      {"255 bytes of chinese", body("web", zh85, "m6"), {}, nullptr, nullptr},
      {"258 bytes of chinese", body("web", zh86, "m7"), {}, "CS_REQ_4011", "open_id"},
      {"long path channel", body("web", "u8", "m8"), long_path_channel, "CS_REQ_4011", "channel"},
      {"long body channel replaced by the path's", body(n(300, 'c'), "u9", "m9"), "web", nullptr,
       nullptr},
      {"required fields first", body(n(300, 'c'), "u10", "m10", " "), {}, "CS_REQ_4002", nullptr},
      {"before the content is cut",
       body("web", n(257, 'u'), "m11", n(2001, 'x')),
       {},
       "CS_REQ_4011",
       "open_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Accepted cases make these stores grow, so the sizes are taken anew for each case.
    const size_t events = events_.Size();
    const size_t sessions = sessions_.Size();
    const size_t records = dedup_.Size();
    const size_t turns = dialog_audit_.Size();
    auto w = post(c.body, c.path_channel);
    if (c.code == nullptr) {
      EXPECT_EQ(w.status(), 200) << w.body();
      EXPECT_EQ(events_.Size(), events);
      continue;
    }
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.body(), errorBody(c.code, domain::cserrors::ErrorMsg(c.code)));
    // Unchanged sizes in the sessions, the dedup records and the pipeline's trail show that the
    // refusal came before the pipeline ran.
    EXPECT_EQ(sessions_.Size(), sessions);
    EXPECT_EQ(dedup_.Size(), records);
    EXPECT_EQ(dialog_audit_.Size(), turns);
    const auto all = events_.Events();
    ASSERT_EQ(all.size(), events + 1);  // no truncation event besides
    const auto& p = *all.back().Payload;
    EXPECT_EQ(p.at("error_code").as_string(), c.code);
    // The case refused for missing fields has no "field" entry to compare.
    if (c.field != nullptr) {
      EXPECT_EQ(p.at("field").as_string(), c.field);
    }
  }
}

TEST_F(WebhookTest, IDRefusalEventShape) {
  auto w = post(R"({"channel":"web","open_id":")" + std::string(300, 'u') +
                R"(","message_id":"m-1","content":"hi"})");
  ASSERT_EQ(w.status(), 400);
  const auto events = events_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "webhook_rejected");
  std::string payload;
  domain::json::Writer(payload).Object(*events[0].Payload);
  // The bound is the handler's default, written as a number. Of the 300 bytes of the open_id 256
  // are kept, while the short ids are echoed whole.
  EXPECT_EQ(payload, R"({"channel":"web","error_code":"CS_REQ_4011","field":"open_id",)"
                     R"("max_id_bytes":256,"message":"channel, open_id or message_id too long",)"
                     R"("message_id":"m-1","open_id":")" +
                         std::string(256, 'u') +
                         R"(","path":"/api/v1/customer-service/webhook",)"
                         R"("remote_addr":"10.0.0.7:51234"})");
}

// A bound set above 256 bytes: such ids are taken in, and the truncation
// event still keeps at most 256 bytes of each.
TEST_F(WebhookTest, AWiderBoundTakesLongerIDsAndTheirEventsStayCut) {
  // Shares the fixture's pipeline and trail, but its clock is not replaced, so nothing here may
  // depend on the event's time.
  WebhookHandler wide(dialog_, nullptr, &events_, 1000);
  RecordingWriter w;
  // The open_id has exactly the 1000 bytes this handler allows. The content of 2001 bytes is there
  // to cause an event, since an accepted message would otherwise leave none to inspect.
  auto r = newRequest("POST", "/api/v1/customer-service/webhook",
                      R"({"channel":")" + std::string(600, 'c') + R"(","open_id":")" +
                          std::string(1000, 'u') + R"(","content":")" + std::string(2001, 'x') +
                          R"("})");
  wide.Handle(w, r);
  ASSERT_EQ(w.status(), 200) << w.body();
  const auto events = events_.Events();
  ASSERT_EQ(events.size(), 1u);
  const auto& p = *events[0].Payload;
  EXPECT_EQ(p.at("error_code").as_string(), "CS_REQ_4003");
  // The cut of echoed texts stays at 256 bytes and does not follow the handler's own bound for
  // ids.
  EXPECT_EQ(p.at("channel").as_string(), std::string(256, 'c'));
  EXPECT_EQ(p.at("open_id").as_string(), std::string(256, 'u'));

  RecordingWriter over;
  auto r2 = newRequest(
      "POST", "/api/v1/customer-service/webhook",
      R"({"channel":"web","open_id":")" + std::string(1001, 'u') + R"(","content":"hi"})");
  // One byte over the wider bound is refused, so the bound was raised and not switched off.
  wide.Handle(over, r2);
  EXPECT_EQ(over.status(), 400);
}

TEST_F(WebhookTest, ChannelRouteOverridesTheBody) {
  struct Case {
    const char* name;
    const char* body;
    std::string_view path_channel;
    const char* want_channel;  // nullptr: refused with CS_REQ_4002
  };
  // A path channel of spaces trims to nothing and then does not override, so the body's "app"
  // stands. Without a channel in the body either, the message lacks a required field. The blank
  // names are literals with a non-null pointer, so post() still sends them down the channel route.
  const Case cases[] = {
      {"path wins", R"({"channel":"app","open_id":"u1","content":"hi"})", "web", "web"},
      {"path trimmed", R"({"channel":"app","open_id":"u2","content":"hi"})", " web\t", "web"},
      {"no body channel", R"({"open_id":"u3","content":"hi"})", "wechat", "wechat"},
      {"blank path channel", R"({"channel":"app","open_id":"u4","content":"hi"})", "  ", "app"},
      {"blank both", R"({"open_id":"u5","content":"hi"})", " ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = post(c.body, c.path_channel);
    if (c.want_channel == nullptr) {
      EXPECT_EQ(w.status(), 400);
      EXPECT_EQ(w.body(), errorBody("CS_REQ_4002", "channel, open_id and content are required"));
      continue;
    }
    ASSERT_EQ(w.status(), 200) << w.body();
    EXPECT_EQ(sessionOf(w).Channel, c.want_channel);
  }
}

TEST_F(WebhookTest, BodyOverTheLimitIs413) {
  const std::string body = R"({"channel":"web","open_id":"u1","content":"hi"})";
  struct Case {
    int64_t limit;
    int status;
  };
  // The body has 47 bytes: a limit of 47 lets it pass and 46 is one too few. A limit of 8 ends the
  // reading near the start of the object.
  const Case cases[] = {
      {static_cast<int64_t>(body.size()), 200},
      {static_cast<int64_t>(body.size()) - 1, 413},
      {8, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    // The limit wraps the handler but does not answer by itself: its error surfaces while the
    // handler reads the body. The handler then answers 413 and leaves its usual event, as the
    // checks below require.
    auto limited = platform::httpx::WithBodyLimit(
        [this](platform::httpx::ResponseWriter& w, platform::httpx::Request& r) {
          handler_.Handle(w, r);
        },
        c.limit);
    RecordingWriter w;
    auto r = newRequest("POST", "/api/v1/customer-service/webhook", body);
    limited(w, r);
    EXPECT_EQ(w.status(), c.status) << w.body();
    if (c.status == 413) {
      EXPECT_EQ(w.body(), errorBody("CS_REQ_4131", "request body too large"));
      const auto events = events_.Events();
      ASSERT_FALSE(events.empty());
      const auto& p = *events.back().Payload;
      EXPECT_EQ(p.at("error_code").as_string(), "CS_REQ_4131");
      EXPECT_TRUE(p.contains("decode_error"));
    }
  }
}

TEST_F(WebhookTest, FailingOrAbsentAuditTrailChangesNoAnswer) {
  FailingAudit failing;
  struct Case {
    const char* method;
    const char* body;
    int status;
  };
  const Case cases[] = {
      {"GET", "", 405},
      {"POST", "", 400},
      {"POST", "{}", 400},
      {"POST",
       R"({"channel":"web","open_id":"u1","content":")"
       "x"
       R"("})",
       200},
  };
  // The casts give both list elements one type; FailingAudit* and nullptr_t could not form a
  // single list to loop over. The first pass has a trail that returns errors, the second has none.
  for (AuditRecorder* audit :
       {static_cast<AuditRecorder*>(&failing), static_cast<AuditRecorder*>(nullptr)}) {
    WebhookHandler h(dialog_, nullptr, audit);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.method) + " " + c.body);
      RecordingWriter w;
      auto r = newRequest(c.method, "/api/v1/customer-service/webhook", c.body);
      h.Handle(w, r);
      EXPECT_EQ(w.status(), c.status) << w.body();
    }
  }
  // The three refused requests of the first pass. The accepted message calls no trail, and the
  // second pass has none to call.
  EXPECT_EQ(failing.calls, 3);
}

TEST(WebhookFailure, PipelineErrorIs500WithOneLogLine) {
  FailingSessions sessions;
  store::memory::AuditStore dialog_audit;
  service::intent::Service intent;
  service::handoff::Service handoff;
  // The two null pointers are the ticket and dedup stores; the session store already fails, and
  // that is the failure under test.
  service::dialog::Service dialog(sessions, dialog_audit, nullptr, nullptr, intent, handoff);
  std::FILE* log_file = std::tmpfile();
  ASSERT_NE(log_file, nullptr);
  // The logger has a clock of its own, fixed here because the expected line contains the time. The
  // handler's clock is left as it is and does not show in the result.
  platform::logging::Logger logger(log_file, [] { return kHandlerNow; });
  store::memory::AuditStore events;
  WebhookHandler h(dialog, &logger, &events);

  RecordingWriter w;
  auto r = newRequest("POST", "/api/v1/customer-service/webhook",
                      R"({"channel":"web","open_id":"u1","content":"hi","message_id":"m-9"})");
  r.request_id = "req-9";  // as the router's outermost layer sets it
  h.Handle(w, r);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), errorBody("CS_SYS_5001", "internal server error"));
  // An event stands for a refused request or a cut content. This message was neither, so its
  // failure is found in the log alone.
  EXPECT_TRUE(events.Events().empty());

  // Goes back to the start for reading. C also demands a positioning call or a flush between
  // writing to a stream and reading from it.
  std::rewind(log_file);
  std::string logged;
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, log_file)) > 0;) logged.append(buf, n);
  // The logger was given this file, so `h` must not be used for another failing request from here
  // on; the handler below has no logger.
  std::fclose(log_file);
  // Comparing the whole file also shows that exactly one line was written. The error text is the
  // store's own, which the client does not get to see: the answer above says "internal server
  // error".
  EXPECT_EQ(logged, R"({"time":"2026-05-01T11:43:05.123456789+08:00","level":"ERROR",)"
                    R"("msg":"webhook process failed","channel":"web","open_id":"u1",)"
                    R"("message_id":"m-9","error":"session store down","request_id":"req-9"})"
                    "\n");

  // Without a logger the answer is the same.
  WebhookHandler quiet(dialog, nullptr, nullptr);
  RecordingWriter w2;
  auto r2 = newRequest("POST", "/api/v1/customer-service/webhook",
                       R"({"channel":"web","open_id":"u1","content":"hi"})");
  quiet.Handle(w2, r2);
  EXPECT_EQ(w2.status(), 500);
}

TEST(WebhookFailure, OnlyABusyStoreIs503WithRetryAfter) {
  struct Case {
    domain::ErrorCode failure;
    int status;
    const char* code;
    const char* message;
    std::string_view retry_after;
  };
  // An unavailable store and a passed deadline may sound temporary too, but they must stay 500 and
  // carry no Retry-After value; kBusy alone invites the client to try again after "1".
  const Case cases[] = {
      {domain::ErrorCode::kBusy, 503, "CS_SYS_5031", "service busy, retry later", "1"},
      {domain::ErrorCode::kUnavailable, 500, "CS_SYS_5001", "internal server error", ""},
      {domain::ErrorCode::kDeadlineExceeded, 500, "CS_SYS_5001", "internal server error", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.failure));
    FailingSessions sessions(c.failure);
    store::memory::AuditStore dialog_audit;
    service::intent::Service intent;
    service::handoff::Service handoff;
    service::dialog::Service dialog(sessions, dialog_audit, nullptr, nullptr, intent, handoff);
    WebhookHandler h(dialog, nullptr, nullptr);
    RecordingWriter w;
    auto r = newRequest("POST", "/api/v1/customer-service/webhook",
                        R"({"channel":"web","open_id":"u1","content":"hi","message_id":"m-1"})");
    h.Handle(w, r);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), errorBody(c.code, c.message));
    EXPECT_EQ(w.header("Retry-After"), c.retry_after);
  }
}

}  // namespace
}  // namespace tolvane::http::handlers

namespace tolvane::http::handlers {
namespace {

// A body that yields its bytes and then fails, as the server's reader does
// past its own bound.
class FailingBody final : public platform::httpx::BodyReader {
 public:
  explicit FailingBody(std::string bytes) : bytes_(std::move(bytes)) {}
  // platform::httpx::BodyReader
  domain::Result<std::string_view> Next(size_t max_bytes) override {
    // The failure comes in a call of its own, after the last bytes were handed out, and comes
    // again on further calls because the position no longer moves.
    if (pos_ == bytes_.size()) {
      return domain::Fail(
          domain::Error("http: request body too large", domain::ErrorCode::kTooLarge));
    }
    const size_t n = std::min(max_bytes, bytes_.size() - pos_);
    // The position moves first, so the chunk starts at pos_ - n. The view points into bytes_ and
    // is valid while this reader lives.
    pos_ += n;
    return std::string_view(bytes_).substr(pos_ - n, n);
  }

 private:
  std::string bytes_;
  size_t pos_ = 0;
};

TEST(WebhookUserKey, NamesTheSenderOrNoneAndLeavesTheBodyAsSent) {
  struct Case {
    std::string name;
    std::string body;
    std::string channel_override;
    int64_t bound;
    bool inner_fails;  // the body's own reader fails after its bytes
    std::optional<std::string> key;
  };
  const std::string msg = R"({"channel":" web ","open_id":"u1 ","content":"hi"})";
  // The open_id has 1022 bytes. With the body's "web" the two ids make 1025, one over
  // kMostUserKeyBytes; with "wb" from the path they make exactly 1024 and a key is given. The
  // bound counts the ids alone: that key, with its prefix "user:2:wb:" of 10 bytes, is 1032 bytes
  // long.
  const std::string long_id = R"({"channel":"web","open_id":")" + std::string(1022, 'x') + R"("})";
  // `msg` has 50 bytes. With a bound of 50 one more byte may be asked for, and finding the end
  // there proves the body complete. With a bound of 49 the reading stops after 50 bytes without
  // having seen the end, so no key is given. The content plays no part: the 1024-byte case has
  // none and still gets its key, although the handler would refuse such a message.
  const std::vector<Case> cases = {
      {"trimmed fields", msg, "", 0, false, "user:3:web:u1"},
      {"the path's channel first", msg, "mail", 0, false, "user:4:mail:u1"},
      {"a body of exactly the bound", msg, "", static_cast<int64_t>(msg.size()), false,
       "user:3:web:u1"},
      {"a byte past the bound", msg, "", static_cast<int64_t>(msg.size()) - 1, false, std::nullopt},
      {"the reader's own failure", msg, "", 0, true, std::nullopt},
      {"no JSON", "hello", "", 0, false, std::nullopt},
      {"an unknown field", R"({"channel":"web","open_id":"u1","x":1})", "", 0, false, std::nullopt},
      {"no open_id", R"({"channel":"web","content":"hi"})", "", 0, false, std::nullopt},
      {"blank channel", R"({"channel":" ","open_id":"u1"})", "", 0, false, std::nullopt},
      {"empty body", "", "", 0, false, std::nullopt},
      {"ids of 1025 bytes", long_id, "", 0, false, std::nullopt},
      {"ids of 1024 bytes", long_id, "wb", 0, false, "user:2:wb:" + std::string(1022, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = newRequest("POST", "/hook", c.body);
    // Replaces the body made by newRequest with one that has the same bytes but ends in an error
    // instead of a plain end.
    if (c.inner_fails) r.body = std::make_unique<FailingBody>(c.body);
    EXPECT_EQ(webhookUserKey(r, c.channel_override, c.bound), c.key);
    // What comes after the limit reads what was sent, and the same failure.
    std::string again;
    std::optional<domain::Error> err;
    for (;;) {
      // Asks for 7 bytes at a time, so that longer bodies come back in several chunks and the
      // put-back reader has to keep its position between calls.
      auto chunk = r.body->Next(7);
      if (!chunk) {
        err = chunk.error();
        break;
      }
      if (chunk->empty()) break;
      again.append(*chunk);
    }
    // Under a bound, at most one byte more than the bound is put back. For the 50-byte message
    // with a bound of 49 that is min(50, 49 + 1) = 50, still enough for a later limit to see that
    // the body is too long.
    const size_t kept =
        c.bound > 0 ? std::min(c.body.size(), static_cast<size_t>(c.bound) + 1) : c.body.size();
    EXPECT_EQ(again, c.body.substr(0, kept));
    // An error met while reading ahead must come back after the bytes, and a body that ended
    // normally must not gain one.
    EXPECT_EQ(err.has_value(), c.inner_fails);
  }
}

}  // namespace
}  // namespace tolvane::http::handlers
