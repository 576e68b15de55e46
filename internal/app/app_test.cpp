/*
 * Exercises the assembled service, mostly without sockets: a list of settings is loaded into a
 * configuration, New builds an App from it, and requests go straight to the App's router, to be
 * judged by status, body and what the stores then hold. A second fixture adds a loopback listener
 * and a serving thread, for the order of shutdown and which error it reports. The ticket metrics
 * are checked on a memory store and a registry of their own, by reading the scraped text. Log
 * output goes to temporary files that the tests rewind and parse as JSON lines.
 */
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
#include "internal/http/handlers/webhook_security.h"
#include "internal/platform/httpx/http.h"
#include "internal/platform/httpx/testing_test.h"
#include "internal/platform/metrics/registry.h"
#include "internal/platform/metrics/service.h"
#include "internal/store/memory/ticket_store.h"

namespace tolvane::app {
namespace {

using namespace std::chrono_literals;
namespace httpx = platform::httpx;

// The configuration of an environment with nothing set but `vars`.
config::Config loadConfig(std::vector<std::pair<std::string, std::string>> vars = {}) {
  // The lookup answers from `vars` alone and never asks the process environment, so settings on
  // the developer's machine can't change a test. The first pair with a matching key wins.
  auto cfg = config::Load([&](std::string_view key) -> std::optional<std::string> {
    for (const auto& [k, v] : vars) {
      if (k == key) return v;
    }
    // An unset key is nullopt, not an empty string, so that the loader can apply its default.
    return std::nullopt;
  });
  // A rejected configuration marks the test as failed, yet the helper still returns a default
  // Config, because a function with a return value can't use ASSERT.
  EXPECT_TRUE(cfg.has_value());
  return cfg.value_or(config::Config{});
}

// Gives each test a logger that writes to an anonymous temporary file, and the helpers that build
// an App and send it requests. An App keeps a pointer to logger_, so it must be destroyed before
// the fixture; locals of a test body and members of a derived fixture both are.
class AppTest : public ::testing::Test {
 protected:
  AppTest() : sink_(std::tmpfile()), logger_(sink_, [] { return domain::SystemNow(); }) {}
  ~AppTest() override { std::fclose(sink_); }

  // Returns null after recording the failure, so callers assert on the pointer before using it.
  // Callers pass temporaries as `cfg`, which are gone once the call's statement ends: the App must
  // not depend on the Config after New returns.
  std::unique_ptr<App> build(const config::Config& cfg) {
    auto a = New(&cfg, &logger_);
    // error() is read only when there is no value, hence the conditional inside the message.
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().Text());
    return a ? std::move(*a) : nullptr;
  }

  // Runs one request through the router on the calling thread and returns the recorded response,
  // so every effect on the stores is visible as soon as it returns.
  static httpx::testing::RecordingWriter serve(
      App& a, std::string method, std::string target, std::string body = "",
      std::vector<std::pair<std::string, std::string>> headers = {}) {
    // The request keeps path and query apart: "/tickets/T/assign?agent_id=a1" becomes the path
    // "/tickets/T/assign" and the raw query "agent_id=a1". Without a '?', q is npos and substr(0,
    // q) is the whole target.
    const size_t q = target.find('?');
    auto r = httpx::testing::newRequest(std::move(method), target.substr(0, q), std::move(body));
    if (q != std::string::npos) r.raw_query = target.substr(q + 1);
    for (auto& [k, v] : headers) r.header.Add(k, v);
    httpx::testing::RecordingWriter w;
    a.Router()(w, r);
    return w;
  }

  // Must stay declared before logger_, whose constructor takes it: members are initialised in
  // declaration order.
  std::FILE* sink_;
  platform::logging::Logger logger_;
};

TEST_F(AppTest, DefaultsBuildAReadyInMemoryService) {
  auto a = build(loadConfig());
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->Probe().IsReady());
  EXPECT_TRUE(a->Probe().IsLive());
  // Memory mode holds nothing that needs releasing, so the closers in the shutdown tests are
  // exactly the ones those tests add.
  EXPECT_EQ(a->CloserCount(), 0u);

