// First messages of one new user released at one instant through two
// instances of the binary on one database, round after round: every message
// is answered 200, the user ends up with exactly one session, every answered
// turn is stored whole and no refused turn leaves anything behind.
//
// One refusal is known and only counted here: turn ids ("<session id>-<Unix
// nanoseconds>") are strictly increasing within one process, but two
// instances can form the same one from equal clock readings. The second turn
// is then refused by the audit trail's (or, on a handoff, the tickets')
// primary key, rolls back whole and is answered 500; its redelivery is
// processed. Any other refusal fails the test.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/pgserver.h"

namespace tolvane::e2e {
namespace {

constexpr std::string_view kWebhook = "/api/v1/customer-service/webhook";
constexpr std::string_view kChannel = "race";
constexpr std::string_view kDuplicate = "duplicate message ignored";
constexpr int kInstances = 2;
constexpr int kMessages = 10;
// Enough to meet the races that find or open the session and save it every
// run; TOLVANE_TEST_RACE_ROUNDS asks for more (a soak) or fewer.
constexpr int kDefaultRounds = 200;

// The refusal of a turn id that another instance formed first.
bool isTurnIDCollision(std::string_view error) {
  return error.find("duplicate key value violates unique constraint") != std::string_view::npos &&
         (error.find("\"cs_audit_logs_pkey\"") != std::string_view::npos ||
          error.find("\"cs_tickets_pkey\"") != std::string_view::npos);
}

int rounds() {
  const char* v = std::getenv("TOLVANE_TEST_RACE_ROUNDS");
  if (v == nullptr || *v == '\0') return kDefaultRounds;
  const int n = std::atoi(v);
  return n > 0 ? n : kDefaultRounds;
}

// One message of a round and what came back.
struct Sent {
  std::string id;
  std::string user;
  int instance = 0;
  int status = 0;  // 0: no answer
  std::string session_id;
  std::string ticket_id;
  bool duplicate = false;
};

std::string messageBody(const Sent& m) {
  return R"({"channel":")" + std::string(kChannel) + R"(","open_id":")" + m.user +
         R"(","message_id":")" + m.id + R"(","content":"hello"})";
}

void readAnswer(const HttpResponse& r, Sent& m) {
  m.status = r.status;
  boost::system::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  if (ec || !v.is_object()) return;
  const auto& o = v.as_object();
  auto str = [&](std::string_view key) {
    auto it = o.find(key);
    return it != o.end() && it->value().is_string() ? std::string(it->value().as_string())
                                                    : std::string();
  };
  m.session_id = str("session_id");
  m.ticket_id = str("ticket_id");
  m.duplicate = str("reply") == kDuplicate;
}

// Rows of a psql -At answer, split at '|'.
std::vector<std::vector<std::string>> rows(const std::string& out) {
  std::vector<std::vector<std::string>> result;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    std::vector<std::string> cols;
    std::istringstream fields(line);
    for (std::string f; std::getline(fields, f, '|');) cols.push_back(f);
    result.push_back(std::move(cols));
  }
  return result;
}

class FirstMessageRaceTest : public DatabaseModeTest {
 protected:
  std::vector<std::vector<std::string>> query(const std::string& sql) const {
    std::string out;
    EXPECT_TRUE(pg_->Psql(sql, &out)) << sql << "\n" << out;
    return rows(out);
  }

  // The errors of the turns the instances refused, by message id.
  static std::map<std::string, std::string> refusalsLogged(
      const std::vector<std::unique_ptr<ServerProcess>>& instances) {
    std::map<std::string, std::string> out;
    for (const auto& srv : instances) {
      for (const std::string& line : srv->Lines()) {
        auto obj = parseLogLine(line);
        if (obj && stringField(*obj, "msg") == "webhook process failed") {
          out[stringField(*obj, "message_id")] = stringField(*obj, "error");
        }
      }
    }
    return out;
  }

  // Sends every message of `round` at once: each on a connection of its own,
  // all but the last byte of each request written beforehand, then the last
  // bytes one right after another, so that the instances see the requests
  // complete within microseconds of each other. Then reads every answer.
  static void sendAtOnce(const std::vector<std::unique_ptr<ServerProcess>>& instances,
                         std::vector<Sent>& round, int number) {
    std::vector<std::unique_ptr<Conn>> conns;
    std::vector<std::string> requests;
    for (size_t i = 0; i < round.size(); ++i) {
      auto conn = Conn::Dial(instances[round[i].instance]->port());
      ASSERT_TRUE(conn) << "instance " << round[i].instance << " refused a connection";
      // A client key of its own per message, past the per-key rate limit.
      const std::string key = "X-Forwarded-For: 10." + std::to_string(number / 250 % 250) + "." +
                              std::to_string(number % 250) + "." + std::to_string(i) + "\r\n";
      std::string req = rawRequest("POST", kWebhook, messageBody(round[i]), key);
      ASSERT_TRUE(conn->Send(std::string_view(req).substr(0, req.size() - 1)));
      requests.push_back(std::move(req));
      conns.push_back(std::move(conn));
    }
    for (size_t i = 0; i < conns.size(); ++i) {
      ASSERT_TRUE(conns[i]->Send(std::string_view(requests[i]).substr(requests[i].size() - 1)));
    }
    for (size_t i = 0; i < conns.size(); ++i) {
      // Generous: the machine may be busy with other tests.
      if (auto r = conns[i]->ReadResponse(30s)) readAnswer(*r, round[i]);
    }
  }
};

