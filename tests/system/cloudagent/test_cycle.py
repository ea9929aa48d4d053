"""The agent's connection cycle end to end against the test cloud: SEF
assignment, server handshake, heartbeats, cloud requests answered through
the Lua dispatcher, and the cloud's notify events."""
import json
import time

from cloud_rig import HW_ID
from cloud_test_pki import SVR_HOST
from cloud_test_server import expected_authcode

PARAMS = ["rvcpVer", "deviceId", "cloudUserName", "deviceName", "alias", "deviceMac", "hwId", "deviceModel",
          "deviceHwVer", "fwId", "oemId", "fwVer", "deviceType"]


def test_first_connection_goes_through_the_sef_to_the_cached_server(rig):
    svr = rig.role()
    sef = rig.sef(f"{SVR_HOST}:{svr.port}")
    rig.start(sef.port)
    rig.wait_connected()
    out = rig.log()
    assert "| - will connect SEF in 1 seconds\n" in out
    assert "| - will connect cachedSvr in 1 seconds\n" in out

    sef_hello = json.loads(sef.hellos[0])
    assert list(sef_hello) == ["method", "params", "id"]
    assert list(sef_hello["params"]) == PARAMS + ["authCode"], "authCode is the last member"
    assert sef_hello["params"]["hwId"] == HW_ID and sef_hello["params"]["rvcpVer"] == "1.2"
    assert sef_hello["params"]["authCode"] == expected_authcode(sef.hellos[0])
    svr_hello = json.loads(svr.hellos[0])
    assert list(svr_hello["params"]) == PARAMS and svr_hello["id"] > sef_hello["id"]
    assert b" " not in svr.hellos[0], "compact text"

    # The server's answer reaches the script as kind 2, indented.
    rig.wait_log("| - recv from svr: ")
    deadline = time.monotonic() + 5
    while '"error_code"' not in rig.noted("hello_result") and time.monotonic() < deadline:
        time.sleep(0.05)
    result = json.loads(rig.noted("hello_result").strip())
    assert result == {"error_code": 0, "result": {"rvcpStatus": 0, "illegalType": 0, "stopConnect": 0,
                                                  "reconnectTime": 0}}
    assert "\n\t" in rig.noted("hello_result")

    # Heartbeats on the long connection, answered.
    svr.wait(lambda: len(svr.heartbeats) >= 2)
    assert svr.heartbeats[0] == {"id": svr.heartbeats[0]["id"], "method": "heartBeat"}
    assert "send heartBeat timeout" not in rig.log()


def test_cloud_requests_are_answered_through_the_script(rig):
    svr = rig.role()
    sef = rig.sef(f"{SVR_HOST}:{svr.port}")
    rig.start(sef.port)
    rig.wait_connected()
    svr.push({"id": 77, "method": "getStatus", "params": {"x": 1}})
    svr.wait(lambda: any(a.get("id") == 77 for a in svr.answers))
    answer = [a for a in svr.answers if a.get("id") == 77][0]
    assert answer == {"error_code": 0, "result": {"answered": "by script"}, "id": 77}
    assert '{"id":77,"method":"getStatus","params":{"x":1}}' in rig.noted("cloud_request")

    # A script answer with an "id" of its own still goes back with the request's.
    svr.push({"id": 78, "method": "withId"})
    svr.wait(lambda: any(a.get("id") == 78 for a in svr.answers))
    assert [a for a in svr.answers if a.get("id") == 78][0] == {"result": "own id", "id": 78}

    # Failing scripts leave the request unanswered and the link up.
    for n, method in enumerate(["boom", "table", "nothing"]):
        svr.push({"id": 80 + n, "method": method})
    # The error text is no JSON object; a table or nil gives an empty text.
    rig.wait_log("| - parse get response error\n", count=3)
    assert "dispatcher failed on purpose" in rig.log()
    svr.push({"id": 90, "method": "getStatus"})
    svr.wait(lambda: any(a.get("id") == 90 for a in svr.answers))
    assert not any(a.get("id") in (80, 81, 82) for a in svr.answers)

    # Answers without a matching request are dropped with a note.
    svr.push({"id": 4321, "result": {}})
    rig.wait_log("| - coresponding request not found\n")
    rig.wait_log("| - set response error\n")
    svr.push(b"not json")
    rig.wait_log("| - parse message error\n")
    svr.push({"method": "noId"})
    rig.wait_log("| - get id error\n")
    assert rig.agent.poll() is None


def test_a_script_that_never_ends_is_killed(rig):
    svr = rig.role()
    sef = rig.sef(f"{SVR_HOST}:{svr.port}")
    rig.start(sef.port)
    rig.wait_connected()
    start = time.monotonic()
    svr.push({"id": 5, "method": "forever"})
    rig.wait_log("| - dispatcher kind 0 did not end within 10000 ms, killed\n", timeout=30)
    assert time.monotonic() - start < 20
    rig.wait_log("| - get response error\n")
    # The link survived: the next request is answered.
    svr.push({"id": 6, "method": "getStatus"})
    svr.wait(lambda: any(a.get("id") == 6 for a in svr.answers))


def test_stop_while_connected_ends_the_cycle_before_freeing(rig):
    svr = rig.role()
    sef = rig.sef(f"{SVR_HOST}:{svr.port}")
    rig.start(sef.port)
    rig.wait_connected()
    rig.agent.terminate()
    assert rig.agent.wait(10) == 0
    out = rig.log()
    assert "cloud cycle still busy" not in out
    assert out.index("| - end cloud cycle destroy\n") > out.index("| - receive sigint:15\n")
    svr.wait(lambda: svr.clean_closes == 1, timeout=5)
