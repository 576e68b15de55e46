// /metrics as operators meet it, in both modes: after a known sequence of
// webhook calls, signature refusals and ticket moves, the scrape passes
// `promtool check metrics`, and a real Prometheus server, started here as an
// unprivileged user and scraping every second, returns the counts that were
// sent. With TOLVANE_METRICS_TOKEN set the scrape needs the token.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/pgserver.h"

// POSIX leaves this declaration to the program. It is handed to `posix_spawn` so that Prometheus
// inherits the environment of the test.
extern char** environ;

namespace tolvane::e2e {
namespace {

// Shared by the server's environment and `signedMessage`; the two must agree, or every signed call
// is refused.
constexpr std::string_view kSecret = "metrics-secret";
constexpr std::string_view kWebhook = "/api/v1/customer-service/webhook";
constexpr std::string_view kTickets = "/api/v1/customer-service/tickets/";
// Used in three places that must match: the server's environment, the Prometheus configuration and
// the test's own scrape.
constexpr std::string_view kToken = "scrape-token";

std::optional<HttpResponse> signedMessage(uint16_t port, std::string_view body) {
  // One string serves for both the header and the signature. Reading the clock twice could cross a
  // second and make the signature wrong.
  const std::string now = std::to_string(std::time(nullptr));
  return roundTrip(port, "POST", kWebhook, body,
                   "X-CS-Timestamp: " + now +
                       "\r\nX-CS-Signature: " + webhookSignature(kSecret, now, body) + "\r\n");
}

std::string message(std::string_view user, std::string_view id, std::string_view text) {
  // The parts are pasted in without escaping, so they must hold no quotes, backslashes or control
  // characters.
  return R"({"channel":"web","open_id":")" + std::string(user) + R"(","message_id":")" +
         std::string(id) + R"(","content":")" + std::string(text) + R"("})";
}

