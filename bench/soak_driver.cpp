// Memory soak of the in-memory mode without sockets: runs the dialog pipeline
// over the in-memory stores, from several threads, with messages of users that
// never come back, and prints the heap in use and the resident set every so
// many messages. With the stores bounded, both should stop growing once the
// caps are reached.
//
// With --measure it instead fills one store at a time (the others held to one
// record) and prints the bytes each record takes, to size the caps.
//
// Usage: soak_driver [--messages=N] [--threads=N] [--every=N] [--seconds=N]
//                    [--turns=N] [--content-bytes=N] [--id-bytes=N] [--measure[=N]]
// Caps come from TOLVANE_MEMORY_MAX_SESSIONS, TOLVANE_MEMORY_MAX_DEDUP_RECORDS,
// TOLVANE_MEMORY_DEDUP_RETENTION_SECONDS, TOLVANE_MEMORY_MAX_AUDIT_EVENTS and
// TOLVANE_MEMORY_MAX_AUDIT_BYTES (small by default, so that a few million
// messages reach them, but for the audit bytes: the service's 256 MiB); 0 is
// no limit.
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/memory_pipeline.h"
#include "internal/domain/context.h"
#include "internal/domain/message/message.h"
#include "internal/store/memory/limits.h"

namespace {

namespace mem = tolvane::store::memory;

struct Options {
  long messages = 4'000'000;
  int threads = 4;
  long every = 0;  // 0: messages / 20
  long seconds = 900;
  int turns = 1;           // messages per user, one after another
  long measure = 0;        // users per store in measure mode; 0: soak mode
  long content_bytes = 0;  // message length; 0: a short one
  long id_bytes = 0;       // channel, open id and message id length; 0: short ones
};

// The text of every message: about quota, so that no turn hands off and opens
// a ticket (tickets are kept, and would blur the curve).
std::string gContent = "my token quota is used up";
// Length the channel, open ids and message ids are padded to; 0: none.
size_t gIDBytes = 0;

// The flag `--name=value` of `arg` as a number, if `arg` is that flag.
std::optional<long> flag(std::string_view arg, std::string_view name) {
  if (!arg.starts_with("--") || arg.substr(2, name.size()) != name) return std::nullopt;
  std::string_view rest = arg.substr(2 + name.size());
  if (rest.empty()) return -1;
  if (rest[0] != '=') return std::nullopt;
  return std::strtol(std::string(rest.substr(1)).c_str(), nullptr, 10);
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (auto v = flag(a, "messages")) {
      o.messages = *v;
    } else if (auto t = flag(a, "threads")) {
      o.threads = static_cast<int>(*t);
    } else if (auto e = flag(a, "every")) {
      o.every = *e;
    } else if (auto s = flag(a, "seconds")) {
      o.seconds = *s;
    } else if (auto k = flag(a, "turns")) {
      o.turns = static_cast<int>(*k);
    } else if (auto c = flag(a, "content-bytes")) {
      o.content_bytes = *c;
    } else if (auto d = flag(a, "id-bytes")) {
      o.id_bytes = *d;
    } else if (auto m = flag(a, "measure")) {
      o.measure = *m < 0 ? 200'000 : *m;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return false;
    }
  }
  if (o.messages <= 0 || o.threads <= 0 || o.turns <= 0 || o.seconds <= 0) {
    std::fprintf(stderr, "counts must be positive\n");
    return false;
  }
  if (o.every <= 0) o.every = std::max(1L, o.messages / 20);
  if (o.content_bytes > 0) {
    gContent.clear();
    while (static_cast<long>(gContent.size()) < o.content_bytes) gContent += "quota ";
    gContent.resize(static_cast<size_t>(o.content_bytes));
  }
  if (o.id_bytes > 0) gIDBytes = static_cast<size_t>(o.id_bytes);
  return true;
}

size_t envSize(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoull(v, nullptr, 10);
}

