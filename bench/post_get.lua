-- wrk script for the POST+GET workload: each thread alternates an append
-- (the entry of post.lua) with a listing of the route given to wrk, so
-- every listing but the first few reads a file that changed just before.
-- The 201 replies are counted as in post.lua; OTHER counts the replies that
-- are neither a 201 nor a 200.

dofile("post.lua")

local post, get
local next_is_post = true

-- The requests are made once wrk has set the Host header, which it does
-- just before it calls init. The listing gets an empty body, not wrk.body.
local count_init = init
function init(args)
   count_init(args)
   post = wrk.format("POST", nil, nil, wrk.body)
   get = wrk.format("GET", nil, nil, "")
end

function request()
   next_is_post = not next_is_post
   if next_is_post then return get end
   return post
end

function response(status, headers, body)
   if status == 201 then
      created = created + 1
   elseif status ~= 200 then
      other = other + 1
   end
end
