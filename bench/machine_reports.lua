-- A Machine report with 16 card slots from one of 256 machines, each with cards of its own.
local token = os.getenv("TOKEN")
local headers = { ["content-type"] = "application/json", ["authorization"] = "Bearer " .. token }
local counter = 0

request = function()
  counter = counter + 1
  local machine = math.random(0, 255)
  local slots = {}
  for k = 0, 15 do
    slots[#slots + 1] = string.format('"%d":{"serial":"%d","battery":%d}', k, 100000 + machine * 16 + k,
      math.random(0, 255))
  end
  local body = string.format(
    '{"flow_id":%d,"data_type":"Machine","data":{"name":"","serial":"bench-%d","model":"X",' ..
    '"slots":{%s},"timestamp":0,"position":null}}', counter, machine, table.concat(slots, ","))
  return wrk.format("POST", "/", headers, body)
end
