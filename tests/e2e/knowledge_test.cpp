// What the assistant says, from a knowledge file, as seen from outside: the
// shipped file answers as the built-in table, an edited file changes answers
// through the webhook and again after SIGHUP, a bad file stops the start or is
// refused by a reload while the service goes on, and the two commands run
// from the same binary without a server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace tolvane::e2e {
namespace {

constexpr std::string_view kWebhook = "/api/v1/customer-service/webhook";
const std::string kShipped = std::string(TOLVANE_SOURCE_DIR) + "/config/knowledge.yaml";
// Two texts of the shipped file, whole.
constexpr std::string_view kQuotaAnswer =
    "\"当前版本暂未接入实时配额查询，建议先在控制台查看配额页；如需人工协助请回复人工客服。\"";
constexpr std::string_view kHandoffText = "\"已为您转人工客服，请稍候，我们会尽快处理。\"";

std::string readFile(const std::string& path) {
  std::string out;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

// `text` with its first `from` replaced by `to`; fails the test when there is
// none.
std::string edited(std::string text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the binary with `args` and an empty environment, reading both of its
// outputs until it ends (at most 20 s).
Ran runBinary(const std::vector<std::string>& args) {
  Ran ran;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return ran;
  if (::pipe2(err, O_CLOEXEC) != 0) return ran;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> argv_text = {TOLVANE_BINARY};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  char* envp[] = {nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, TOLVANE_BINARY, &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc == 0) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&ran.out, &ran.err};
    int open = 2;
    while (open > 0 && ::poll(fds, 2, 20000) > 0) {
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          fds[i].fd = -1;
          --open;
        }
      }
    }
    if (open > 0) ::kill(pid, SIGKILL);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    ran.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  ::close(out[0]);
  ::close(err[0]);
  return ran;
}

// One webhook message from its own client key; the answer's fields, or no
// value when there was no 200.
struct Answer {
  std::string intent;
  std::string reply;
  bool handoff = false;
};

std::optional<Answer> post(Conn& conn, std::string_view open_id, std::string_view content,
                           int client) {
  boost::json::object body;
  body["channel"] = "web";
  body["open_id"] = open_id;
  body["content"] = content;
  const std::string key = "X-Forwarded-For: 198.18." + std::to_string(client / 250 % 250) + "." +
                          std::to_string(client % 250 + 1) + "\r\n";
  if (!conn.Send(rawRequest("POST", kWebhook, boost::json::serialize(body), key))) {
    return std::nullopt;
  }
  auto resp = conn.ReadResponse(10s);
  if (!resp || resp->status != 200) return std::nullopt;
  auto v = boost::json::parse(resp->body).as_object();
  return Answer{std::string(v["intent"].as_string()), std::string(v["reply"].as_string()),
                v["handoff"].as_bool()};
}

TEST(E2eKnowledge, CommandsCheckAndExplainWithoutAServer) {
  TempDir dir;
  const Ran good = runBinary({"check-knowledge", kShipped});
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(good.out, kShipped + ": version \"built-in 1\", 6 rules, 4 answers\n");

  const std::string bad =
      dir.Write("bad.yaml", edited(readFile(kShipped), "confidence: 0.92", "confidence: 9.2"));
  const Ran refused = runBinary({"check-knowledge", bad});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "knowledge file " + bad +
                             ": line 47: intents[3].confidence: must be a number from 0 to 1, not "
                             "9.2\n");

  const Ran explained = runBinary({"explain-intent", "--turn", "2", "我的账号被盗了"});
  EXPECT_EQ(explained.status, 0) << explained.err;
  EXPECT_NE(explained.out.find("rule 2 of 6: security, keyword \"被盗\"\n"), std::string::npos)
      << explained.out;
  EXPECT_NE(explained.out.find("handoff at turn 2: yes, reason security, priority P1\n"),
            std::string::npos)
      << explained.out;
}