mem::Limits limitsFromEnv() {
  mem::Limits l;
  l.MaxSessions = envSize("TOLVANE_MEMORY_MAX_SESSIONS", 200'000);
  l.MaxDedupRecords = envSize("TOLVANE_MEMORY_MAX_DEDUP_RECORDS", 500'000);
  l.DedupRetention =
      std::chrono::seconds(envSize("TOLVANE_MEMORY_DEDUP_RETENTION_SECONDS", 72 * 3600));
  l.MaxAuditEvents = envSize("TOLVANE_MEMORY_MAX_AUDIT_EVENTS", 200'000);
  l.MaxAuditBytes = envSize("TOLVANE_MEMORY_MAX_AUDIT_BYTES", size_t{256} << 20);
  return l;
}

// Bytes the allocator has handed out and not had back, over all arenas.
size_t heapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// The process's resident set in bytes, from /proc.
size_t residentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

double mib(size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

using Pipeline = tolvane::bench::MemoryPipeline;

// Sends message `turn` of user `user` of worker `worker`; false on an error.
bool send(Pipeline& p, int worker, long user, int turn) {
  tolvane::domain::message::UnifiedMessage msg;
  msg.Channel = "soak";
  msg.OpenID = "soak-" + std::to_string(worker) + "-" + std::to_string(user);
  msg.MessageID =
      "m-" + std::to_string(worker) + "-" + std::to_string(user) + "-" + std::to_string(turn);
  msg.Content = gContent;
  for (std::string* id : {&msg.Channel, &msg.OpenID, &msg.MessageID}) {
    if (id->size() < gIDBytes) id->resize(gIDBytes, '.');
  }
  auto r = p.dialog.Process(tolvane::domain::Context{}, &msg);
  if (!r) {
    std::fprintf(stderr, "process failed: %s\n", r.error().Text().c_str());
    return false;
  }
  return true;
}

int soak(const Options& o) {
  const mem::Limits limits = limitsFromEnv();
  std::printf(
      "caps: sessions %zu, dedup records %zu (retention %llds), audit events %zu, audit bytes "
      "%zu\n",
      limits.MaxSessions, limits.MaxDedupRecords,
      static_cast<long long>(limits.DedupRetention.count()), limits.MaxAuditEvents,
      limits.MaxAuditBytes);
  std::printf("%d threads, %ld messages, %d per user\n", o.threads, o.messages, o.turns);
  std::printf("%10s %9s %9s %9s %9s %9s %8s\n", "messages", "sessions", "dedup", "audit",
              "heap_MiB", "rss_MiB", "seconds");

  Pipeline p(limits);
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(o.seconds);
  std::atomic<long> sent{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> error{false};
  std::mutex out;
  auto report = [&](long n) {
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::lock_guard lock(out);
    std::printf("%10ld %9zu %9zu %9zu %9.1f %9.1f %8.1f\n", n, p.sessions.Size(), p.dedup.Size(),
                p.audits.Size(), mib(heapInUse()), mib(residentBytes()), secs);
    std::fflush(stdout);
  };
  report(0);

  std::vector<std::thread> workers;
  for (int w = 0; w < o.threads; ++w) {
    workers.emplace_back([&, w] {
      for (long user = 0;; ++user) {
        for (int turn = 0; turn < o.turns; ++turn) {
          const long n = sent.fetch_add(1) + 1;
          if (n > o.messages || stop.load()) return;
          if (!send(p, w, user, turn)) {
            error.store(true);
            stop.store(true);
            return;
          }
          if (n % o.every != 0) continue;
          report(n);
          if (std::chrono::steady_clock::now() > deadline) {
            if (!stop.exchange(true)) std::printf("time limit of %lds reached\n", o.seconds);
            return;
          }
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  return error.load() ? 1 : 0;
}

// Fills one store with `users` users' records through the pipeline, the other
// two held to one record each, and prints its heap bytes per record.
void measureOne(const char* what, long users, int turns, mem::Limits limits) {
  const size_t before = heapInUse();
  size_t records = 0;
  {
    Pipeline p(limits);
    for (long u = 0; u < users; ++u) {
      for (int t = 0; t < turns; ++t) send(p, 0, u, t);
    }
    const size_t after = heapInUse();
    records = std::string_view(what).starts_with("session") ? p.sessions.Size()
              : std::string_view(what) == "dedup record"    ? p.dedup.Size()
                                                            : p.audits.Size();
    std::printf("%-30s %9zu records %8.0f bytes each", what, records,
                static_cast<double>(after - before) / static_cast<double>(records));
    if (std::string_view(what) == "audit event") {
      std::printf(" (%.0f counted against the byte cap)",
                  static_cast<double>(p.audits.Bytes()) / static_cast<double>(records));
    }
    std::printf("\n");
  }
}

int measure(const Options& o) {
  mem::Limits one;
  one.MaxSessions = 1;
  one.MaxDedupRecords = 1;
  one.MaxAuditEvents = 1;
  mem::Limits l = one;
  l.MaxSessions = 0;
  measureOne("session, 1 turn (2 entries)", o.measure, 1, l);
  measureOne("session, 3 turns (6 entries)", o.measure, 3, l);
  l = one;
  l.MaxDedupRecords = 0;
  l.DedupRetention = std::chrono::hours(72);
  measureOne("dedup record", o.measure, 1, l);
  l = one;
  l.MaxAuditEvents = 0;
  measureOne("audit event", o.measure, 1, l);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) return 2;
  return o.measure > 0 ? measure(o) : soak(o);
}