  auto ready = serve(*a, "GET", "/actuator/health/ready");
  EXPECT_EQ(ready.status(), 200);
  // Compared byte for byte: "checks" is null, not an empty list, when there is nothing to check,
  // and the body ends in a newline.
  EXPECT_EQ(ready.body(), "{\"checks\":null,\"status\":\"UP\"}\n");
}

TEST_F(AppTest, RefusesWhatItCannotBuild) {
  auto none = New(nullptr, &logger_);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "config is required");

  // The string "x" has no '=', so it fails while being parsed, before any connection is tried; the
  // test needs no database.
  auto db = loadConfig({{"TOLVANE_POSTGRES_ENABLED", "true"}, {"TOLVANE_POSTGRES_DSN", "x"}});
  auto built = New(&db, &logger_);
  ASSERT_FALSE(built.has_value());
  // The database client's own complaint about the connection string.
  EXPECT_EQ(built.error().Text(), "missing \"=\" after \"x\" in connection info string");

  auto knowledge = loadConfig({{"TOLVANE_KNOWLEDGE_FILE", "/nonexistent/k.yaml"}});
  auto unread = New(&knowledge, &logger_);
  ASSERT_FALSE(unread.has_value());
  EXPECT_EQ(unread.error().Text(), "knowledge file /nonexistent/k.yaml: No such file or directory");
}

// A knowledge file whose quota answer is `answer`.
std::string knowledgeFile(std::string_view answer) {
  // The answer goes in twice, as the quota reply and as the end of the version: "first" gives
  // version "v-first". It is pasted between double quotes unescaped, so it must not contain a
  // quote or a backslash.
  return std::string(R"(version: "v-)") + std::string(answer) + R"("
intents:
  - {name: quota, keywords: [quota], confidence: 0.9, needs_human: false, sensitive: false}
fallback: {intent: general, confidence: 0.65, answer: "fallback"}
answers: {quota: ")" +
         std::string(answer) + R"("}
handoff:
  low_confidence: {min_turns: 5, below: 0.6}
  priorities: {needs_human: P1, low_confidence: P2, none: P3}
texts: {handoff: "handoff", duplicate: "duplicate"}
)";
}

TEST_F(AppTest, ReloadKnowledgeReplacesTheTableOrKeepsItAndLogsWhich) {
  auto plain = build(loadConfig());
  ASSERT_NE(plain, nullptr);
  // Without TOLVANE_KNOWLEDGE_FILE there is no file to read again. This call also writes the first
  // of the three log lines checked below.
  EXPECT_EQ(plain->ReloadKnowledge(), App::Reload::kSkipped);

  // mkdtemp writes the generated name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/app-knowledge-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/k.yaml";
  // ASSERT_NE returns from this lambda only, which works because the lambda returns void.
  const auto write = [&](const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  };
  // The message has no message_id, so the same text can be sent again after each reload and still
  // gets an answer. The keyword rule matches "quota" with confidence 0.9, above the 0.6 limit for
  // a handoff, so the reply is the table's answer and not the handoff text.
  const auto quotaReply = [](App& a) {
    auto w = serve(a, "POST", "/api/v1/customer-service/webhook",
                   R"({"channel":"web","open_id":"u","content":"quota?"})");
    return std::string(boost::json::parse(w.body()).at("reply").as_string());
  };

  write(knowledgeFile("first"));
  auto a = build(loadConfig({{"TOLVANE_KNOWLEDGE_FILE", path}}));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(quotaReply(*a), "first");
  write(knowledgeFile("second"));
  EXPECT_EQ(a->ReloadKnowledge(), App::Reload::kReloaded);
  EXPECT_EQ(quotaReply(*a), "second");
  // A list that is opened and never closed can't be parsed, so the reload fails and the table read
  // from "second" has to stay in force.
  write("intents: [");
  EXPECT_EQ(a->ReloadKnowledge(), App::Reload::kFailed);
  EXPECT_EQ(quotaReply(*a), "second");
  // The load done while building is not counted as a reload: the file was read well twice, but
  // ReloadsOK is 1. The skipped reload belongs to the other App and doesn't show here either.
  const knowledge::Status status = a->Knowledge().Stats();
  EXPECT_EQ(status.Version, "v-second");
  EXPECT_EQ(status.ReloadsOK, 1u);
  EXPECT_EQ(status.ReloadsFailed, 1u);

  // The logger wrote through this same stream; C requires a flush or a reposition between writing
  // and reading it.
  std::fflush(sink_);
  std::rewind(sink_);
  std::vector<boost::json::object> lines;
  const auto text = [](const boost::json::object& line, std::string_view key) {
    const auto* v = line.if_contains(key);
    return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string("<none>");
  };
  // fgets returns at most 4095 characters, so a longer log line would arrive in pieces and fail to
  // parse.
  char buf[4096];
  while (std::fgets(buf, sizeof buf, sink_) != nullptr) {
    lines.push_back(boost::json::parse(buf).as_object());
  }
  // Both Apps share logger_, so this counts the lines of both: one skipped, one reloaded, one
  // failed. Building them and answering the three messages logs nothing here.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(text(lines[0], "msg"), "knowledge reload skipped");
  EXPECT_EQ(text(lines[0], "level"), "INFO");
  EXPECT_EQ(text(lines[1], "msg"), "knowledge reloaded");
  EXPECT_EQ(text(lines[1], "file"), path);
  EXPECT_EQ(text(lines[1], "version"), "v-second");
  // Counts are logged as strings. The file has one rule, quota, and two answers: the one for quota
  // and the fallback's own.
  EXPECT_EQ(text(lines[1], "rules"), "1");
  EXPECT_EQ(text(lines[1], "answers"), "2");
  EXPECT_EQ(text(lines[2], "msg"), "knowledge reload failed");
  EXPECT_EQ(text(lines[2], "level"), "ERROR");
  EXPECT_EQ(text(lines[2], "file"), path);
  EXPECT_EQ(text(lines[2], "error"),
            "knowledge file " + path + ": line 1, column 1: end of sequence flow not found");

  // rmdir removes only an empty directory, so the file goes first.
  std::remove(path.c_str());
  ::rmdir(dir);
}

