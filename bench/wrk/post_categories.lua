-- POST /api/categories with an alias no other request uses: the run's tag
-- (first script argument), the wrk thread and a counter of that thread.
dofile(os.getenv("BENCH_LUA") .. "/report.lua")

local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("thread_id", threads)
end

local tag, counter
local headers = { ["Content-Type"] = "application/json" }
function init(args)
  tag = args[1] or "bench"
  counter = 0
end

function request()
  counter = counter + 1
  local body = string.format('{"name":"Bench","alias":"%s-%d-%d"}', tag, thread_id, counter)
  return wrk.format("POST", "/api/categories", headers, body)
end
