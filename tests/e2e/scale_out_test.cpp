// Many instances of the binary on one database: three of them through a
// transaction pooler (pgbouncer in transaction mode, statements unnamed)
// starting together, processing one delivery once, giving one assign of a
// ticket, and keeping a turn whole when a statement in its pipeline fails; a
// column's type changed by a second instance's migration under load, without
// one 500; and a database slowed on purpose behind a bounded wait for a
// connection, answering 200 or 503 only, in flat memory.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/pgserver.h"

namespace tolvane::e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWebhook = "/api/v1/customer-service/webhook";
constexpr std::string_view kTickets = "/api/v1/customer-service/tickets";

std::string message(std::string_view user, std::string_view id, std::string_view text) {
  return R"({"channel":"web","open_id":")" + std::string(user) + R"(","message_id":")" +
         std::string(id) + R"(","content":")" + std::string(text) + R"("})";
}

// A client key of its own per request, past the per-key rate limit.
std::string clientKey(int n) {
  return "X-Forwarded-For: 10." + std::to_string(n / 62500 % 250) + "." +
         std::to_string(n / 250 % 250) + "." + std::to_string(n % 250) + "\r\n";
}

// The resident memory of process `pid` in KiB, or -1.
long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long kib = -1;
      in >> kib;
      return kib;
    }
    in.ignore(1 << 16, '\n');
  }
  return -1;
}

class ScaleOutTest : public DatabaseModeTest {
 protected:
  // Starts a pooler in front of the test's server; fails the test (or skips
  // it, outside CI) when it cannot.
  void startPooler() { StartPgBouncer(*pg_, 20, &pooler_); }

  // The binary in database mode through the pooler, statements unnamed.
  Env pooled() const { return PooledDatabaseEnv(*pooler_); }

  // Three instances through the pooler, launched at once on the empty
  // database; all three must come up.
  std::vector<std::unique_ptr<ServerProcess>> startThree() {
    std::vector<std::unique_ptr<ServerProcess>> out(3);
    std::vector<std::thread> starts;
    for (auto& srv : out) starts.emplace_back([&] { srv = ServerProcess::Start(pooled()); });
    for (auto& t : starts) t.join();
    for (auto& srv : out) EXPECT_TRUE(srv) << "an instance did not start";
    return out;
  }

  std::unique_ptr<PgBouncer> pooler_;
};

