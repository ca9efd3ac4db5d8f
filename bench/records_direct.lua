-- The two queries of one GET /records page, count and page in turn, sent straight to
-- ClickHouse's HTTP interface as the service sends them; wrk's requests/s halved is pages/s.
-- DATABASE and OFFSET come from the environment.
local database = os.getenv("DATABASE")
local count = "select count() from card_binding_records\nFORMAT RowBinary"
local page = "select `kind`,`mac`,`user_id`,`user_name`,`agent`,`agent_id`,`ts` from card_binding_records"
  .. " order by ts desc limit 100 offset " .. os.getenv("OFFSET") .. "\nFORMAT RowBinary"
local sent = 0

request = function()
  sent = sent + 1
  return wrk.format("POST", "/?database=" .. database,
    { ["X-ClickHouse-User"] = "default", ["X-ClickHouse-Key"] = "" }, sent % 2 == 1 and count or page)
end
