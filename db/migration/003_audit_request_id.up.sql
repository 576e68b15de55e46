-- The id of the request that wrote each audit row (the X-Request-ID it was
-- answered with), so that a log line and the rows of one request can be
-- matched. Rows written before this migration have none.
ALTER TABLE cs_audit_logs ADD COLUMN IF NOT EXISTS request_id TEXT;
