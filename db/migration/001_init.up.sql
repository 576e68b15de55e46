-- Conversation sessions. The database assigns the ids; a user has at most one
-- session that is not closed per channel, so two first messages arriving
-- together cannot open two sessions (the second insert fails and the store
-- looks the first one up again).
CREATE TABLE cs_sessions (
    id              UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    channel         TEXT NOT NULL,
    open_id         TEXT NOT NULL,
    user_id         TEXT,
    status          TEXT NOT NULL DEFAULT 'idle',
    turn_count      INTEGER NOT NULL DEFAULT 0,
    last_message_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    created_at      TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at      TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE UNIQUE INDEX cs_sessions_one_open_per_user
    ON cs_sessions (channel, open_id) WHERE status <> 'closed';

-- A user's sessions, most recently updated first.
CREATE INDEX cs_sessions_by_user_updated
    ON cs_sessions (channel, open_id, updated_at DESC);

-- Messages seen per channel. The pair is the only constraint: the insert skips
-- a conflicting pair and takes that as "seen before", so nothing else (no
-- foreign key on session_id) may refuse a row.
CREATE TABLE cs_message_dedup (
    channel    TEXT NOT NULL,
    message_id TEXT NOT NULL,
    session_id UUID,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (channel, message_id)
);

-- Handoff tickets. Ticket ids are "<session id>-<nanoseconds>", hence text.
-- session_id has no foreign key: a ticket may outlive or precede its session
-- row, and the statistics count only tickets whose session exists.
CREATE TABLE cs_tickets (
    id               TEXT PRIMARY KEY,
    session_id       UUID NOT NULL,
    user_id          TEXT,
    priority         TEXT NOT NULL,
    status           TEXT NOT NULL,
    handoff_reason   TEXT NOT NULL DEFAULT '',
    assigned_to      TEXT,
    context_snapshot JSONB,
    resolution       TEXT,
    created_at       TIMESTAMPTZ NOT NULL,
    resolved_at      TIMESTAMPTZ,
    updated_at       TIMESTAMPTZ NOT NULL
);

-- The open-ticket list filters by status and orders by priority, then age.
CREATE INDEX cs_tickets_by_status_priority_created
    ON cs_tickets (status, priority, created_at);

-- The audit trail, written only. Event ids are "<prefix>-<nanoseconds>", and
-- object ids may be ticket ids, session ids or "system": all text.
CREATE TABLE cs_audit_logs (
    id           TEXT PRIMARY KEY,
    tenant_id    TEXT NOT NULL DEFAULT 'default',
    object_type  TEXT NOT NULL DEFAULT '',
    object_id    TEXT NOT NULL,
    action       TEXT NOT NULL DEFAULT 'update',
    before_state JSONB NOT NULL DEFAULT '{}'::jsonb,
    after_state  JSONB NOT NULL DEFAULT '{}'::jsonb,
    actor_id     TEXT NOT NULL,
    source_ip    TEXT,
    created_at   TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
