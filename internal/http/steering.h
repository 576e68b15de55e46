#pragma once

// Chooses the I/O thread an accepted connection lives on.
//
// Connections are grouped by the CPU their packets arrive on (the kernel's
// SO_INCOMING_CPU). On loopback that is the CPU of the sending thread, behind
// a network card the CPU of its receive queue. Serving each group from one
// I/O thread means one of our threads, not all of them, delivers into the
// client thread's (or queue's) event state, and the two tend to run side by
// side instead of interrupting each other: fewer cross-CPU wake-ups and lock
// bounces per request.
//
// Grouping never leaves threads idle for it. It is used only while
// connections have recently come from at least as many CPUs as there are
// threads (a single proxy or a single receive queue gets plain balance), a
// group whose connections have all gone is placed afresh on the least busy
// thread, and a group's thread takes no more than about one and a half times
// its share of the live connections: past that, and for connections whose CPU
// is unknown, the thread with the fewest live connections is chosen.
//
// Not thread-safe: the accept loop and the connections' ends call it under
// one lock.

#include <chrono>
#include <cstddef>
#include <vector>

namespace tolvane::http {

class ThreadSteering {
 public:
  using Clock = std::chrono::steady_clock;

  // What a connection holds until it ends; Release takes it back.
  struct Ticket {
    size_t thread = 0;
    int group = -1;  // the CPU the connection counts for, or -1
  };

  // How long a CPU with no live connections still counts as a source.
  static constexpr Clock::duration kMemory = std::chrono::seconds(5);

  explicit ThreadSteering(size_t threads);

  // cpu: where the connection's packets arrive, or negative when unknown.
  Ticket Assign(int cpu, Clock::time_point now);
  void Release(const Ticket& ticket, Clock::time_point now);

  size_t Live(size_t thread) const { return live_[thread]; }

 private:
  struct Group {
    int cpu;
    size_t thread;
    size_t live;
    Clock::time_point last;
  };

  size_t leastBusy() const;
  Group* find(int cpu);

  std::vector<size_t> live_;
  std::vector<Group> groups_;
};

}  // namespace tolvane::http
