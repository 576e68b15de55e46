// Black-box harness: starts the real tolvane binary on a free loopback port
// with a chosen environment, collects its standard output line by line, speaks
// raw HTTP/1.1 to it over plain sockets and reaps it with bounded waits.
#pragma once

#include <sys/types.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tolvane::e2e {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// Variables handed to the child on top of TOLVANE_ADDR; nothing else of the
// test's own environment reaches it.
using Env = std::vector<std::pair<std::string, std::string>>;

// A port that was free a moment ago: bound on 127.0.0.1:0, read, closed.
uint16_t freePort();

// A listening socket that keeps a loopback port occupied until destroyed.
class PortHolder {
 public:
  PortHolder();
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first value of `name` (any case), or "" when absent.
  std::string Header(std::string_view name) const;
  size_t HeaderCount(std::string_view name) const;
};

// One client connection to 127.0.0.1:<port>.
class Conn {
 public:
  // Connects; no value when the connection is refused.
  static std::unique_ptr<Conn> Dial(uint16_t port);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Writes every byte; false when the peer has gone.
  bool Send(std::string_view bytes);
  // Reads one response framed by Content-Length; no value on a timeout, a
  // close before the response is complete, or a malformed head.
  std::optional<HttpResponse> ReadResponse(Millis timeout = 5s);
  // True when the peer closes (end of stream or reset) within `timeout`;
  // bytes that arrive first are dropped.
  bool WaitClosed(Millis timeout);

 private:
  explicit Conn(int fd) : fd_(fd) {}
  // Appends what arrives within `timeout`: >0 bytes read, 0 closed, -1 timed out.
  int fill(Millis timeout);

  int fd_;
  std::string buf_;
};

// A whole request as bytes: the request line, Host, `extra_headers` (each
// ending in CRLF), Content-Length for a body or for POST and PUT, and `body`.
std::string rawRequest(std::string_view method, std::string_view target, std::string_view body = {},
                       std::string_view extra_headers = {});

// One request on a fresh connection ("Connection: close"); no value when the
// server cannot be reached or does not answer in time.
std::optional<HttpResponse> roundTrip(uint16_t port, std::string_view method,
                                      std::string_view target, std::string_view body = {},
                                      std::string_view extra_headers = {});

// With TOLVANE_E2E_ANSWERS naming a directory, appends the answer to a file
// of this process there, for the check of every answer against the API
// description (roundTrip does it for each answer it reads).
void recordAnswer(std::string_view method, std::string_view target, const HttpResponse& r);

// What a webhook answer says: its status (0: no answer), the session and
// ticket ids, and whether it is the reply to a message delivered twice.
struct WebhookAnswer {
  int status = 0;
  std::string session_id;
  std::string ticket_id;
  bool duplicate = false;
};
WebhookAnswer ReadWebhookAnswer(const HttpResponse& r);

// A parsed log line (or any other JSON object text), or no value when the
// line is not a JSON object.
std::optional<boost::json::object> parseLogLine(std::string_view line);
// The string value of `key`, or "" when absent or not a string.
std::string stringField(const boost::json::object& obj, std::string_view key);

// The body of `r` as a JSON object; fails the current test (and gives an
// empty object) when it is not one.
boost::json::object jsonBody(const HttpResponse& r);
// The keys of `v` in the order written; none when it is not an object.
std::vector<std::string> keysOf(const boost::json::value& v);

// The webhook signature of `timestamp` "." `body` under `key`: HMAC-SHA-256
// as lower-case hex.
std::string webhookSignature(std::string_view key, std::string_view timestamp,
                             std::string_view body);

// A directory of its own under /tmp for a test's files, removed with
// everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes `text` to the file `name` in the directory (replacing it whole:
  // written beside it, then renamed, as an editor saves) and returns its path.
  std::string Write(std::string_view name, std::string_view text) const;

 private:
  std::string path_;
};

// What a shell command ended with: its exit status (-1 when it did not exit)
// and what it wrote on both of its outputs.
struct ShellResult {
  int status = -1;
  std::string out;
};
ShellResult Shell(const std::string& command);

// The binary as a child process.
class ServerProcess {
 public:
  // Starts the binary on a free port and waits until it accepts connections;
  // picks another port when the first turns out to be taken. Fails the
  // current test (and returns null) when the server never becomes ready.
  static std::unique_ptr<ServerProcess> Start(const Env& env);
  // Starts the binary with exactly `env` (TOLVANE_ADDR included when the test
  // wants one) and does not wait for anything.
  static std::unique_ptr<ServerProcess> Launch(const Env& env);

  // Kills a child that is still running and reaps it.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  void Signal(int sig) const;

  // The exit status (a signal that ended the child gives 128 + its number);
  // no value when the child is still running after `timeout`.
  std::optional<int> WaitExit(Millis timeout);
  bool Running();

  // Every line written to standard output so far.
  std::vector<std::string> Lines() const;
  // The same as one text, each line ending in a newline: for failure messages.
  std::string Output() const;
  // Waits for the first log line whose "msg" is `msg` and returns it parsed.
  std::optional<boost::json::object> WaitForLog(std::string_view msg, Millis timeout = 5s) const;
  // How many log lines so far carry "msg" `msg`.
  size_t CountLog(std::string_view msg) const;
  // Waits until standard output is closed (the child has ended).
  bool WaitOutputClosed(Millis timeout) const;

 private:
  ServerProcess() = default;
  bool spawn(const Env& env);
  void readLoop(int fd);
  // Polls connect until it succeeds, the child exits or `timeout` passes.
  bool waitReady(Millis timeout);

  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::optional<int> status_;
  std::thread reader_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

}  // namespace tolvane::e2e
