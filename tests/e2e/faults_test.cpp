// The real binary in database mode killed with SIGKILL while clients keep
// sending messages, then started again on the same database: every turn that
// was answered 200 is stored whole (de-duplication row, session, audit row,
// ticket for a handoff), no turn is stored half, an answered message comes
// back as a duplicate and an unanswered one is processed unless it had
// committed just before the kill.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/pgserver.h"

namespace tolvane::e2e {
namespace {

constexpr std::string_view kWebhook = "/api/v1/customer-service/webhook";

// One message a client sent, and what came back (status 0: nothing).
struct Sent : WebhookAnswer {
  std::string id;
  std::string user;
  std::string content;
};

std::string messageBody(const Sent& m) {
  return R"({"channel":"faults","open_id":")" + m.user + R"(","message_id":")" + m.id +
         R"(","content":")" + m.content + R"("})";
}

// Reads the answer's fields into `m`.
void readAnswer(const HttpResponse& r, Sent& m) {
  static_cast<WebhookAnswer&>(m) = ReadWebhookAnswer(r);
}

// What the database holds of the test's channel.
struct Stored {
  std::map<std::string, std::string> dedup;    // message id -> session id
  std::map<std::string, int> turns;            // session id -> de-duplication rows
  std::map<std::string, int> audits;           // session id -> "message_processed" rows
  std::map<std::string, int> turn_count;       // session id -> cs_sessions.turn_count
  std::map<std::string, std::string> tickets;  // ticket id -> session id
  std::vector<std::string> tickets_without_audit;
};

class KillUnderLoadTest : public DatabaseModeTest {
 protected:
  Stored stored() const {
    Stored s;
    for (auto& r : query("SELECT message_id, session_id FROM cs_message_dedup "
                         "WHERE channel = 'faults'")) {
      if (r.size() < 2) continue;
      s.dedup[r[0]] = r[1];
      ++s.turns[r[1]];
    }
    for (auto& r : query("SELECT object_id, count(*) FROM cs_audit_logs "
                         "WHERE object_type = 'message_processed' GROUP BY 1")) {
      if (r.size() == 2) s.audits[r[0]] = std::stoi(r[1]);
    }
    for (auto& r : query("SELECT id, turn_count FROM cs_sessions WHERE channel = 'faults'")) {
      // A session opened by a turn that never committed keeps 0 turns.
      if (r.size() == 2 && std::stoi(r[1]) > 0) s.turn_count[r[0]] = std::stoi(r[1]);
    }
    for (auto& r : query("SELECT id, session_id FROM cs_tickets")) {
      if (r.size() == 2) s.tickets[r[0]] = r[1];
    }
    for (auto& r : query("SELECT t.id FROM cs_tickets t LEFT JOIN cs_audit_logs a "
                         "ON a.id = t.id WHERE a.id IS NULL")) {
      if (!r.empty()) s.tickets_without_audit.push_back(r[0]);
    }
    return s;
  }

  // A committed turn writes one de-duplication row, one audit row and one
  // turn of its session, all or nothing.
  static void expectWholeTurns(const Stored& s) {
    EXPECT_EQ(s.turns, s.audits) << "de-duplication rows and audit rows per session differ";
    EXPECT_EQ(s.turns, s.turn_count) << "turn counts differ from the stored turns";
    EXPECT_TRUE(s.tickets_without_audit.empty())
        << s.tickets_without_audit.size() << " tickets without their turn's audit row";
  }
};

TEST_F(KillUnderLoadTest, AnsweredTurnsSurviveAndRedeliveriesAreTold) {
  auto srv = ServerProcess::Start(env());
  ASSERT_TRUE(srv);

  // Each client has its own users, so no two turns of one session overlap
  // and a session's turn count is the number of its committed turns.
  constexpr int kClients = 6;
  std::vector<std::vector<Sent>> sent(kClients);
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  const uint16_t port = srv->port();
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      auto conn = Conn::Dial(port);
      // Bounded even if the kill never lands.
      for (int n = 0; conn && n < 20000; ++n) {
        Sent m;
        m.id = "k-" + std::to_string(c) + "-" + std::to_string(n);
        m.user = "ku-" + std::to_string(c) + "-" + std::to_string(n % 3);
        m.content = n % 4 == 0 ? "我要退款" : "hello there";
        const std::string xff = "X-Forwarded-For: 10." + std::to_string(c) + "." +
                                std::to_string(n / 256 % 256) + "." + std::to_string(n % 256) +
                                "\r\n";
        std::optional<HttpResponse> r;
        if (conn->Send(rawRequest("POST", kWebhook, messageBody(m), xff))) {
          r = conn->ReadResponse(5s);
        }
        if (r) {
          readAnswer(*r, m);
          ++answered;
        }
        sent[c].push_back(std::move(m));
        if (!r) break;
      }
    });
  }
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (answered < 200 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  srv->Signal(SIGKILL);
  EXPECT_EQ(srv->WaitExit(5s), 128 + SIGKILL);
  for (auto& t : clients) t.join();
  srv.reset();

  std::vector<Sent> ok, lost;
  for (auto& list : sent) {
    for (auto& m : list) {
      if (m.status == 0) {
        lost.push_back(m);
      } else {
        EXPECT_EQ(m.status, 200) << m.id;
        EXPECT_FALSE(m.duplicate) << m.id;
        ok.push_back(m);
      }
    }
  }
  ASSERT_GE(ok.size(), 200u);

  auto again = ServerProcess::Start(env());
  ASSERT_TRUE(again);
  const Stored before = stored();
  expectWholeTurns(before);
  for (const Sent& m : ok) {
    SCOPED_TRACE(m.id);
    auto it = before.dedup.find(m.id);
    ASSERT_NE(it, before.dedup.end()) << "answered turn not stored";
    EXPECT_EQ(it->second, m.session_id);
    if (!m.ticket_id.empty()) {
      EXPECT_EQ(before.tickets.count(m.ticket_id), 1u) << "handoff ticket not stored";
    }
  }

  // Redeliveries, each with a client key of its own.
  int n = 0;
  auto redeliver = [&](const Sent& m) {
    Sent r = m;
    r.status = 0;
    const std::string xff = "X-Forwarded-For: 192.0.2." + std::to_string(n++ % 250) + "\r\n";
    if (auto resp = roundTrip(again->port(), "POST", kWebhook, messageBody(m), xff)) {
      readAnswer(*resp, r);
    }
    return r;
  };
  for (size_t i = 0; i < ok.size(); i += ok.size() / 20) {
    SCOPED_TRACE(ok[i].id);
    const Sent r = redeliver(ok[i]);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.duplicate) << "an answered message was processed again";
  }
  int processed = 0;
  for (const Sent& m : lost) {
    SCOPED_TRACE(m.id);
    const Sent r = redeliver(m);
    EXPECT_EQ(r.status, 200);
    // Committed just before the kill, its answer lost: a duplicate; else new.
    EXPECT_EQ(r.duplicate, before.dedup.count(m.id) == 1);
    if (!r.duplicate) ++processed;
  }
  RecordProperty("unanswered", static_cast<int>(lost.size()));
  RecordProperty("unanswered_processed", processed);
  expectWholeTurns(stored());

  again->Signal(SIGTERM);
  EXPECT_EQ(again->WaitExit(10s), 0);
}

}  // namespace
}  // namespace tolvane::e2e
