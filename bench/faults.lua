-- wrk script of the held-load fault run: POSTs webhook messages and records
-- every answer it gets, one line per answer in a file per thread
-- ($FAULTS_OUT/answers-<thread>.tsv, line-buffered so nothing waits in a
-- buffer when wrk ends):
--   <status> TAB <session_id> TAB <ticket_id> TAB <handoff 0|1> TAB <duplicate 0|1>
--
-- Every request is a new message id; its user is drawn from FAULTS_USERS users
-- of the thread's own (default 2000), so sessions collect several turns. One
-- message in five asks for a human agent. X-Forwarded-For changes with every
-- request over 2^16 addresses per thread, far from the per-client rate limit.
-- wrk answers are not tied to their request, so the check works per session:
-- done() prints one "faults-wrk" line with wrk's own counts.

local threads = {}

local texts = {
  "我要退款，这个月被重复扣费了",
  "my quota is used up for this month, how can I see what is left?",
  "接口一直报错，返回码是 500",
  "how many tokens did my last request use?",
  "hello, a question about the invoice address",
}

function setup(thread)
  thread:set("tid", #threads + 1)
  table.insert(threads, thread)
end

function init(args)
  users = tonumber(os.getenv("FAULTS_USERS") or "") or 2000
  nonce = os.time()
  counter = 0
  math.randomseed(nonce * 7919 + tid * 104729)
  out = assert(io.open(string.format("%s/answers-%d.tsv", os.getenv("FAULTS_OUT"), tid), "w"))
  out:setvbuf("line")
end

function request()
  counter = counter + 1
  local body = string.format(
    '{"channel":"faults","open_id":"ld-%d-%d","message_id":"ld-%d-%d-%d","content":"%s"}',
    tid, math.random(users), nonce, tid, counter, texts[(counter % #texts) + 1])
  local n = counter % 65536
  local headers = {
    ["Content-Type"] = "application/json",
    ["X-Forwarded-For"] = string.format("10.%d.%d.%d", tid % 256, math.floor(n / 256), n % 256),
  }
  return wrk.format("POST", "/api/v1/customer-service/webhook", headers, body)
end

function response(status, headers, body)
  local session = body:match('"session_id":"([^"]*)"') or ""
  local ticket = body:match('"ticket_id":"([^"]*)"') or ""
  local handoff = body:find('"handoff":true', 1, true) and 1 or 0
  local dup = body:find('duplicate message ignored', 1, true) and 1 or 0
  out:write(string.format("%d\t%s\t%s\t%d\t%d\n", status, session, ticket, handoff, dup))
end

function done(summary, latency, requests)
  io.write(string.format(
    "faults-wrk requests=%d seconds=%.1f non2xx=%d connect=%d read=%d write=%d timeout=%d p99_ms=%.1f\n",
    summary.requests, summary.duration / 1e6, summary.errors.status, summary.errors.connect,
    summary.errors.read, summary.errors.write, summary.errors.timeout,
    latency:percentile(99) / 1000))
end
