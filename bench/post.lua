-- wrk script for the POST /api/logs workload: every request adds the same
-- valid diary entry, and the 201 replies are counted so that the caller can
-- compare them with what ended up in the data file. The bearer token comes
-- from wrk's -H option.

wrk.method = "POST"
wrk.body = '{"date":"2025-03-01","subject":"Benchmark","theme":"wrk <load> & \\"quotes\\" – ünïcödé 压测","duration":30,"challenge":"steady rate","challenge_level":3}'
wrk.headers["Content-Type"] = "application/json"

local threads = {}

function setup(thread)
   table.insert(threads, thread)
end

function init(args)
   created = 0
   other = 0
end

function response(status, headers, body)
   if status == 201 then
      created = created + 1
   else
      other = other + 1
   end
end

function done(summary, latency, requests)
   local c, o = 0, 0
   for _, t in ipairs(threads) do
      c = c + t:get("created")
      o = o + t:get("other")
   end
   io.write(string.format("CREATED %d\nOTHER %d\n", c, o))
end
