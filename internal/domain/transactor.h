// Transactor: runs several store calls as one unit of work that takes effect
// together or not at all. The database mode implements it with a transaction;
// without one (the in-memory mode) the calls simply run in order.
#pragma once

#include <functional>

#include "internal/domain/context.h"
#include "internal/domain/result.h"

namespace tolvane::domain {

class Transactor {
 public:
  virtual ~Transactor() = default;
  // Calls `fn` with a context that carries the unit of work; every store call
  // made with that context joins it. Commits when `fn` succeeds; rolls back
  // and returns fn's error when it fails; returns the commit's error when the
  // commit fails (then nothing took effect). Thread-safe.
  virtual Result<> Run(const Context& ctx, const std::function<Result<>(const Context&)>& fn) = 0;

  // Calls `fn` with a context whose store calls, and a Run inside it, all go
  // through one held resource (a database connection), so a sequence of calls
  // waits for it once instead of once per call. Nothing is made atomic by it.
  // Without such a resource this just calls fn(ctx).
  virtual Result<> Hold(const Context& ctx, const std::function<Result<>(const Context&)>& fn) {
    return fn(ctx);
  }
};

}  // namespace tolvane::domain
