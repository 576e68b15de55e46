// Hundreds of clients that send their request head a byte at a time hold no
// resource others need: health and webhook requests on fresh connections are
// answered while they dribble, and the header time limit cuts them off.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace tolvane::e2e {
namespace {

TEST(E2eSlowClients, DribblingHeadsDoNotStopOthersAndAreCutOff) {
  auto srv = ServerProcess::Start({{"TOLVANE_READ_HEADER_TIMEOUT_SEC", "3"}});
  ASSERT_TRUE(srv);

  constexpr int kSlow = 300;
  const std::string head = "POST /api/v1/customer-service/webhook HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  std::vector<std::unique_ptr<Conn>> slow;
  for (int i = 0; i < kSlow; ++i) {
    auto c = Conn::Dial(srv->port());
    ASSERT_TRUE(c) << "connection " << i;
    slow.push_back(std::move(c));
  }

  // One byte per connection per round, for about two seconds, while others are
  // served on fresh connections.
  int answered = 0, tried = 0;
  const auto start = std::chrono::steady_clock::now();
  for (size_t round = 0; std::chrono::steady_clock::now() - start < 2s; ++round) {
    for (auto& c : slow) c->Send(std::string_view(head).substr(round % head.size(), 1));
    ++tried;
    auto live = roundTrip(srv->port(), "GET", "/actuator/health/live");
    auto turn = roundTrip(
        srv->port(), "POST", "/api/v1/customer-service/webhook",
        R"({"channel":"web","open_id":"u)" + std::to_string(round) + R"(","content":"hi"})",
        "X-Forwarded-For: 10.9.0." + std::to_string(round % 250) + "\r\n");
    if (live && live->status == 200 && turn && turn->status == 200) ++answered;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(answered, tried);

  // Past the header limit every dribbling connection is closed by the server.
  int closed = 0;
  for (auto& c : slow) closed += c->WaitClosed(5s) ? 1 : 0;
  EXPECT_EQ(closed, kSlow);
  EXPECT_TRUE(srv->Running());
  srv->Signal(SIGTERM);
  EXPECT_EQ(srv->WaitExit(10s), 0);
}

}  // namespace
}  // namespace tolvane::e2e