TEST_F(AppTest, WebhookMessageLandsInTheStores) {
  auto a = build(loadConfig());
  ASSERT_NE(a, nullptr);
  const std::string message =
      R"({"channel":"web","open_id":"u-1","message_id":"m-1","content":"I want a refund"})";
  auto w = serve(*a, "POST", "/api/v1/customer-service/webhook", message);
  ASSERT_EQ(w.status(), 200) << w.body();
  auto body = boost::json::parse(w.body()).as_object();
  // Asserted before the ids are read, since as_string throws when ticket_id isn't a string.
  ASSERT_EQ(body["handoff"], true);
  std::string session_id(body["session_id"].as_string());
  std::string ticket_id(body["ticket_id"].as_string());

  domain::Context ctx;
  auto sess = a->Sessions().GetByID(ctx, session_id);
  ASSERT_TRUE(sess.has_value());
  EXPECT_EQ(sess->TurnCount, 1);
  EXPECT_EQ(sess->Status, "handoff");
  auto ticket = a->Tickets().GetByID(ctx, ticket_id);
  ASSERT_TRUE(ticket.has_value());
  EXPECT_EQ(ticket->SessionID, session_id);
  EXPECT_EQ(ticket->Status, "open");

  // The pipeline runs with de-duplication: a redelivery counts no turn.
  auto again = serve(*a, "POST", "/api/v1/customer-service/webhook", message);
  EXPECT_NE(again.body().find("duplicate message ignored"), std::string::npos) << again.body();
  // Reading the turn count from the store shows that the repeat left the session untouched, beyond
  // what its reply says.
  EXPECT_EQ(a->Sessions().GetByID(ctx, session_id).value().TurnCount, 1);
}

TEST_F(AppTest, RouterLimitsWebhookBodiesToTheConfiguredSize) {
  // The body below is 46 bytes, six over this limit, and is answered with 413.
  auto a = build(loadConfig({{"TOLVANE_MAX_BODY_BYTES", "40"}}));
  ASSERT_NE(a, nullptr);
  const std::string over = R"({"channel":"web","open_id":"u","content":"hi"})";  // 46 bytes
  auto w = serve(*a, "POST", "/api/v1/customer-service/webhook", over);
  EXPECT_EQ(w.status(), 413) << w.body();
  EXPECT_NE(w.body().find("CS_REQ_4131"), std::string::npos);
}

