/*
 * Runs a server binary as a child process and lets tests talk to it from outside. A launch spawns
 * the child with its standard output on a pipe; a reader thread splits that pipe into lines, and
 * the log queries search those lines under one mutex and condition variable. Requests go as raw
 * bytes over blocking loopback sockets, whose read buffer is parsed into a status, headers and a
 * body. Waits on the child or a socket carry a deadline, so a hung server ends as a failed
 * expectation. Small helpers cover JSON, signatures, temporary files and shell commands.
 */
#include "tests/e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

// The e2e binary links no Boost library: Boost.JSON is compiled into it here.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace tolvane::e2e {
namespace {

using SteadyClock = std::chrono::steady_clock;

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is defined only for EOF and unsigned char values, so a plain negative char must be
    // converted first.
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A socket bound to 127.0.0.1:0, or -1.
int boundSocket(uint16_t* port) {
  // Close-on-exec keeps this descriptor out of a server spawned while the socket is open.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  auto a = loopback(0);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    // *port is written only on success, so callers that start it at 0 can read 0 as failure.
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// Turns a fixed deadline into the timeout for the next poll. It must not go below zero, because
// poll takes a negative timeout as "wait for ever"; a passed deadline gives 0, which still picks
// up data that has already arrived.
Millis remaining(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<Millis>(deadline - SteadyClock::now());
  return left.count() < 0 ? Millis(0) : left;
}

}  // namespace

// Nothing reserves the port once the probe socket closes, so another process can take it before
// the caller binds. Start handles that by trying again with a new port. The result is 0 when no
// socket could be bound.
uint16_t freePort() {
  uint16_t port = 0;
  int fd = boundSocket(&port);
  if (fd >= 0) ::close(fd);
  return port;
}

PortHolder::PortHolder() {
  fd_ = boundSocket(&port_);
  // Nobody calls accept on this socket; the kernel queues incoming connections on its own.
  if (fd_ >= 0 && ::listen(fd_, 16) != 0) {
    ::close(fd_);
    // Back to the unset state, so that the destructor does not close the descriptor a second time
    // and port() reports 0.
    fd_ = -1;
    port_ = 0;
  }
}

PortHolder::~PortHolder() {
  if (fd_ >= 0) ::close(fd_);
}

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsNoCase(k, name)) return v;
  }
  return "";
}

// Header stops at the first match, so a repeated header shows only in this count.
size_t HttpResponse::HeaderCount(std::string_view name) const {
  size_t n = 0;
  for (const auto& h : headers) n += equalsNoCase(h.first, name) ? 1 : 0;
  return n;
}

std::unique_ptr<Conn> Conn::Dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  auto a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return nullptr;
  }
  // With TCP_NODELAY small writes leave at once instead of waiting to be merged with later ones.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The constructor is private, which rules out make_unique. From here the Conn owns the
  // descriptor and closes it.
  return std::unique_ptr<Conn>(new Conn(fd));
}

Conn::~Conn() { ::close(fd_); }

