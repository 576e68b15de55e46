// The dependency check that the health endpoints run: a store or client that
// the service depends on implements Checker, and a run of the checks reports
// one CheckResult per checker, in the JSON form the health endpoints answer
// with. It lives in the domain layer so that the stores can implement it
// without depending on the platform layer, which runs the checks.
#pragma once

#include <string>

#include "internal/domain/context.h"
#include "internal/domain/json/writer.h"
#include "internal/domain/result.h"

namespace tolvane::domain::health {

// A dependency check. Implementations must allow concurrent calls.
class Checker {
 public:
  virtual ~Checker() = default;
  // The dependency's name, used in reports.
  virtual std::string Name() const = 0;
  // Tests the dependency within `ctx`'s deadline; an error means it is down.
  virtual Result<> Check(const Context& ctx) = 0;
};

// One checker's outcome in a report.
struct CheckResult {
  std::string Name;    // "name"
  std::string Status;  // "status": "UP" or "DOWN"
  std::string Error;   // "error", omitted when empty
};

// {"name":...,"status":...} with "error" after them when it is not empty.
void WriteJSON(json::Writer& w, const CheckResult& r);

}  // namespace tolvane::domain::health
