// The cost of one webhook turn without sockets: the dialog pipeline over the
// in-memory stores with the service's default caps, driven the way the HTTP
// benchmark drives it (users drawn at random out of --users, a new message id
// every time, the same 20-message mix with 2 handoffs). The stores are first
// warmed until every user has a full context window and the audit trail is at
// its cap, so that the measured turns pay for look-ups in stores of their real
// size and for evicting old events. Then --rounds rounds of --turns turns each
// are timed on --threads threads at once (each running --turns turns); it
// prints, for each round, the nanoseconds one thread takes per turn, and
// their median. Set against one thread, more threads show what the threads
// cost each other (shared locks and cache lines).
//
// Its first line names the speed-up mechanisms the build is without
// (TOLVANE_SPEEDUPS_OFF), so that figures of two builds are not mixed up.
//
// Usage: turn_bench [--users=N] [--turns=N] [--rounds=N] [--warm=N] [--threads=N]
// --warm sets the warm-up's turns (default: the larger of the audit cap and
// 8 per user).
// Pin it to as many CPUs as threads (taskset) for steadier figures.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/memory_pipeline.h"
#include "internal/base/speedups.h"
#include "internal/domain/context.h"
#include "internal/domain/message/message.h"
#include "internal/store/memory/limits.h"

namespace {

namespace mem = tolvane::store::memory;

// The HTTP benchmark's texts (bench/webhook.lua): slots 0 and 10 of every 20
// hand off, taking their text in turn from kHandoff.
const std::vector<std::string> kHandoff = {
    "I want a refund for my last order, the card was charged twice this month",
    "我要退款，这个月的套餐被重复扣费了两次，请帮我处理一下",
    "please let me talk to a human about the contract renewal terms",
    "转人工吧，这个问题我想直接和客服沟通一下，谢谢",
    "can a human agent call me back today about the invoice",
};
const std::vector<std::string> kCycle = {
    "",
    "my quota is used up for this month, how can I see what is left of it?",
    "我的额度好像不够用了，请问在哪里可以查看剩余额度和重置时间",
    "how many tokens did my last request use? the numbers look larger than expected",
    "接口一直报错，返回码是 500，从今天早上开始就这样了",
    "I keep getting an error when I call the API from my server since this morning",
    "hello, I have a question about the invoice address on my account page",
    "请问配额可以临时提高吗？我们这周有一个活动需要更多调用",
    "token usage in the console does not match what my client counted yesterday",
    "上个月的用量统计在哪里看？控制台里没找到对应的页面",
    "",
    "what does quota exceeded mean when the dashboard still shows free capacity?",
    "调用的时候出现错误提示，说参数格式不对，但我按照文档写的",
    "the request failed with an error about the model name, which one is right?",
    "你好，我想了解一下你们有哪些套餐，以及企业版的价格是多少",
    "is the token limit counted per request or per day for the basic plan?",
    "服务返回异常，偶尔会超时，大概每一百次请求出现一次",
    "good morning, where do I change the email address that gets the receipts?",
    "the quota page shows a negative number today, is that a display problem?",
    "我们团队想开通发票，请问需要提供哪些资料，大概多久能开好",
};

std::optional<long> flag(std::string_view arg, std::string_view name) {
  if (!arg.starts_with("--") || arg.substr(2, name.size()) != name) return std::nullopt;
  std::string_view rest = arg.substr(2 + name.size());
  if (rest.size() < 2 || rest[0] != '=') return std::nullopt;
  return std::strtol(std::string(rest.substr(1)).c_str(), nullptr, 10);
}

// The service's default caps (TOLVANE_MEMORY_* unset).
mem::Limits defaultLimits() {
  mem::Limits l;
  l.MaxSessions = 500'000;
  l.MaxDedupRecords = 5'000'000;
  l.DedupRetention = std::chrono::hours(72);
  l.MaxAuditEvents = 500'000;
  return l;
}

using Pipeline = tolvane::bench::MemoryPipeline;

class Driver {
 public:
  // Drivers of different `worker` numbers make different message ids.
  Driver(Pipeline& p, long users, int worker)
      : p_(p),
        prefix_("m-" + std::to_string(worker) + "-"),
        rng_(20261220 + worker),
        pick_(0, users - 1) {}