bool Conn::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and by
    // default end the whole test process. send may also accept only part of the bytes, hence the
    // loop over the rest.
    auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int Conn::fill(Millis timeout) {
  pollfd p{fd_, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  // Both an expired timeout and a failed poll end here. A hangup makes poll return a positive
  // count, so it goes on to recv and is reported as closed.
  if (ready <= 0) return -1;
  char chunk[16384];
  ssize_t n;
  do {
    n = ::recv(fd_, chunk, sizeof chunk, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;  // end of stream or reset
  buf_.append(chunk, static_cast<size_t>(n));
  return static_cast<int>(n);
}

// One deadline covers head and body together, so a server that trickles bytes cannot stretch the
// wait. Bytes past the end of a response with a length stay in buf_ for the next call, which lets
// one connection carry several responses.
std::optional<HttpResponse> Conn::ReadResponse(Millis timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  size_t head_end;
  while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (fill(remaining(deadline)) <= 0) return std::nullopt;
  }
  // The views below point into buf_, whose storage may move when fill appends. The status and
  // fields are therefore copied into resp before the body is read.
  std::string_view head(buf_.data(), head_end);
  HttpResponse resp;
  auto line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  // "HTTP/1.1 200 OK"
  auto sp = status_line.find(' ');
  // Three characters must follow the space: in "HTTP/1.1 200" it sits at 8, so the line needs at
  // least 12.
  if (sp == std::string_view::npos || status_line.size() < sp + 4) return std::nullopt;
  auto code = status_line.substr(sp + 1, 3);
  if (std::from_chars(code.data(), code.data() + 3, resp.status).ec != std::errc()) {
    return std::nullopt;
  }
  // line_end marks the CRLF that ends the current line and is npos on the last one, because head
  // stops before the blank line. For "HTTP/1.1 200 OK\r\nA: 1" it is 15; dropping 17 characters
  // leaves "A: 1", no further CRLF is found, and the loop ends after storing that field.
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    auto field = head.substr(0, line_end);
    auto colon = field.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto value = field.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    resp.headers.emplace_back(std::string(field.substr(0, colon)), std::string(value));
  }
  const size_t body_start = head_end + 4;
  auto length_text = resp.Header("Content-Length");
  if (length_text.empty()) {
    // No length: the body runs to the end of the stream.
    int got;
    while ((got = fill(remaining(deadline))) > 0) {
    }
    // Here 0 is the regular end of the body, while -1 means the peer kept the connection open past
    // the deadline.
    if (got < 0) return std::nullopt;
    resp.body = buf_.substr(body_start);
    buf_.clear();
    return resp;
  }
  size_t length = 0;
  if (std::from_chars(length_text.data(), length_text.data() + length_text.size(), length).ec !=
      std::errc()) {
    return std::nullopt;
  }
  // With the head ending at 100 and a length of 5, the body starts at 104 and the buffer must
  // reach 109 bytes. Bytes 104 to 108 become the body and the first 109 are erased.
  while (buf_.size() < body_start + length) {
    if (fill(remaining(deadline)) <= 0) return std::nullopt;
  }
  resp.body = buf_.substr(body_start, length);
  buf_.erase(0, body_start + length);
  return resp;
}

// Reads until fill reports 0. Each arrival also empties buf_, leftovers of earlier reads included,
// so read the responses you need first.
bool Conn::WaitClosed(Millis timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    int got = fill(remaining(deadline));
    if (got == 0) return true;
    if (got < 0) return false;
    buf_.clear();
  }
}

std::string rawRequest(std::string_view method, std::string_view target, std::string_view body,
                       std::string_view extra_headers) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  // Inserted as given, so a missing final CRLF would run into the next header line.
  out.append(extra_headers);
  // The method comparison is case-sensitive: "post" without a body gets no Content-Length, while
  // "POST" gets one of 0. The length counts bytes, not characters, which matters for UTF-8 text.
  if (!body.empty() || method == "POST" || method == "PUT") {
    out.append("Content-Type: application/json\r\nContent-Length: ")
        .append(std::to_string(body.size()))
        .append("\r\n");
  }
  out.append("\r\n").append(body);
  return out;
}

std::optional<HttpResponse> roundTrip(uint16_t port, std::string_view method,
                                      std::string_view target, std::string_view body,
                                      std::string_view extra_headers) {
  auto conn = Conn::Dial(port);
  if (!conn) return std::nullopt;
  // Asks the server to close after answering, since the connection is dropped when this function
  // returns.
  std::string headers = "Connection: close\r\n";
  headers.append(extra_headers);
  if (!conn->Send(rawRequest(method, target, body, headers))) return std::nullopt;
  auto response = conn->ReadResponse();
  if (response) recordAnswer(method, target, *response);
  return response;
}

void recordAnswer(std::string_view method, std::string_view target, const HttpResponse& r) {
  const char* dir = std::getenv("TOLVANE_E2E_ANSWERS");
  if (dir == nullptr || *dir == '\0') return;
  boost::json::object line;
  line["method"] = method;
  line["target"] = target;
  line["status"] = r.status;
  line["content_type"] = r.Header("Content-Type");
  line["request_id"] = r.Header("X-Request-ID");
  line["body"] = r.body;
  // Serializing escapes line feeds inside strings, so a record stays on one line even when the
  // body contains several.
  const std::string text = boost::json::serialize(line) + "\n";
  // One file per test process, appended a whole line at a time.
  const std::string file = std::string(dir) + "/" + std::to_string(::getpid()) + ".jsonl";
  // A directory that cannot be written to is ignored: recording must not change the result of a
  // test.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

std::optional<boost::json::object> parseLogLine(std::string_view line) {
  // With an error code, malformed text is reported as a value instead of an exception, so plain
  // non-JSON output lines are simply skipped by the log searches.
  boost::system::error_code ec;
  auto v = boost::json::parse(line, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

std::string stringField(const boost::json::object& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->value().is_string()) return "";
  return std::string(it->value().as_string());
}

boost::json::object jsonBody(const HttpResponse& r) {
  auto obj = parseLogLine(r.body);
  if (!obj) {
    // This failure is not fatal: the test goes on with the empty object, and later checks on its
    // members may fail too.
    ADD_FAILURE() << "body is not a JSON object: " << r.body;
    return {};
  }
  return std::move(*obj);
}

std::vector<std::string> keysOf(const boost::json::value& v) {
  std::vector<std::string> keys;
  if (v.is_object()) {
    for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
  }
  return keys;
}

std::string webhookSignature(std::string_view key, std::string_view timestamp,
                             std::string_view body) {
  // The dot is part of the signed text: timestamp "17" and body "{}" are signed as "17.{}".
  const std::string data = std::string(timestamp) + "." + std::string(body);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // High half of the byte first, so 0x0f becomes "0f". SHA-256 yields 32 bytes and thus 64
  // characters.
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 0xF]);
  }
  return out;
}

