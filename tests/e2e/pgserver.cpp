/*
 * Sets up throwaway PostgreSQL servers, and poolers in front of them, by running the installed
 * binaries with their files in a fresh directory under /tmp. Each Create goes step by step and
 * gives up at the first failure with a reason, which StartPgServer and StartPgBouncer turn into a
 * failed or skipped test. SQL then travels through a new psql process per command, whose text
 * output is trimmed to one value or split into rows, or through one long-lived psql fed by a pipe.
 * A pooler forwards to its server's port, so the server comes first.
 */
#include "tests/e2e/pgserver.h"

#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>

#include "tests/e2e/harness.h"

namespace tolvane::e2e {
namespace {

namespace fs = std::filesystem;

// The bin directory of the newest installed PostgreSQL, preferring 15.
std::string findBin() {
  if (fs::exists("/usr/lib/postgresql/15/bin/initdb")) return "/usr/lib/postgresql/15/bin";
  std::string best;
  // With the error code, a missing directory gives an empty loop instead of an exception; the
  // empty result then tells Create that nothing is installed.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    const auto bin = e.path() / "bin";
    if (fs::exists(bin / "initdb") && bin.string() > best) best = bin.string();
  }
  return best;
}

}  // namespace

bool DatabaseRequired() {
  const char* ci = std::getenv("CI");
  // Only the exact text "true" counts: CI=1 or an unset CI still lets the tests skip.
  return ci != nullptr && std::string_view(ci) == "true";
}

void StartPgServer(std::unique_ptr<PgServer>* pg) {
  std::string why;
  *pg = PgServer::Create(&why);
  // FAIL and GTEST_SKIP return from this function only. Called from SetUp, either one also keeps
  // GoogleTest from running the test body, so the body can use the server without checking it.
  if (*pg) return;
  if (DatabaseRequired()) FAIL() << "database tests must run here (CI=true): " << why;
  GTEST_SKIP() << "no PostgreSQL server for this test: " << why;
}

void StartPgBouncer(const PgServer& server, int pool_size, std::unique_ptr<PgBouncer>* pooler) {
  std::string why;
  *pooler = PgBouncer::Create(server, pool_size, &why);
  if (*pooler) return;
  if (DatabaseRequired()) FAIL() << "pgbouncer must run here (CI=true): " << why;
  GTEST_SKIP() << "no pgbouncer for this test: " << why;
}

Env DatabaseEnv(const std::string& dsn) {
  return {{"TOLVANE_POSTGRES_ENABLED", "true"},
          {"TOLVANE_POSTGRES_DSN", dsn},
          {"TOLVANE_POSTGRES_MIGRATION_DIR", std::string(TOLVANE_SOURCE_DIR) + "/db/migration"}};
}

Env PooledDatabaseEnv(const PgBouncer& pooler) {
  Env e = DatabaseEnv(pooler.DSN());
  // In transaction pooling, consecutive transactions may land on different server connections, and
  // a statement prepared on one is unknown on another.
  e.emplace_back("TOLVANE_POSTGRES_PREPARED", "off");
  return e;
}

