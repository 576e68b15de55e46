/*
 * Assign counts each connection into live_ and returns a ticket, which Release needs exactly once
 * to undo the same counts. Groups outlast the call, so a CPU's later connections find the thread
 * chosen earlier. Stale groups are dropped only when Assign next runs.
 */
#include "internal/http/steering.h"

#include <algorithm>
#include <numeric>

namespace tolvane::http {

ThreadSteering::ThreadSteering(size_t threads) : live_(std::max<size_t>(threads, 1), 0) {}

size_t ThreadSteering::leastBusy() const {
  // Ties go to the lowest index.
  return static_cast<size_t>(std::min_element(live_.begin(), live_.end()) - live_.begin());
}

ThreadSteering::Group* ThreadSteering::find(int cpu) {
  for (auto& g : groups_) {
    if (g.cpu == cpu) return &g;
  }
  return nullptr;
}

ThreadSteering::Ticket ThreadSteering::Assign(int cpu, Clock::time_point now) {
  std::erase_if(groups_, [now](const Group& g) { return g.live == 0 && now - g.last > kMemory; });
  const size_t least = leastBusy();
  Ticket t{least, -1};
  if (cpu >= 0 && live_.size() > 1) {
    Group* g = find(cpu);
    if (g == nullptr) {
      groups_.push_back(Group{cpu, least, 0, now});
      g = &groups_.back();
    } else if (g->live == 0) {
      g->thread = least;
    }
    g->last = now;
    // At most about 1.5 shares (and two connections of slack) per thread,
    // counting this connection.
    const size_t n = live_.size();
    const size_t total = std::accumulate(live_.begin(), live_.end(), size_t{1});
    // 1.5 * total / n rounded up, plus two: 5 connections on 4 threads give 22 / 8 = 2, so 4.
    const size_t cap = (3 * total + 2 * n - 1) / (2 * n) + 2;
    const bool grouping = groups_.size() >= n;
    // When this fails, the ticket keeps group -1 and g->live stays unchanged.
    if (g->thread == least || (grouping && live_[g->thread] + 1 <= cap)) {
      t = Ticket{g->thread, cpu};
      ++g->live;
    }
  }
  ++live_[t.thread];
  return t;
}

void ThreadSteering::Release(const Ticket& ticket, Clock::time_point now) {
  --live_[ticket.thread];
  if (ticket.group < 0) return;
  if (Group* g = find(ticket.group)) {
    --g->live;
    // Once live is zero, kMemory runs from here.
    g->last = now;
  }
}

}  // namespace tolvane::http