TEST_F(AppTest, WebhookIDsAreBoundedByTheConfiguredSize) {
  // The limit is inclusive: an open_id of 8 bytes passes and one of 9 is refused with 400, unlike
  // an oversized body, which gets 413.
  auto a = build(loadConfig({{"TOLVANE_MAX_ID_BYTES", "8"}}));
  ASSERT_NE(a, nullptr);
  const auto message = [](std::string open_id) {
    return R"({"channel":"web","open_id":")" + open_id + R"(","content":"hi"})";
  };
  auto fits = serve(*a, "POST", "/api/v1/customer-service/webhook", message("12345678"));
  EXPECT_EQ(fits.status(), 200) << fits.body();
  auto over = serve(*a, "POST", "/api/v1/customer-service/webhook", message("123456789"));
  EXPECT_EQ(over.status(), 400);
  EXPECT_NE(over.body().find("CS_REQ_4011"), std::string::npos) << over.body();
}

TEST_F(AppTest, AgentEndpointsWorkTheStoresOfTheDialog) {
  auto a = build(loadConfig());
  ASSERT_NE(a, nullptr);
  auto hook = serve(*a, "POST", "/api/v1/customer-service/webhook",
                    R"({"channel":"web","open_id":"u-1","content":"I want a refund"})");
  ASSERT_EQ(hook.status(), 200) << hook.body();
  auto answer = boost::json::parse(hook.body()).as_object();
  const std::string session_id(answer["session_id"].as_string());
  const std::string ticket_id(answer["ticket_id"].as_string());

  // The priority is sent in lower case; the figures at the end of the test count it as "P0".
  auto handoff = serve(*a, "POST", "/api/v1/customer-service/sessions/" + session_id + "/handoff",
                       R"({"reason":"asked for a person","priority":"p0"})");
  ASSERT_EQ(handoff.status(), 200) << handoff.body();
  const std::string manual_id(
      boost::json::parse(handoff.body()).at("ticket_id").as_string().c_str());
  // The manual handoff opens a ticket of its own, although the dialog has already opened one for
  // the same session.
  ASSERT_NE(manual_id, ticket_id);

  auto list = serve(*a, "GET", "/api/v1/customer-service/tickets");
  ASSERT_EQ(list.status(), 200);
  auto items = boost::json::parse(list.body()).at("items").as_array();
  ASSERT_EQ(items.size(), 2u);
  // The dialog's ticket comes first although the manual one is P0 and it is only P1, so the list
  // isn't ordered by urgency.
  EXPECT_EQ(items[0].at("id").as_string(), ticket_id);
  EXPECT_EQ(items[1].at("id").as_string(), manual_id);

  const std::string tickets = "/api/v1/customer-service/tickets/";
  EXPECT_EQ(serve(*a, "POST", tickets + ticket_id + "/assign?agent_id=a1").status(), 200);
  EXPECT_EQ(serve(*a, "POST", tickets + ticket_id + "/close?resolution=done").status(), 200);
  auto stats = serve(*a, "GET", tickets + "stats");
  ASSERT_EQ(stats.status(), 200);
  auto figures = boost::json::parse(stats.body()).as_object();
  // One of the two tickets has been closed by now. It still counts in the total and in
  // by_priority, which therefore shows P1 from the closed ticket next to P0 from the open one.
  EXPECT_EQ(figures["total_tickets"], 2);
  EXPECT_EQ(figures["open"], 1);
  EXPECT_EQ(figures["closed"], 1);
  EXPECT_EQ(boost::json::serialize(figures["by_priority"]), R"({"P0":1,"P1":1})");

  EXPECT_EQ(serve(*a, "POST", "/api/v1/customer-service/sessions/" + session_id + "/feedback",
                  R"({"score":5})")
                .status(),
            200);
}