// psql ends its answer with a newline, so "3\n" is trimmed to "3" and callers can compare the text
// exactly. A failure is recorded without ending the test, as the fatal macros cannot be used in a
// function that returns a value.
std::string DatabaseModeTest::scalar(const std::string& sql) const {
  std::string out;
  if (!pg_->Psql(sql, &out)) {
    ADD_FAILURE() << sql << ": " << out;
    return "";
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::vector<std::vector<std::string>> DatabaseModeTest::query(const std::string& sql) const {
  std::string out;
  EXPECT_TRUE(pg_->Psql(sql, &out)) << sql << "\n" << out;
  return PsqlRows(out);
}

std::unique_ptr<PgServer> PgServer::Create(std::string* why) {
  // Held by the pointer from the start, so each early return below runs the destructor, which
  // removes whatever was created so far.
  std::unique_ptr<PgServer> s(new PgServer());
  s->bin_ = findBin();
  if (s->bin_.empty()) {
    *why = "no PostgreSQL server installation under /usr/lib/postgresql";
    return nullptr;
  }
  // PostgreSQL refuses to run as root, so initdb, pg_ctl and psql then all go through runuser.
  s->as_root_ = ::geteuid() == 0;
  if (s->as_root_) {
    if (::getpwnam("postgres") == nullptr) {
      *why = "running as root and there is no postgres user to run the server as";
      return nullptr;
    }
    s->user_ = "postgres";
  }
  // A writable array, because mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/tolvane-pg-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    *why = "cannot create a temporary directory";
    return nullptr;
  }
  s->dir_ = tmpl;
  fs::create_directories(s->dir_ + "/sock");
  // Has to come before initdb: mkdtemp leaves the directory open to its owner alone, here root.
  if (s->as_root_) Shell("chown -R postgres: " + s->dir_);
  const ShellResult init =
      Shell((s->as_root_ ? "runuser -u postgres -- " : "") + s->bin_ + "/initdb -D " + s->dir_ +
            "/data -A trust -U postgres -E UTF8 --no-sync");
  if (init.status != 0) {
    *why = "initdb failed: " + init.out;
    return nullptr;
  }
  // Chosen once and kept, so a connection string handed out earlier still fits after Stop and
  // Start.
  s->port_ = freePort();
  if (!s->Start()) {
    *why = "the server did not start";
    return nullptr;
  }
  return s;
}

PgServer::~PgServer() {
  // The server has to be down before its data directory is deleted.
  if (running_) Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

// The prefix covers a single command; redirections and "cd" around it are still carried out by the
// calling shell under its own user.
std::string PgServer::run(const std::string& cmd) const {
  return (as_root_ ? "runuser -u postgres -- " : "") + cmd;
}

bool PgServer::runOK(const std::string& cmd) const { return Shell(run(cmd)).status == 0; }

bool PgServer::Start() {
  const std::string opts = "-p " + std::to_string(port_) + " -k " + dir_ +
                           "/sock -c listen_addresses=127.0.0.1 -c fsync=off";
  // With -w, pg_ctl returns once the server is ready or 30 seconds have passed, so true means it
  // can be queried at once. The options sit inside single quotes and must not contain one.
  running_ = runOK(bin_ + "/pg_ctl -D " + dir_ + "/data -l " + dir_ + "/log -w -t 30 -o '" + opts +
                   "' start");
  return running_;
}

bool PgServer::Stop() {
  const bool ok = runOK(bin_ + "/pg_ctl -D " + dir_ + "/data -m fast -w -t 30 stop");
  // After a failed stop the flag stays set, so the destructor tries once more.
  if (ok) running_ = false;
  return ok;
}

std::string PgServer::DSN() const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " user=postgres dbname=postgres";
}

// The flags shape the output for scalar and PsqlRows: -X ignores any psqlrc, -t and -A leave bare
// rows with '|' between columns, and ON_ERROR_STOP turns an SQL error into a non-zero exit status.
// The file names are fixed, so calls on one server must not overlap.
bool PgServer::Psql(const std::string& sql, std::string* out) const {
  // The command goes through a file so that quoting never depends on its text.
  const std::string file = dir_ + "/cmd.sql";
  if (std::FILE* f = std::fopen(file.c_str(), "w")) {
    std::fwrite(sql.data(), 1, sql.size(), f);
    std::fclose(f);
  } else {
    return false;
  }
  if (as_root_) Shell("chown postgres: " + file);
  // Only the answer goes to `out`: psql's warnings (run as another user from a
  // directory it may not enter, say) would read as rows. It runs from the
  // server's own directory, and its standard error is shown only on failure.
  const std::string err = dir_ + "/psql.err";
  const ShellResult r = Shell("cd " + dir_ + " && (" +
                              run(bin_ + "/psql -X -q -t -A -v ON_ERROR_STOP=1 -h 127.0.0.1 -p " +
                                  std::to_string(port_) + " -U postgres -d postgres -f " + file) +
                              " 2>" + err + ")");
  if (out) *out = r.out;
  if (r.status != 0 && out) {
    if (std::FILE* f = std::fopen(err.c_str(), "r")) {
      std::array<char, 4096> buf{};
      size_t n;
      while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) out->append(buf.data(), n);
      std::fclose(f);
    }
  }
  return r.status == 0;
}

PsqlSession::~PsqlSession() {
  // The rollback releases the locks before psql quits, and pclose waits for that exit, so they are
  // gone when the destructor returns.
  Send("ROLLBACK;\n\\q\n");
  ::pclose(in_);
}

bool PsqlSession::Send(const std::string& sql) {
  if (std::fwrite(sql.data(), 1, sql.size(), in_) != sql.size()) return false;
  // psql reads whole lines, so an unterminated statement would sit there unexecuted.
  if (sql.empty() || sql.back() != '\n') std::fputc('\n', in_);
  // Success means the text reached the pipe, not that it has run; a caller that needs its effect,
  // such as a lock, must poll for it.
  return std::fflush(in_) == 0;
}

