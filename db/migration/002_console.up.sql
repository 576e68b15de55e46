-- The conversation behind each session, for the agents' console: one row a
-- turn, the user's message and the reply, written with the turn and read only
-- by the console's session route (never fed back into a session's context or a
-- ticket's snapshot). The serial id gives the order the turns committed in
-- (there is no primary key: nothing looks a row up alone, and every turn of
-- the database mode pays for each index here); user_at is the message's own
-- time (the channel's), created_at the reply's (the processing time), which
-- retention compares. These rows hold what customers wrote.
CREATE TABLE cs_conversation_turns (
    id           BIGSERIAL NOT NULL,
    session_id   UUID NOT NULL,
    user_content TEXT NOT NULL,
    user_at      TIMESTAMPTZ NOT NULL,
    reply        TEXT NOT NULL,
    created_at   TIMESTAMPTZ NOT NULL
);

-- A session's latest turns.
CREATE INDEX cs_conversation_turns_by_session
    ON cs_conversation_turns (session_id, id);

-- Its oldest rows first, for a purge by age.
CREATE INDEX cs_conversation_turns_by_created
    ON cs_conversation_turns (created_at);

-- The console's ticket list pages by (created_at, id) in either direction,
-- all tickets or those of one status, one assignee or one channel (the
-- snapshot's "channel"); each filter has an index that serves its order and
-- its page start. Ids compare byte by byte (collation "C"), whatever the
-- database's collation, as the in-memory store compares them.
CREATE INDEX cs_tickets_by_created ON cs_tickets (created_at, id COLLATE "C");
CREATE INDEX cs_tickets_by_status_created
    ON cs_tickets (status, created_at, id COLLATE "C");
CREATE INDEX cs_tickets_by_assignee_created
    ON cs_tickets (assigned_to, created_at, id COLLATE "C") WHERE assigned_to IS NOT NULL;
CREATE INDEX cs_tickets_by_channel_created
    ON cs_tickets ((context_snapshot->>'channel'), created_at, id COLLATE "C");

-- A ticket's moves (the workflow's audit rows), oldest first.
CREATE INDEX cs_audit_logs_ticket_moves
    ON cs_audit_logs (object_id, created_at, id)
    WHERE object_type = 'ticket' AND action IN ('assign', 'resolve', 'close');