  // Runs one turn of a random user; false on an error.
  bool turn() {
    ++counter_;
    const std::string& slot = kCycle[counter_ % kCycle.size()];
    const std::string& content =
        slot.empty() ? kHandoff[(counter_ / kCycle.size()) % kHandoff.size()] : slot;
    tolvane::domain::message::UnifiedMessage msg;
    msg.Channel = "web";
    msg.OpenID = "u-" + std::to_string(pick_(rng_));
    msg.MessageID = prefix_ + std::to_string(counter_);
    msg.Content = content;
    msg.ContentType = "text";
    auto r = p_.dialog.Process(tolvane::domain::Context{}, &msg);
    if (!r) {
      std::fprintf(stderr, "turn failed: %s\n", r.error().Text().c_str());
      return false;
    }
    return true;
  }

 private:
  Pipeline& p_;
  std::string prefix_;
  std::mt19937_64 rng_;
  std::uniform_int_distribution<long> pick_;
  size_t counter_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  long users = 100'000, turns = 1'000'000, rounds = 5, warm = -1, threads = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (auto u = flag(a, "users")) {
      users = *u;
    } else if (auto t = flag(a, "turns")) {
      turns = *t;
    } else if (auto r = flag(a, "rounds")) {
      rounds = *r;
    } else if (auto w = flag(a, "warm")) {
      warm = *w;
    } else if (auto n = flag(a, "threads")) {
      threads = *n;
    } else {
      std::fprintf(
          stderr,
          "usage: turn_bench [--users=N] [--turns=N] [--rounds=N] [--warm=N] [--threads=N]\n");
      return 2;
    }
  }
  if (users <= 0 || turns <= 0 || rounds <= 0 || threads <= 0) {
    std::fprintf(stderr, "counts must be positive\n");
    return 2;
  }

  std::printf("built without the speed-ups: %s\n", tolvane::base::speedups::kBuiltWithout);
  const mem::Limits limits = defaultLimits();
  Pipeline p(limits);
  std::vector<Driver> drivers;
  for (long t = 0; t < threads; ++t) drivers.emplace_back(p, users, static_cast<int>(t));
  Driver& d = drivers[0];
  // Warm-up: enough turns that nearly every user has a full window and the
  // audit trail evicts on every turn.
  if (warm < 0) warm = std::max<long>(static_cast<long>(limits.MaxAuditEvents), users * 8);
  for (long i = 0; i < warm; ++i) {
    if (!d.turn()) return 1;
  }

  std::vector<double> per_turn;
  for (long r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> running;
    std::vector<char> failed(static_cast<size_t>(threads), 0);
    for (long t = 0; t < threads; ++t) {
      running.emplace_back([&, t] {
        for (long i = 0; i < turns; ++i) {
          if (!drivers[static_cast<size_t>(t)].turn()) {
            failed[static_cast<size_t>(t)] = 1;
            return;
          }
        }
      });
    }
    for (auto& t : running) t.join();
    if (std::find(failed.begin(), failed.end(), 1) != failed.end()) return 1;
    const double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    per_turn.push_back(ns / static_cast<double>(turns));
    std::printf("round %ld: %.0f ns/turn\n", r + 1, per_turn.back());
  }
  std::sort(per_turn.begin(), per_turn.end());
  std::printf("median %.0f ns/turn (min %.0f, max %.0f) over %ld users, %ld threads\n",
              per_turn[per_turn.size() / 2], per_turn.front(), per_turn.back(), users, threads);
  // The stores are left as they are: tearing them down is no part of a turn,
  // and a profile of the whole run should not count it.
  std::fflush(stdout);
  std::_Exit(0);
}