TEST(E2eKnowledge, BadFileStopsTheStartWithOneLogLine) {
  TempDir dir;
  const std::string shipped = readFile(kShipped);
  struct Case {
    std::string_view name;
    std::string path;
    std::string want;  // the error after "knowledge file <path>: "
  };
  const std::string missing = "/nonexistent/knowledge.yaml";
  const std::string syntax =
      dir.Write("syntax.yaml", edited(shipped, "intents:\n", "intents: [\n"));
  const std::string twice = dir.Write("twice.yaml", edited(shipped, "name: token", "name: quota"));
  const Case cases[] = {
      {"missing", missing, "No such file or directory"},
      {"not YAML", syntax, "line 30, column 3: illegal block entry"},
      {"intent twice", twice, "line 50: intents[4].name: intent \"quota\" is named twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = ServerProcess::Launch(
        {{"TOLVANE_ADDR", "127.0.0.1:0"}, {"TOLVANE_KNOWLEDGE_FILE", c.path}});
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(server->WaitExit(20s), 1);
    ASSERT_TRUE(server->WaitOutputClosed(5s));
    const auto lines = server->Lines();
    ASSERT_EQ(lines.size(), 1u) << server->Output();
    auto line = parseLogLine(lines[0]);
    ASSERT_TRUE(line.has_value()) << lines[0];
    EXPECT_EQ(stringField(*line, "level"), "ERROR");
    EXPECT_EQ(stringField(*line, "msg"), "load config failed");
    EXPECT_EQ(stringField(*line, "error"), "knowledge file " + c.path + ": " + c.want);
  }
}

// The same conversation with and without the shipped file: every answer but
// the ticket's time stamp is the same.
TEST(E2eKnowledge, ShippedFileAnswersAsTheBuiltInTable) {
  auto plain = ServerProcess::Start({});
  auto shipped = ServerProcess::Start({{"TOLVANE_KNOWLEDGE_FILE", kShipped}});
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(shipped, nullptr);
  auto loaded = shipped->WaitForLog("knowledge loaded");
  ASSERT_TRUE(loaded.has_value()) << shipped->Output();
  EXPECT_EQ(stringField(*loaded, "version"), "built-in 1");
  EXPECT_EQ(plain->CountLog("knowledge loaded"), 0u);

  const std::string_view messages[] = {"你好",  "我的token额度不够", "TOKENS",   "接口报错了",
                                       "hello", "安全问题",          "人工客服", "ok",
                                       "refund"};
  int n = 0;
  for (std::string_view m : messages) {
    SCOPED_TRACE(m);
    const std::string body = R"({"channel":"web","open_id":"u-1","message_id":"m-)" +
                             std::to_string(n) + R"(","content":")" + std::string(m) + R"("})";
    const std::string key = "X-Forwarded-For: 198.18.1." + std::to_string(++n) + "\r\n";
    auto a = roundTrip(plain->port(), "POST", kWebhook, body, key);
    auto b = roundTrip(shipped->port(), "POST", kWebhook, body, key);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->status, 200) << a->body;
    ASSERT_EQ(b->status, 200) << b->body;
    auto ja = boost::json::parse(a->body).as_object();
    auto jb = boost::json::parse(b->body).as_object();
    EXPECT_EQ(ja["ticket_id"].as_string().empty(), jb["ticket_id"].as_string().empty());
    ja.erase("ticket_id");
    jb.erase("ticket_id");
    EXPECT_EQ(boost::json::serialize(ja), boost::json::serialize(jb));
    // A redelivery gets the duplicate text from both.
    auto dup = roundTrip(shipped->port(), "POST", kWebhook, body, key);
    ASSERT_TRUE(dup.has_value());
    EXPECT_NE(dup->body.find("duplicate message ignored"), std::string::npos) << dup->body;
  }
}

