#include "internal/knowledge/library.h"

#include <utility>

#include "internal/knowledge/load.h"

namespace tolvane::knowledge {
namespace {

class BuiltInTable final : public Source {
 public:
  // knowledge::Source
  const Table& Snapshot() const override { return *BuiltIn(); }
};

// A thread's reference to the table of the library it last read, and the
// generation it was taken at. One per thread for all libraries: a thread that
// alternates between libraries takes the lock on each change.
struct CachedTable {
  uint64_t library = 0;
  uint64_t generation = 0;
  std::shared_ptr<const Table> table;
};

thread_local CachedTable cached;

std::atomic<uint64_t> next_library_id{1};

}  // namespace

const Source& BuiltInSource() {
  static const BuiltInTable kSource;
  return kSource;
}

Library::Library(std::shared_ptr<const Table> initial)
    : id_(next_library_id.fetch_add(1, std::memory_order_relaxed)), current_(std::move(initial)) {}

const Table& Library::Snapshot() const {
  // Acquire pairs with Publish's release, although the copy below is taken
  // under the lock anyway: a stale reading only means one more refresh.
  const uint64_t generation = generation_.load(std::memory_order_acquire);
  if (cached.library != id_ || cached.generation != generation) {
    std::lock_guard lock(mu_);
    cached.table = current_;
    cached.generation = generation_.load(std::memory_order_relaxed);
    cached.library = id_;
  }
  return *cached.table;
}

std::shared_ptr<const Table> Library::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

void Library::Publish(std::shared_ptr<const Table> table) { install(std::move(table), false); }

domain::Result<std::shared_ptr<const Table>> Library::Reload(const std::string& file) {
  auto loaded = LoadFile(file);
  if (!loaded) {
    std::lock_guard lock(mu_);
    ++reloads_failed_;
    return loaded;
  }
  install(*loaded, true);
  return loaded;
}

void Library::install(std::shared_ptr<const Table> table, bool reloaded) {
  std::shared_ptr<const Table> old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(current_, std::move(table));
    if (reloaded) ++reloads_ok_;
    generation_.fetch_add(1, std::memory_order_release);
  }
  // `old` is released here, outside the lock, unless a thread still holds it.
}

Status Library::Stats() const {
  std::lock_guard lock(mu_);
  Status s;
  s.Version = current_->Version();
  s.Rules = current_->Rules().size();
  s.Answers = current_->AnswerCount();
  s.Intents = current_->IntentNames();
  s.Generation = generation_.load(std::memory_order_relaxed);
  s.ReloadsOK = reloads_ok_;
  s.ReloadsFailed = reloads_failed_;
  return s;
}

}  // namespace tolvane::knowledge