TEST_F(AppTest, AgentTokenGatesTheAgentRoutesOnly) {
  auto a = build(loadConfig({{"TOLVANE_AGENT_API_TOKEN", "agent-token"}}));
  ASSERT_NE(a, nullptr);
  auto refused = serve(*a, "GET", "/api/v1/customer-service/tickets");
  EXPECT_EQ(refused.status(), 401);
  EXPECT_EQ(refused.header("WWW-Authenticate"), "Bearer");
  EXPECT_EQ(serve(*a, "GET", "/api/v1/customer-service/tickets", "",
                  {{"Authorization", "Bearer agent-token"}})
                .status(),
            200);
  // No session "s" exists, so a 401 here shows that the token is checked before the session is
  // looked up.
  EXPECT_EQ(
      serve(*a, "POST", "/api/v1/customer-service/sessions/s/feedback", R"({"score":1})").status(),
      401);
  EXPECT_EQ(serve(*a, "GET", "/actuator/health/live").status(), 200);
}

TEST_F(AppTest, WebhookSignatureSettingsComeFromTheConfiguration) {
  // Both keys are accepted at once, so that senders can move from the old key to the new one
  // without losing messages.
  auto a = build(loadConfig({{"TOLVANE_WEBHOOK_SECRET", "now-key"},
                             {"TOLVANE_WEBHOOK_SECRET_PREVIOUS", "old-key"},
                             {"TOLVANE_WEBHOOK_SIGNATURE_HEADER", "X-Sig"}}));
  ASSERT_NE(a, nullptr);
  const std::string body = R"({"channel":"web","open_id":"u-1","content":"hi"})";
  // The timestamp is signed together with the body, so the header value and the one passed to
  // computeWebhookSignature must be the same string.
  const std::string ts = std::to_string(domain::SystemNow().UnixSeconds());
  auto post = [&](std::string_view key, std::string header) {
    return serve(*a, "POST", "/api/v1/customer-service/webhook", body,
                 {{"X-CS-Timestamp", ts},
                  {std::move(header), http::handlers::computeWebhookSignature(key, ts, body)}});
  };
  auto unsigned_post = serve(*a, "POST", "/api/v1/customer-service/webhook", body);
  EXPECT_EQ(unsigned_post.status(), 403);
  EXPECT_NE(unsigned_post.body().find("CS_AUTH_4031"), std::string::npos);
  EXPECT_EQ(post("now-key", "X-CS-Signature").status(), 403);  // not the configured header
  EXPECT_EQ(post("now-key", "X-Sig").status(), 200);
  EXPECT_EQ(post("old-key", "X-Sig").status(), 200);
  EXPECT_EQ(post("other-key", "X-Sig").status(), 403);
}

TEST_F(AppTest, WebhookRateLimitKeysFollowTheTrustedProxies) {
  // The fake peer 10.0.0.7 is a trusted proxy by default: its forwarded
  // client is the key. GETs are refused by the intake but still counted.
  auto count = [&](App& a, const char* forwarded) {
    return serve(a, "GET", "/api/v1/customer-service/webhook", "", {{"X-Forwarded-For", forwarded}})
        .status();
  };
  auto a = build(loadConfig());
  ASSERT_NE(a, nullptr);
  // Ten requests use up the allowance of one client; the eleventh gets 429 instead of the 405 that
  // shows a request got past the limiter.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(count(*a, "203.0.113.1"), 405) << i;
  EXPECT_EQ(count(*a, "203.0.113.1, 10.0.0.1"), 429);
  // A different client has an allowance of its own.
  EXPECT_EQ(count(*a, "203.0.113.2"), 405);
  EXPECT_EQ(serve(*a, "GET", "/api/v1/customer-service/tickets").status(), 200);

  // With only another range trusted, the header is ignored: every request
  // counts for the peer itself.
  auto b = build(loadConfig({{"TOLVANE_TRUSTED_PROXIES", " 192.168.0.0/16 "}}));
  ASSERT_NE(b, nullptr);
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(count(*b, ("198.51.100." + std::to_string(i)).c_str()), 405) << i;
  }
  EXPECT_EQ(count(*b, "198.51.100.99"), 429);
}

