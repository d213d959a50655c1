-- wrk script of bench/reader.sh: every request is the reader's request of one session
-- (SESSION_ID) for one search text (SEARCH_WORDS, "+" for a blank), the first page of results
-- best match first, as the page script sends it. The FTS5 peer reads SEARCHSTRING alone.
local body = "OPER=SEARCHBOOK&WEB_SessionID=" .. (os.getenv("SESSION_ID") or "") ..
             "&SEARCHSTRING=" .. (os.getenv("SEARCH_WORDS") or "") ..
             "&ORDER=best&START=0&COUNT=20"
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.body = body
