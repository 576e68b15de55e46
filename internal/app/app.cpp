#include "internal/app/app.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "internal/app/build_info.h"
#include "internal/domain/idclock.h"
#include "internal/http/handlers/webhook_security.h"
#include "internal/http/router.h"
#include "internal/knowledge/load.h"
#include "internal/platform/httpx/netaddr.h"
#include "internal/platform/metrics/process.h"
#include "internal/store/postgres/migrate.h"

namespace tolvane::app {
namespace {

// The most threads API requests get of their own in database mode, for a pool
// set larger than requests could ever use at once.
constexpr int64_t kMostBoundedWorkers = 1024;
// How long a shutdown whose drain ran out of time waits for the database
// statements it cancelled to come back.
constexpr std::chrono::seconds kCancelInFlightWait{2};
// How long the start waits for the database to hand out an id lane.
constexpr std::chrono::seconds kLaneClaimTimeout{10};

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

// The per-agent tokens of the file at `path`; none when no path is set.
domain::Result<std::shared_ptr<const http::handlers::AgentTokens>> loadAgentTokens(
    const std::string& path) {
  constexpr std::string_view kSetting = "TOLVANE_AGENT_TOKENS_FILE: ";
  if (path.empty()) return std::shared_ptr<const http::handlers::AgentTokens>();
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) return domain::Fail(std::string(kSetting) + "cannot read " + path);
  auto tokens = http::handlers::AgentTokens::Parse(text.str());
  if (!tokens) return domain::Fail(std::string(kSetting) + tokens.error().Text());
  return std::make_shared<const http::handlers::AgentTokens>(std::move(*tokens));
}

namespace metrics = platform::metrics;

// How long the database's ticket counts are kept before a scrape asks again.
constexpr std::chrono::seconds kTicketCountTTL{10};

// Every ticket status at its count, 0 for those without tickets.
void reportStatuses(metrics::GaugeSink& s, const std::map<std::string, int64_t>& counts) {
  for (const auto& status : metrics::TicketMetrics::Statuses()) {
    auto it = counts.find(status);
    s.Set({status}, it == counts.end() ? 0.0 : static_cast<double>(it->second));
  }
}

// The entries, bounds and evictions of the in-memory stores.
void registerMemoryFigures(metrics::Registry& r, store::memory::SessionStore& sessions,
                           store::memory::DedupStore& dedup, store::memory::AuditStore& audits,
                           store::memory::TicketStore& tickets, const config::MemoryConfig& caps) {
  r.Gauge("tolvane_store_entries", "Entries each in-memory store holds now.", {"store"},
          [&](metrics::GaugeSink& s) {
            s.Set({"sessions"}, static_cast<double>(sessions.Size()));
            s.Set({"dedup"}, static_cast<double>(dedup.Size()));
            s.Set({"audit"}, static_cast<double>(audits.Size()));
          });
  r.Gauge("tolvane_store_capacity",
          "The most entries each bounded in-memory store keeps (absent: no bound).", {"store"},
          [caps](metrics::GaugeSink& s) {
            if (caps.MaxSessions > 0) s.Set({"sessions"}, static_cast<double>(caps.MaxSessions));
            if (caps.MaxDedupRecords > 0) {
              s.Set({"dedup"}, static_cast<double>(caps.MaxDedupRecords));
            }
            if (caps.MaxAuditEvents > 0) s.Set({"audit"}, static_cast<double>(caps.MaxAuditEvents));
          });
  r.CounterRead("tolvane_store_evictions_total",
                "Entries the in-memory stores dropped to stay within their bounds.", {"store"},
                [&](metrics::GaugeSink& s) {
                  s.Set({"sessions"}, static_cast<double>(sessions.Evictions()));
                  s.Set({"dedup"}, static_cast<double>(dedup.Evictions()));
                  s.Set({"audit"}, static_cast<double>(audits.Evictions()));
                });
  r.Gauge("tolvane_tickets", "Tickets by status now.", {"status"},
          [&tickets](metrics::GaugeSink& s) { reportStatuses(s, tickets.CountByStatus()); });
}

// The highest migration applied, from the numbers that begin the versions.
int64_t migrationVersion(store::postgres::DB& db) {
  auto rows = db.Exec(domain::Context().WithTimeout(std::chrono::seconds(5)),
                      "SELECT version FROM cs_schema_migrations", {});
  if (!rows) return 0;
  int64_t most = 0;
  for (int i = 0; i < rows->Count(); ++i) {
    int64_t n = 0;
    for (char c : rows->Text(i, 0)) {
      if (c < '0' || c > '9') break;
      n = n * 10 + (c - '0');
    }
    most = std::max(most, n);
  }
  return most;
}

// The pool's figures, the failures, the schema and the ticket counts (asked
// of the database at most every kTicketCountTTL).
void registerDatabaseFigures(metrics::Registry& r, store::postgres::DB& db,
                             store::postgres::TicketStore& tickets,
                             const store::postgres::Housekeeper& keeper) {
  r.CounterRead("tolvane_db_busy_refusals_total",
                "Calls refused because no pool connection came within the acquire bound.", {},
                [&db](metrics::GaugeSink& s) {
                  s.Set({}, static_cast<double>(db.Counters().AcquireTimeouts));
                });
  r.CounterRead(
      "tolvane_db_reprepares_total",
      "Connections that prepared their statements again after a column changed type.", {},
      [&db](metrics::GaugeSink& s) { s.Set({}, static_cast<double>(db.Counters().Reprepares)); });
  r.CounterRead("tolvane_retention_deleted_rows_total", "Rows the retention task deleted.",
                {"table"}, [&keeper](metrics::GaugeSink& s) {
                  for (const auto& [table, rows] : keeper.Deleted()) {
                    s.Set({table}, static_cast<double>(rows));
                  }
                });
  r.Gauge("tolvane_db_connections", "Connections of the database pool by state.", {"state"},
          [&db](metrics::GaugeSink& s) {
            const auto f = db.PoolNow();
            s.Set({"open"}, static_cast<double>(f.Open));
            s.Set({"in_use"}, static_cast<double>(f.InUse));
            s.Set({"idle"}, static_cast<double>(f.Idle));
          });
  r.Gauge("tolvane_db_waiters", "Callers waiting for a connection of the pool.", {},
          [&db](metrics::GaugeSink& s) { s.Set({}, static_cast<double>(db.PoolNow().Waiters)); });
  auto& waits = r.Histogram("tolvane_db_pool_wait_seconds",
                            "Time callers waited in line for a connection of the pool.");
  db.SetWaitObserver([&waits](base::Duration d) {
    waits.Observe(0, std::chrono::duration_cast<std::chrono::nanoseconds>(d));
  });
  r.CounterRead(
      "tolvane_db_statement_errors_total", "Statements the database failed.", {},
      [&db](metrics::GaugeSink& s) { s.Set({}, static_cast<double>(db.StatementErrors())); });
  r.CounterRead("tolvane_db_rollbacks_total", "Units of work rolled back.", {},
                [&db](metrics::GaugeSink& s) { s.Set({}, static_cast<double>(db.Rollbacks())); });
  const double version = static_cast<double>(migrationVersion(db));
  r.Gauge("tolvane_db_migration_version", "The highest schema migration applied.", {},
          [version](metrics::GaugeSink& s) { s.Set({}, version); });

  struct Cache {
    std::mutex mu;
    std::optional<base::TimePoint> at;
    std::map<std::string, int64_t> counts;
  };
  auto cache = std::make_shared<Cache>();
  r.Gauge("tolvane_tickets", "Tickets by status now (counted at most every 10 seconds).",
          {"status"}, [cache, &tickets](metrics::GaugeSink& s) {
            std::lock_guard lock(cache->mu);
            const base::TimePoint now = base::SystemClock().Now();
            if (!cache->at || now - *cache->at >= kTicketCountTTL) {
              auto counted =
                  tickets.CountByStatus(domain::Context().WithTimeout(std::chrono::seconds(2)));
              // A failed count keeps the last one and is asked again next time.
              if (counted) {
                cache->counts = std::move(*counted);
                cache->at = now;
              }
            }
            reportStatuses(s, cache->counts);
          });
}

// Whether the listen address takes connections from other hosts.
bool listensBeyondLoopback(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  std::string_view host = colon == std::string_view::npos ? addr : addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return !(host == "localhost" || host == "::1" || host.starts_with("127."));
}

}  // namespace