// A Prometheus server of the Debian package, scraping the service every
// second, in a directory of its own, as the user "nobody" when the test runs
// as root. Stopped (by its pid) and removed at the end.
class Prometheus {
 public:
  // Returns null with the reason in `why`. Success means only that the process was started, not
  // that it answers yet; until then `Query` gives no value and the caller asks again.
  static std::unique_ptr<Prometheus> Start(uint16_t target, bool with_token, std::string* why) {
    const char* binary = "/usr/bin/prometheus";
    if (::access(binary, X_OK) != 0) {
      *why = "no /usr/bin/prometheus (Debian package prometheus)";
      return nullptr;
    }
    // Created before anything else, so that each early return below runs the destructor, which
    // removes the directory if there is one. The constructor is private, hence `new` and not
    // `make_unique`.
    auto p = std::unique_ptr<Prometheus>(new Prometheus());
    // An array and not a pointer to a literal, because `mkdtemp` writes the final name into it.
    char dir_template[] = "/tmp/tolvane-prometheus-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) {
      *why = "mkdtemp failed";
      return nullptr;
    }
    p->dir_ = dir_template;
    ::chmod(p->dir_.c_str(), 0777);
    std::string config =
        "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
        "scrape_configs:\n  - job_name: tolvane\n";
    // The indentation matters: four spaces make this a key of the job begun above, beside
    // `static_configs`.
    if (with_token)
      config += "    authorization:\n      credentials: " + std::string(kToken) + "\n";
    config +=
        "    static_configs:\n      - targets: ['127.0.0.1:" + std::to_string(target) + "']\n";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // Prometheus is started.
    std::ofstream(p->dir_ + "/prometheus.yml") << config;
    ::chmod((p->dir_ + "/prometheus.yml").c_str(), 0644);
    p->port_ = freePort();
    std::vector<std::string> args;
    // Comes first in the list, as `argv[0]` is also the program that is started. `posix_spawn`
    // does not search PATH, so both programs are given by full path.
    if (::geteuid() == 0) args = {"/usr/sbin/runuser", "-u", "nobody", "--"};
    for (std::string a : {std::string(binary), "--config.file=" + p->dir_ + "/prometheus.yml",
                          "--storage.tsdb.path=" + p->dir_ + "/data",
                          "--web.listen-address=127.0.0.1:" + std::to_string(p->port_),
                          std::string("--log.level=warn")}) {
      args.push_back(a);
    }
    std::vector<char*> argv;
    // The pointers lead into `args`, so they are taken only once it is complete; a later
    // `push_back` could move the strings.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string log = p->dir_ + "/log";
    // Opened in the child before the program is executed, hence still as the user of the test. The
    // next action then points the error output at the same file, so the order of the two counts.
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const int rc = ::posix_spawn(&p->pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      *why = "cannot start prometheus";
      return nullptr;
    }
    return p;
  }

  ~Prometheus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // Waits up to 5 s (100 times 50 ms) for an orderly end. `waitpid` gives 0 only while the
      // child is running; once it has been reaped here, the call below gives -1 and nothing is
      // killed.
      for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(50ms);
      }
      if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (!dir_.empty()) {
      // With an error code, a failed removal is ignored and does not throw out of the destructor.
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  // The value of the instant query `query` (its first sample), or no value.
  std::optional<double> Query(const std::string& query) const {
    std::string encoded;
    // Unsigned, because `isalnum` must not be given a negative value and the hex form must stay at
    // two digits. Everything but letters, digits and the underscore is escaped: "{" becomes "%7B".
    for (unsigned char c : query) {
      if (std::isalnum(c) || c == '_') {
        encoded.push_back(static_cast<char>(c));
      } else {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        encoded += buf;
      }
    }
    auto r = roundTrip(port_, "GET", "/api/v1/query?query=" + encoded);
    if (!r || r->status != 200) return std::nullopt;
    // Parsing with an error code turns an unreadable body into "no value" and not into an
    // exception, so the caller can simply try again.
    boost::system::error_code ec;
    auto v = boost::json::parse(r->body, ec);
    if (ec || !v.is_object()) return std::nullopt;
    const auto* data = v.as_object().if_contains("data");
    if (data == nullptr || !data->is_object()) return std::nullopt;
    const auto* result = data->as_object().if_contains("result");
    // An empty result means that no series matches, for instance before the first scrape. That is
    // kept apart from a sample of 0.
    if (result == nullptr || !result->is_array() || result->as_array().empty()) return std::nullopt;
    // A sample is a pair of time and value, with the value as a string, hence index 1 and
    // `strtod`.
    const auto& value = result->as_array()[0].as_object().at("value").as_array();
    return std::strtod(std::string(value[1].as_string()).c_str(), nullptr);
  }

  std::string Log() const {
    std::ifstream in(dir_ + "/log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  Prometheus() = default;
  // Stays -1 when nothing was started, and then the destructor signals nobody.
  pid_t pid_ = -1;
  std::string dir_;
  uint16_t port_ = 0;
};

// What the sequence below sent, as Prometheus should see it.
struct Expected {
  std::string query;
  double value;
};

// The number of the newest file of db/migration, as the gauge gives it.
std::string highestMigration() {
  // The directory is read in no particular order, so the largest number is kept. Only the leading
  // digits count: "0012_x.sql" would give 12, and a name that starts with anything else gives 0.
  int64_t most = 0;
  for (const auto& e :
       std::filesystem::directory_iterator(std::string(TOLVANE_SOURCE_DIR) + "/db/migration")) {
    const std::string name = e.path().filename().string();
    int64_t n = 0;
    for (char c : name) {
      if (c < '0' || c > '9') break;
      n = n * 10 + (c - '0');
    }
    most = std::max(most, n);
  }
  return std::to_string(most);
}

// The parameter chooses the mode: false keeps everything in memory, true starts a PostgreSQL
// server for the test.
class MetricsTest : public testing::TestWithParam<bool> {
 protected:
  bool database() const { return GetParam(); }

  void SetUp() override {
    if (database()) StartPgServer(&pg_);
  }

  // In database mode this uses `pg_`, so it must not be called before `SetUp`.
  Env env() const {
    Env e = {{"TOLVANE_WEBHOOK_SECRET", std::string(kSecret)}};
    if (database()) {
      for (auto& kv : DatabaseEnv(pg_->DSN())) e.push_back(kv);
      // The database run also scrapes behind a token.
      e.push_back({"TOLVANE_METRICS_TOKEN", std::string(kToken)});
    }
    return e;
  }

  // Null in memory mode. As a member of the fixture it outlives the service, which is a local of
  // the test body.
  std::unique_ptr<PgServer> pg_;
};

TEST_P(MetricsTest, ScrapePassesPromtoolAndPrometheusSeesWhatWasSent) {
  auto srv = ServerProcess::Start(env());
  ASSERT_TRUE(srv);
  const uint16_t port = srv->port();

  // Three turns (two hand off: the handoff and the refund intents), one
  // repeat, two unsigned calls, one with a wrong signature.
  auto handoff = signedMessage(port, message("u1", "m1", "转人工"));
  ASSERT_TRUE(handoff);
  ASSERT_EQ(handoff->status, 200) << handoff->body;
  const auto answer = boost::json::parse(handoff->body).as_object();
  // The ticket of this handoff is the one moved further down; the ticket of the refund is left
  // open.
  const std::string ticket(answer.at("ticket_id").as_string());
  ASSERT_FALSE(ticket.empty());
  const std::string request_id = handoff->Header("X-Request-ID");
  EXPECT_FALSE(request_id.empty());
  if (database()) {
    // The turn's audit row carries the id the call was answered with.
    std::string out;
    ASSERT_TRUE(pg_->Psql("SELECT count(*) FROM cs_audit_logs WHERE request_id = '" + request_id +
                              "' AND object_type = 'message_processed'",
                          &out));
    EXPECT_NE(out.find('1'), std::string::npos) << out;
  }
  // The server's own refusal of a request it cannot read carries an id too.
  {
    auto conn = Conn::Dial(port);
    ASSERT_TRUE(conn);
    // Sent raw because it must be malformed: two Host headers make the request invalid, so it is
    // refused with 400.
    ASSERT_TRUE(conn->Send("GET /metrics HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"));
    auto refused = conn->ReadResponse();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->Header("X-Request-ID").size(), 15u);
  }
  // The start line comes just before "tolvane listening".
  const auto lines = srv->Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(stringField(*parseLogLine(lines[0]), "msg"), "tolvane starting");
  EXPECT_EQ(stringField(*parseLogLine(lines[0]), "mode"), database() ? "postgres" : "memory");
  EXPECT_EQ(stringField(*parseLogLine(lines[1]), "msg"), "tolvane listening");
  // The last two are the same message, so the second is a duplicate. It is still answered with 200
  // and still counts as a turn.
  for (auto [user, id, text] :
       {std::tuple{"u2", "m2", "我要退款"}, {"u3", "m3", "hello"}, {"u3", "m3", "hello"}}) {
    auto r = signedMessage(port, message(user, id, text));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
  }
  // Without the signature headers; these two calls are the 2 expected under CS_AUTH_4031.
  for (int i = 0; i < 2; ++i) {
    auto r = roundTrip(port, "POST", kWebhook, message("u4", "m4", "hi"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
  }
  // The timestamp is current, so only the signature is at fault, and the refusal is counted under
  // CS_AUTH_4034.
  auto forged = roundTrip(port, "POST", kWebhook, message("u4", "m5", "hi"),
                          "X-CS-Timestamp: " + std::to_string(std::time(nullptr)) +
                              "\r\nX-CS-Signature: " + std::string(64, '0') + "\r\n");
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->status, 403);

  // The ticket assigned, resolved, then assigned again (refused).
  const std::string base = std::string(kTickets) + ticket;
  auto assigned = roundTrip(port, "POST", base + "/assign?agent_id=a1");
  ASSERT_TRUE(assigned);
  EXPECT_EQ(assigned->status, 200) << assigned->body;
  auto resolved = roundTrip(port, "POST", base + "/resolve?resolution=done");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->status, 200) << resolved->body;
  // A resolved ticket cannot be assigned again. The 409 must show up as a refused move and leave
  // the counts of the accepted moves alone.
  auto again = roundTrip(port, "POST", base + "/assign?agent_id=a2");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409);

  const std::string auth =
      database() ? "Authorization: Bearer " + std::string(kToken) + "\r\n" : std::string();
  if (database()) {
    auto refused = roundTrip(port, "GET", "/metrics");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
  }
  auto scrape = roundTrip(port, "GET", "/metrics", {}, auth);
  ASSERT_TRUE(scrape);
  ASSERT_EQ(scrape->status, 200);
  EXPECT_EQ(scrape->Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // Must outlive the command below, which reads the file in it.
  const TempDir scraped;
  const ShellResult promtool =
      Shell("promtool check metrics < " + scraped.Write("metrics.txt", scrape->body));
  EXPECT_EQ(promtool.status, 0) << promtool.out;
  // Series known to exist are there before any event of theirs.
  for (std::string_view line :
       {"tolvane_webhook_refusals_total{code=\"CS_AUTH_4033\"} 0",
        "tolvane_dialog_turns_total{intent=\"quota\",outcome=\"processed\"} 0",
        "tolvane_tickets{status=\"closed\"} 0",
        "tolvane_http_requests_total{route=\"/actuator/health/ready\",method=\"GET\","
        "status_class=\"5xx\"} 0"}) {
    EXPECT_NE(scrape->body.find(line), std::string::npos) << line;
  }
  // The two modes have different gauges to show. The 3 sessions belong to u1, u2 and u3; the
  // refused calls of u4 must not have created one.
  EXPECT_NE(scrape->body.find(database() ? "tolvane_db_migration_version " + highestMigration()
                                         : "tolvane_store_entries{store=\"sessions\"} 3"),
            std::string::npos);

  std::string why;
  auto prometheus = Prometheus::Start(port, database(), &why);
  ASSERT_TRUE(prometheus) << why;
  // Derived from the calls above. Four turns: m1, m2 and m3 twice. Two tickets, from the handoff
  // and the refund, one since resolved and one still open. Three 4xx on the webhook route: two
  // unsigned calls and one forged; the 409 belongs to another route. Scraping touches none of
  // these series, so the figures hold however often Prometheus asks.
  const std::vector<Expected> expected = {
      {"sum(tolvane_dialog_turns_total)", 4},
      {R"(tolvane_dialog_turns_total{intent="general",outcome="duplicate"})", 1},
      {R"(tolvane_dialog_turns_total{intent="handoff",outcome="handoff"})", 1},
      {R"(tolvane_webhook_refusals_total{code="CS_AUTH_4031"})", 2},
      {R"(tolvane_webhook_refusals_total{code="CS_AUTH_4034"})", 1},
      {R"(tolvane_ticket_moves_total{from="open",to="assigned"})", 1},
      {R"(tolvane_ticket_moves_total{from="assigned",to="resolved"})", 1},
      {R"(tolvane_ticket_moves_refused_total{action="assign"})", 1},
      {"tolvane_tickets_created_total", 2},
      {R"(tolvane_dialog_handoffs_total{reason="policy"})", 2},
      {R"(tolvane_tickets{status="open"})", 1},
      {R"(tolvane_tickets{status="resolved"})", 1},
      {"tolvane_ticket_time_to_resolve_seconds_count", 1},
      {R"(tolvane_webhook_messages_total{channel="web"})", 4},
      {R"(sum(tolvane_http_requests_total{route="/api/v1/customer-service/webhook",status_class="4xx"}))",
       3},
  };
  // Generous: Prometheus starts, then scrapes once a second.
  const auto until = std::chrono::steady_clock::now() + 90s;
  std::vector<std::string> missing;
  do {
    // Emptied each round, so that only what is still wrong in the last round is reported.
    missing.clear();
    for (const auto& e : expected) {
      const auto got = prometheus->Query(e.query);
      // Comparing doubles exactly is fine here, as these are small whole numbers.
      if (!got || *got != e.value) {
        missing.push_back(e.query + " = " + (got ? std::to_string(*got) : "none") + ", want " +
                          std::to_string(e.value));
      }
    }
    if (missing.empty()) break;
    std::this_thread::sleep_for(500ms);
  } while (std::chrono::steady_clock::now() < until);
  // Reports every mismatch and not just the first, followed by the Prometheus log, which is still
  // there because its directory goes only with the object.
  for (const auto& m : missing) ADD_FAILURE() << m;
  if (!missing.empty()) ADD_FAILURE() << "prometheus log:\n" << prometheus->Log();
}

INSTANTIATE_TEST_SUITE_P(Modes, MetricsTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) {
                           // Ends the test's name with the mode in place of an index, so one mode
                           // can be picked with a filter.
                           return p.param ? "Postgres" : "Memory";
                         });

}  // namespace
}  // namespace tolvane::e2e
