-- Reference dispatcher for cloudagent: install it as
-- /usr/lib/lua/cloud_dispatcher.lua.
--
-- The agent runs this file in a fresh Lua 5.1 state for every call (in a
-- child process bounded to 10 seconds, output capped at 25600 bytes) and
-- calls its global function dispatcher(kind, argument) with:
--
--   kind 0  a request from the cloud; argument is its JSON text. Return the
--           JSON object to answer with; the agent adds the request's "id".
--           Return nil (or anything that is no JSON object) to leave it
--           unanswered.
--   kind 1  helloCloud is being built; argument is "{}". Return a JSON text
--           whose "params" object holds the device texts deviceId,
--           cloudUserName, deviceName, alias, deviceMac, hwId (exactly 32
--           characters), deviceModel, deviceHwVer, fwId, oemId, fwVer and
--           deviceType. Missing ones are sent as empty texts.
--   kind 2  the server's helloCloud answer, as indented JSON with
--           "error_code" and "result" (rvcpStatus, illegalType, stopConnect,
--           reconnectTime, and firmwarePage and rvcpInfo when the server sent
--           them). The return value is ignored.
--
-- This example takes everything from the uci package "clouddevice",
-- section "device":
--
--   config device 'device'
--       option device_id    '...'
--       option user_name    '...'
--       option device_name  'Router'
--       option alias        'home'
--       option mac          '00-11-22-33-44-55'
--       option hw_id        '<32 characters>'
--       option model        '...'
--       option hw_ver       '1.0'
--       option fw_id        '...'
--       option oem_id       '...'
--       option fw_ver       '1.0.0'
--       option device_type  'ROUTER'
--
-- and keeps the last helloCloud answer in /tmp/cloud_hello_result.json.
-- It answers the cloud requests "getDeviceInfo" (the same values) and
-- "getFirmwareVersion"; any other method gets error_code -40106.

local PACKAGE = "clouddevice"
local SECTION = "device"
local HELLO_RESULT_FILE = "/tmp/cloud_hello_result.json"

-- uci values: the Lua binding where it is installed, else the uci command.
local function uci_getter()
	local ok, uci = pcall(require, "uci")
	if ok and uci and uci.cursor then
		local cursor = uci.cursor()
		return function(option)
			local v = cursor:get(PACKAGE, SECTION, option)
			return type(v) == "string" and v or ""
		end
	end
	return function(option)
		local name = PACKAGE .. "." .. SECTION .. "." .. option
		-- option names are fixed in this file: nothing from outside reaches the shell
		local pipe = io.popen("uci -q get " .. name .. " 2>/dev/null")
		if not pipe then
			return ""
		end
		local value = pipe:read("*l") or ""
		pipe:close()
		return value
	end
end

local get = uci_getter()

-- JSON text of a flat table of strings and numbers, keys in the given order.
local function json_string(s)
	s = s:gsub('[%c"\\]', function(c)
		local named = { ['"'] = '\\"', ['\\'] = '\\\\', ['\b'] = '\\b', ['\f'] = '\\f',
			['\n'] = '\\n', ['\r'] = '\\r', ['\t'] = '\\t' }
		return named[c] or string.format("\\u%04x", c:byte())
	end)
	return '"' .. s .. '"'
end

local function json_object(keys, values)
	local parts = {}
	for _, k in ipairs(keys) do
		local v = values[k]
		local text
		if type(v) == "number" then
			text = tostring(v)
		elseif type(v) == "table" then
			text = v.json
		else
			text = json_string(tostring(v or ""))
		end
		parts[#parts + 1] = json_string(k) .. ":" .. text
	end
	return "{" .. table.concat(parts, ",") .. "}"
end

local DEVICE_KEYS = { "deviceId", "cloudUserName", "deviceName", "alias", "deviceMac", "hwId",
	"deviceModel", "deviceHwVer", "fwId", "oemId", "fwVer", "deviceType" }
local UCI_OPTIONS = { deviceId = "device_id", cloudUserName = "user_name", deviceName = "device_name",
	alias = "alias", deviceMac = "mac", hwId = "hw_id", deviceModel = "model", deviceHwVer = "hw_ver",
	fwId = "fw_id", oemId = "oem_id", fwVer = "fw_ver", deviceType = "device_type" }

local function device_values()
	local values = {}
	for _, k in ipairs(DEVICE_KEYS) do
		values[k] = get(UCI_OPTIONS[k])
	end
	return values
end

local function build_hello()
	return json_object({ "params" }, { params = { json = json_object(DEVICE_KEYS, device_values()) } })
end

local function keep_hello_result(text)
	local f = io.open(HELLO_RESULT_FILE, "w")
	if f then
		f:write(text)
		f:close()
	end
	return ""
end

local function answer_cloud(request)
	-- The agent sends compact JSON: the method is a plain string member.
	local method = request:match('"[Mm][Ee][Tt][Hh][Oo][Dd]"%s*:%s*"([^"]*)"')
	if method == "getDeviceInfo" then
		return json_object({ "error_code", "result" },
			{ error_code = 0, result = { json = json_object(DEVICE_KEYS, device_values()) } })
	elseif method == "getFirmwareVersion" then
		return json_object({ "error_code", "result" },
			{ error_code = 0, result = { json = json_object({ "fwVer" }, { fwVer = get("fw_ver") }) } })
	end
	return json_object({ "error_code", "msg" }, { error_code = -40106, msg = "unsupported method" })
end

function dispatcher(kind, argument)
	if kind == 1 then
		return build_hello()
	elseif kind == 2 then
		return keep_hello_result(argument or "")
	elseif kind == 0 then
		return answer_cloud(argument or "")
	end
	return nil
end