void LogStart(const config::Config& cfg, platform::logging::Logger& logger) {
  const auto onOff = [](bool on) { return on ? std::string_view("on") : std::string_view("off"); };
  const bool token = !cfg.HTTP.AgentAPIToken.empty();
  const std::string_view trusted =
      cfg.HTTP.TrustedProxies.empty() ? std::string_view("default") : cfg.HTTP.TrustedProxies;
  const platform::logging::Attr attrs[] = {
      {"version", BuildVersion()},
      {"commit", BuildCommit()},
      {"mode", cfg.Postgres.Enabled ? "postgres" : "memory"},
      {"webhook_signature", onOff(!cfg.Webhook.Secret.empty())},
      {"agent_token", onOff(token)},
      {"trusted_proxies", trusted},
      {"metrics_token", onOff(!cfg.Observability.MetricsToken.empty())},
      {"access_log", onOff(cfg.Observability.AccessLog)},
      {"warning",
       "the agents' routes are open without a token on a non-loopback "
       "address (set TOLVANE_AGENT_API_TOKEN)"},
  };
  // The warning, last, only when the agents' routes are open beyond this host.
  const bool open = !token && listensBeyondLoopback(cfg.HTTP.Addr);
  const std::span<const platform::logging::Attr> all(attrs);
  logger.Info("tolvane starting", open ? all : all.first(all.size() - 1));
}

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

