// The assembled service: New wires the stores, the conversation services, the
// handlers, the health probe and the router once at start, and returns the App
// whose HTTP server the process entry serves; ReloadKnowledge replaces the
// knowledge table while it serves; Shutdown stops it in order.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/app/metered.h"
#include "internal/config/config.h"
#include "internal/domain/audit/audit.h"
#include "internal/domain/context.h"
#include "internal/domain/message/message.h"
#include "internal/domain/result.h"
#include "internal/domain/session/session.h"
#include "internal/domain/ticket/ticket.h"
#include "internal/domain/ticketstats/stats.h"
#include "internal/http/handlers/agent_auth.h"
#include "internal/http/handlers/agent_read_handler.h"
#include "internal/http/handlers/health_handler.h"
#include "internal/http/handlers/session_handler.h"
#include "internal/http/handlers/ticket_handler.h"
#include "internal/http/handlers/ticket_stats_handler.h"
#include "internal/http/handlers/webhook_handler.h"
#include "internal/http/router.h"
#include "internal/http/server.h"
#include "internal/knowledge/library.h"
#include "internal/knowledge/table.h"
#include "internal/platform/health/health.h"
#include "internal/platform/httpx/http.h"
#include "internal/platform/httpx/limits.h"
#include "internal/platform/logging/logger.h"
#include "internal/platform/metrics/registry.h"
#include "internal/platform/metrics/service.h"
#include "internal/platform/ratelimit/redis_limiter.h"
#include "internal/service/dialog/dialog.h"
#include "internal/service/handoff/handoff.h"
#include "internal/service/handoff/manual.h"
#include "internal/service/intent/intent.h"
#include "internal/store/memory/audit_store.h"
#include "internal/store/memory/dedup_store.h"
#include "internal/store/memory/session_store.h"
#include "internal/store/memory/ticket_store.h"
#include "internal/store/postgres/audit_store.h"
#include "internal/store/postgres/db.h"
#include "internal/store/postgres/dedup_store.h"
#include "internal/store/postgres/healthcheck.h"
#include "internal/store/postgres/housekeeper.h"
#include "internal/store/postgres/session_store.h"
#include "internal/store/postgres/ticket_store.h"
#include "internal/store/postgres/ticket_workflow.h"

namespace tolvane::app {

class App;

// Builds the whole service from `cfg` (required: fails with "config is
// required" when null). `logger` may be null: the process-wide default logger
// is used then; it must outlive the App. `knowledge` is the table to start
// with, as loaded from cfg->Knowledge.File; when null, New loads it itself.
// Fails, before building anything, with the parse error of an unreadable
// trusted-proxy list or the knowledge file's error, and with
// "TOLVANE_AGENT_TOKENS_FILE: ..." for a tokens file that cannot be read or
// parsed (naming the line). Nothing listens yet when this returns; readiness
// is already true.
// `metrics` is the registry /metrics serves; null: one of the App's own (so
// that several Apps in one process, as in tests, keep apart). It must
// outlive the App. The App registers its families on it once.
domain::Result<std::unique_ptr<App>> New(
    const config::Config* cfg, platform::logging::Logger* logger,
    std::shared_ptr<const knowledge::Table> knowledge = nullptr,
    platform::metrics::Registry* metrics = nullptr);

// The INFO line logged before "tolvane listening": version, commit, mode and
// the settings that are not secret (which guards are on), with a plain
// warning when the agents' routes are open without a token on an address
// other than loopback.
void LogStart(const config::Config& cfg, platform::logging::Logger& logger);

class App {
 public:
  // A resource released at shutdown; its error fails the shutdown.
  using Closer = std::function<domain::Result<>()>;

  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The HTTP server, configured but not yet listening.
  http::Server& Server() { return *server_; }
  platform::health::Probe& Probe() { return probe_; }
  platform::logging::Logger& Logger() { return *logger_; }

  // Stops the service: readiness and then liveness false, a graceful server
  // shutdown bounded by `ctx`, then every closer in order whatever happened
  // before. When requests were still running at the deadline, the database
  // statements in flight are cancelled first (waiting at most 2 seconds for
  // them to come back). Returns the server's error if it had one, else the
  // first closer's error, else none. Call once, from one thread.
  domain::Result<> Shutdown(const domain::Context& ctx);

  // What a reload of the knowledge file did.
  enum class Reload { kSkipped, kReloaded, kFailed };
  // Reads the knowledge file again: a good file replaces the table for the
  // turns that start from now on; a bad one leaves the table in force. Logs
  // "knowledge reloaded" (file, version, rules, answers), "knowledge reload
  // failed" (file, error) or, without a file, "knowledge reload skipped".
  // Thread-safe.
  Reload ReloadKnowledge();
  // The table in force, its version and the reload counts (for metrics).
  const knowledge::Library& Knowledge() const { return *knowledge_; }

