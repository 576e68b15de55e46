/*
 * Writes one check result as a JSON object, with the error member present only when there is one.
 */
#include "internal/domain/health/checker.h"

namespace tolvane::domain::health {

void WriteJSON(json::Writer& w, const CheckResult& r) {
  w.BeginObject();
  w.Key("name");
  w.String(r.Name);
  w.Key("status");
  w.String(r.Status);
  if (!r.Error.empty()) {
    w.Key("error");
    w.String(r.Error);
  }
  w.EndObject();
}

}  // namespace tolvane::domain::health
