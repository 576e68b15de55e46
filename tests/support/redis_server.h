// A private Redis server for one test: a redis-server child process on a
// loopback port of its own, with nothing kept on disk, started and stopped by
// the test (so a test can take the store away, pause it and bring it back).
// Header-only, for the unit tests of the shared rate limit and the black-box
// tests alike.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::testsupport {

class RedisServer {
 public:
  // Starts redis-server on a free port (asking clients for `password` when
  // it is not empty) and waits until it accepts connections; null, with
  // `why` filled in, when it cannot.
  static std::unique_ptr<RedisServer> Create(std::string* why, std::string password = "") {
    std::unique_ptr<RedisServer> s(new RedisServer());
    s->password_ = std::move(password);
    for (int attempt = 0; attempt < 5; ++attempt) {
      s->port_ = freePort();
      if (s->Start()) return s;
    }
    if (why != nullptr)
      *why = "redis-server did not start (is the redis-server package installed?)";
    return nullptr;
  }

  ~RedisServer() { Stop(); }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  uint16_t port() const { return port_; }
  std::string URL() const { return "redis://127.0.0.1:" + std::to_string(port_); }

  // Starts the server (again) on its port. True once it accepts connections.
  bool Start() {
    if (pid_ > 0) return true;
    const std::string port = std::to_string(port_);
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      // Its own process group, so that the terminal's Ctrl-C reaches the
      // test and not the server behind its back.
      ::setpgid(0, 0);
      // Its start-up notes are of no interest to the test's output.
      if (const int null = ::open("/dev/null", O_WRONLY); null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
      }
      std::vector<const char*> argv = {"redis-server", "--port",     port.c_str(), "--bind",
                                       "127.0.0.1",    "--save",     "",           "--appendonly",
                                       "no",           "--dir",      "/tmp",       "--daemonize",
                                       "no",           "--loglevel", "warning"};
      if (!password_.empty()) {
        argv.push_back("--requirepass");
        argv.push_back(password_.c_str());
      }
      argv.push_back(nullptr);
      ::execvp("redis-server", const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      if (answersPing()) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Stop();
    return false;
  }

  // Ends the server (its data goes with it) and reaps it.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // Freezes the server: connections stay open and nothing is answered.
  void Pause() const {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  void Resume() const {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }

  // Sends one inline command (signed in first when the server asks for a
  // password) and returns the first line of the answer ("" when there is
  // none), e.g. Command("SCRIPT FLUSH") gives "+OK"; with `bulk`, the whole
  // text of a bulk string answer instead.
  std::string Command(const std::string& line, bool bulk = false) const {
    const int fd = dial();
    if (fd < 0) return "";
    const std::string auth = password_.empty() ? "" : "AUTH " + password_ + "\r\n";
    const std::string out = auth + line + "\r\n";
    bool signed_in = auth.empty();
    std::string in;
    size_t want = std::string::npos;  // bytes of the whole answer, once known
    if (::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size())) {
      timeval tv{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[4096];
      for (;;) {
        const size_t head = in.find("\r\n");
        if (head != std::string::npos && !signed_in) {
          // The answer to AUTH ("+OK") is not the caller's.
          in.erase(0, head + 2);
          signed_in = true;
          continue;
        }
        if (head != std::string::npos) {
          if (!bulk || in[0] != '$') break;
          want = head + 2 + std::stoul(in.substr(1, head - 1)) + 2;
          if (in.size() >= want) break;
        }
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
    }
    ::close(fd);
    const size_t head = in.find("\r\n");
    if (head == std::string::npos) return in;
    if (want != std::string::npos && in.size() >= want) return in.substr(head + 2, want - head - 4);
    return in.substr(0, head);
  }

 private:
  RedisServer() = default;

  static uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
  }

  int dial() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Whether the server answering on the port is this one (and not another
  // test's, which took the port first).
  bool answersPing() const {
    return Command("INFO server", true).find("process_id:" + std::to_string(pid_) + "\r\n") !=
           std::string::npos;
  }

  uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::string password_;
};

}  // namespace tolvane::testsupport