App::Reload App::ReloadKnowledge() {
  if (knowledge_file_.empty()) {
    logger_->Info("knowledge reload skipped", {{"reason", "TOLVANE_KNOWLEDGE_FILE is not set"}});
    return Reload::kSkipped;
  }
  auto loaded = knowledge_->Reload(knowledge_file_);
  if (!loaded) {
    logger_->Error("knowledge reload failed",
                   {{"file", knowledge_file_}, {"error", loaded.error().Text()}});
    return Reload::kFailed;
  }
  const knowledge::Table& table = **loaded;
  dialog_metrics_->KnowIntents(knowledge_->Stats().Intents);
  logger_->Info("knowledge reloaded", {{"file", knowledge_file_},
                                       {"version", table.Version()},
                                       {"rules", std::to_string(table.Rules().size())},
                                       {"answers", std::to_string(table.AnswerCount())}});
  return Reload::kReloaded;
}

domain::Result<std::unique_ptr<App>> New(const config::Config* cfg,
                                         platform::logging::Logger* logger,
                                         std::shared_ptr<const knowledge::Table> knowledge,
                                         metrics::Registry* registry) {
  if (cfg == nullptr) return domain::Fail("config is required");
  if (logger == nullptr) logger = &defaultLogger();
  // Checked first, so that a bad list or file stops the start before any
  // store (or database connection) exists.
  auto trusted = platform::httpx::TrustedProxies::Parse(cfg->HTTP.TrustedProxies);
  if (!trusted) return domain::Fail(trusted.error());
  auto agent_tokens = loadAgentTokens(cfg->HTTP.AgentTokensFile);
  if (!agent_tokens) return domain::Fail(std::move(agent_tokens.error()));
  if (!knowledge) {
    auto loaded = knowledge::LoadConfigured(cfg->Knowledge.File);
    if (!loaded) return domain::Fail(std::move(loaded.error()));
    knowledge = std::move(*loaded);
  }
  std::optional<platform::ratelimit::RedisAddress> limit_store;
  if (!cfg->RateLimit.RedisURL.empty()) {
    auto parsed = platform::ratelimit::ParseRedisURL(cfg->RateLimit.RedisURL);
    if (!parsed) return domain::Fail("TOLVANE_RATE_LIMIT_REDIS_URL: " + parsed.error().Text());
    limit_store = std::move(*parsed);
  }

  std::unique_ptr<App> a(new App());
  a->logger_ = logger;
  a->knowledge_file_ = cfg->Knowledge.File;
  a->knowledge_ = std::make_unique<knowledge::Library>(std::move(knowledge));

  // Metrics: the families every mode has.
  if (registry == nullptr) {
    a->own_metrics_ = std::make_unique<metrics::Registry>();
    registry = a->own_metrics_.get();
  }
  a->metrics_ = registry;
  metrics::RegisterBuildInfo(*registry, BuildVersion(), BuildCommit());
  metrics::RegisterProcessMetrics(*registry);
  a->connection_metrics_ = std::make_unique<metrics::ConnectionMetrics>(*registry);
  a->dialog_metrics_ = std::make_unique<metrics::DialogMetrics>(
      *registry, a->knowledge_->Stats().Intents,
      static_cast<size_t>(cfg->Observability.MetricsMaxChannels));
  a->ticket_metrics_ = std::make_unique<metrics::TicketMetrics>(*registry);
  registry->CounterRead("tolvane_knowledge_reloads_total",
                        "Reloads of the knowledge file on SIGHUP, by result.", {"result"},
                        [library = a->knowledge_.get()](metrics::GaugeSink& s) {
                          const knowledge::Status st = library->Stats();
                          s.Set({"ok"}, static_cast<double>(st.ReloadsOK));
                          s.Set({"failed"}, static_cast<double>(st.ReloadsFailed));
                        });

  // Storage.
  if (cfg->Postgres.Enabled) {
    store::postgres::Config pc;
    pc.DSN = cfg->Postgres.DSN;
    pc.MaxOpenConns = cfg->Postgres.MaxOpenConns;
    pc.MaxIdleConns = cfg->Postgres.MaxIdleConns;
    pc.ConnMaxLifetime = std::chrono::seconds(cfg->Postgres.ConnMaxLifetime);
    pc.Prepared = cfg->Postgres.Prepared;
    pc.AcquireTimeout = std::chrono::seconds(cfg->Postgres.AcquireTimeoutSeconds);
    auto db = store::postgres::DB::Open(pc);
    if (!db) return domain::Fail(std::move(db.error()));
    a->db_ = std::move(*db);
    if (auto migrated = store::postgres::RunMigrations(a->db_.get(), cfg->Postgres.MigrationDir);
        !migrated) {
      a->db_->Close();
      return domain::Fail(std::move(migrated.error()));
    }
    // Instances on one database form their ids in lanes of their own.
    domain::SetIDReading(cfg->Postgres.TestIDReading);
    store::postgres::HousekeeperSettings hs;
    hs.DedupRetention = std::chrono::seconds(cfg->Postgres.DedupRetentionSeconds);
    hs.AuditRetention = std::chrono::seconds(cfg->Postgres.AuditRetentionSeconds);
    a->housekeeper_ =
        std::make_unique<store::postgres::Housekeeper>(*a->db_, base::SystemClock(), hs);
    if (auto started = a->housekeeper_->Start(domain::Context().WithTimeout(kLaneClaimTimeout));
        !started) {
      a->housekeeper_.reset();
      a->db_->Close();
      return domain::Fail("claim id lane: " + started.error().Text(), started.error().Code());
    }
    a->postgres_ = std::make_unique<App::PostgresStores>(a->db_.get());
    a->sessions_ = &a->postgres_->sessions;
    a->audits_ = &a->postgres_->audits;
    a->tickets_ = &a->postgres_->tickets;
    a->dedup_ = &a->postgres_->dedup;
    a->ticket_service_ = &a->postgres_->workflow;
    a->ticket_stats_ = &a->postgres_->tickets;
    a->ticket_browser_ = &a->postgres_->tickets;
    a->conversations_ = &a->postgres_->sessions;
    a->checkers_.push_back(&a->postgres_->checker);
    registerDatabaseFigures(*registry, *a->db_, a->postgres_->tickets, *a->housekeeper_);
    a->AddCloser([db = a->db_.get(), keeper = a->housekeeper_.get()]() -> domain::Result<> {
      keeper->Stop();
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
    a->ticket_browser_ = &a->memory_->tickets;
    // The conversation is the session's context window: nothing more is
    // written with a turn.
    a->conversations_ = &a->memory_->sessions;
    registerMemoryFigures(*registry, a->memory_->sessions, a->memory_->dedup, a->memory_->audits,
                          a->memory_->tickets, cfg->Memory);
  }
  a->metered_tickets_ =
      std::make_unique<MeteredTicketService>(*a->ticket_service_, *a->ticket_metrics_);
  a->ticket_service_ = a->metered_tickets_.get();

  // Conversation services.
  a->dialog_ = std::make_unique<service::dialog::Service>(*a->sessions_, *a->audits_, a->tickets_,
                                                          a->dedup_, a->intent_, a->handoff_);
  // Every turn reads the table in force when it starts.
  a->dialog_->SetKnowledge(*a->knowledge_);
  // In the database a turn's writes commit together, so a failed turn leaves
  // no trace and its redelivery is processed.
  if (a->db_) a->dialog_->SetTransactor(a->db_.get());
  // The database keeps each turn's messages for the console, written in the
  // turn's transaction.
  if (a->postgres_) a->dialog_->SetConversationWriter(&a->postgres_->sessions);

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
    registry->CounterRead(
        "tolvane_ratelimit_store_fallbacks_total",
        "Webhook requests the instance's own limiter decided because Redis did not answer in time.",
        {}, [limiter = a->shared_limiter_.get()](metrics::GaugeSink& s) {
          s.Set({}, static_cast<double>(limiter->Fallbacks()));
        });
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
  a->agent_read_handler_ = std::make_unique<http::handlers::AgentReadHandler>(
      *a->ticket_browser_, *a->conversations_, *agent_tokens != nullptr);
  a->webhook_->SetMetrics(a->dialog_metrics_.get(), a->ticket_metrics_.get(), nullptr);
  a->session_handler_->SetMetrics(a->dialog_metrics_.get(), a->ticket_metrics_.get());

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
  deps.AgentReads = a->agent_read_handler_.get();
  deps.WebhookAuth = std::move(security);
  deps.MaxBodyBytes = cfg->HTTP.MaxBodyBytes;
  deps.RateLimiter =
      a->shared_limiter_
          ? static_cast<const platform::httpx::RateLimitLayer*>(a->shared_limiter_.get())
          : a->rate_limiter_.get();
  deps.RateLimitByUser = cfg->RateLimit.Key == "user";
  deps.AgentAPIToken = cfg->HTTP.AgentAPIToken;
  deps.AgentTokens = std::move(*agent_tokens);
  deps.TrustedProxies = std::move(*trusted);
  deps.Metrics = registry;
  deps.Dialog = a->dialog_metrics_.get();
  deps.MetricsToken = cfg->Observability.MetricsToken;
  deps.OpenAPI = OpenAPIDocument();
  deps.Logger = a->logger_;
  deps.AccessLog = cfg->Observability.AccessLog;
  if (a->db_ && cfg->Postgres.MaxOpenConns > 0) {
    deps.QueueBound = std::chrono::seconds(cfg->Postgres.AcquireTimeoutSeconds);
  }
  http::Router router = http::BuildRouter(std::move(deps));
  a->router_ = std::move(router.Handler);
  a->routes_ = std::move(router.Routes);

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
  // The router answers an API request that waited past the acquire bound in
  // this queue busy as soon as a worker takes it (RouterDeps::QueueBound).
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
  settings.Metrics = a->connection_metrics_.get();
  a->server_ = std::make_unique<http::Server>(std::move(settings));
  return a;
}

}  // namespace tolvane::app
