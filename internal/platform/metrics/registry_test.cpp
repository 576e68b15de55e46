// The registry: per-thread cells add up exactly under concurrent updates;
// the exposition shows what each kind of family holds (series known from the
// start at 0, others once seen, up-down counts below zero, cumulative
// buckets with their sum in seconds, gauges and counts read at scrape time,
// label values escaped); a bounded label gives the first values a slot each
// and "other" to the rest.
#include "internal/platform/metrics/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/metrics/service.h"

namespace tolvane::platform::metrics {
namespace {

using namespace std::chrono_literals;

// The match runs through the end of the line, so an expected value of 1 is not met by a line
// ending in 12; the start is left open.
bool has(const std::string& text, const std::string& line) {
  return text.find(line + "\n") != std::string::npos;
}

TEST(MetricsConcurrency, CellsOfManyThreadsAddUpExactly) {
  if constexpr (!kEnabled) GTEST_SKIP() << "built without metrics updates";
  Registry r;
  auto& c = r.Counter("t_total", "help", {{"k", {"a", "b"}}});
  auto& h = r.Histogram("t_seconds", "help", {}, {0.001, 0.01});
  const size_t a = c.Series({"a"});
  const size_t b = c.Series({"b"});
  constexpr int kThreads = kShards + 8;  // more threads than shards: some share
  constexpr int kAdds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kAdds; ++i) {
        c.Add(a);
        c.Add(b, 2);
        h.Observe(0, 5ms);
      }
    });
  }
  // Scrapes while the threads count see some consistent prefix and never fail.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(r.Scrape().empty());
  // The exact totals below hold only once every writer has finished, so the join has to come
  // before them.
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.Value(a), uint64_t{kThreads} * kAdds);
  EXPECT_EQ(c.Value(b), uint64_t{kThreads} * kAdds * 2);
  const auto buckets = h.Buckets(0);
  // Each bucket holds its own count here, unlike the cumulative ones in the exposition: 5 ms is
  // above 0.001 s and within 0.01 s, so all observations sit in the second, and the third, past
  // the last bound, stays 0.
  EXPECT_EQ(buckets, (std::vector<uint64_t>{0, uint64_t{kThreads} * kAdds, 0}));
  EXPECT_EQ(h.SumNanos(0), uint64_t{kThreads} * kAdds * 5'000'000);
}

TEST(MetricsExposition, EachKindOfFamilyAsPrometheusReadsIt) {
  if constexpr (!kEnabled) GTEST_SKIP() << "built without metrics updates";
  Registry r;
  auto& always = r.Counter("a_total", "Always shown.", {{"code", {"x", "y"}}});
  auto& seen =
      r.Counter("s_total", "Shown once seen.", {{"k", {"p", "q", "d"}}}, ExportZero::kOnlyWhenSeen);
  // Declaring "d" exports it at 0 without an update, while "p", neither declared nor counted, has
  // to stay out of the text.
  seen.Declare(seen.Series({"d"}));
  auto& updown = r.UpDown("u", "Up and down.");
  auto& hist = r.Histogram("h_seconds", "Durations.", {{"route", {"/r"}}}, {0.5, 1});
  r.Gauge("g", "Read at scrape.", {"state"}, [](GaugeSink& s) {
    s.Set({"idle"}, 2);
    s.Set({"quote\"d"}, 1);
  });
  r.CounterRead("c_total", "Counted elsewhere.", {}, [](GaugeSink& s) { s.Set({}, 7); });

  always.Add(always.Series({"y"}), 3);
  seen.Add(seen.Series({"q"}));
  updown.Add(0);
  // One up and three down leave -2, so the family has to print a signed value.
  updown.Sub(0, 3);
  // One observation for each side of the bounds 0.5 and 1: 0.25 s, 0.75 s and 2 s give cumulative
  // buckets of 1, 2 and 3, and a sum of 0.25 + 0.75 + 2 = 3 seconds.
  hist.Observe(0, 250ms);
  hist.Observe(0, 750ms);
  hist.Observe(0, 2s);

  const std::string text = r.Scrape();
  struct Case {
    std::string line;
    bool present;
  };
  const Case cases[] = {
      {"# TYPE a_total counter", true},
      {R"(a_total{code="x"} 0)", true},
      {R"(a_total{code="y"} 3)", true},
      {R"(s_total{k="p"} 0)", false},
      {R"(s_total{k="q"} 1)", true},
      {R"(s_total{k="d"} 0)", true},
      {"# TYPE u gauge", true},
      {"u -2", true},
      {"# TYPE h_seconds histogram", true},
      {R"(h_seconds_bucket{route="/r",le="0.5"} 1)", true},
      {R"(h_seconds_bucket{route="/r",le="1"} 2)", true},
      {R"(h_seconds_bucket{route="/r",le="+Inf"} 3)", true},
      {R"(h_seconds_count{route="/r"} 3)", true},
      {R"(h_seconds_sum{route="/r"} 3)", true},
      {"# TYPE g gauge", true},
      {R"(g{state="idle"} 2)", true},
      {R"(g{state="quote\"d"} 1)", true},
      {"# TYPE c_total counter", true},
      {"c_total 7", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(has(text, c.line), c.present) << text;
  }
  // Families come out in the order they were registered.
  EXPECT_LT(text.find("a_total"), text.find("s_total"));
  // Registration order differs from alphabetical order here, so sorted output would fail this
  // check.
  EXPECT_LT(text.find("h_seconds"), text.find("c_total"));
}

