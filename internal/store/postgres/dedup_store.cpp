/*
 * Decides whether a message is new and records it with a single insert, so that of several callers
 * racing with the same pair at most one is told true.
 */
#include "internal/store/postgres/dedup_store.h"

#include <utility>

#include "internal/store/postgres/text_params.h"

namespace tolvane::store::postgres {
namespace {

// A pair recorded before makes the insert skip its row: zero rows affected.
constexpr std::string_view kInsert =
    "INSERT INTO cs_message_dedup(channel, message_id, session_id) "
    "VALUES ($1,$2,NULLIF($3,'')::uuid) ON CONFLICT DO NOTHING";

}  // namespace

domain::Result<bool> DedupStore::TryRecord(const domain::Context& ctx, const std::string& channel,
                                           const std::string& message_id,
                                           const std::string& session_id) {
  if (db_ == nullptr) return domain::Fail(DBNil());
  auto rows =
      db_->Exec(ctx, kInsert, {ValidText(channel), ValidText(message_id), ValidText(session_id)});
  if (!rows) return domain::Fail(std::move(rows.error()));
  // True for a new pair, false for one already recorded: a repeat is a normal result, not an
  // error.
  return rows->Affected() == 1;
}

}  // namespace tolvane::store::postgres