// A copy of the shipped file with one more keyword, another quota answer and
// a stricter low-confidence rule (from turn 2, below 0.7), seen through the
// webhook; after an edit and SIGHUP the new answer is given.
TEST(E2eKnowledge, EditedFileChangesAnswersAndSighupReloadsIt) {
  TempDir dir;
  std::string custom = readFile(kShipped);
  custom = edited(custom, "[\"退款\", \"refund\"]", "[\"退款\", \"refund\", \"Money Back\"]");
  custom = edited(custom, kQuotaAnswer, "\"custom quota answer\"");
  custom = edited(custom, "min_turns: 5", "min_turns: 2");
  custom = edited(custom, "below: 0.6", "below: 0.7");
  const std::string path = dir.Write("k.yaml", custom);
  auto server = ServerProcess::Start({{"TOLVANE_KNOWLEDGE_FILE", path}});
  ASSERT_NE(server, nullptr);

  auto conn = Conn::Dial(server->port());
  ASSERT_NE(conn, nullptr);
  int client = 0;
  struct Step {
    std::string_view content;
    std::string_view intent;
    bool handoff;
    std::string_view reply;
  };
  const std::string handoff_text = "已为您转人工客服，请稍候，我们会尽快处理。";
  const Step steps[] = {
      {"QUOTA please", "quota", false, "custom quota answer"},
      // The second turn, unsure by the file's figures: a human takes over.
      {"hello", "general", true, handoff_text},
      {"I want my money back", "refund", true, handoff_text},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.content);
    auto got = post(*conn, "u-edit", s.content, ++client);
    ASSERT_TRUE(got.has_value()) << server->Output();
    EXPECT_EQ(got->intent, s.intent);
    EXPECT_EQ(got->handoff, s.handoff);
    EXPECT_EQ(got->reply, s.reply);
  }

  dir.Write("k.yaml", edited(edited(custom, "custom quota answer", "reloaded quota answer"),
                             "version: \"built-in 1\"", "version: \"edited 2\""));
  server->Signal(SIGHUP);
  auto reloaded = server->WaitForLog("knowledge reloaded", 10s);
  ASSERT_TRUE(reloaded.has_value()) << server->Output();
  EXPECT_EQ(stringField(*reloaded, "version"), "edited 2");
  EXPECT_EQ(stringField(*reloaded, "rules"), "6");
  EXPECT_EQ(stringField(*reloaded, "answers"), "4");
  auto got = post(*conn, "u-other", "quota", ++client);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->reply, "reloaded quota answer");
}

TEST(E2eKnowledge, SighupWithoutAFileIsLoggedAndChangesNothing) {
  auto server = ServerProcess::Start({});
  ASSERT_NE(server, nullptr);
  server->Signal(SIGHUP);
  auto skipped = server->WaitForLog("knowledge reload skipped", 10s);
  ASSERT_TRUE(skipped.has_value()) << server->Output();
  EXPECT_EQ(stringField(*skipped, "level"), "INFO");
  auto conn = Conn::Dial(server->port());
  ASSERT_NE(conn, nullptr);
  auto got = post(*conn, "u-1", "quota", 1);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->intent, "quota");
  server->Signal(SIGTERM);
  EXPECT_EQ(server->WaitExit(20s), 0) << server->Output();
}

