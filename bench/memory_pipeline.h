// The in-memory mode's stores and the dialog pipeline over them, wired as the
// service wires them, for the benchmarks that drive turns without sockets.
#pragma once

#include "internal/service/dialog/dialog.h"
#include "internal/service/handoff/handoff.h"
#include "internal/service/intent/intent.h"
#include "internal/store/memory/audit_store.h"
#include "internal/store/memory/dedup_store.h"
#include "internal/store/memory/limits.h"
#include "internal/store/memory/session_store.h"
#include "internal/store/memory/ticket_store.h"

namespace tolvane::bench {

struct MemoryPipeline {
  explicit MemoryPipeline(const store::memory::Limits& limits)
      : sessions(limits),
        audits(limits),
        dedup(limits),
        dialog(sessions, audits, &tickets, &dedup, intent, handoff) {}

  store::memory::SessionStore sessions;
  store::memory::AuditStore audits;
  store::memory::TicketStore tickets;
  store::memory::DedupStore dedup;
  service::intent::Service intent;
  service::handoff::Service handoff;
  service::dialog::Service dialog;
};

}  // namespace tolvane::bench
