-- wrk script for the webhook benchmark: POSTs one JSON message per request.
-- The user (open_id) changes with every request, cycling through 65536 users
-- per thread so that the session table stays bounded, and every message id is
-- new, so each request runs a full dialog turn instead of the duplicate check.
-- X-Forwarded-For follows the user, which keeps any one client well under the
-- per-client webhook rate limit.

local threads = {}
local counter = 0

function setup(thread)
  thread:set("tid", #threads + 1)
  table.insert(threads, thread)
end

function init(args)
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/json"
end

function request()
  counter = counter + 1
  local n = counter % 65536
  local body = string.format(
    '{"channel":"bench","open_id":"bench-%d-%d","message_id":"m-%d-%d","content":"my token quota is used up"}',
    tid, n, tid, counter)
  local headers = {
    ["Content-Type"] = "application/json",
    ["X-Forwarded-For"] = string.format("10.%d.%d.%d", tid, math.floor(n / 256), n % 256),
  }
  return wrk.format("POST", nil, headers, body)
end

function done(summary, latency, requests)
  local seconds = summary.duration / 1e6
  local errors = summary.errors
  io.write("----- webhook benchmark -----\n")
  io.write(string.format("requests      %d in %.2fs\n", summary.requests, seconds))
  io.write(string.format("requests/s    %.1f\n", summary.requests / seconds))
  for _, p in ipairs({ 50, 75, 90, 99, 99.9 }) do
    io.write(string.format("latency p%-5s %.2f ms\n", tostring(p), latency:percentile(p) / 1000))
  end
  io.write(string.format("latency max   %.2f ms\n", latency.max / 1000))
  io.write(string.format("non-2xx       %d\n", errors.status))
  io.write(string.format("socket errors connect %d, read %d, write %d, timeout %d\n",
    errors.connect, errors.read, errors.write, errors.timeout))
end