// Table A, then B by SIGHUP, then a bad file by SIGHUP, all while clients
// post without pause. Each message tells the tables apart in its intent, its
// reply and its handoff alike, so an answer made from both shows.
TEST(E2eKnowledge, ReloadsUnderLoadSwapWholeTablesAndABadFileKeepsTheNewOne) {
  TempDir dir;
  const std::string shipped = readFile(kShipped);
  std::string a = edited(shipped, kQuotaAnswer, "\"A quota\"");
  a = edited(a, kHandoffText, "\"A handoff\"");
  // B: a rule "zeta" ahead of the others, which hands off, and texts of its own.
  std::string b = edited(shipped, "intents:\n", R"(intents:
  - name: zeta
    keywords: ["zeta"]
    confidence: 0.5
    needs_human: true
    sensitive: false
)");
  b = edited(b, kQuotaAnswer, "\"B quota\"");
  b = edited(b, kHandoffText, "\"B handoff\"");
  // The files are checked before use, so that a fault here shows as itself.
  for (const auto& [name, text] : {std::pair{"a", a}, std::pair{"b", b}}) {
    const Ran check = runBinary({"check-knowledge", dir.Write(std::string(name) + ".yaml", text)});
    ASSERT_EQ(check.status, 0) << check.err;
  }
  const std::string path = dir.Write("k.yaml", a);
  auto server = ServerProcess::Start({{"TOLVANE_KNOWLEDGE_FILE", path}});
  ASSERT_NE(server, nullptr);

  struct Expect {
    std::string_view content;
    Answer from_a, from_b;
  };
  const Expect kinds[] = {
      {"zeta quota", {"quota", "A quota", false}, {"zeta", "B handoff", true}},
      {"quota", {"quota", "A quota", false}, {"quota", "B quota", false}},
      {"refund", {"refund", "A handoff", true}, {"refund", "B handoff", true}},
  };
  // 0: table A in force; 1: B reloaded; 2: the bad file refused. A request
  // sent in phase 1 or 2 (as the test saw the logs) must be answered by B.
  std::atomic<int> phase{0};
  std::atomic<bool> stop{false};
  std::atomic<int> next_client{0};
  std::atomic<int> answered[3] = {0, 0, 0};
  std::mutex mu;
  std::vector<std::string> faults;
  constexpr int kClients = 4;
  constexpr int kMostRequests = 20000;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      auto conn = Conn::Dial(server->port());
      if (!conn) {
        std::lock_guard lock(mu);
        faults.push_back("no connection");
        return;
      }
      for (int i = 0; !stop.load() && next_client.load() < kMostRequests; ++i) {
        const Expect& kind = kinds[i % std::size(kinds)];
        const int sent_in = phase.load();
        const std::string user = "u-" + std::to_string(c) + "-" + std::to_string(i);
        auto got = post(*conn, user, kind.content, next_client.fetch_add(1));
        const auto same = [&](const Answer& x) {
          return got->intent == x.intent && got->reply == x.reply && got->handoff == x.handoff;
        };
        std::string fault;
        if (!got) {
          fault = "request failed";
        } else if (same(kind.from_b)) {
          // B is never answered before its reload was asked for; the test
          // cannot see when the signal lands, so only A is checked below.
        } else if (!same(kind.from_a)) {
          fault = "mixed answer to " + std::string(kind.content) + ": " + got->intent + " / " +
                  got->reply;
        } else if (sent_in > 0) {
          fault = "table A answered after B was loaded (phase " + std::to_string(sent_in) + ")";
        }
        if (!fault.empty()) {
          std::lock_guard lock(mu);
          faults.push_back(std::move(fault));
          if (!got) return;
        }
        answered[sent_in].fetch_add(1);
      }
    });
  }
  const auto waitAnswered = [&](int p, int n) {
    for (int i = 0; i < 2000 && answered[p].load() < n; ++i) std::this_thread::sleep_for(5ms);
    return answered[p].load() >= n;
  };

  EXPECT_TRUE(waitAnswered(0, 300));
  dir.Write("k.yaml", b);
  server->Signal(SIGHUP);
  EXPECT_TRUE(server->WaitForLog("knowledge reloaded", 10s).has_value()) << server->Output();
  phase.store(1);
  EXPECT_TRUE(waitAnswered(1, 300));
  dir.Write("k.yaml", edited(b, "confidence: 0.5", "confidence: 5"));
  server->Signal(SIGHUP);
  auto failed = server->WaitForLog("knowledge reload failed", 10s);
  EXPECT_TRUE(failed.has_value()) << server->Output();
  phase.store(2);
  EXPECT_TRUE(waitAnswered(2, 300));
  stop.store(true);
  for (auto& t : clients) t.join();

  EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front();
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(stringField(*failed, "level"), "ERROR");
  EXPECT_EQ(stringField(*failed, "file"), path);
  EXPECT_EQ(stringField(*failed, "error"),
            "knowledge file " + path +
                ": line 32: intents[0].confidence: must be a number from 0 "
                "to 1, not 5");
  EXPECT_TRUE(server->Running());
}

}  // namespace
}  // namespace tolvane::e2e
