#include "internal/app/app.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/config.h"
#include "internal/domain/context.h"
#include "internal/platform/httpx/http.h"
#include "internal/platform/httpx/testing_test.h"

namespace tolvane::app {
namespace {

using namespace std::chrono_literals;
namespace httpx = platform::httpx;

// The configuration of an environment with nothing set but `vars`.
config::Config loadConfig(std::vector<std::pair<std::string, std::string>> vars = {}) {
  auto cfg = config::Load([&](std::string_view key) -> std::optional<std::string> {
    for (const auto& [k, v] : vars) {
      if (k == key) return v;
    }
    return std::nullopt;
  });
  EXPECT_TRUE(cfg.has_value());
  return cfg.value_or(config::Config{});
}

class AppTest : public ::testing::Test {
 protected:
  AppTest() : sink_(std::tmpfile()), logger_(sink_, [] { return domain::SystemNow(); }) {}
  ~AppTest() override { std::fclose(sink_); }

  std::unique_ptr<App> build(const config::Config& cfg) {
    auto a = New(&cfg, &logger_);
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().Text());
    return a ? std::move(*a) : nullptr;
  }

  static httpx::testing::RecordingWriter serve(App& a, std::string method, std::string path,
                                               std::string body = "") {
    auto r = httpx::testing::newRequest(std::move(method), std::move(path), std::move(body));
    httpx::testing::RecordingWriter w;
    a.Router()(w, r);
    return w;
  }

  std::FILE* sink_;
  platform::logging::Logger logger_;
};

TEST_F(AppTest, DefaultsBuildAReadyInMemoryService) {
  auto a = build(loadConfig());
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->Probe().IsReady());
  EXPECT_TRUE(a->Probe().IsLive());
  EXPECT_EQ(a->CloserCount(), 0u);

  auto ready = serve(*a, "GET", "/actuator/health/ready");
  EXPECT_EQ(ready.status(), 200);
  EXPECT_EQ(ready.body(), "{\"checks\":null,\"status\":\"UP\"}\n");
}

TEST_F(AppTest, RefusesWhatItCannotBuild) {
  auto none = New(nullptr, &logger_);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "config is required");

  auto db = loadConfig({{"TOLVANE_POSTGRES_ENABLED", "true"}, {"TOLVANE_POSTGRES_DSN", "x"}});
  auto built = New(&db, &logger_);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().Text(), "postgres storage is not available in this build");
}

TEST_F(AppTest, WebhookMessageLandsInTheStores) {
  auto a = build(loadConfig());
  ASSERT_NE(a, nullptr);
  const std::string message =
      R"({"channel":"web","open_id":"u-1","message_id":"m-1","content":"I want a refund"})";
  auto w = serve(*a, "POST", "/api/v1/customer-service/webhook", message);
  ASSERT_EQ(w.status(), 200) << w.body();
  auto body = boost::json::parse(w.body()).as_object();
  ASSERT_EQ(body["handoff"], true);
  std::string session_id(body["session_id"].as_string());
  std::string ticket_id(body["ticket_id"].as_string());

  domain::Context ctx;
  auto sess = a->Sessions().GetByID(ctx, session_id);
  ASSERT_TRUE(sess.has_value() && sess->has_value());
  EXPECT_EQ((*sess)->TurnCount, 1);
  EXPECT_EQ((*sess)->Status, "handoff");
  auto ticket = a->Tickets().GetByID(ctx, ticket_id);
  ASSERT_TRUE(ticket.has_value() && ticket->has_value());
  EXPECT_EQ((*ticket)->SessionID, session_id);
  EXPECT_EQ((*ticket)->Status, "open");

  // The pipeline runs with de-duplication: a redelivery counts no turn.
  auto again = serve(*a, "POST", "/api/v1/customer-service/webhook", message);
  EXPECT_NE(again.body().find("duplicate message ignored"), std::string::npos) << again.body();
  EXPECT_EQ(a->Sessions().GetByID(ctx, session_id).value().value().TurnCount, 1);
}

TEST_F(AppTest, RouterLimitsWebhookBodiesToTheConfiguredSize) {
  auto a = build(loadConfig({{"TOLVANE_MAX_BODY_BYTES", "40"}}));
  ASSERT_NE(a, nullptr);
  const std::string over = R"({"channel":"web","open_id":"u","content":"hi"})";  // 46 bytes
  auto w = serve(*a, "POST", "/api/v1/customer-service/webhook", over);
  EXPECT_EQ(w.status(), 413) << w.body();
  EXPECT_NE(w.body().find("CS_REQ_4131"), std::string::npos);
}

// A client socket on the loopback port, or -1 when nothing accepts there.
int dialLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// An App serving on a loopback port in a thread of its own.
class ServingAppTest : public AppTest {
 protected:
  void SetUp() override {
    app_ = build(loadConfig({{"TOLVANE_ADDR", "127.0.0.1:0"}}));
    ASSERT_NE(app_, nullptr);
    ASSERT_TRUE(app_->Server().Listen().has_value());
    port_ = app_->Server().Port();
    serving_ = std::thread([this] { served_ = app_->Server().Serve(); });
  }
  void TearDown() override {
    if (serving_.joinable()) serving_.join();
  }

  std::unique_ptr<App> app_;
  uint16_t port_ = 0;
  std::thread serving_;
  domain::Result<> served_;
};

TEST_F(ServingAppTest, ShutdownStopsInOrderAndReportsTheFirstCloserError) {
  struct Seen {
    bool ready;
    bool live;
    bool accepting;
  };
  std::vector<std::string> ran;
  std::optional<Seen> seen;
  app_->AddCloser([&]() -> domain::Result<> {
    ran.push_back("first");
    int fd = dialLoopback(port_);
    if (fd >= 0) ::close(fd);
    seen = Seen{app_->Probe().IsReady(), app_->Probe().IsLive(), fd >= 0};
    return domain::Fail("first close failed");
  });
  app_->AddCloser([&]() -> domain::Result<> {
    ran.push_back("second");
    return domain::Fail("second close failed");
  });

  auto r = app_->Shutdown(domain::Context().WithTimeout(5s));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "first close failed");
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
  ASSERT_TRUE(seen.has_value());
  // Closers run after the probe went down and the server stopped accepting.
  EXPECT_FALSE(seen->ready);
  EXPECT_FALSE(seen->live);
  EXPECT_FALSE(seen->accepting);

  serving_.join();
  ASSERT_FALSE(served_.has_value());
  EXPECT_TRUE(served_.error().Is(domain::ErrorCode::kServerClosed));
}

TEST_F(ServingAppTest, ServerErrorWinsOverACloserError) {
  bool closed = false;
  app_->AddCloser([&]() -> domain::Result<> {
    closed = true;
    return domain::Fail("close failed");
  });
  // A request whose body never arrives keeps the server from draining.
  int fd = dialLoopback(port_);
  ASSERT_GE(fd, 0);
  const std::string head =
      "POST /api/v1/customer-service/webhook HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n{";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::this_thread::sleep_for(200ms);

  auto r = app_->Shutdown(domain::Context().WithTimeout(300ms));
  ::close(fd);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(domain::ErrorCode::kDeadlineExceeded)) << r.error().Text();
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace tolvane::app