TEST(MetricsLabels, SeriesIndicesMapBackToTheirValues) {
  SeriesSpace space({{"a", {"x", "y"}}, {"b", {"1", "2", "3"}}});
  ASSERT_EQ(space.Size(), 6u);
  for (size_t i = 0; i < space.Size(); ++i) {
    const auto values = space.ValuesOf(i);
    EXPECT_EQ(space.Index(values), i);
  }
  EXPECT_EQ(space.Index({"y", "2"}), space.Compose({1, 1}));
  // Size() is one past the last series and stands for no match, both for a value the label lacks
  // and, below, for a list with too few values.
  EXPECT_EQ(space.Index({"z", "2"}), space.Size());
  EXPECT_EQ(space.Index({"x"}), space.Size());
}

TEST(MetricsLabels, BoundedLabelGivesTheFirstValuesASlotAndTheRestOther) {
  if constexpr (!kEnabled) GTEST_SKIP() << "built without metrics updates";
  // With a bound of 2, slots 0 and 1 go to the first two distinct values and slot 2 is shared by
  // the rest; a value seen again keeps its slot, and Taken() lists the named ones without "other".
  BoundedLabel channels(2);
  EXPECT_EQ(channels.Slot("web"), 0u);
  EXPECT_EQ(channels.Slot("app"), 1u);
  EXPECT_EQ(channels.Slot("web"), 0u);
  EXPECT_EQ(channels.Slot("sms"), 2u);
  EXPECT_EQ(channels.Slot("mail"), 2u);
  EXPECT_EQ(channels.Taken(), (std::vector<std::string>{"web", "app"}));

  // Through the dialog's families: a third channel is counted as "other".
  Registry r;
  // The registry's scrape callbacks read this object, so every scrape here happens while it is
  // alive.
  DialogMetrics dialog(r, {"general"}, 2);
  // Two of the five turns are web, one is app, and sms and mail, past the bound of 2, share
  // "other"; all five carry the intent general.
  for (std::string_view ch : {"web", "app", "sms", "mail", "web"}) {
    dialog.Turn(ch, "general", DialogMetrics::Outcome::kProcessed, 1ms);
  }
  const std::string text = r.Scrape();
  EXPECT_TRUE(has(text, R"(tolvane_webhook_messages_total{channel="web"} 2)")) << text;
  EXPECT_TRUE(has(text, R"(tolvane_webhook_messages_total{channel="app"} 1)"));
  EXPECT_TRUE(has(text, R"(tolvane_webhook_messages_total{channel="other"} 2)"));
  EXPECT_TRUE(has(text, R"(tolvane_dialog_turns_total{intent="general",outcome="processed"} 5)"));
  // A reloaded table's intents start at 0; an intent seen later still gets
  // series of its own, and past the bound of names turns count as "other".
  dialog.KnowIntents({"general", "billing"});
  EXPECT_TRUE(
      has(r.Scrape(), R"(tolvane_dialog_turns_total{intent="billing",outcome="handoff"} 0)"));
  dialog.Turn("web", "made-up", DialogMetrics::Outcome::kProcessed, 1ms);
  EXPECT_TRUE(
      has(r.Scrape(), R"(tolvane_dialog_turns_total{intent="made-up",outcome="processed"} 1)"));
  // "other" is left out while its count is 0, so its absence shows that no turn has overflowed
  // yet.
  EXPECT_EQ(r.Scrape().find(R"(intent="other")"), std::string::npos);
  // Three names are taken already, so i from 3 to 63 adds 61 more and fills all 64 slots; the next
  // new name is the first to overflow.
  for (size_t i = 3; i < DialogMetrics::kMaxIntents; ++i) {
    dialog.Turn("web", "intent-" + std::to_string(i), DialogMetrics::Outcome::kProcessed, 1ms);
  }
  dialog.Turn("web", "one-too-many", DialogMetrics::Outcome::kDuplicate, 1ms);
  const std::string full = r.Scrape();
  EXPECT_TRUE(has(full, R"(tolvane_dialog_turns_total{intent="other",outcome="duplicate"} 1)"))
      << full;
  EXPECT_EQ(full.find(R"(intent="one-too-many")"), std::string::npos);
}

TEST(MetricsHTTP, DeclaredMethodsExistFromTheStartAndOthersOnceSeen) {
  if constexpr (!kEnabled) GTEST_SKIP() << "built without metrics updates";
  Registry r;
  HTTPMetrics http(r, {{"/a", {"GET"}}, {"/b", {"POST"}}});
  http.Started();
  // DELETE is not declared for /b, so its series has to appear through this count alone.
  http.Finished(1, HTTPMetrics::MethodIndex("DELETE"), 405, 1ms);
  http.Started();
  // BREW is not among the known methods and maps to "other"; with each Started() matched by a
  // Finished(), the in-flight count returns to 0.
  http.Finished(http.NoRoute(), HTTPMetrics::MethodIndex("BREW"), 404, 1ms);
  const std::string text = r.Scrape();
  const std::string p = "tolvane_http_requests_total";
  EXPECT_TRUE(has(text, p + R"({route="/a",method="GET",status_class="5xx"} 0)")) << text;
  EXPECT_TRUE(has(text, p + R"({route="/b",method="POST",status_class="2xx"} 0)"));
  // Methods are declared per route: POST belongs to /b, so /a must not gain a POST series at 0.
  EXPECT_FALSE(has(text, p + R"({route="/a",method="POST",status_class="2xx"} 0)"));
  EXPECT_TRUE(has(text, p + R"({route="/b",method="DELETE",status_class="4xx"} 1)"));
  EXPECT_TRUE(has(text, p + R"({route="none",method="other",status_class="4xx"} 1)"));
  EXPECT_TRUE(has(text, "tolvane_http_requests_in_flight 0"));
}

}  // namespace
}  // namespace tolvane::platform::metrics
