// tolvane: the process entry. Loads the configuration from the environment
// and the knowledge file it names, assembles the service, serves HTTP on one
// serving thread, reloads the knowledge file on SIGHUP and, on SIGINT or
// SIGTERM, shuts down gracefully within 10 seconds. Exit status 0 after an
// orderly stop, 1 on any failure. `tolvane check-knowledge ...` and `tolvane
// explain-intent ...` run those commands instead of the service.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/app/app.h"
#include "internal/app/knowledge_tools.h"
#include "internal/config/config.h"
#include "internal/domain/context.h"
#include "internal/domain/result.h"
#include "internal/knowledge/load.h"
#include "internal/platform/logging/logger.h"
#include "internal/platform/metrics/registry.h"

namespace {

using tolvane::domain::Error;
using tolvane::domain::ErrorCode;
using tolvane::platform::logging::Logger;

constexpr std::chrono::seconds kShutdownTimeout{10};

// Ends the process at once with status 1: no destructor and no pending
// release step runs, but what was logged is flushed first.
[[noreturn]] void exitFailure() {
  std::fflush(stdout);
  std::_Exit(1);
}

[[noreturn]] void fail(Logger& logger, std::string_view msg, const Error& err) {
  logger.Error(msg, {{"error", err.Text()}});
  exitFailure();
}

// The serving thread's one-slot error queue. The slot is filled at most once,
// so the serving thread never waits on it, even after the entry has turned to
// a signal and stopped reading; an eventfd wakes the entry.
class ErrorQueue {
 public:
  ErrorQueue() : fd_(::eventfd(0, EFD_CLOEXEC)) {}
  ~ErrorQueue() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  void Put(Error err) {
    {
      std::lock_guard lock(mu_);
      if (err_) return;
      err_ = std::move(err);
    }
    uint64_t one = 1;
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  std::optional<Error> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(err_, std::nullopt);
  }

 private:
  int fd_;
  std::mutex mu_;
  std::optional<Error> err_;
};

std::string_view signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "unknown signal";
  }
}

// Runs a knowledge command and returns its exit status.
int runCommand(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto result = tolvane::app::RunKnowledgeCommand(args);
  std::fwrite(result.Out.data(), 1, result.Out.size(), stdout);
  std::fwrite(result.Err.data(), 1, result.Err.size(), stderr);
  std::fflush(stdout);
  return result.Status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && tolvane::app::IsKnowledgeCommand(argv[1])) return runCommand(argc, argv);

  // SIGINT, SIGTERM and SIGHUP are blocked before any thread exists, so every
  // thread inherits the mask and the signals reach only the signal queue below.
  sigset_t signals_read;
  sigemptyset(&signals_read);
  sigaddset(&signals_read, SIGINT);
  sigaddset(&signals_read, SIGTERM);
  sigaddset(&signals_read, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals_read, nullptr);

  Logger logger;

  auto cfg = tolvane::config::Load();
  if (!cfg) fail(logger, "load config failed", cfg.error());
  // A bad knowledge file is a configuration failure like the others.
  auto knowledge = tolvane::knowledge::LoadConfigured(cfg->Knowledge.File);
  if (!knowledge) fail(logger, "load config failed", knowledge.error());
  if (!cfg->Knowledge.File.empty()) {
    const auto& table = **knowledge;
    logger.Info("knowledge loaded", {{"file", cfg->Knowledge.File},
                                     {"version", table.Version()},
                                     {"rules", std::to_string(table.Rules().size())},
                                     {"answers", std::to_string(table.AnswerCount())}});
  }

  auto built = tolvane::app::New(&*cfg, &logger, std::move(*knowledge),
                                 &tolvane::platform::metrics::Default());
  if (!built) fail(logger, "build app failed", built.error());
  auto& application = **built;

  ErrorQueue errors;
  if (!errors.ok()) fail(logger, "server exited unexpectedly", Error("eventfd failed"));
  tolvane::app::LogStart(*cfg, logger);
  std::thread serving([&] {
    logger.Info("tolvane listening", {{"addr", cfg->HTTP.Addr}});
    auto served = application.Server().Serve();
    if (!served && !served.error().Is(ErrorCode::kServerClosed)) errors.Put(served.error());
  });

  // The signal queue. SIGHUP reloads the knowledge file, each time; of SIGINT
  // and SIGTERM only the first is read and acted on, and what comes later
  // stays queued and changes nothing.
  int signals = ::signalfd(-1, &signals_read, SFD_CLOEXEC);
  if (signals < 0) fail(logger, "server exited unexpectedly", Error("signalfd failed"));

  pollfd waits[2] = {{errors.fd(), POLLIN, 0}, {signals, POLLIN, 0}};
  for (;;) {
    int ready = ::poll(waits, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) fail(logger, "server exited unexpectedly", Error("poll failed"));
    if (waits[0].revents != 0) {
      auto err = errors.Take();
      fail(logger, "server exited unexpectedly", err ? *err : Error("unknown serving error"));
    }
    signalfd_siginfo info{};
    if (waits[1].revents != 0 && ::read(signals, &info, sizeof info) == sizeof info) {
      if (info.ssi_signo == SIGHUP) {
        application.ReloadKnowledge();
        continue;
      }
      logger.Info("shutdown signal received",
                  {{"signal", signalName(static_cast<int>(info.ssi_signo))}});
      break;
    }
  }

  auto deadline = tolvane::domain::Context().WithTimeout(kShutdownTimeout);
  if (auto stopped = application.Shutdown(deadline); !stopped) {
    fail(logger, "graceful shutdown failed", stopped.error());
  }
  logger.Info("server stopped");
  serving.join();
  std::fflush(stdout);
  return 0;
}
