// First messages of one new user released at one instant through several
// instances of the binary on one database, round after round: every message
// is answered 200, the user ends up with exactly one session, and every
// answered turn is stored whole. Two instances directly on the server, and
// three through a transaction pooler whose every id reading is the same
// instant (TOLVANE_TEST_ID_READING_NANOS): turn ids ("<session id>-<Unix
// nanoseconds>") still never collide, since each instance forms them in a
// lane of its own.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/pgserver.h"

namespace tolvane::e2e {
namespace {

constexpr std::string_view kWebhook = "/api/v1/customer-service/webhook";
constexpr std::string_view kChannel = "race";
constexpr int kMessages = 10;
// Enough to meet the races that find or open the session and save it every
// run; TOLVANE_TEST_RACE_ROUNDS asks for more (a soak) or fewer.
constexpr int kDefaultRounds = 200;

int rounds() {
  const char* v = std::getenv("TOLVANE_TEST_RACE_ROUNDS");
  if (v == nullptr || *v == '\0') return kDefaultRounds;
  const int n = std::atoi(v);
  return n > 0 ? n : kDefaultRounds;
}

// One message of a round and what came back.
struct Sent : WebhookAnswer {
  std::string id;
  std::string user;
  int instance = 0;
};

std::string messageBody(const Sent& m) {
  return R"({"channel":")" + std::string(kChannel) + R"(","open_id":")" + m.user +
         R"(","message_id":")" + m.id + R"(","content":"hello"})";
}

void readAnswer(const HttpResponse& r, Sent& m) {
  static_cast<WebhookAnswer&>(m) = ReadWebhookAnswer(r);
}

// How the instances reach the database.
struct Deployment {
  const char* name;
  int instances;
  bool pooled;          // through pgbouncer, statements unnamed
  bool equal_readings;  // every id reading of every instance the same
};

class FirstMessageRaceTest : public DatabaseModeTest,
                             public ::testing::WithParamInterface<Deployment> {
 protected:
  // The instances' variables for the deployment; fails (or skips) the test
  // and gives none when the pooler cannot start.
  Env deploymentEnv() {
    Env e = env();
    if (GetParam().pooled) {
      StartPgBouncer(*pg_, 20, &pooler_);
      if (!pooler_) return {};
      e = PooledDatabaseEnv(*pooler_);
    }
    if (GetParam().equal_readings) {
      e.emplace_back("TOLVANE_TEST_ID_READING_NANOS", "1800000000000000000");
    }
    return e;
  }

  std::unique_ptr<PgBouncer> pooler_;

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

TEST_P(FirstMessageRaceTest, FirstMessagesOfOneUserThroughSeveralInstances) {
  const int instance_count = GetParam().instances;
  const Env e = deploymentEnv();
  if (e.empty()) return;
  std::vector<std::unique_ptr<ServerProcess>> instances;
  for (int i = 0; i < instance_count; ++i) {
    instances.push_back(ServerProcess::Start(e));
    ASSERT_TRUE(instances.back());
  }

  const int total_rounds = rounds();
  std::vector<Sent> sent;
  for (int r = 0; r < total_rounds; ++r) {
    std::vector<Sent> round(kMessages);
    for (int i = 0; i < kMessages; ++i) {
      round[i].id = "m-" + std::to_string(r) + "-" + std::to_string(i);
      round[i].user = "u-" + std::to_string(r);
      round[i].instance = i % instance_count;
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
  for (const Sent& m : sent) {
    SCOPED_TRACE(m.id);
    if (m.status == 500) {
      auto why = refusals.find(m.id);
      ASSERT_NE(why, refusals.end()) << "a 500 without its log line";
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

  for (auto& srv : instances) {
    srv->Signal(SIGTERM);
    EXPECT_EQ(srv->WaitExit(10s), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Deployments, FirstMessageRaceTest,
                         ::testing::Values(Deployment{"Direct", 2, false, false},
                                           Deployment{"PooledEqualReadings", 3, true, true}),
                         [](const ::testing::TestParamInfo<Deployment>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace tolvane::e2e
