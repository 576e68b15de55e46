#include "internal/knowledge/library.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::knowledge {
namespace {

// A table whose version, answer and texts all carry `n`, so that a reader can
// tell a whole table from a mix.
std::shared_ptr<const Table> numbered(int n) {
  Draft draft = BuiltInDraft();
  const std::string tag = std::to_string(n);
  draft.Version = tag;
  draft.Answers[0].second = "quota " + tag;
  draft.HandoffReply = "handoff " + tag;
  draft.DuplicateReply = "duplicate " + tag;
  auto made = Table::Make(std::move(draft));
  return made ? *made : nullptr;
}

TEST(KnowledgeLibrary, PublishReplacesTheTableForLaterSnapshots) {
  Library library(numbered(1));
  const Table& first = library.Snapshot();
  EXPECT_EQ(first.Version(), "1");
  auto held = library.Current();
  library.Publish(numbered(2));
  EXPECT_EQ(library.Snapshot().Version(), "2");
  EXPECT_EQ(held->Version(), "1");  // a holder keeps the old table whole
  EXPECT_EQ(library.Stats().Generation, 2u);

  // Two libraries read on one thread do not share what the thread caches.
  Library other(numbered(7));
  EXPECT_EQ(other.Snapshot().Version(), "7");
  EXPECT_EQ(library.Snapshot().Version(), "2");
  EXPECT_EQ(BuiltInSource().Snapshot().Version(), "built-in");
}

TEST(KnowledgeLibrary, ReloadKeepsTheTableOnABadFileAndCountsBoth) {
  char dir[] = "/tmp/knowledge-library-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/k.yaml";
  const auto write = [&](std::string_view text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  };

  Library library(BuiltIn());
  auto missing = library.Reload(path);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(library.Snapshot().Version(), "built-in");

  write(R"(version: "v2"
intents: []
fallback: {intent: other, confidence: 0.5, answer: "a"}
answers: {}
handoff:
  low_confidence: {min_turns: 1, below: 0.6}
  priorities: {needs_human: P1, low_confidence: P2, none: P3}
texts: {handoff: "h", duplicate: "d"}
)");
  auto good = library.Reload(path);
  ASSERT_TRUE(good.has_value()) << good.error().Text();
  EXPECT_EQ(library.Snapshot().Version(), "v2");

  write("version: [");
  ASSERT_FALSE(library.Reload(path).has_value());
  const Status s = library.Stats();
  EXPECT_EQ(s.Version, "v2");
  EXPECT_EQ(s.Rules, 0u);
  EXPECT_EQ(s.Answers, 1u);
  EXPECT_EQ(s.Intents, std::vector<std::string>{"other"});
  EXPECT_EQ(s.ReloadsOK, 1u);
  EXPECT_EQ(s.ReloadsFailed, 2u);
  EXPECT_EQ(s.Generation, 2u);
  EXPECT_EQ(library.Snapshot().Version(), "v2");

  std::remove(path.c_str());
  ::rmdir(dir);
}

// Readers take snapshots while a writer publishes table after table: every
// snapshot is one whole table, a reader never goes back to an older one, and
// once the writer is done every reader sees its last table.
TEST(KnowledgeConcurrency, SnapshotsAreWholeTablesWhilePublished) {
  constexpr int kTables = 200;
  constexpr int kReaders = 4;
  Library library(numbered(0));

  std::atomic<bool> done{false};
  std::atomic<int> faults{0};
  std::latch start(kReaders + 1);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      start.arrive_and_wait();
      int last = 0;
      bool finished = false;
      while (!finished) {
        finished = done.load(std::memory_order_acquire);
        const Table& t = library.Snapshot();
        const int n = std::stoi(t.Version());
        const std::string tag = std::to_string(n);
        if (n < last || t.Answer("quota") != "quota " + tag ||
            t.HandoffReply() != "handoff " + tag || t.DuplicateReply() != "duplicate " + tag) {
          faults.fetch_add(1);
        }
        last = n;
      }
      if (last != kTables) faults.fetch_add(1);
    });
  }
  start.arrive_and_wait();
  // Only the library and the readers hold a table: one they no longer need is
  // freed as they move on.
  for (int n = 1; n <= kTables; ++n) library.Publish(numbered(n));
  done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();
  EXPECT_EQ(faults.load(), 0);
}

}  // namespace
}  // namespace tolvane::knowledge
