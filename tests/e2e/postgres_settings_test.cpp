// The service in database mode against a database whose defaults differ from
// what the service reads and writes: another date style, another client
// encoding, a stricter transaction isolation. Its connections bring their own
// settings, so turns still succeed and text is stored as it was sent.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/pgserver.h"

namespace tolvane::e2e {
namespace {

constexpr std::string_view kWebhook = "/api/v1/customer-service/webhook";

std::string message(std::string_view user, std::string_view id, std::string_view text) {
  return R"({"channel":"web","open_id":")" + std::string(user) + R"(","message_id":")" +
         std::string(id) + R"(","content":")" + std::string(text) + R"("})";
}

// The bytes of `s` in lower-case hexadecimal.
std::string hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

using PostgresSettingsTest = DatabaseModeTest;

TEST_F(PostgresSettingsTest, TurnsSucceedWhateverTheDatabaseDefaults) {
  struct Case {
    const char* name;  // the database default changed
    const char* value;
    int turns;  // sent at once, all by one user
  };
  static constexpr Case kCases[] = {
      {"datestyle", "SQL, DMY", 1},
      {"client_encoding", "LATIN1", 1},
      {"default_transaction_isolation", "repeatable read", 40},
  };
  int round = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(
        pg_->Psql(std::string("ALTER DATABASE postgres SET ") + c.name + " = '" + c.value + "'"));
    auto srv = ServerProcess::Start(env());
    ASSERT_TRUE(srv);
    const std::string user = "用户" + std::to_string(++round);
    std::vector<std::thread> clients;
    std::atomic<int> ok{0};
    std::vector<std::string> failures(c.turns);
    for (int i = 0; i < c.turns; ++i) {
      clients.emplace_back([&, i] {
        // Each from a client address of its own, past the per-client rate limit.
        auto r = roundTrip(
            srv->port(), "POST", kWebhook,
            message(user, "m-" + std::to_string(round) + "-" + std::to_string(i), "你好"),
            "X-Forwarded-For: 10.9." + std::to_string(round) + "." + std::to_string(i) + "\r\n");
        if (r && r->status == 200) {
          ++ok;
        } else {
          failures[i] = r ? std::to_string(r->status) + " " + r->body : "no answer";
        }
      });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(ok.load(), c.turns) << "first failure: " << [&] {
      for (const auto& f : failures) {
        if (!f.empty()) return f;
      }
      return std::string();
    }();
    auto ready = roundTrip(srv->port(), "GET", "/actuator/health/ready");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 200) << ready->body;
    // The user's name is stored as the UTF-8 text it was sent as.
    EXPECT_EQ(scalar("SELECT encode(convert_to(open_id, 'UTF8'), 'hex') FROM cs_sessions WHERE "
                     "open_id LIKE '%" +
                     std::to_string(round) + "'"),
              hex(user));

    srv->Signal(SIGTERM);
    EXPECT_EQ(srv->WaitExit(15s), 0);
    ASSERT_TRUE(pg_->Psql(std::string("ALTER DATABASE postgres RESET ") + c.name));
  }
}

}  // namespace
}  // namespace tolvane::e2e
