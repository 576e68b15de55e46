// Where the dialog pipeline takes each turn's knowledge table from. A Library
// holds the table in force and replaces it whole when a reload publishes a
// new one; a turn reads the table it started with to its end. Reading takes no
// lock and allocates nothing: each thread keeps its own reference to the table
// and refreshes it only when the library's generation has moved.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/domain/result.h"
#include "internal/knowledge/table.h"

namespace tolvane::knowledge {

class Source {
 public:
  virtual ~Source() = default;
  // The table in force. The reference stays valid at least until the calling
  // thread asks any Source for a snapshot again, so a caller takes one
  // snapshot per unit of work (a dialog turn) and hands it down. Thread-safe.
  virtual const Table& Snapshot() const = 0;
};

// The built-in table, which never changes.
const Source& BuiltInSource();

// What a reload did, for the log and the metrics.
struct Status {
  std::string Version;
  size_t Rules = 0;
  size_t Answers = 0;
  std::vector<std::string> Intents;  // the table's intent names, the fallback last
  uint64_t Generation = 0;           // moves with every table published
  uint64_t ReloadsOK = 0;
  uint64_t ReloadsFailed = 0;
};

class Library final : public Source {
 public:
  // A library whose table in force is `initial` (not null).
  explicit Library(std::shared_ptr<const Table> initial);
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // knowledge::Source
  // Lock-free and allocation-free unless a table was published since this
  // thread's last snapshot of this library.
  const Table& Snapshot() const override;

  // The table in force, shared.
  std::shared_ptr<const Table> Current() const;

  // Puts `table` (not null) in force: snapshots taken from now on see it;
  // turns that hold the old one finish with it.
  void Publish(std::shared_ptr<const Table> table);

  // Loads `file` (LoadFile) and publishes the table it makes; on failure the
  // table in force stays. Counts the result either way. Returns the new table
  // or the load's error.
  domain::Result<std::shared_ptr<const Table>> Reload(const std::string& file);

  Status Stats() const;

 private:
  // Puts `table` in force and moves the generation, counting a reload that
  // succeeded when `reloaded`, all under one lock; the table it replaces is
  // released after the lock.
  void install(std::shared_ptr<const Table> table, bool reloaded);

  // Which library a thread's cached reference belongs to; never reused.
  const uint64_t id_;
  mutable std::mutex mu_;  // guards current_ and the counts
  std::shared_ptr<const Table> current_;
  uint64_t reloads_ok_ = 0;
  uint64_t reloads_failed_ = 0;
  // Bumped under mu_ after current_ changes.
  std::atomic<uint64_t> generation_{1};
};

}  // namespace tolvane::knowledge
