"""An agent against the three test cloud roles on loopback: SEF, cached
server and default server, with names resolved through the namespace's own
/etc/hosts and /usr/lib/lua/cloud_dispatcher.lua a test script."""
import json
import os
import pathlib
import signal
import subprocess
import time

from cloud_private_tmp import PrivateTmp, agent_config, start_agent
from cloud_test_pki import DEFAULT_HOST, ROLE_HOSTS, SEF_HOST, SVR_HOST
from cloud_test_server import CloudRole, sef_answer

HW_ID = "0123456789abcdefFEDCBA9876543210"

# Answers the three call kinds; what it was asked is appended to files in
# /tmp so that tests can see it. Cloud requests pick a behaviour by method.
TEST_DISPATCHER = r'''
local function note(name, text)
  local f = io.open("/tmp/" .. name, "a")
  f:write(text, "\n")
  f:close()
end

function dispatcher(kind, arg)
  if kind == 1 then
    note("build_hello", arg)
    return '{"params":{"deviceId":"dev-1","cloudUserName":"user@example.com","deviceName":"Router",' ..
      '"alias":"home","deviceMac":"02-00-00-00-00-01","hwId":"HWID","deviceModel":"M1",' ..
      '"deviceHwVer":"1.0","fwId":"FW","oemId":"OEM","fwVer":"2.0.1","deviceType":"ROUTER"}}'
  elseif kind == 2 then
    note("hello_result", arg)
    return ""
  end
  note("cloud_request", arg)
  if arg:find('"method":"boom"', 1, true) then error("dispatcher failed on purpose") end
  if arg:find('"method":"table"', 1, true) then return {answer = 1} end
  if arg:find('"method":"nothing"', 1, true) then return nil end
  if arg:find('"method":"forever"', 1, true) then while true do end end
  if arg:find('"method":"withId"', 1, true) then return '{"id":999,"result":"own id"}' end
  return '{"error_code":0,"result":{"answered":"by script"}}'
end
'''.replace("HWID", HW_ID)

LONG_SERVICE = {"global": {"sysmode": "ROUTER", "account_bind": 1}, "service": {"remote_manage": 1}}
SHORT_SERVICE = {"global": {"sysmode": "ROUTER", "account_bind": 1}, "service": {"qz_ddns": 1}}
ON_DEMAND_SERVICE = {"global": {"sysmode": "RE", "account_bind": 0}, "service": {}}

# Waits that keep a test's wall time small.
FAST = {"heartbeat_interval_ms": 1, "request_timeout_ms": 400, "reconnect_timewait_max_ms": 2000,
        "reconnect_random_time_min_ms": 100, "reconnect_random_time_max_ms": 300}


class Rig:
    def __init__(self, pki, workdir, agent_bin):
        self.pki = pki
        self.workdir = pathlib.Path(workdir)
        self.agent_bin = agent_bin
        self.ns = PrivateTmp(scripts=True)
        self.ns.write_hosts(ROLE_HOSTS)
        self.ns.touch("/tmp/log.debug")
        self.set_script(TEST_DISPATCHER)
        self.roles = []
        self.agent = None
        self.log_path = self.workdir / "agent.log"
        self.log_file = None

    def set_script(self, text):
        with open(self.ns.path("/usr/lib/lua/cloud_dispatcher.lua"), "w") as f:
            f.write(text)

    def role(self, cert="roles", **kw):
        r = CloudRole(*self.pki.pair(cert), **kw)
        self.roles.append(r)
        return r

    def sef(self, cached, **kw):
        """An SEF assigning cached ("svr.cloud.test:PORT" or a bare name)."""
        return self.role(hello=sef_answer(cached, **kw), close_after_hello=True)

    def start(self, sef_port, svr_def_port=1, default_port=1, service=LONG_SERVICE, env=None, **overrides):
        if service is not None:
            self.ns.touch("/tmp/cloud_service.cfg", json.dumps(service))
        values = dict(FAST, sefDomain=SEF_HOST, sefPort=sef_port, cloudSvrDefPort=svr_def_port,
                      defaultSvr=DEFAULT_HOST, defaultPort=default_port, cer_file=str(self.pki.ca),
                      ssl_verify_cn=None)
        values.update(overrides)
        config = self.workdir / "cloud.json"
        config.write_text(json.dumps(agent_config(**values)))
        self.log_file = open(self.log_path, "w")
        self.agent = start_agent(self.ns, self.agent_bin, config, stdout=self.log_file, env=env)
        return self.agent

    def log(self):
        return self.log_path.read_text(errors="replace")

    def wait_log(self, text, timeout=20, count=1, after=0):
        """Waits until text appears count times in the log (from offset
        after); returns the offset just past the last one."""
        deadline = time.monotonic() + timeout
        while True:
            out = self.log()
            pos, found = after, 0
            while found < count:
                i = out.find(text, pos)
                if i < 0:
                    break
                found += 1
                pos = i + len(text)
            if found >= count:
                return pos
            if time.monotonic() > deadline or (self.agent and self.agent.poll() is not None):
                raise AssertionError(f"log line {text!r} x{count} not seen; log tail:\n{out[-3000:]}")
            time.sleep(0.05)

    def wait_connected(self, timeout=20, count=1, after=0):
        return self.wait_log("| - connect cachedSvr success\n", timeout, count, after)

    def noted(self, name):
        path = self.ns.path(f"/tmp/{name}")
        return open(path).read() if os.path.exists(path) else ""

    def close(self):
        if self.agent and self.agent.poll() is None:
            self.agent.send_signal(signal.SIGTERM)
            try:
                self.agent.wait(10)
            except subprocess.TimeoutExpired:
                self.agent.kill()
                self.agent.wait()
        if self.log_file:
            self.log_file.close()
        for r in self.roles:
            r.close()
        self.ns.close()