TEST_F(ScaleOutTest, ThreeInstancesThroughThePoolerShareDeliveriesAndAssigns) {
  startPooler();
  if (IsSkipped() || HasFatalFailure()) return;
  auto instances = startThree();
  if (HasFailure()) return;
  // Each file ran once, whoever got there first.
  EXPECT_EQ(scalar("SELECT count(*) FROM cs_schema_migrations"),
            std::to_string(std::distance(
                fs::directory_iterator(std::string(TOLVANE_SOURCE_DIR) + "/db/migration"),
                fs::directory_iterator{})));
  // Three lanes, one per instance.
  EXPECT_EQ(scalar("SELECT count(DISTINCT lane) FROM cs_instance_lanes"), "3");

  int key = 0;
  // The same delivery reaching all three at once is processed once.
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const std::string msg =
        message("u-all-" + std::to_string(i), "m-all-" + std::to_string(i), "hi");
    std::vector<std::optional<HttpResponse>> got(instances.size());
    std::vector<std::thread> threads;
    const std::string k = clientKey(++key);
    for (size_t j = 0; j < instances.size(); ++j) {
      threads.emplace_back(
          [&, j] { got[j] = roundTrip(instances[j]->port(), "POST", kWebhook, msg, k); });
    }
    for (auto& t : threads) t.join();
    int fresh = 0;
    for (const auto& r : got) {
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 200) << r->body;
      if (!ReadWebhookAnswer(*r).duplicate) ++fresh;
    }
    EXPECT_EQ(fresh, 1);
  }

  // Thirty concurrent assigns of one ticket through the three: one 200.
  auto turn = roundTrip(instances[0]->port(), "POST", kWebhook,
                        message("u-assign", "m-assign", "转人工"), clientKey(++key));
  ASSERT_TRUE(turn);
  ASSERT_EQ(turn->status, 200) << turn->body;
  const std::string ticket = ReadWebhookAnswer(*turn).ticket_id;
  ASSERT_FALSE(ticket.empty()) << turn->body;
  std::atomic<int> won{0}, lost{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 30; ++i) {
    threads.emplace_back([&, i] {
      auto r = roundTrip(
          instances[i % 3]->port(), "POST",
          std::string(kTickets) + "/" + ticket + "/assign?agent_id=a" + std::to_string(i));
      if (r && r->status == 200) ++won;
      if (r && r->status == 409) ++lost;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(lost.load(), 29);

  for (auto& srv : instances) {
    srv->Signal(SIGTERM);
    EXPECT_EQ(srv->WaitExit(10s), 0);
  }
  // Lanes are given back at a clean stop.
  EXPECT_EQ(scalar("SELECT count(*) FROM cs_instance_lanes"), "0");
}

TEST_F(ScaleOutTest, AStatementFailingInThePipelinedTurnLeavesNothingThroughThePooler) {
  startPooler();
  if (IsSkipped() || HasFatalFailure()) return;
  auto instances = startThree();
  if (HasFailure()) return;
  // Failures injected at both ends of a turn's pipeline: the first statement
  // that needs an answer (the de-duplication insert, behind the BEGIN) and
  // the last one (the audit insert, queued with the COMMIT).
  scalar(
      "CREATE FUNCTION fail_dedup() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.message_id LIKE 'bad-dedup-%' THEN RAISE EXCEPTION 'injected'; END IF; "
      "RETURN NEW; END $$;"
      "CREATE TRIGGER fail_dedup BEFORE INSERT ON cs_message_dedup FOR EACH ROW "
      "EXECUTE FUNCTION fail_dedup();"
      "CREATE FUNCTION fail_audit() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.actor_id LIKE 'bad-audit-%' THEN RAISE EXCEPTION 'injected'; END IF; "
      "RETURN NEW; END $$;"
      "CREATE TRIGGER fail_audit BEFORE INSERT ON cs_audit_logs FOR EACH ROW "
      "EXECUTE FUNCTION fail_audit();");

  struct Sent {
    std::string user, id;
    bool bad;
    std::optional<HttpResponse> answer;
  };
  std::vector<Sent> sent;
  for (int i = 0; i < 60; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 3) {
      case 0:
        sent.push_back({"good-" + n, "good-" + n, false, {}});
        break;
      case 1:
        sent.push_back({"u-dedup-" + n, "bad-dedup-" + n, true, {}});
        break;
      default:
        sent.push_back({"bad-audit-" + n, "m-audit-" + n, true, {}});
        break;
    }
  }
  // In waves of twelve at once, so that good and failing turns meet on the
  // pooler's server connections.
  for (size_t wave = 0; wave < sent.size(); wave += 12) {
    std::vector<std::thread> threads;
    for (size_t i = wave; i < std::min(sent.size(), wave + 12); ++i) {
      threads.emplace_back([&, i] {
        sent[i].answer = roundTrip(instances[i % 3]->port(), "POST", kWebhook,
                                   message(sent[i].user, sent[i].id, "hello"),
                                   clientKey(static_cast<int>(i) + 1));
      });
    }
    for (auto& t : threads) t.join();
  }
  for (const Sent& m : sent) {
    SCOPED_TRACE(m.id);
    ASSERT_TRUE(m.answer);
    EXPECT_EQ(m.answer->status, m.bad ? 500 : 200) << m.answer->body;
    const std::string rows = scalar(
        "SELECT (SELECT count(*) FROM cs_message_dedup WHERE message_id = '" + m.id +
        "') || '/' || (SELECT count(*) FROM cs_audit_logs WHERE actor_id = '" + m.user +
        "') || '/' || (SELECT coalesce(sum(turn_count), 0) FROM cs_sessions WHERE open_id = '" +
        m.user + "')");
    EXPECT_EQ(rows, m.bad ? "0/0/0" : "1/1/1");
  }

  // Once the database takes them, the redeliveries of the failed turns are
  // processed, not taken for duplicates.
  scalar("DROP TRIGGER fail_dedup ON cs_message_dedup; DROP TRIGGER fail_audit ON cs_audit_logs;");
  int key = 1000;
  for (const Sent& m : sent) {
    if (!m.bad) continue;
    SCOPED_TRACE(m.id);
    ++key;
    auto r = roundTrip(instances[key % 3]->port(), "POST", kWebhook, message(m.user, m.id, "hello"),
                       clientKey(key));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_FALSE(ReadWebhookAnswer(*r).duplicate) << r->body;
  }
}

TEST_F(ScaleOutTest, AColumnTypeChangedUnderLoadByAnotherInstanceGivesNo500) {
  // Old instance, statements prepared once and reused (the default).
  auto old = ServerProcess::Start(env());
  ASSERT_TRUE(old);
  // The new instance's migrations: today's and one that changes the type of
  // a column every turn reads.
  const fs::path dir = fs::temp_directory_path() / ("tolvane-mig-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (const auto& f : fs::directory_iterator(std::string(TOLVANE_SOURCE_DIR) + "/db/migration")) {
    fs::copy_file(f.path(), dir / f.path().filename(), fs::copy_options::overwrite_existing);
  }
  {
    std::ofstream(dir / "999_status_varchar.up.sql")
        << "ALTER TABLE cs_sessions ALTER COLUMN status TYPE varchar(32);\n";
  }

  std::atomic<bool> stop{false};
  std::atomic<int> next{0}, answered{0};
  std::mutex mu;
  std::vector<std::string> failures;
  auto load = [&](int lane) {
    while (!stop.load()) {
      const int n = next.fetch_add(1);
      // Returning users (every turn reads and saves the session), a handoff
      // now and then (a ticket row), and the open-ticket list.
      const std::string user = "u-roll-" + std::to_string(n % 16);
      std::optional<HttpResponse> r = lane == 0
                                          ? roundTrip(old->port(), "GET", std::string(kTickets))
                                          : roundTrip(old->port(), "POST", kWebhook,
                                                      message(user, "m-roll-" + std::to_string(n),
                                                              n % 7 == 0 ? "转人工" : "hello"),
                                                      clientKey(n));
      std::lock_guard lock(mu);
      if (!r) {
        failures.push_back("no answer");
      } else if (r->status != 200) {
        failures.push_back(std::to_string(r->status) + " " + r->body);
      } else {
        ++answered;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(load, i);
  // Load first, so that every pooled connection of the old instance has its
  // statements prepared, then the new instance migrates under it.
  while (answered.load() < 200 && !stop.load()) std::this_thread::sleep_for(10ms);
  Env e = env();
  for (auto& [k, v] : e) {
    if (k == "TOLVANE_POSTGRES_MIGRATION_DIR") v = dir.string();
  }
  auto fresh = ServerProcess::Start(e);
  EXPECT_TRUE(fresh);
  const int at_migration = answered.load();
  while (answered.load() < at_migration + 400) std::this_thread::sleep_for(10ms);
  stop.store(true);
  for (auto& t : threads) t.join();
  fs::remove_all(dir);

  EXPECT_EQ(scalar("SELECT data_type FROM information_schema.columns WHERE table_name = "
                   "'cs_sessions' AND column_name = 'status'"),
            "character varying");
  std::string logged;
  for (const std::string& line : old->Lines()) {
    if (auto obj = parseLogLine(line); obj && stringField(*obj, "level") == "ERROR") {
      logged += stringField(*obj, "error") + "\n";
    }
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front()
                                << "\nlogged:\n"
                                << logged;
}

TEST_F(ScaleOutTest, RowsPastTheirRetentionGoSoonAfterTheStart) {
  // The schema first, then a backlog of expired rows beside fresh ones.
  {
    auto first = ServerProcess::Start(env());
    ASSERT_TRUE(first);
    first->Signal(SIGTERM);
    ASSERT_EQ(first->WaitExit(10s), 0);
  }
  scalar(
      "INSERT INTO cs_message_dedup(channel, message_id, created_at) SELECT 'web', 'm-' || g, "
      "CASE WHEN g % 2 = 0 THEN now() - interval '3 days' ELSE now() END "
      "FROM generate_series(1, 3000) g;"
      "INSERT INTO cs_audit_logs(id, object_id, actor_id, created_at) SELECT 'audit-' || g, "
      "'system', 'system', CASE WHEN g % 2 = 0 THEN now() - interval '3 days' ELSE now() END "
      "FROM generate_series(1, 3000) g;");
  Env e = env();
  e.emplace_back("TOLVANE_POSTGRES_DEDUP_RETENTION_SEC", "86400");
  e.emplace_back("TOLVANE_POSTGRES_AUDIT_RETENTION_SEC", "172800");
  auto srv = ServerProcess::Start(e);
  ASSERT_TRUE(srv);
  const std::string expired =
      "SELECT (SELECT count(*) FROM cs_message_dedup WHERE created_at < now() - interval '1 day') "
      "|| '/' || (SELECT count(*) FROM cs_audit_logs WHERE created_at < now() - interval '1 day')";
  // Three batches of 1000 for each table, 50 ms apart.
  std::string left = scalar(expired);
  for (const auto until = std::chrono::steady_clock::now() + 20s;
       left != "0/0" && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
    left = scalar(expired);
  }
  EXPECT_EQ(left, "0/0");
  EXPECT_EQ(scalar("SELECT (SELECT count(*) FROM cs_message_dedup) || '/' || "
                   "(SELECT count(*) FROM cs_audit_logs)"),
            "1500/1500");
}

TEST_F(ScaleOutTest, ASlowDatabaseAtTwiceItsRateAnswers200Or503InFlatMemory) {
  // Every new de-duplication pair takes 50 ms: two connections take about
  // 40 turns a second.
  Env e = env();
  e.emplace_back("TOLVANE_POSTGRES_MAX_OPEN_CONNS", "2");
  e.emplace_back("TOLVANE_POSTGRES_ACQUIRE_TIMEOUT_SEC", "1");
  auto srv = ServerProcess::Start(e);
  ASSERT_TRUE(srv);
  scalar(
      "CREATE FUNCTION slow() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "PERFORM pg_sleep(0.05); RETURN NEW; END $$;"
      "CREATE TRIGGER slow BEFORE INSERT ON cs_message_dedup FOR EACH ROW "
      "EXECUTE FUNCTION slow();");

  std::atomic<int> n{0};
  std::map<int, int> statuses;
  std::mutex mu;
  std::vector<std::string> busy_ids;
  std::string odd;
  // One round: 80 clients at once, each sending turns (and every fourth a
  // ticket list) back to back: twice what the database takes, and more.
  auto round = [&] {
    std::vector<std::thread> clients;
    for (int c = 0; c < 80; ++c) {
      clients.emplace_back([&, c] {
        for (int i = 0; i < 4; ++i) {
          const int k = n.fetch_add(1);
          const std::string id = "m-slow-" + std::to_string(k);
          auto r = c % 4 == 0
                       ? roundTrip(srv->port(), "GET", std::string(kTickets))
                       : roundTrip(srv->port(), "POST", kWebhook,
                                   message("u-slow-" + std::to_string(k), id, "hi"), clientKey(k));
          std::lock_guard lock(mu);
          const int status = r ? r->status : 0;
          ++statuses[status];
          if (status == 503) {
            if (r->Header("Retry-After") != "1" ||
                stringField(parseLogLine(r->body).value_or(boost::json::object()), "code") != "" ||
                r->body.find(
                    R"({"error":{"code":"CS_SYS_5031","message":"service busy, retry later"}})") !=
                    0) {
              odd = r->body;
            }
            if (c % 4 != 0) busy_ids.push_back(id);
          }
        }
      });
    }
    for (auto& t : clients) t.join();
  };
  round();
  const long after_first = residentKiB(srv->pid());
  for (int i = 0; i < 3; ++i) round();
  const long after_last = residentKiB(srv->pid());

  for (const auto& [status, count] : statuses) {
    EXPECT_TRUE(status == 200 || status == 503) << count << " answers " << status;
  }
  EXPECT_GT(statuses[200], 0);
  EXPECT_GT(statuses[503], 0) << "the bound never came into play";
  EXPECT_EQ(odd, "") << "a 503 without Retry-After: 1 or the busy body";
  ASSERT_GT(after_first, 0);
  // The waiting is bounded, so what the process holds is too.
  EXPECT_LT(after_last - after_first, 16 * 1024) << after_first << " KiB, then " << after_last;

  // A refused delivery left nothing: its redelivery is processed.
  scalar("DROP TRIGGER slow ON cs_message_dedup;");
  ASSERT_FALSE(busy_ids.empty());
  auto r = roundTrip(srv->port(), "POST", kWebhook, message("u-again", busy_ids.front(), "hi"),
                     clientKey(900000));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_FALSE(ReadWebhookAnswer(*r).duplicate) << r->body;
}

}  // namespace
}  // namespace tolvane::e2e
