#include "internal/app/app.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "internal/http/handlers/webhook_security.h"
#include "internal/http/router.h"
#include "internal/platform/httpx/netaddr.h"
#include "internal/store/postgres/migrate.h"

namespace tolvane::app {
namespace {

// The most threads API requests get of their own in database mode, for a pool
// set larger than requests could ever use at once.
constexpr int64_t kMostBoundedWorkers = 1024;
// How long a shutdown whose drain ran out of time waits for the database
// statements it cancelled to come back.
constexpr std::chrono::seconds kCancelInFlightWait{2};

// The logger of a caller that brings none: JSON lines on standard output.
platform::logging::Logger& defaultLogger() {
  static platform::logging::Logger logger;
  return logger;
}

http::ServerSettings serverSettings(const config::HTTPConfig& cfg,
                                    platform::httpx::Handler handler) {
  http::ServerSettings s;
  s.Addr = cfg.Addr;
  s.Handler = std::move(handler);
  s.ReadHeaderTimeout = std::chrono::seconds(cfg.ReadHeaderTimeout);
  s.ReadTimeout = std::chrono::seconds(cfg.ReadTimeout);
  s.WriteTimeout = std::chrono::seconds(cfg.WriteTimeout);
  s.IdleTimeout = std::chrono::seconds(cfg.IdleTimeout);
  s.MaxHeaderBytes = cfg.MaxHeaderBytes;
  // The router bounds each route's body itself (RouterDeps::MaxBodyBytes);
  // the server reads ahead up to the largest of its bounds, the agents'.
  s.MaxBodyBytes = http::AgentMaxBodyBytes(cfg.MaxBodyBytes);
  return s;
}

}  // namespace

// The suspended requests the shared limiter holds resume into the server's
// connections: it ends before them.
App::~App() {
  if (shared_limiter_) shared_limiter_->Stop();
}

domain::Result<> App::Shutdown(const domain::Context& ctx) {
  if (!server_) return domain::Ok();

  // From here on health requests that still arrive see the process stopping.
  probe_.SetReady(false);
  probe_.SetLive(false);

  std::optional<domain::Error> first;
  if (auto r = server_->Shutdown(ctx); !r) first = r.error();
  // Requests still running now get no answer: what they have sent to the
  // database is cancelled (and so rolled back) rather than left to commit
  // after the process has gone.
  if (first && db_) db_->CancelInFlight(kCancelInFlightWait);
  for (auto& closer : closers_) {
    auto r = closer();
    if (!r && !first) first = r.error();
  }
  if (first) return domain::Fail(std::move(*first));
  return domain::Ok();
}

domain::Result<std::unique_ptr<App>> New(const config::Config* cfg,
                                         platform::logging::Logger* logger) {
  if (cfg == nullptr) return domain::Fail("config is required");
  if (logger == nullptr) logger = &defaultLogger();
  // Checked first, so that a bad list stops the start before any store (or
  // database connection) exists.
  auto trusted = platform::httpx::TrustedProxies::Parse(cfg->HTTP.TrustedProxies);
  if (!trusted) return domain::Fail(trusted.error());
  std::optional<platform::ratelimit::RedisAddress> limit_store;
  if (!cfg->RateLimit.RedisURL.empty()) {
    auto parsed = platform::ratelimit::ParseRedisURL(cfg->RateLimit.RedisURL);
    if (!parsed) return domain::Fail("TOLVANE_RATE_LIMIT_REDIS_URL: " + parsed.error().Text());
    limit_store = std::move(*parsed);
  }

  std::unique_ptr<App> a(new App());
  a->logger_ = logger;

  // Storage.
  if (cfg->Postgres.Enabled) {
    store::postgres::Config pc;
    pc.DSN = cfg->Postgres.DSN;
    pc.MaxOpenConns = cfg->Postgres.MaxOpenConns;
    pc.MaxIdleConns = cfg->Postgres.MaxIdleConns;
    pc.ConnMaxLifetime = std::chrono::seconds(cfg->Postgres.ConnMaxLifetime);
    auto db = store::postgres::DB::Open(pc);
    if (!db) return domain::Fail(std::move(db.error()));
    a->db_ = std::move(*db);
    if (auto migrated = store::postgres::RunMigrations(a->db_.get(), cfg->Postgres.MigrationDir);
        !migrated) {
      a->db_->Close();
      return domain::Fail(std::move(migrated.error()));
    }
    a->postgres_ = std::make_unique<App::PostgresStores>(a->db_.get());
    a->sessions_ = &a->postgres_->sessions;
    a->audits_ = &a->postgres_->audits;
    a->tickets_ = &a->postgres_->tickets;
    a->dedup_ = &a->postgres_->dedup;
    a->ticket_service_ = &a->postgres_->workflow;
    a->ticket_stats_ = &a->postgres_->tickets;
    a->checkers_.push_back(&a->postgres_->checker);
    a->AddCloser([db = a->db_.get()]() -> domain::Result<> {
      db->Close();
      return domain::Ok();
    });
  } else {
    store::memory::Limits limits;
    limits.MaxSessions = static_cast<size_t>(cfg->Memory.MaxSessions);
    limits.MaxDedupRecords = static_cast<size_t>(cfg->Memory.MaxDedupRecords);
    limits.DedupRetention = std::chrono::seconds(cfg->Memory.DedupRetentionSeconds);
    limits.MaxAuditEvents = static_cast<size_t>(cfg->Memory.MaxAuditEvents);
    limits.MaxAuditBytes = static_cast<size_t>(cfg->Memory.MaxAuditBytes);
    a->memory_ = std::make_unique<App::MemoryStores>(limits);
    a->sessions_ = &a->memory_->sessions;
    a->audits_ = &a->memory_->audits;
    a->tickets_ = &a->memory_->tickets;
    a->dedup_ = &a->memory_->dedup;
    a->ticket_service_ = &a->memory_->tickets;
    a->ticket_stats_ = &a->memory_->tickets;
  }

  // Conversation services.
  a->knowledge_ = std::make_unique<store::memory::KnowledgeStore>();
  a->reply_ = std::make_unique<service::reply::Service>(*a->knowledge_);
  a->dialog_ = std::make_unique<service::dialog::Service>(
      *a->sessions_, *a->audits_, a->tickets_, a->dedup_, a->intent_, *a->reply_, a->handoff_);
  // In the database a turn's writes commit together, so a failed turn leaves
  // no trace and its redelivery is processed.
  if (a->db_) a->dialog_->SetTransactor(a->db_.get());

  // One rate limit for both webhook routes, per instance or, with a store,
  // across them; the instance's own decides while the store cannot.
  const auto window = std::chrono::seconds(cfg->RateLimit.WindowSeconds);
  a->rate_limiter_ = platform::httpx::NewRateLimiter(window, cfg->RateLimit.Max, *trusted);
  if (limit_store) {
    platform::ratelimit::RedisLimiterSettings rs;
    rs.Address = std::move(*limit_store);
    rs.Timeout = std::chrono::milliseconds(cfg->RateLimit.RedisTimeoutMs);
    rs.Window = window;
    rs.Limit = cfg->RateLimit.Max;
    a->shared_limiter_ = std::make_unique<platform::ratelimit::RedisLimiter>(
        std::move(rs), *a->rate_limiter_, a->logger_);
    // After the drain no request waits on it any more.
    a->AddCloser([limiter = a->shared_limiter_.get()]() -> domain::Result<> {
      limiter->Stop();
      return domain::Ok();
    });
  }

  // Handlers.
  a->health_ = std::make_unique<http::handlers::HealthHandler>(&a->probe_, a->checkers_);
  a->webhook_ = std::make_unique<http::handlers::WebhookHandler>(
      *a->dialog_, a->logger_, a->audits_, static_cast<size_t>(cfg->Webhook.MaxIDBytes));
  a->ticket_handler_ =
      std::make_unique<http::handlers::TicketHandler>(*a->ticket_service_, a->audits_);
  a->ticket_stats_handler_ =
      std::make_unique<http::handlers::TicketStatsHandler>(*a->ticket_stats_, a->audits_);
  a->manual_handoff_ =
      std::make_unique<service::handoff::ManualHandoff>(*a->sessions_, *a->tickets_, a->audits_);
  a->session_handler_ =
      std::make_unique<http::handlers::SessionHandler>(*a->manual_handoff_, a->audits_);

  // Signature settings.
  http::handlers::WebhookSecurity security;
  security.Secret = cfg->Webhook.Secret;
  security.PreviousSecret = cfg->Webhook.SecretPrevious;
  security.TimestampHeader = cfg->Webhook.TimestampHeader;
  security.SignatureHeader = cfg->Webhook.SignatureHeader;
  security.MaxSkew = std::chrono::seconds(cfg->Webhook.MaxSkewSeconds);
  security.Audit = a->audits_;

  // Router.
  http::RouterDeps deps;
  deps.Health = a->health_.get();
  deps.Webhook = a->webhook_.get();
  deps.Tickets = a->ticket_handler_.get();
  deps.TicketStats = a->ticket_stats_handler_.get();
  deps.Sessions = a->session_handler_.get();
  deps.WebhookAuth = std::move(security);
  deps.MaxBodyBytes = cfg->HTTP.MaxBodyBytes;
  deps.RateLimiter =
      a->shared_limiter_
          ? static_cast<const platform::httpx::RateLimitLayer*>(a->shared_limiter_.get())
          : a->rate_limiter_.get();
  deps.RateLimitByUser = cfg->RateLimit.Key == "user";
  deps.AgentAPIToken = cfg->HTTP.AgentAPIToken;
  deps.TrustedProxies = std::move(*trusted);
  a->router_ = http::NewRouter(std::move(deps));

  a->probe_.SetReady(true);

  auto settings = serverSettings(cfg->HTTP, a->router_);
  // In memory mode every handler works on in-process state and never blocks;
  // database calls stay on the worker pool.
  settings.InlineHandlers = !a->db_;
  // Liveness only reads a flag: it is answered on the I/O thread in both modes,
  // so it never waits behind handlers blocked on a slow database.
  settings.InlineWhen = [](const platform::httpx::Request& r) {
    return r.path == "/actuator/health/live";
  };
  if (a->db_ && cfg->Postgres.MaxOpenConns > 0) {
    // An API request holds one of the pool's connections while it runs, so
    // no more of them run at once than the pool has connections; the rest
    // wait as queued jobs rather than as threads asleep on the pool. The
    // health routes keep the common workers (readiness pings on a
    // connection of its own).
    settings.BoundedWhen = [](const platform::httpx::Request& r) {
      return r.path.starts_with("/api/");
    };
    settings.BoundedWorkers =
        static_cast<int>(std::min<int64_t>(cfg->Postgres.MaxOpenConns, kMostBoundedWorkers));
  }
  a->server_ = std::make_unique<http::Server>(std::move(settings));
  return a;
}

}  // namespace tolvane::app