TempDir::TempDir() {
  // mkdtemp writes the generated name over the X characters, so this has to be a writable array.
  // If it fails, path_ stays empty and the destructor removes nothing.
  char tmpl[] = "/tmp/tolvane-e2e-XXXXXX";
  if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  // The error-code overload reports a failed removal without throwing out of the destructor.
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(std::string_view name, std::string_view text) const {
  const std::string path = path_ + "/" + std::string(name);
  const std::string part = path + ".part";
  std::FILE* f = std::fopen(part.c_str(), "wb");
  EXPECT_NE(f, nullptr) << part;
  if (f == nullptr) return path;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  // A rename within one directory replaces the target in a single step, so a process reading the
  // file meets the old text or the new one, not a half-written mix.
  EXPECT_EQ(std::rename(part.c_str(), path.c_str()), 0) << path;
  return path;
}

ShellResult Shell(const std::string& command) {
  ShellResult r;
  std::FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // pclose returns a wait status, not an exit code: a shell that ends with "exit 3" gives 3 after
  // decoding, and one killed by a signal gives -1.
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::unique_ptr<ServerProcess> ServerProcess::Start(const Env& env) {
  constexpr int kAttempts = 5;
  // Only a child that has exited and logged the expected message earns another attempt. The end of
  // its output is awaited before counting, because the reader thread may still be behind when the
  // exit is noticed. A retry destroys proc, which joins its reader.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto port = freePort();
    // A fresh copy per attempt, so that the address of a failed attempt is not carried into the
    // next.
    Env full = env;
    full.emplace_back("TOLVANE_ADDR", "127.0.0.1:" + std::to_string(port));
    auto proc = Launch(full);
    if (!proc) break;
    // Launch knows nothing of the port, and waitReady dials port_, so it must be set in between.
    proc->port_ = port;
    if (proc->waitReady(10s)) return proc;
    // Someone took the port between our probe and the child's bind: try
    // another one. Any other failure is the test's to see.
    if (!proc->Running() && proc->WaitOutputClosed(5s) &&
        proc->CountLog("server exited unexpectedly") > 0) {
      continue;
    }
    ADD_FAILURE() << "server on port " << port << " never became ready; output:\n"
                  << proc->Output();
    return nullptr;
  }
  ADD_FAILURE() << "could not start the server";
  return nullptr;
}

std::unique_ptr<ServerProcess> ServerProcess::Launch(const Env& env) {
  std::unique_ptr<ServerProcess> proc(new ServerProcess());
  if (!proc->spawn(env)) {
    ADD_FAILURE() << "spawn " << TOLVANE_BINARY << " failed: " << std::strerror(errno);
    return nullptr;
  }
  return proc;
}

bool ServerProcess::spawn(const Env& env) {
  int fds[2];
  // Both pipe ends close on exec, so the child keeps only the copy that dup2 places on descriptor
  // 1, which does not inherit the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;

  std::vector<std::string> entries;
  entries.reserve(env.size());
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  // envp holds raw pointers into entries, so entries is filled completely first and must stay
  // untouched until posix_spawn returns.
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input reads as empty. Standard error is not redirected, so what the child writes
  // there is missing from Lines().
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);

  // The child starts with default dispositions and nothing blocked, whatever
  // the test runner set up for itself.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Ignored signals and the blocked mask survive exec. Without this reset, a runner that ignores
  // SIGINT would pass that on to the server.
  for (int sig : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  char* argv[] = {const_cast<char*>(TOLVANE_BINARY), nullptr};
  int rc = ::posix_spawn(&pid_, TOLVANE_BINARY, &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    // posix_spawn returns its error code, and Launch prints errno. It is stored after the closes,
    // which could overwrite it.
    errno = rc;
    return false;
  }
  // The parent's write end is closed by now; were it open, read would not report the end of the
  // stream after the child exits. The thread takes over the read end and uses this object, so the
  // destructor has to join it.
  reader_ = std::thread([this, fd = fds[0]] { readLoop(fd); });
  return true;
}

void ServerProcess::readLoop(int fd) {
  // Holds the unfinished tail between reads: after "one\ntw", the line "one" is published and "tw"
  // waits for the next chunk.
  std::string partial;
  char chunk[4096];
  for (;;) {
    auto n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(chunk, static_cast<size_t>(n));
    std::vector<std::string> complete;
    size_t nl;
    while ((nl = partial.find('\n')) != std::string::npos) {
      complete.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
    }
    if (!complete.empty()) {
      std::lock_guard lock(mu_);
      for (auto& l : complete) lines_.push_back(std::move(l));
      cv_.notify_all();
    }
  }
  ::close(fd);
  // The unterminated last line and eof_ are set under one lock, so a waiter that sees eof_ also
  // sees the complete output.
  std::lock_guard lock(mu_);
  if (!partial.empty()) lines_.push_back(std::move(partial));
  eof_ = true;
  cv_.notify_all();
}

ServerProcess::~ServerProcess() {
  // A stored status means the child has been reaped and its pid may have been reused, so it must
  // not be signalled.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  // Joining comes after the kill: the reader stops only at the end of the pipe, which a living
  // child would keep open.
  if (reader_.joinable()) reader_.join();
}

void ServerProcess::Signal(int sig) const { ::kill(pid_, sig); }

std::optional<int> ServerProcess::WaitExit(Millis timeout) {
  // A child can be reaped only once, so the first result is kept for later calls.
  if (status_) return status_;
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    int st = 0;
    // The status is polled before the deadline is checked, so a timeout of 0 still looks once;
    // Running() depends on that.
    auto r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit code 1 gives 1, and death by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (SteadyClock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

bool ServerProcess::Running() { return !WaitExit(0ms).has_value(); }

std::vector<std::string> ServerProcess::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string ServerProcess::Output() const {
  std::string out;
  for (const auto& l : Lines()) out.append(l).append("\n");
  return out;
}

std::optional<boost::json::object> ServerProcess::WaitForLog(std::string_view msg,
                                                             Millis timeout) const {
  std::unique_lock lock(mu_);
  std::optional<boost::json::object> found;
  // Survives wake-ups, so a line is parsed once per call. This works because lines_ only grows.
  // The search starts at the first line, so a message logged before the call is found as well.
  size_t seen = 0;
  cv_.wait_for(lock, timeout, [&] {
    for (; seen < lines_.size(); ++seen) {
      auto obj = parseLogLine(lines_[seen]);
      if (obj && stringField(*obj, "msg") == msg) {
        found = std::move(obj);
        return true;
      }
    }
    // After the end of output no further line can arrive, so the wait stops early and returns no
    // value.
    return eof_;
  });
  return found;
}

// Counts what has arrived so far without waiting; for a final number, call WaitOutputClosed first.
size_t ServerProcess::CountLog(std::string_view msg) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& l : lines_) {
    auto obj = parseLogLine(l);
    n += (obj && stringField(*obj, "msg") == msg) ? 1 : 0;
  }
  return n;
}

bool ServerProcess::WaitOutputClosed(Millis timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return eof_; });
}

bool ServerProcess::waitReady(Millis timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  while (SteadyClock::now() < deadline) {
    // Checked on each round so that a child that died at startup ends the wait at once instead of
    // using up the timeout.
    if (!Running()) return false;
    // The probe connection closes immediately, so the server sees a client that sends nothing.
    if (Conn::Dial(port_)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

WebhookAnswer ReadWebhookAnswer(const HttpResponse& r) {
  WebhookAnswer a;
  a.status = r.status;
  const auto o = parseLogLine(r.body);
  // The status is kept even when the body is not a JSON object; the ids then stay empty.
  if (!o) return a;
  a.session_id = stringField(*o, "session_id");
  a.ticket_id = stringField(*o, "ticket_id");
  // Duplicates are recognised by the exact reply text, so a change of wording in the server has to
  // be made here too.
  a.duplicate = stringField(*o, "reply") == "duplicate message ignored";
  return a;
}

}  // namespace tolvane::e2e