TEST_F(AppTest, UnreadableTrustedProxiesFailTheBuild) {
  // The first range is valid and the second isn't, as 300 doesn't fit in an octet; the error has
  // to name the entry at fault.
  auto cfg = loadConfig({{"TOLVANE_TRUSTED_PROXIES", "10.0.0.0/8, 10.300.0.0/16"}});
  auto built = New(&cfg, &logger_);
  ASSERT_FALSE(built.has_value());
  EXPECT_NE(built.error().Text().find("10.300.0.0/16"), std::string::npos) << built.error().Text();
}

// A client socket on the loopback port, or -1 when nothing accepts there.
int dialLoopback(uint16_t port) {
  // The caller owns the returned descriptor and must close it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // The socket is already closed here, so a caller that gets -1 has nothing to release.
    return -1;
  }
  return fd;
}

// An App serving on a loopback port in a thread of its own.
class ServingAppTest : public AppTest {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, so that parallel test runs don't collide. The real
    // number is known only after Listen.
    app_ = build(loadConfig({{"TOLVANE_ADDR", "127.0.0.1:0"}}));
    ASSERT_NE(app_, nullptr);
    ASSERT_TRUE(app_->Server().Listen().has_value());
    port_ = app_->Server().Port();
    // Listening comes before the thread starts, so a test can connect at once, even if Serve
    // hasn't begun to accept yet.
    serving_ = std::thread([this] { served_ = app_->Server().Serve(); });
  }
  void TearDown() override {
    // The join waits for Serve to return, so a test that gets this far without calling Shutdown
    // would hang here. Joining is also required because destroying a joinable std::thread ends the
    // process.
    if (serving_.joinable()) serving_.join();
  }

  std::unique_ptr<App> app_;
  uint16_t port_ = 0;
  std::thread serving_;
  // Written by the serving thread without a lock; read it only after joining serving_.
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
  // Shutdown runs the closers before it returns, so capturing the test's locals by reference is
  // fine. This one records the state of the service at the moment the first release step runs.
  app_->AddCloser([&]() -> domain::Result<> {
    ran.push_back("first");
    int fd = dialLoopback(port_);
    if (fd >= 0) ::close(fd);
    seen = Seen{app_->Probe().IsReady(), app_->Probe().IsLive(), fd >= 0};
    return domain::Fail("first close failed");
  });
  // Fails as well, to show that an earlier failure doesn't stop later closers and that only the
  // first error is reported.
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

  // Joined here and not left to TearDown, because the join is what makes served_ readable;
  // TearDown then finds nothing to join.
  serving_.join();
  ASSERT_FALSE(served_.has_value());
  // Serve reports an orderly stop as a failure with its own code, not as success.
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
  // Content-Length promises 50 bytes and only "{" is sent, so the server keeps waiting for the
  // other 49.
  const std::string head =
      "POST /api/v1/customer-service/webhook HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n{";
  // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
  // that would kill the test process.
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // Gives the server time to accept the connection and read the head, so that the request is in
  // progress when the shutdown starts.
  std::this_thread::sleep_for(200ms);

  // The request can't finish within 300 ms, so the wait for it runs into the deadline. The closer
  // runs all the same, but its error gives way to the server's.
  auto r = app_->Shutdown(domain::Context().WithTimeout(300ms));
  ::close(fd);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(domain::ErrorCode::kDeadlineExceeded)) << r.error().Text();
  EXPECT_TRUE(closed);
}

