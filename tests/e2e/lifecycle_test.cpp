// The process's life as seen from outside: its log lines, start-up failures,
// signals, time limits on slow clients and the drain at shutdown, with the
// exit status of each path.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace tolvane::e2e {
namespace {

constexpr std::string_view kWebhook = "/api/v1/customer-service/webhook";
// The deadline test below waits 30 s instead, because there the drain alone takes at least 9 s.
constexpr Millis kExitWait = 20s;

// Index of the first log line with this "msg", or -1.
int logIndex(const ServerProcess& p, std::string_view msg) {
  // The position is counted over the whole output: a line that does not parse is passed over but
  // still takes an index, so two results can be compared as an order in time. The -1 for a missing
  // line is smaller than every real index, which callers must allow for when they compare with
  // "less than".
  auto lines = p.Lines();
  for (size_t i = 0; i < lines.size(); ++i) {
    auto obj = parseLogLine(lines[i]);
    if (obj && stringField(*obj, "msg") == msg) return static_cast<int>(i);
  }
  return -1;
}

std::string loopbackAddr(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// A webhook request whose headers and first half of the body are sent; the
// rest follows with `Finish`.
struct HalfSentMessage {
  // 51 bytes, so half of it, rounded down, is 25: `Begin` sends the request up to byte 26 of the
  // body and `Finish` sends the last 25. Both use the same expression, so the two parts join
  // without a gap or an overlap.
  static constexpr std::string_view kBody =
      R"({"channel":"web","open_id":"u-slow","content":"hi"})";
  // Null until `Begin` has returned true; `Finish` uses it without a check. The test reads the
  // answer from it, and while it stays open the request stays unfinished.
  std::unique_ptr<Conn> conn;

  bool Begin(uint16_t port) {
    conn = Conn::Dial(port);
    if (!conn) return false;
    std::string req = rawRequest("POST", kWebhook, kBody);
    // The cut is counted from the end of the request, which relies on the body being its last
    // part.
    return conn->Send(std::string_view(req).substr(0, req.size() - kBody.size() / 2));
  }
  bool Finish() { return conn->Send(kBody.substr(kBody.size() - kBody.size() / 2)); }
};

TEST(E2eLifecycle, ListeningLogThenOrderlyStopOnSignal) {
  struct Case {
    int sig;
    std::string_view name;
  };
  // The name is the text expected in the "signal" field of the log line.
  static constexpr Case kCases[] = {{SIGTERM, "terminated"}, {SIGINT, "interrupt"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto server = ServerProcess::Start({});
    ASSERT_NE(server, nullptr);

    auto listening = server->WaitForLog("tolvane listening");
    ASSERT_TRUE(listening.has_value()) << server->Output();
    std::vector<std::string> keys;
    for (const auto& kv : *listening) keys.emplace_back(kv.key());
    // Compared as a list, so an added, missing or reordered field fails the test.
    EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "addr"}));
    EXPECT_EQ(stringField(*listening, "level"), "INFO");
    EXPECT_EQ(stringField(*listening, "addr"), loopbackAddr(server->port()));
    // The whole field must match: date and time to the second, a fraction of one to nine digits or
    // none, then Z or a numeric offset.
    EXPECT_TRUE(std::regex_match(
        stringField(*listening, "time"),
        std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))")))
        << stringField(*listening, "time");

    server->Signal(c.sig);
    ASSERT_EQ(server->WaitExit(kExitWait), 0) << server->Output();
    // The outputs must be at their end before the log is searched, or the last lines could still
    // be on their way. That is why the search below can do with a wait of 0 ms.
    ASSERT_TRUE(server->WaitOutputClosed(5s));
    auto received = server->WaitForLog("shutdown signal received", 0ms);
    ASSERT_TRUE(received.has_value()) << server->Output();
    EXPECT_EQ(stringField(*received, "level"), "INFO");
    EXPECT_EQ(stringField(*received, "signal"), c.name);
    // A missing "server stopped" gives -1 and fails here too, so this checks that the line exists
    // as well as its place.
    EXPECT_GT(logIndex(*server, "server stopped"), logIndex(*server, "shutdown signal received"));
  }
}

