// De-duplication records in the table cs_message_dedup: one row per pair
// (channel, message id), with the session id beside it. The uniqueness of the
// pair in the table makes the test and the record one atomic statement.
#pragma once

#include <string>

#include "internal/domain/message/message.h"
#include "internal/store/postgres/db.h"

namespace tolvane::store::postgres {

class DedupStore final : public domain::message::DedupRepository {
 public:
  // Keeps `db` (not owned; may be null, then every call fails with "db is nil").
  explicit DedupStore(DB* db) : db_(db) {}

  // domain::message::DedupRepository
  // An empty session id is recorded as NULL; any other must be a UUID, or the
  // database's error is returned.
  domain::Result<bool> TryRecord(const domain::Context& ctx, const std::string& channel,
                                 const std::string& message_id,
                                 const std::string& session_id) override;

 private:
  DB* db_;
};

}  // namespace tolvane::store::postgres
