"""The example dispatcher shipped for integrators, run by the agent itself:
helloCloud texts from uci values, cloud requests answered, the server's
helloCloud answer kept."""
import json
import os
import pathlib
import stat

from cloud_rig import HW_ID
from cloud_test_pki import SVR_HOST

REPO = pathlib.Path(__file__).resolve().parents[3]
EXAMPLE = REPO / "cloudagent" / "examples" / "cloud_dispatcher.lua"

UCI = {"device_id": "dev-42", "user_name": 'a "quoted" user', "device_name": "Router", "alias": "home",
       "mac": "00-11-22-33-44-55", "hw_id": HW_ID, "model": "M9", "hw_ver": "2.0", "fw_id": "FW9",
       "oem_id": "OEM9", "fw_ver": "3.1.4", "device_type": "ROUTER"}


def test_example_answers_from_uci_values(rig, build, workdir):
    confdir = workdir / "config"
    confdir.mkdir()
    (confdir / "clouddevice").write_text(
        "config device 'device'\n" + "".join(f"\toption {k} '{v}'\n" for k, v in UCI.items()))
    # The uci command the script calls, reading the test's configuration.
    bindir = workdir / "bin"
    bindir.mkdir()
    wrapper = bindir / "uci"
    wrapper.write_text(f"#!/bin/sh\nexec {build / 'bin' / 'uci'} -c {confdir} \"$@\"\n")
    wrapper.chmod(wrapper.stat().st_mode | stat.S_IXUSR)
    rig.set_script(EXAMPLE.read_text())

    svr = rig.role(hello={"illegalType": 0, "rvcpStatus": 2, "fwDlPage": "http://fw.example/x"})
    sef = rig.sef(f"{SVR_HOST}:{svr.port}")
    rig.start(sef.port, env=dict(os.environ, PATH=f"{bindir}:{os.environ['PATH']}"))
    rig.wait_connected()
    params = json.loads(sef.hellos[0])["params"]
    assert params["deviceId"] == "dev-42" and params["cloudUserName"] == 'a "quoted" user'
    assert params["hwId"] == HW_ID and params["fwVer"] == "3.1.4" and params["deviceType"] == "ROUTER"

    svr.push({"id": 31, "method": "getFirmwareVersion"})
    svr.push({"id": 32, "method": "reboot"})
    svr.wait(lambda: {a.get("id") for a in svr.answers} >= {31, 32})
    by_id = {a["id"]: a for a in svr.answers}
    assert by_id[31] == {"error_code": 0, "result": {"fwVer": "3.1.4"}, "id": 31}
    assert by_id[32]["error_code"] == -40106

    kept = json.loads(rig.ns.read("/tmp/cloud_hello_result.json"))
    assert kept["result"]["rvcpStatus"] == 2 and kept["result"]["firmwarePage"] == "http://fw.example/x"
