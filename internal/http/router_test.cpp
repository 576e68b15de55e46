#include "internal/http/router.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>

#include "internal/platform/httpx/testing_test.h"
#include "internal/service/handoff/handoff.h"
#include "internal/service/intent/intent.h"
#include "internal/service/reply/reply.h"
#include "internal/store/memory/knowledge_store.h"
#include "internal/store/memory/session_store.h"
#include "internal/store/memory/ticket_store.h"

namespace tolvane::http {
namespace {

using platform::httpx::testing::newRequest;
using platform::httpx::testing::RecordingWriter;

constexpr std::string_view kChannelRequired =
    R"({"error":{"code":"CS_REQ_4008","message":"channel is required"}})";
constexpr std::string_view kMethodNotAllowed =
    R"({"error":{"code":"CS_HTTP_405","message":"method not allowed"}})";

// A message without a channel of its own: on the channel routes the path
// supplies it.
constexpr std::string_view kMessage = R"({"open_id":"u1","content":"hello there"})";
constexpr size_t kBodyLimit = kMessage.size() + 16;

class RouterTest : public ::testing::Test {
 protected:
  RecordingWriter serve(std::string method, std::string path, std::string body = "") {
    RecordingWriter w;
    auto r = newRequest(std::move(method), std::move(path), std::move(body));
    router_(w, r);
    return w;
  }

  // The channel of the session that a 200 answer names.
  std::string channelOf(const RecordingWriter& w) {
    auto v = boost::json::parse(w.body());
    auto s = sessions_.GetByID({}, std::string(v.at("session_id").as_string()));
    if (!s || !s->has_value()) return "<no session>";
    return (*s)->Channel;
  }

  store::memory::SessionStore sessions_;
  store::memory::AuditStore audits_;
  store::memory::TicketStore tickets_;
  store::memory::KnowledgeStore knowledge_;
  service::intent::Service intent_;
  service::reply::Service reply_{knowledge_};
  service::handoff::Service handoff_;
  service::dialog::Service dialog_{sessions_, audits_, &tickets_, nullptr,
                                   intent_,   reply_,  handoff_};
  platform::health::Probe probe_;
  handlers::HealthHandler health_{&probe_, {}};
  handlers::WebhookHandler webhook_{dialog_, nullptr, &audits_};
  platform::httpx::Handler router_ =
      NewRouter({.Health = &health_, .Webhook = &webhook_, .MaxBodyBytes = kBodyLimit});
};

TEST_F(RouterTest, FixedBodiesAreConstantBytes) {
  auto w = serve("POST", "/api/v1/customer-service/webhook/", std::string(kMessage));
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.header("Content-Type"), "application/json");
  EXPECT_EQ(w.body(), kChannelRequired);
  EXPECT_EQ(w.body().size(), 64u);

  RecordingWriter m;
  m.Header().Set("Content-Type", "text/html");
  writeMethodNotAllowed(m);
  EXPECT_EQ(m.status(), 405);
  EXPECT_EQ(m.header("Content-Type"), "application/json");
  EXPECT_EQ(m.header("Allow"), "");
  EXPECT_EQ(m.body(), kMethodNotAllowed);
  EXPECT_EQ(m.body().size(), 63u);
}

TEST_F(RouterTest, ChannelDispatcher) {
  struct Case {
    const char* method;
    const char* path;  // below /api/v1/customer-service
    int status;
    const char* channel;  // for 200: the channel the message got
  };
  constexpr Case kCases[] = {
      {"POST", "/webhook/web", 200, "web"},
      {"POST", "/webhook/web/", 200, "web"},
      {"POST", "/webhook/a/b", 200, "a/b"},
      {"POST", "/webhook/a/b/", 200, "a/b"},
      {"POST", "/webhook/ wx ", 200, "wx"},  // a decoded blank is trimmed by the handler
      {"POST", "/webhook/", 400, nullptr},
      {"GET", "/webhook/", 400, nullptr},  // the dispatcher ignores the method
      {"GET", "/webhook/web", 405, nullptr},
      {"POST", "/webhook", 400, nullptr},  // exact route: the body has no channel
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto w =
        serve(c.method, std::string("/api/v1/customer-service") + c.path, std::string(kMessage));
    EXPECT_EQ(w.status(), c.status) << w.body();
    if (c.status == 200) {
      EXPECT_EQ(channelOf(w), c.channel);
    }
  }
  // The 405 of the channel route is the handler's own, with its line feed.
  EXPECT_EQ(serve("GET", "/api/v1/customer-service/webhook/web").body(),
            std::string(kMethodNotAllowed) + "\n");
  // The exact route reads the channel from the body.
  auto w = serve("POST", "/api/v1/customer-service/webhook",
                 R"({"channel":"app","open_id":"u1","content":"hi"})");
  ASSERT_EQ(w.status(), 200);
  EXPECT_EQ(channelOf(w), "app");
}

TEST_F(RouterTest, HealthRoutesAndUnknownPaths) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  };
  constexpr Case kCases[] = {
      {"GET", "/actuator/health/live", 200, "{\"status\":\"UP\"}\n"},
      {"DELETE", "/actuator/health/live", 200, "{\"status\":\"UP\"}\n"},
      {"POST", "/actuator/health/ready", 200, "{\"checks\":null,\"status\":\"UP\"}\n"},
      {"GET", "/actuator/health/", 404, "404 page not found\n"},
      {"GET", "/actuator/health/other", 404, "404 page not found\n"},
      {"GET", "/api/v1/customer-service", 404, "404 page not found\n"},
      {"GET", "/api/v1/customer-service/tickets", 404, "404 page not found\n"},
      {"POST", "/api/v1/customer-service/sessions/S1/feedback", 404, "404 page not found\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto w = serve(c.method, c.path);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
  }
  auto h = serve("PUT", "/actuator/health");
  EXPECT_EQ(h.status(), 200);
  EXPECT_TRUE(h.body().starts_with(R"({"checks":null,"status":"UP","time":")")) << h.body();
}

TEST_F(RouterTest, BodyLimitOnWebhookRoutesOnly) {
  const size_t limit = kBodyLimit;
  // A message of `size` bytes whose JSON value runs to its last byte, so that
  // reading the value means reading the whole body.
  auto messageOfSize = [](size_t size) {
    const std::string head = R"({"open_id":"u1","content":")";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  const std::string exact = messageOfSize(limit);
  const std::string over = messageOfSize(limit + 1);
  ASSERT_EQ(exact.size(), limit);
  struct Case {
    const char* path;
    const std::string* body;
    int status;
  };
  const Case cases[] = {
      {"/api/v1/customer-service/webhook/web", &exact, 200},
      {"/api/v1/customer-service/webhook/web", &over, 413},
      {"/api/v1/customer-service/webhook/", &over, 400},  // nothing reads the body
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.body->size()));
    auto w = serve("POST", c.path, *c.body);
    EXPECT_EQ(w.status(), c.status) << w.body();
  }
  // Same on the exact route, whose body names its channel.
  std::string big =
      R"({"channel":"web","open_id":"u1","content":")" + std::string(limit, 'x') + "\"}";
  auto w = serve("POST", "/api/v1/customer-service/webhook", big);
  EXPECT_EQ(w.status(), 413);
  EXPECT_EQ(w.body(), R"({"error":{"code":"CS_REQ_4131","message":"request body too large"}})"
                      "\n");
}

}  // namespace
}  // namespace tolvane::http
