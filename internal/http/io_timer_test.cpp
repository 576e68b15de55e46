#include "internal/http/io_timer.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>
#include <vector>

namespace tolvane::http {
namespace {

using namespace std::chrono_literals;

// On a simulated clock the timer completes its waits as an Asio timer does:
// a replaced or cancelled wait with operation_aborted, a due one when the
// clock reaches its time and not before, one for a time already passed at
// once; every handler on the executor's thread.
TEST(IoTimerTest, OnASimulatedClockCompletesWaitsAsAnAsioTimerDoes) {
  boost::asio::io_context io;
  base::SimulatedClock clock;
  IoTimer timer(io.get_executor(), clock);
  std::vector<std::string> seen;
  const auto note = [&seen](std::string name) {
    return [&seen, name](const boost::system::error_code& ec) {
      seen.push_back(name + (ec == boost::asio::error::operation_aborted ? " aborted"
                             : ec                                        ? " failed"
                                                                         : " fired"));
    };
  };
  const auto start = clock.Now();
  const auto step = [&](base::Duration d) {
    clock.Advance(d);
    io.poll();
    io.restart();
  };

  timer.AsyncWaitUntil(start + 2s, note("replaced"));
  timer.AsyncWaitUntil(start + 1s, note("due"));
  step(999ms);
  EXPECT_EQ(seen, (std::vector<std::string>{"replaced aborted"}));
  step(1ms);
  timer.AsyncWaitUntil(start, note("past"));
  step(0s);
  timer.AsyncWaitUntil(start + 1h, note("cancelled"));
  timer.Cancel();
  step(2h);
  EXPECT_EQ(seen, (std::vector<std::string>{"replaced aborted", "due fired", "past fired",
                                            "cancelled aborted"}));
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

}  // namespace
}  // namespace tolvane::http