TEST(E2eLifecycle, StartupFailuresExitWithStatusOne) {
  struct Case {
    Env env;
    std::string_view msg;
    std::string_view error;
  };
  // The first three are refused while the configuration is read. In the third, "yes" must count as
  // true, or the empty DSN would not matter. The last has a DSN that is present but malformed, so
  // it gets past the configuration and fails one step later, under another message, without
  // needing a database.
  const Case cases[] = {
      {{{"TOLVANE_MAX_BODY_BYTES", "0"}},
       "load config failed",
       "TOLVANE_MAX_BODY_BYTES must be positive"},
      {{{"TOLVANE_WEBHOOK_MAX_SKEW_SECONDS", "-5"}},
       "load config failed",
       "TOLVANE_WEBHOOK_MAX_SKEW_SECONDS must be positive"},
      {{{"TOLVANE_POSTGRES_ENABLED", "yes"}},
       "load config failed",
       "TOLVANE_POSTGRES_DSN must not be empty when postgres is enabled"},
      {{{"TOLVANE_POSTGRES_ENABLED", "true"}, {"TOLVANE_POSTGRES_DSN", "x"}},
       "build app failed",
       "missing \"=\" after \"x\" in connection info string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Env env = c.env;
    // The address is a usable one, so the setting under test is the only reason left for the
    // process to end.
    env.emplace_back("TOLVANE_ADDR", loopbackAddr(freePort()));
    auto proc = ServerProcess::Launch(env);
    ASSERT_NE(proc, nullptr);
    ASSERT_EQ(proc->WaitExit(kExitWait), 1) << proc->Output();
    ASSERT_TRUE(proc->WaitOutputClosed(5s));
    auto line = proc->WaitForLog(c.msg, 0ms);
    ASSERT_TRUE(line.has_value()) << proc->Output();
    EXPECT_EQ(stringField(*line, "level"), "ERROR");
    EXPECT_EQ(stringField(*line, "error"), c.error);
    EXPECT_EQ(proc->CountLog("tolvane listening"), 0u);
  }
}

TEST(E2eLifecycle, AddressInUseEndsTheProcess) {
  // Keeps the port taken for as long as it is in scope, which must cover the whole life of the
  // process below.
  PortHolder holder;
  ASSERT_NE(holder.port(), 0);
  auto proc = ServerProcess::Launch({{"TOLVANE_ADDR", loopbackAddr(holder.port())}});
  ASSERT_NE(proc, nullptr);
  ASSERT_EQ(proc->WaitExit(kExitWait), 1) << proc->Output();
  ASSERT_TRUE(proc->WaitOutputClosed(5s));
  auto failed = proc->WaitForLog("server exited unexpectedly", 0ms);
  ASSERT_TRUE(failed.has_value()) << proc->Output();
  EXPECT_EQ(stringField(*failed, "level"), "ERROR");
  EXPECT_NE(stringField(*failed, "error").find("address already in use"), std::string::npos)
      << stringField(*failed, "error");
  // The listening line is written even though the address cannot be had, so by itself it does not
  // prove that the port is open. The test fixes this order: first that line, then the error.
  auto listening = logIndex(*proc, "tolvane listening");
  // Needed besides the next check, since a missing line gives -1 and would pass as "earlier".
  EXPECT_GE(listening, 0);
  EXPECT_LT(listening, logIndex(*proc, "server exited unexpectedly"));
  EXPECT_EQ(proc->CountLog("server stopped"), 0u);
}

TEST(E2eLifecycle, SlowHeadersAreCutOff) {
  auto server = ServerProcess::Start({{"TOLVANE_READ_HEADER_TIMEOUT_SEC", "1"}});
  ASSERT_NE(server, nullptr);
  auto conn = Conn::Dial(server->port());
  ASSERT_NE(conn, nullptr);
  // No blank line ends the headers, so the server is still reading them; each "a" sent below only
  // lengthens the X-Slow value.
  ASSERT_TRUE(conn->Send("GET /actuator/health/live HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));

  // One byte every 200 ms: the limit covers the whole header block, so
  // trickling must not keep the connection alive.
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  for (int i = 0; i < 30 && !closed; ++i) {
    // A failed send counts as closed too, since the server may hang up between two bytes.
    // `WaitClosed` also sets the pace: 30 rounds of 200 ms give the 6 s of the message below.
    closed = !conn->Send("a") || conn->WaitClosed(200ms);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(closed) << "connection still open after 6 s";
  // A little under the 1 s limit, because the clock here starts after the first bytes were sent
  // and the server's may already be running.
  EXPECT_GE(took, 900ms);

  // The server itself carries on.
  auto r = roundTrip(server->port(), "GET", "/actuator/health/live");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
}

TEST(E2eLifecycle, RequestInFlightFinishesDuringShutdown) {
  auto server = ServerProcess::Start({});
  ASSERT_NE(server, nullptr);

  // Finished last of the four open requests, so it is what the drain has to wait for at the end.
  HalfSentMessage message;
  ASSERT_TRUE(message.Begin(server->port()));
  // Health requests whose headers are not complete yet: they are answered
  // only after the shutdown has begun.
  auto live = Conn::Dial(server->port());
  auto ready = Conn::Dial(server->port());
  auto health = Conn::Dial(server->port());
  ASSERT_TRUE(live && ready && health);
  ASSERT_TRUE(live->Send("GET /actuator/health/live HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  ASSERT_TRUE(ready->Send("GET /actuator/health/ready HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  ASSERT_TRUE(health->Send("GET /actuator/health HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  // Let the server read what was sent before the signal arrives.
  std::this_thread::sleep_for(300ms);

  server->Signal(SIGTERM);
  // The log line is the proof that shutdown has begun; only then are the health requests
  // completed, so their answers must show the stopping state.
  ASSERT_TRUE(server->WaitForLog("shutdown signal received").has_value()) << server->Output();
  // A second signal neither hurries nor aborts the drain.
  server->Signal(SIGINT);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(server->Running());

  ASSERT_TRUE(live->Send("Connection: close\r\n\r\n"));
  auto live_resp = live->ReadResponse();
  ASSERT_TRUE(live_resp.has_value());
  EXPECT_EQ(live_resp->status, 503);
  EXPECT_EQ(live_resp->body, "{\"status\":\"DOWN\"}\n");

  // Only the start of the body, up to the comma after the checks; the status is added where it is
  // compared.
  const std::string stopping =
      R"({"checks":[{"name":"liveness","status":"DOWN","error":"server stopping"}],)";
  ASSERT_TRUE(ready->Send("Connection: close\r\n\r\n"));
  auto ready_resp = ready->ReadResponse();
  ASSERT_TRUE(ready_resp.has_value());
  EXPECT_EQ(ready_resp->status, 503);
  EXPECT_EQ(ready_resp->body, stopping + R"("status":"DOWN"})" + "\n");

  ASSERT_TRUE(health->Send("Connection: close\r\n\r\n"));
  auto health_resp = health->ReadResponse();
  ASSERT_TRUE(health_resp.has_value());
  EXPECT_EQ(health_resp->status, 200);
  // A pattern, because the time varies. Unlike the two probes above, this one answers 200 and
  // DEGRADED while stopping, though its liveness check is DOWN.
  EXPECT_TRUE(std::regex_match(
      health_resp->body,
      std::regex(
          R"(\{"checks":\[\{"name":"liveness","status":"DOWN","error":"server stopping"\}\],)"
          R"("status":"DEGRADED","time":"[0-9T:-]+Z"\}\n)")))
      << health_resp->body;

  // The rest of the body arrives well after the signal, and the message must still be processed
  // and answered as usual.
  ASSERT_TRUE(message.Finish());
  auto answer = message.conn->ReadResponse();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_NE(answer->body.find(R"("received":true)"), std::string::npos) << answer->body;

  ASSERT_EQ(server->WaitExit(kExitWait), 0) << server->Output();
  ASSERT_TRUE(server->WaitOutputClosed(5s));
  // One line for two signals: the SIGINT sent during the drain must not be logged as a second
  // shutdown.
  EXPECT_EQ(server->CountLog("shutdown signal received"), 1u) << server->Output();
  EXPECT_EQ(server->CountLog("server stopped"), 1u) << server->Output();
}

TEST(E2eLifecycle, RequestStillOpenAtTheDeadlineFailsShutdown) {
  // No read limit: only the shutdown deadline can end the request.
  auto server = ServerProcess::Start({{"TOLVANE_READ_TIMEOUT_SEC", "0"}});
  ASSERT_NE(server, nullptr);
  // Never finished, and kept in scope to the end of the test, so the client side does not end the
  // request either.
  HalfSentMessage message;
  ASSERT_TRUE(message.Begin(server->port()));
  std::this_thread::sleep_for(300ms);

  // Taken before the signal, so the measured time covers the whole drain. The bound of 9 s shows
  // that the server waited for the request and did not drop it at once.
  const auto start = std::chrono::steady_clock::now();
  server->Signal(SIGTERM);
  ASSERT_EQ(server->WaitExit(30s), 1) << server->Output();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);
  ASSERT_TRUE(server->WaitOutputClosed(5s));
  auto failed = server->WaitForLog("graceful shutdown failed", 0ms);
  ASSERT_TRUE(failed.has_value()) << server->Output();
  EXPECT_EQ(stringField(*failed, "level"), "ERROR");
  EXPECT_EQ(stringField(*failed, "error"), "context deadline exceeded");
  EXPECT_EQ(server->CountLog("server stopped"), 0u);
}

}  // namespace
}  // namespace tolvane::e2e
