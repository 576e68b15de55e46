-- wrk script for the memory soak: every request is the first and only message
-- of a new user, with a new message id and its own X-Forwarded-For, so that
-- sessions, de-duplication records and audit events pile up as fast as the
-- service takes them in and no client key comes near the per-client rate
-- limit. The soak runs wrk once per step; the step number (first argument
-- after "--") keeps the users of different steps apart.

local threads = {}
local counter = 0
local step = 0

function setup(thread)
  thread:set("tid", #threads + 1)
  table.insert(threads, thread)
end

function init(args)
  step = tonumber(args[1]) or 0
end

function request()
  counter = counter + 1
  local body = string.format(
    '{"channel":"soak","open_id":"soak-%d-%d-%d","message_id":"m-%d-%d-%d","content":"my token quota is used up"}',
    step, tid, counter, step, tid, counter)
  -- Threads take turns over 2^24 addresses, so an address comes back only
  -- after 2^18 requests of one thread: seconds later, far outside the rate
  -- limit's window.
  local n = (counter * 64 + tid) % 16777216
  local headers = {
    ["Content-Type"] = "application/json",
    ["X-Forwarded-For"] = string.format("10.%d.%d.%d",
      math.floor(n / 65536) % 256, math.floor(n / 256) % 256, n % 256),
  }
  return wrk.format("POST", nil, headers, body)
end

function done(summary, latency, requests)
  -- One line for soak.sh to read.
  io.write(string.format("soak-step requests=%d non2xx=%d errors=%d\n", summary.requests,
    summary.errors.status,
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout))
end