std::unique_ptr<PsqlSession> PgServer::OpenSession() const {
  // psql reads its commands from the pipe as they come; what it prints goes
  // to a file, since nobody reads it. A psql that has gone must fail a write
  // rather than end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  const std::string out = dir_ + "/session.out";
  std::FILE* in = ::popen(("cd " + dir_ + " && " +
                           run(bin_ + "/psql -X -q -h 127.0.0.1 -p " + std::to_string(port_) +
                               " -U postgres -d postgres") +
                           " >" + out + " 2>&1")
                              .c_str(),
                          "w");
  if (in == nullptr) return nullptr;
  return std::make_unique<PsqlSession>(in);
}

std::unique_ptr<PgBouncer> PgBouncer::Create(const PgServer& server, int pool_size,
                                             std::string* why) {
  std::string bin;
  for (const char* candidate : {"/usr/sbin/pgbouncer", "/usr/bin/pgbouncer"}) {
    if (fs::exists(candidate)) bin = candidate;
  }
  if (bin.empty()) {
    *why = "pgbouncer is not installed (Debian package pgbouncer)";
    return nullptr;
  }
  std::unique_ptr<PgBouncer> b(new PgBouncer());
  b->as_root_ = ::geteuid() == 0;
  if (b->as_root_ && ::getpwnam("postgres") == nullptr) {
    *why = "running as root and there is no postgres user to run pgbouncer as";
    return nullptr;
  }
  char tmpl[] = "/tmp/tolvane-pgb-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    *why = "cannot create a temporary directory";
    return nullptr;
  }
  b->dir_ = tmpl;
  b->port_ = freePort();
  const std::string ini = b->dir_ + "/pgbouncer.ini";
  {
    std::FILE* f = std::fopen(ini.c_str(), "w");
    if (f == nullptr) {
      *why = "cannot write " + ini;
      return nullptr;
    }
    // The "*" entry forwards every database name to the server. pool_size is set twice because
    // default_pool_size counts per user and database pair, while max_db_connections caps the
    // database across users.
    std::fprintf(f,
                 "[databases]\n* = host=127.0.0.1 port=%u\n"
                 "[pgbouncer]\nlisten_addr = 127.0.0.1\nlisten_port = %u\nunix_socket_dir =\n"
                 "auth_type = trust\nauth_file = %s/users.txt\npool_mode = transaction\n"
                 "max_client_conn = 2000\ndefault_pool_size = %d\nmax_db_connections = %d\n"
                 "logfile = %s/pgbouncer.log\npidfile = %s/pgbouncer.pid\n",
                 static_cast<unsigned>(server.port()), static_cast<unsigned>(b->port_),
                 b->dir_.c_str(), pool_size, pool_size, b->dir_.c_str(), b->dir_.c_str());
    std::fclose(f);
  }
  if (std::FILE* f = std::fopen((b->dir_ + "/users.txt").c_str(), "w")) {
    // pgbouncer wants the user name listed here even with trust authentication.
    std::fputs("\"postgres\" \"\"\n", f);
    std::fclose(f);
  }
  // Done after both files are written, so that the postgres user can read them and create the log
  // and pid file beside them.
  if (b->as_root_) Shell("chown -R postgres: " + b->dir_);
  // In the foreground, as a child of this process, so that it ends with it.
  const pid_t pid = ::fork();
  if (pid < 0) {
    *why = "fork failed";
    return nullptr;
  }
  if (pid == 0) {
    if (b->as_root_) {
      const passwd* pw = ::getpwnam("postgres");
      // The group changes first, since after setuid the process may no longer change it. _exit
      // leaves the child without running the test process's exit handlers or flushing its copied
      // buffers.
      if (pw == nullptr || ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) ::_exit(126);
    }
    ::execl(bin.c_str(), bin.c_str(), "-q", ini.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  b->pid_ = pid;
  // Up to 200 tries 25 ms apart, about 5 seconds; an accepted connection is the sign that it is
  // ready.
  for (int i = 0; i < 200; ++i) {
    if (Conn::Dial(b->port_)) return b;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // The child is already reaped, so the destructor must not signal a pid that may now belong
      // to another process.
      b->pid_ = -1;
      *why = "pgbouncer ended at start; see " + b->dir_ + "/pgbouncer.log";
      return nullptr;
    }
    ::usleep(25'000);
  }
  *why = "pgbouncer did not listen";
  return nullptr;
}

PgBouncer::~PgBouncer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(25'000);
    // Zero means still running after about 5 seconds. If the loop already reaped the child, this
    // call returns -1 and the SIGKILL is skipped.
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::string PgBouncer::DSN() const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " user=postgres dbname=postgres";
}

// "1|a\n2|b\n" becomes {{"1","a"},{"2","b"}}. The split is purely textual, so queries should not
// return values that contain '|' or a newline.
std::vector<std::vector<std::string>> PsqlRows(const std::string& out) {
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

}  // namespace tolvane::e2e