TEST_F(FirstMessageRaceTest, FirstMessagesOfOneUserThroughTwoInstances) {
  std::vector<std::unique_ptr<ServerProcess>> instances;
  for (int i = 0; i < kInstances; ++i) {
    instances.push_back(ServerProcess::Start(env()));
    ASSERT_TRUE(instances.back());
  }

  const int total_rounds = rounds();
  std::vector<Sent> sent;
  for (int r = 0; r < total_rounds; ++r) {
    std::vector<Sent> round(kMessages);
    for (int i = 0; i < kMessages; ++i) {
      round[i].id = "m-" + std::to_string(r) + "-" + std::to_string(i);
      round[i].user = "u-" + std::to_string(r);
      round[i].instance = i % kInstances;
    }
    sendAtOnce(instances, round, r);
    if (HasFatalFailure()) return;
    sent.insert(sent.end(), round.begin(), round.end());
  }

  // Why each refused turn was refused: the instances log the database's error
  // before they answer, and the lines reach the test a moment later.
  size_t refused = 0;
  for (const Sent& m : sent) refused += m.status == 500 ? 1 : 0;
  std::map<std::string, std::string> refusals = refusalsLogged(instances);  // message id -> error
  for (const auto until = std::chrono::steady_clock::now() + 5s;
       refusals.size() < refused && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    refusals = refusalsLogged(instances);
  }

  std::map<std::string, std::set<std::string>> sessions_answered;  // user -> session ids
  std::map<std::string, int> turns_answered;                       // user -> 200s
  std::set<std::string> answered;                                  // message ids
  size_t tickets = 0;
  std::vector<Sent> collided;
  for (const Sent& m : sent) {
    SCOPED_TRACE(m.id);
    if (m.status == 500) {
      auto why = refusals.find(m.id);
      ASSERT_NE(why, refusals.end()) << "a 500 without its log line";
      if (isTurnIDCollision(why->second)) {
        collided.push_back(m);
        continue;
      }
      ADD_FAILURE() << "refused: " << why->second;
      continue;
    }
    ASSERT_EQ(m.status, 200) << "no answer, or not 200";
    EXPECT_FALSE(m.duplicate) << "a new message taken for a duplicate";
    sessions_answered[m.user].insert(m.session_id);
    ++turns_answered[m.user];
    answered.insert(m.id);
    if (!m.ticket_id.empty()) ++tickets;
  }
  for (const auto& [user, ids] : sessions_answered) {
    EXPECT_EQ(ids.size(), 1u) << user << " was answered from several sessions";
  }

  // One session per user, the one every answer named; one de-duplication row
  // and one audit row per answered turn and none for a refused one.
  const auto session_rows =
      query("SELECT open_id, count(*), min(id::text) FROM cs_sessions WHERE channel = '" +
            std::string(kChannel) + "' GROUP BY open_id");
  EXPECT_EQ(session_rows.size(), static_cast<size_t>(total_rounds));
  for (const auto& row : session_rows) {
    ASSERT_EQ(row.size(), 3u);
    SCOPED_TRACE(row[0]);
    EXPECT_EQ(row[1], "1") << "sessions opened for one user";
    const auto& ids = sessions_answered[row[0]];
    if (ids.size() == 1) {
      EXPECT_EQ(row[2], *ids.begin());
    }
  }
  std::set<std::string> recorded;
  for (const auto& row : query("SELECT message_id FROM cs_message_dedup WHERE channel = '" +
                               std::string(kChannel) + "'")) {
    recorded.insert(row.at(0));
  }
  EXPECT_EQ(recorded, answered) << "de-duplication rows differ from the answered turns";
  std::map<std::string, int> audited;
  for (const auto& row : query("SELECT actor_id, count(*) FROM cs_audit_logs GROUP BY actor_id")) {
    audited[row.at(0)] = std::stoi(row.at(1));
  }
  EXPECT_EQ(audited, turns_answered) << "audit rows differ from the answered turns";
  const auto ticket_rows = query("SELECT count(*) FROM cs_tickets");
  ASSERT_EQ(ticket_rows.size(), 1u);
  EXPECT_EQ(ticket_rows[0].at(0), std::to_string(tickets));

  // A collided turn left nothing behind: its redelivery is processed. All go
  // through one instance, whose turn ids cannot collide with each other.
  for (size_t i = 0; i < collided.size(); ++i) {
    Sent m = collided[i];
    SCOPED_TRACE(m.id);
    const std::string key = "X-Forwarded-For: 192.0." + std::to_string(i / 250 % 250) + "." +
                            std::to_string(i % 250) + "\r\n";
    auto r = roundTrip(instances[0]->port(), "POST", kWebhook, messageBody(m), key);
    ASSERT_TRUE(r);
    readAnswer(*r, m);
    EXPECT_EQ(m.status, 200) << r->body;
    EXPECT_FALSE(m.duplicate);
    const auto& ids = sessions_answered[m.user];
    EXPECT_EQ(ids.count(m.session_id), 1u) << "redelivery answered from another session";
  }

  RecordProperty("turn_id_collisions", static_cast<int>(collided.size()));
  if (!collided.empty()) {
    std::printf("note: %zu of %zu turns were refused for a turn id another instance formed\n",
                collided.size(), sent.size());
  }
  for (auto& srv : instances) {
    srv->Signal(SIGTERM);
    EXPECT_EQ(srv->WaitExit(10s), 0);
  }
}

}  // namespace
}  // namespace tolvane::e2e
