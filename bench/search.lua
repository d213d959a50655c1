-- wrk script of bench/search.sh: every request is a search of one of the readers' sessions
-- (SESSION_IDS, comma-separated), cycling through them and through a few kinds of words.
local ids = {}
for id in string.gmatch(os.getenv("SESSION_IDS") or "", "[^,]+") do ids[#ids + 1] = id end
local words = {}
for w in string.gmatch(os.getenv("SEARCH_WORDS") or "", "[^,]+") do words[#words + 1] = w end
if #words == 0 then
  words = { "kernel", "network", "network+interface", "package+manager", "config*", "net*" }
end
local n = 0
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
request = function()
  n = n + 1
  local body = "OPER=SEARCHBOOK&WEB_SessionID=" .. ids[(n % #ids) + 1] ..
               "&SEARCHSTRING=" .. words[(n % #words) + 1]
  return wrk.format(nil, "/", nil, body)
end
