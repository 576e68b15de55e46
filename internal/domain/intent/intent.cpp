/*
 * Writes an intent result as one JSON object, its keys in a fixed order.
 */
#include "internal/domain/intent/intent.h"

namespace tolvane::domain::intent {

void WriteJSON(json::Writer& w, const Result& r) {
  w.BeginObject();
  w.Key("intent");
  w.String(r.Intent);
  w.Key("confidence");
  w.Real(r.Confidence);
  // With no entities the key is left out, not written empty.
  if (!r.Entities.empty()) {
    w.Key("entities");
    w.Map(r.Entities);
  }
  w.Key("needs_human");
  w.Bool(r.NeedsHuman);
  w.Key("sensitive");
  w.Bool(r.Sensitive);
  w.EndObject();
}

}  // namespace tolvane::domain::intent
