-- Many instances on one database.
--
-- Each running instance holds one id lane: the ids it forms from clock
-- readings are all equal to its lane modulo the number of lanes, so two
-- instances never form the same id. A lane is held while its holder renews
-- seen_at; one left unrenewed for long (its instance gone) is free again.
CREATE TABLE cs_instance_lanes (
    lane    INTEGER PRIMARY KEY,
    holder  TEXT NOT NULL,
    seen_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

-- The retention task deletes de-duplication pairs and audit rows older than
-- their settings, oldest first, in small batches found through these.
-- cs_message_dedup.created_at is stamped by the database at insert; a table
-- made without it gets it here, its existing rows stamped with this
-- migration's time.
ALTER TABLE cs_message_dedup ADD COLUMN IF NOT EXISTS created_at TIMESTAMPTZ NOT NULL DEFAULT NOW();
CREATE INDEX cs_message_dedup_by_created ON cs_message_dedup (created_at);
CREATE INDEX cs_audit_logs_by_created ON cs_audit_logs (created_at);
