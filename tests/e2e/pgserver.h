// A private PostgreSQL server for one test: its own data directory under /tmp,
// its own loopback port, trust authentication, started and stopped by the test
// (so a test can take the database away and bring it back). When the machine
// runs as root, the server runs as the "postgres" user.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace tolvane::e2e {

// A psql session kept open: the commands sent run in order in one server
// session, so a test can hold a transaction (and its row locks) open while
// it does other things. Ending it rolls back what it left open.
class PsqlSession {
 public:
  explicit PsqlSession(std::FILE* in) : in_(in) {}
  ~PsqlSession();
  PsqlSession(const PsqlSession&) = delete;
  PsqlSession& operator=(const PsqlSession&) = delete;

  // Sends `sql` (whole statements, each ending in ';'); false when psql has gone.
  bool Send(const std::string& sql);

 private:
  std::FILE* in_;
};

class PgServer {
 public:
  // Creates the data directory (initdb) and starts the server on a free port.
  // No value, with `why` filled in, when no PostgreSQL installation is found or
  // the server cannot be set up.
  static std::unique_ptr<PgServer> Create(std::string* why);

  // Stops the server and removes its directory.
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  // Stops the server (fast shutdown: open connections are cut). True on success.
  bool Stop();
  // Starts it again on the same port and data directory. True on success.
  bool Start();

  uint16_t port() const { return port_; }
  // A connection string for the database "postgres" as the superuser.
  std::string DSN() const;
  // Runs one SQL command through psql; true when it succeeded.
  bool Psql(const std::string& sql, std::string* out = nullptr) const;
  // Starts a psql session on the database "postgres"; null when it cannot.
  std::unique_ptr<PsqlSession> OpenSession() const;

 private:
  PgServer() = default;
  std::string run(const std::string& cmd) const;  // as the server's user
  bool runOK(const std::string& cmd) const;

  std::string bin_;   // PostgreSQL's bin directory
  std::string dir_;   // temp root: data/ and sock/ below it
  std::string user_;  // the OS user the server runs as
  bool as_root_ = false;
  uint16_t port_ = 0;
  bool running_ = false;
};

// A transaction pooler (pgbouncer, pool_mode = transaction) in front of a
// PgServer, on a loopback port of its own, with trust authentication and its
// files in a directory of its own; it runs as the "postgres" user when the
// machine runs as root (it refuses to run as root).
class PgBouncer {
 public:
  // Starts it in front of `server` with at most `pool_size` server
  // connections per database. No value, with `why` filled in, when it is not
  // installed or does not start.
  static std::unique_ptr<PgBouncer> Create(const PgServer& server, int pool_size, std::string* why);

  // Stops it and removes its directory.
  ~PgBouncer();
  PgBouncer(const PgBouncer&) = delete;
  PgBouncer& operator=(const PgBouncer&) = delete;

  uint16_t port() const { return port_; }
  // A connection string for the database "postgres" through the pooler.
  std::string DSN() const;

 private:
  PgBouncer() = default;

  std::string dir_;
  bool as_root_ = false;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// True when the database tests must run (CI=true): a missing server then
// fails the test instead of skipping it.
bool DatabaseRequired();

// Starts a private server into `*pg`; when there is none to be had, fails the
// current test (CI=true) or skips it, so callers check IsSkipped() and
// HasFatalFailure() before going on.
void StartPgServer(std::unique_ptr<PgServer>* pg);
// Likewise a pooler in front of `server`, with at most `pool_size` server
// connections, into `*pooler`.
void StartPgBouncer(const PgServer& server, int pool_size, std::unique_ptr<PgBouncer>* pooler);

// The variables that put the binary in database mode on the server at `dsn`.
Env DatabaseEnv(const std::string& dsn);
// The same through a transaction pooler: statements unnamed.
Env PooledDatabaseEnv(const PgBouncer& pooler);

// The rows of a `psql -At` answer, each split at '|'.
std::vector<std::vector<std::string>> PsqlRows(const std::string& out);

// A test of the binary in database mode, each with a private server of its own.
class DatabaseModeTest : public testing::Test {
 protected:
  void SetUp() override { StartPgServer(&pg_); }

  // The variables that put the binary in database mode on the private server.
  Env env() const { return DatabaseEnv(pg_->DSN()); }

  // The one value `sql` answers, as psql prints it; "" (and a failure) when
  // psql fails.
  std::string scalar(const std::string& sql) const;
  // The rows `sql` answers (a failure when psql fails).
  std::vector<std::vector<std::string>> query(const std::string& sql) const;

  std::unique_ptr<PgServer> pg_;
};

}  // namespace tolvane::e2e
