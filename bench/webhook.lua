-- wrk script for the webhook benchmarks: POSTs one JSON message of about 200
-- bytes per request, the same stream for every HTTP target.
--
-- Every request is a new message id (so the duplicate check never short-cuts a
-- turn) from a user drawn at random from BENCH_USERS users (default 100000).
-- The content cycles through 20 texts: 2 hand the user over to an agent
-- (10 %), 14 get a canned reply, 4 the default reply. X-Forwarded-For changes
-- with every request, cycling through 65536 addresses of the benchmarking
-- range per thread, which keeps any one client key far below the per-client
-- webhook rate limit.
--
-- done() prints a human summary and one line starting with "bench-result"
-- that bench/run.sh reads. With BENCH_CHECK=1 every answer is read as well and
-- a "bench-mix" line counts them: all, those that are 200 with "received":true,
-- and the handoffs.

local threads = {}

-- Texts that hand off (refund or human agent), used in turn.
local handoff = {
  "I want a refund for my last order, the card was charged twice this month",
  "我要退款，这个月的套餐被重复扣费了两次，请帮我处理一下",
  "please let me talk to a human about the contract renewal terms",
  "转人工吧，这个问题我想直接和客服沟通一下，谢谢",
  "can a human agent call me back today about the invoice",
}

-- One cycle of 20 messages; "H" marks the two handoff slots.
local cycle = {
  "H",
  "my quota is used up for this month, how can I see what is left of it?",
  "我的额度好像不够用了，请问在哪里可以查看剩余额度和重置时间",
  "how many tokens did my last request use? the numbers look larger than expected",
  "接口一直报错，返回码是 500，从今天早上开始就这样了",
  "I keep getting an error when I call the API from my server since this morning",
  "hello, I have a question about the invoice address on my account page",
  "请问配额可以临时提高吗？我们这周有一个活动需要更多调用",
  "token usage in the console does not match what my client counted yesterday",
  "上个月的用量统计在哪里看？控制台里没找到对应的页面",
  "H",
  "what does quota exceeded mean when the dashboard still shows free capacity?",
  "调用的时候出现错误提示，说参数格式不对，但我按照文档写的",
  "the request failed with an error about the model name, which one is right?",
  "你好，我想了解一下你们有哪些套餐，以及企业版的价格是多少",
  "is the token limit counted per request or per day for the basic plan?",
  "服务返回异常，偶尔会超时，大概每一百次请求出现一次",
  "good morning, where do I change the email address that gets the receipts?",
  "the quota page shows a negative number today, is that a display problem?",
  "我们团队想开通发票，请问需要提供哪些资料，大概多久能开好",
}

if os.getenv("BENCH_CHECK") == "1" then
  answers, ok, handoffs = 0, 0, 0
  function response(status, headers, body)
    answers = answers + 1
    if status == 200 and body:find('"received":true', 1, true) then ok = ok + 1 end
    if body:find('"handoff":true', 1, true) then handoffs = handoffs + 1 end
  end
end

function setup(thread)
  thread:set("tid", #threads + 1)
  table.insert(threads, thread)
end

function init(args)
  users = tonumber(os.getenv("BENCH_USERS") or "") or 100000
  nonce = os.time()
  counter = 0
  math.randomseed(nonce * 7919 + tid * 104729)
  ncycle, nhandoff = #cycle, #handoff
  -- The request is one format string filled in per request: wrk.format
  -- would build a header table and several strings for each one, which on a
  -- machine whose processors wrk shares with the server takes time from the
  -- server under test.
  bodyfmt = '{"channel":"web","open_id":"u-%d","message_id":"m-%d-%d-%d","content":"%s","content_type":"text"}'
  reqfmt = "POST " .. wrk.path .. " HTTP/1.1\r\nHost: " .. wrk.headers["Host"] ..
    "\r\nContent-Type: application/json\r\nContent-Length: %d\r\nX-Forwarded-For: 198." ..
    (18 + (tid % 2)) .. ".%d.%d\r\n\r\n%s"
end

function request()
  counter = counter + 1
  local slot = cycle[(counter % ncycle) + 1]
  if slot == "H" then
    slot = handoff[(math.floor(counter / ncycle) % nhandoff) + 1]
  end
  local n = counter % 65536
  local body = string.format(bodyfmt, math.random(users), nonce, tid, counter, slot)
  return string.format(reqfmt, #body, math.floor(n / 256), n % 256, body)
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
  io.write(string.format(
    "bench-result requests=%d seconds=%.3f rps=%.1f p50_ms=%.3f p99_ms=%.3f non2xx=%d errors=%d\n",
    summary.requests, seconds, summary.requests / seconds,
    latency:percentile(50) / 1000, latency:percentile(99) / 1000, errors.status,
    errors.connect + errors.read + errors.write + errors.timeout))
  if os.getenv("BENCH_CHECK") == "1" then
    local n, good, h = 0, 0, 0
    for _, t in ipairs(threads) do
      n = n + t:get("answers")
      good = good + t:get("ok")
      h = h + t:get("handoffs")
    end
    io.write(string.format("bench-mix answers=%d ok=%d handoff=%d\n", n, good, h))
  end
end