TEST(MeteredTickets, MovesAreCountedByStatusAndRefusalsByAction) {
  // With updates compiled out the counters would stay at zero and the checks below would fail.
  if constexpr (!platform::metrics::kEnabled) GTEST_SKIP() << "built without metrics updates";
  store::memory::TicketStore store;
  platform::metrics::Registry registry;
  platform::metrics::TicketMetrics metrics(registry);
  MeteredTicketService tickets(store, metrics);
  // All times derive from one fixed instant, which makes the measured durations exact and
  // independent of the clock.
  const domain::Instant created = domain::Instant::FromUnix(1767225600, 0);
  domain::ticket::Ticket t;
  t.ID = "T1";
  t.SessionID = "s1";
  t.Status = "open";
  t.Priority = "P2";
  t.CreatedAt = created;
  t.UpdatedAt = created;
  // Goes into the store directly, so creating the ticket counts no move.
  ASSERT_TRUE(store.Create({}, t).has_value());

  const domain::Context ctx;
  EXPECT_TRUE(tickets.Assign(ctx, "T1", "a1", "", "", created.Add(90s)).has_value());
  // The ticket is already assigned, so this is refused and counted under "assign"; the next call
  // is refused because the id is unknown and counts under "close".
  EXPECT_FALSE(tickets.Assign(ctx, "T1", "a2", "", "", created.Add(100s)).has_value());
  EXPECT_FALSE(tickets.Close(ctx, "nope", "r", "", "", created.Add(100s)).has_value());
  EXPECT_TRUE(tickets.Resolve(ctx, "T1", "done", "", "", created.Add(2h)).has_value());
  EXPECT_TRUE(tickets.Close(ctx, "T1", "done", "", "", created.Add(3h)).has_value());

  const std::string text = registry.Scrape();
  // Buckets are cumulative with an inclusive upper bound: 90 seconds is missing from le="60" and
  // present in le="300", and exactly 7200 seconds still falls in le="7200". Moves and refusals
  // that never happened are expected as series with the value 0.
  for (const std::string line : {
           R"(tolvane_ticket_moves_total{from="open",to="assigned"} 1)",
           R"(tolvane_ticket_moves_total{from="assigned",to="resolved"} 1)",
           R"(tolvane_ticket_moves_total{from="resolved",to="closed"} 1)",
           R"(tolvane_ticket_moves_total{from="processing",to="resolved"} 0)",
           R"(tolvane_ticket_moves_refused_total{action="assign"} 1)",
           R"(tolvane_ticket_moves_refused_total{action="close"} 1)",
           R"(tolvane_ticket_moves_refused_total{action="resolve"} 0)",
           // 90 seconds to assign, two hours to resolve.
           R"(tolvane_ticket_time_to_assign_seconds_bucket{le="60"} 0)",
           R"(tolvane_ticket_time_to_assign_seconds_bucket{le="300"} 1)",
           "tolvane_ticket_time_to_assign_seconds_sum 90",
           R"(tolvane_ticket_time_to_resolve_seconds_bucket{le="3600"} 0)",
           R"(tolvane_ticket_time_to_resolve_seconds_bucket{le="7200"} 1)",
       }) {
    // The newline pins the whole value: without it, a line ending in 1 would also match a count of
    // 10.
    EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n" << text;
  }
}

TEST_F(AppTest, StartLineNamesTheGuardsAndWarnsOfOpenAgentRoutes) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    bool warned;
  };
  // The warning needs both conditions, an address other than loopback and no agent token, so
  // changing either one silences it.
  const Case cases[] = {
      {{}, true},  // ":8080": every interface
      {{{"TOLVANE_ADDR", "127.0.0.1:8080"}}, false},
      {{{"TOLVANE_ADDR", "[::1]:8080"}}, false},
      {{{"TOLVANE_AGENT_API_TOKEN", "agent-secret"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.empty() ? "defaults" : c.env[0].second);
    std::FILE* f = std::tmpfile();
    platform::logging::Logger logger(f, [] { return domain::SystemNow(); });
    auto env = c.env;
    // Every case sets a webhook secret, which turns the signature guard on and provides a value
    // that must not appear in the line.
    env.push_back({"TOLVANE_WEBHOOK_SECRET", "hook-secret"});
    LogStart(loadConfig(env), logger);
    // rewind also flushes what the logger has written so far.
    std::rewind(f);
    char buf[2048] = {};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    const std::string line(buf, n);
    // The parser rejects anything but blanks after the object, so this also shows that LogStart
    // wrote a single line.
    auto v = boost::json::parse(line).as_object();
    EXPECT_EQ(v.at("msg"), "tolvane starting");
    EXPECT_EQ(v.at("mode"), "memory");
    EXPECT_EQ(v.at("webhook_signature"), "on");
    EXPECT_EQ(v.contains("warning"), c.warned) << line;
    // Looks for any string that ends in "secret", which both test secrets do; the two checks after
    // it search for each in full.
    EXPECT_EQ(line.find("secret\""), std::string::npos) << "a secret in " << line;
    EXPECT_EQ(line.find("hook-secret"), std::string::npos);
    EXPECT_EQ(line.find("agent-secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace tolvane::app