  // Appends a release step that Shutdown runs after the server has stopped.
  void AddCloser(Closer closer) { closers_.push_back(std::move(closer)); }
  size_t CloserCount() const { return closers_.size(); }

  // The router the server dispatches to, and the stores behind it, for
  // driving the service without sockets.
  const platform::httpx::Handler& Router() const { return router_; }
  // The router's table of routes and methods.
  const std::vector<http::RouteInfo>& Routes() const { return routes_; }
  platform::metrics::Registry& Metrics() { return *metrics_; }
  domain::session::SessionRepository& Sessions() { return *sessions_; }
  domain::ticket::TicketRepository& Tickets() { return *tickets_; }

 private:
  friend domain::Result<std::unique_ptr<App>> New(const config::Config* cfg,
                                                  platform::logging::Logger* logger,
                                                  std::shared_ptr<const knowledge::Table> knowledge,
                                                  platform::metrics::Registry* metrics);
  App() = default;

  // The in-memory stores, all empty at start.
  struct MemoryStores {
    explicit MemoryStores(const store::memory::Limits& limits)
        : sessions(limits), audits(limits), dedup(limits) {}
    store::memory::SessionStore sessions;
    store::memory::AuditStore audits;
    store::memory::TicketStore tickets;
    store::memory::DedupStore dedup;
  };

  // The database stores, all over the one pool.
  struct PostgresStores {
    explicit PostgresStores(store::postgres::DB* db)
        : sessions(db), audits(db), tickets(db), dedup(db), workflow(db, &audits), checker(db) {}
    store::postgres::SessionStore sessions;
    store::postgres::AuditStore audits;
    store::postgres::TicketStore tickets;
    store::postgres::DedupStore dedup;
    store::postgres::TicketWorkflowStore workflow;
    store::postgres::DBChecker checker;
  };

  // Declared in dependency order, so that destruction runs from the server
  // back to the stores.
  platform::logging::Logger* logger_ = nullptr;
  std::unique_ptr<platform::metrics::Registry> own_metrics_;
  platform::metrics::Registry* metrics_ = nullptr;
  std::unique_ptr<platform::metrics::ConnectionMetrics> connection_metrics_;
  std::unique_ptr<platform::metrics::DialogMetrics> dialog_metrics_;
  std::unique_ptr<platform::metrics::TicketMetrics> ticket_metrics_;
  std::unique_ptr<MemoryStores> memory_;
  std::unique_ptr<store::postgres::DB> db_;
  std::unique_ptr<PostgresStores> postgres_;
  // The id lane and the retention task of database mode.
  std::unique_ptr<store::postgres::Housekeeper> housekeeper_;
  // The stores of the selected mode, as the services see them.
  domain::session::SessionRepository* sessions_ = nullptr;
  domain::audit::AuditRepository* audits_ = nullptr;
  domain::ticket::TicketRepository* tickets_ = nullptr;
  domain::message::DedupRepository* dedup_ = nullptr;
  // The ticket store as the agents' endpoints see it, counted on the way.
  domain::ticket::TicketService* ticket_service_ = nullptr;
  std::unique_ptr<MeteredTicketService> metered_tickets_;
  domain::ticketstats::TicketStatsService* ticket_stats_ = nullptr;
  // The stores as the console's reads see them.
  domain::ticket::TicketBrowser* ticket_browser_ = nullptr;
  domain::session::ConversationReader* conversations_ = nullptr;
  std::vector<platform::health::Checker*> checkers_;
  std::vector<Closer> closers_;

  // The knowledge file (empty: the built-in table) and the table in force.
  std::string knowledge_file_;
  std::unique_ptr<knowledge::Library> knowledge_;
  service::intent::Service intent_;
  service::handoff::Service handoff_;
  std::unique_ptr<service::dialog::Service> dialog_;
  std::unique_ptr<service::handoff::ManualHandoff> manual_handoff_;
  // One limiter for both webhook routes; with a shared store configured, the
  // store's limiter in front of it, which falls back to it.
  std::unique_ptr<platform::httpx::RateLimiter> rate_limiter_;
  std::unique_ptr<platform::ratelimit::RedisLimiter> shared_limiter_;

  platform::health::Probe probe_;
  std::unique_ptr<http::handlers::HealthHandler> health_;
  std::unique_ptr<http::handlers::WebhookHandler> webhook_;
  std::unique_ptr<http::handlers::TicketHandler> ticket_handler_;
  std::unique_ptr<http::handlers::TicketStatsHandler> ticket_stats_handler_;
  std::unique_ptr<http::handlers::SessionHandler> session_handler_;
  std::unique_ptr<http::handlers::AgentReadHandler> agent_read_handler_;
  platform::httpx::Handler router_;
  std::vector<http::RouteInfo> routes_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace tolvane::app
