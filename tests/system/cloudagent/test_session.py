"""Where and when the agent connects: SEF, cached and default server, the
back-off, stop and illegal-device verdicts, validity, heartbeat time-outs,
clean and broken links, short and on-demand policies, certificates, and a
clock that goes backwards during a wait."""
import glob
import json
import os
import pathlib
import re
import socket
import sys
import time

import pytest

from cloud_local_rig import IPC_PATH, IpcClient, wait_for
from cloud_rig import ON_DEMAND_SERVICE, SHORT_SERVICE
from cloud_test_pki import OTHER_CN, SVR_HOST
from cloud_test_server import sef_answer

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from clock_shift import faketime_sanitizer_env, offset_text  # noqa: E402


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def stamps(log, text):
    """Wall-clock milliseconds of the log lines that end with text."""
    return [int(line.split("|", 1)[0]) for line in log.splitlines() if line.endswith(text)]


def notify(event, **attribute):
    params = {"event": event}
    if attribute:
        params["attribute"] = attribute
    return {"id": 500, "method": "notifyEvent", "params": params}


def test_cached_server_without_a_port_uses_the_default_port(rig):
    svr = rig.role()
    sef = rig.sef(SVR_HOST)
    rig.start(sef.port, svr_def_port=svr.port)
    rig.wait_connected()
    assert f"| - begin to connect the socket, ip:127.0.0.1, port:{svr.port}\n" in rig.log()
    assert len(svr.hellos) == 1


@pytest.mark.parametrize("answer,message", [
    ({"error_code": 7, "result": {}}, "| - error code of response : 7\n"),
    ({"error_code": 0, "result": {"illegalType": 0, "cachedSvr": "localhost:1", "validTimeOnDevice": 9}},
     "| - invalid cachedSvr url\n"),
])
def test_sef_refusals_send_the_agent_to_the_default_server(rig, answer, message):
    default = rig.role()
    sef = rig.role(hello=lambda p: dict(answer, id=1), close_after_hello=True)
    rig.start(sef.port, default_port=default.port)
    rig.wait_log("| - connect defaultSvr success\n")
    out = rig.log()
    assert message in out
    assert "| - error code not 0, will connect cachedsvr or defaultSvr\n" in out
    assert len(sef.hellos) == 1 and len(default.hellos) == 1


def test_unreachable_sef_is_tried_three_times_then_the_default_server(rig):
    default = rig.role()
    rig.start(closed_port(), default_port=default.port)
    rig.wait_log("| - connect defaultSvr success\n", timeout=40)
    out = rig.log()
    assert len(stamps(out, "| - begin connect SEF")) == 3
    tries = stamps(out, "| - use IP :127.0.0.1")  # each attempt, after its wait
    assert [re.search(r"will connect SEF in (\d+) seconds", l).group(1)
            for l in out.splitlines() if "will connect SEF in" in l] == ["1", "5", "10"]
    gaps = [b - a for a, b in zip(tries, tries[1:])]
    # The upper bounds only tell each wait from the next one the policy knows
    # (1, 5, 10, 20 s): a loaded machine may add seconds to any of them.
    assert 5000 <= gaps[0] < 10000 and 10000 <= gaps[1] < 20000 and 1000 <= gaps[2] < 5000, gaps
    assert "| - will connect to defaultSvr, reconnect time:1000\n" in out
    assert "| - will connect defaultSvr in 1 seconds\n" in out


def test_fifth_failed_cached_attempt_goes_back_to_the_sef(rig):
    dead = closed_port()
    sef = rig.sef(f"{SVR_HOST}:{dead}")
    rig.start(sef.port, svr_def_port=dead)
    rig.wait_log("| - will connect to SEF, reconnect time:1000\n", timeout=30)
    out = rig.log()
    assert out.count("| - fail to connect the cachedSvr, result:-1\n") == 5
    # Resolved but refused: random waits of 100..300 ms that double, capped at 2 s.
    waits = [int(w) for w in re.findall(r"will connect to cachedSvr(?: again)?, reconnect time:(\d+)", out)]
    assert len(waits) == 4 and 100 <= waits[0] < 300
    assert waits[1:] == [min(waits[0] * 2, 2000), min(waits[0] * 4, 2000), min(waits[0] * 8, 2000)]
    sef.wait(lambda: len(sef.hellos) == 2)


def idle_until_asked(rig, roles, trigger):
    """An agent the cloud called illegal: local messages that ask for no
    connection leave it idle, trigger(client) ends the idling. roles: the
    role the agent comes back to first, then the others. Returns the local
    client and the id of a request queued while idle, which must go out on
    the new link."""
    accepted = [r.connections for r in roles]
    client = IpcClient(rig.ns.path(IPC_PATH))
    assert client.greeting() == 0
    assert client.ask(80, '{"event":1000}') == (81, '{"errorcode":0}')
    errorcode, quiet = client.request({"method": "whileIdle"}, timeout=20000, flag=0)
    assert errorcode == 0
    time.sleep(2.5)
    assert [r.connections for r in roles] == accepted, "no attempt until a reconnection is requested"
    assert rig.agent.poll() is None
    trigger(client)
    # Soon: after the waits of 1 s, not after a back-off of the policy's.
    assert wait_for(lambda: roles[0].connections == accepted[0] + 1, within=15), "a connection soon after the request"
    return client, quiet


def test_illegal_device_answer_idles_until_a_local_reconnect(rig):
    svr = rig.role()
    legal = sef_answer(f"{SVR_HOST}:{svr.port}")
    verdicts = iter([{"illegalType": 3}])

    def hello(payload):
        result = next(verdicts, None)
        return legal(payload) if result is None else {"id": json.loads(payload)["id"], "error_code": 0,
                                                      "result": result}
    sef = rig.role(hello=hello, close_after_hello=True)
    rig.start(sef.port)
    rig.wait_log("| - illegal device, disconnect with server\n")
    assert "| - illegalType:3\n" in rig.log()

    def reconnect_now(c):
        assert c.ask(80, '{"event":2000}') == (81, '{"errorcode":0}')
    c, quiet = idle_until_asked(rig, [sef, svr], reconnect_now)
    rig.wait_connected(timeout=10)
    assert (len(sef.hellos), len(svr.hellos)) == (2, 1)
    assert json.loads(c.wait_answer(quiet))["result"]["echo"] == "whileIdle"


@pytest.mark.parametrize("trigger", ["request", "delayed-reconnect"])
def test_illegal_device_event_drops_the_link_and_idles_until_a_local_reconnect(rig, trigger):
    svr = rig.role()
    sef = rig.sef(f"{SVR_HOST}:{svr.port}")
    rig.start(sef.port)
    rig.wait_connected()
    svr.push(notify("illegalDevice"))
    rig.wait_log("| - recv \"illegalDevice\" notifyEvent\n")
    svr.wait(lambda: any(a.get("id") == 500 for a in svr.answers))
    wanted = []

    def ask(c):
        if trigger == "request":
            errorcode, msg_id = c.request({"method": "needsTheCloud"}, timeout=20000, flag=1)
            assert errorcode == 0
            wanted.append((msg_id, "needsTheCloud"))
        else:
            assert c.ask(80, '{"event":20}') == (81, '{"errorcode":0}')
    # The cached server is still the one to use: the SEF is not asked again.
    c, quiet = idle_until_asked(rig, [svr, sef], ask)
    rig.wait_connected(count=2, timeout=10)
    assert (sef.connections, len(svr.hellos)) == (1, 2)
    for msg_id, method in wanted + [(quiet, "whileIdle")]:
        assert json.loads(c.wait_answer(msg_id))["result"]["echo"] == method


@pytest.mark.parametrize("attribute,to_sef", [
    ({"reason": 1450, "reconnectTime": 1}, True),
    ({"reason": 7}, False),
])
def test_stop_connect_event_answers_then_waits(rig, attribute, to_sef):
    svr = rig.role()
    sef = rig.sef(f"{SVR_HOST}:{svr.port}")
    rig.start(sef.port)
    rig.wait_connected()
    svr.push(notify("stopConnect", **attribute))
    svr.wait(lambda: any(a.get("id") == 500 for a in svr.answers))
    closed = rig.wait_log("| - recv \"stopConnect\" notifyEvent\n")
    rig.wait_connected(count=2, timeout=20)
    log = rig.log()
    assert (len(sef.hellos), len(svr.hellos)) == ((2, 2) if to_sef else (1, 2))
    if "reconnectTime" in attribute:
        assert "| - will connect cloud in 1 seconds\n" in log[closed:]
        gap = stamps(log, "| - begin connect SEF")[1] - stamps(log, "notifyEvent")[0]
        assert gap >= 1000


def test_stop_connect_answer_of_the_sef(rig):
    svr = rig.role()
    answers = iter([{"stopConnect": 1450, "reconnectTime": 1}])

    def hello(payload):
        msg = json.loads(payload)
        result = next(answers, None)
        if result is None:
            return sef_answer(f"{SVR_HOST}:{svr.port}")(payload)
        return {"id": msg["id"], "error_code": 0, "result": result}
    sef = rig.role(hello=hello, close_after_hello=True)
    rig.start(sef.port)
    rig.wait_connected()
    out = rig.log()
    assert "| - has no \"illegalType\" item\n" in out
    assert "| - receive stop connect, reconnect time:1000\n" in out
    assert len(sef.hellos) == 2


@pytest.mark.parametrize("trigger", ["notify 2000", "request with flag 1"])
def test_a_stop_for_68_years_is_a_day_that_a_local_request_ends(rig, trigger):
    svr = rig.role()
    answers = iter([{"stopConnect": 7, "reconnectTime": 2147483647}])

    def hello(payload):
        result = next(answers, None)
        if result is None:
            return sef_answer(f"{SVR_HOST}:{svr.port}")(payload)
        return {"id": json.loads(payload)["id"], "error_code": 0, "result": result}
    sef = rig.role(hello=hello, close_after_hello=True)
    rig.start(sef.port)
    rig.wait_log("| - will connect cloud in 86400 seconds\n")
    assert "| - reconnectTime 2147483647 s is above the cap, will wait 86400 s\n" in rig.log()
    time.sleep(0.5)
    assert len(sef.hellos) == 1, "the stop holds until asked"
    c = IpcClient(rig.ns.path(IPC_PATH))
    assert c.greeting() == 0
    if trigger == "notify 2000":
        assert c.ask(80, '{"event":2000}') == (81, '{"errorcode":0}')
    else:
        errorcode, msg_id = c.request({"method": "needsTheCloud"}, timeout=20000, flag=1)
        assert errorcode == 0
    rig.wait_connected(timeout=15)
    assert len(sef.hellos) == 2
    if trigger != "notify 2000":
        assert json.loads(c.wait_answer(msg_id))["result"]["echo"] == "needsTheCloud"


def test_validity_expires_but_the_connection_stays_until_it_drops(rig):
    svr = rig.role()
    sef = rig.sef(f"{SVR_HOST}:{svr.port}", valid=1)
    rig.start(sef.port)
    rig.wait_connected()
    rig.wait_log("| - cachedsvr expired\n", timeout=5)
    time.sleep(0.5)
    assert svr.connections == 1 and "socket closed" not in rig.log()
    svr.drop(clean=True)
    rig.wait_log("| - socket closed by peer, result:-5000\n")
    rig.wait_log("| - socket closed by cloud, will random 0 seconds to reconnect\n")
    rig.wait_connected(count=2)
    assert len(sef.hellos) == 2, "the reconnection after expiry starts at the SEF"


def test_broken_link_waits_at_most_a_heartbeat_and_keeps_the_server(rig):
    svr = rig.role()
    sef = rig.sef(f"{SVR_HOST}:{svr.port}")
    rig.start(sef.port)
    rig.wait_connected()
    svr.drop(clean=False)
    rig.wait_log("| - socket receive error:-1000\n")
    rig.wait_log("| - receive FIN, will reconnect in 0s\n")
    rig.wait_connected(count=2)
    assert (len(sef.hellos), len(svr.hellos)) == (1, 2)


def test_three_missed_heartbeats_reconnect(rig):
    svr = rig.role()
    sef = rig.sef(f"{SVR_HOST}:{svr.port}")
    rig.start(sef.port)
    rig.wait_connected()
    svr.heartbeat = "silent"
    rig.wait_log("| - send heartBeat timeout 1 times\n")
    rig.wait_log("| - send heartBeat timeout 2 times\n")
    rig.wait_log("| - send heartBeat timeout 3 times ....\n")
    svr.heartbeat = "answer"
    rig.wait_connected(count=2)
    assert len(svr.hellos) == 2


def test_heartbeat_and_connect_interval_events(rig):
    svr = rig.role()
    sef = rig.sef(f"{SVR_HOST}:{svr.port}")
    rig.start(sef.port)
    rig.wait_connected()
    svr.wait(lambda: len(svr.heartbeats) >= 1)
    svr.push(notify("connectInterval", interval=0))
    rig.wait_log("| - interval is 0\n")
    svr.push(notify("heartBeatInterval", interval=60))
    svr.wait(lambda: sum(a.get("id") == 500 for a in svr.answers) == 2)
    seen = len(svr.heartbeats)
    time.sleep(2.5)
    assert len(svr.heartbeats) <= seen + 1, "a 60 s period leaves at most the beat in flight"
    svr.push(notify("heartBeatInterval"))
    rig.wait_log("| - parse attribute error\n")
    svr.push(notify("nosuch"))
    rig.wait_log("| - no such notifyEvent: nosuch\n")


def test_short_connection_reconnects_after_its_interval(rig):
    svr = rig.role()
    sef = rig.sef(f"{SVR_HOST}:{svr.port}")
    rig.start(sef.port, service=SHORT_SERVICE)
    rig.wait_connected()
    svr.push(notify("heartBeatInterval", interval=60))
    rig.wait_log("| - device is not long connect, modify heartBeatInterval is not allowed\n")
    svr.push(notify("connectInterval", interval=2))
    svr.wait(lambda: sum(a.get("id") == 500 for a in svr.answers) == 2)
    svr.drop(clean=True)
    dropped = time.monotonic()
    rig.wait_connected(count=2)
    assert time.monotonic() - dropped >= 1.0
    # Each short episode asks the SEF first; short links send no heartbeats.
    assert (len(sef.hellos), len(svr.hellos)) == (2, 2)
    assert svr.heartbeats == []


def test_on_demand_opens_no_socket_without_requests(rig):
    sef = rig.sef(f"{SVR_HOST}:1")
    rig.start(sef.port, service=ON_DEMAND_SERVICE)
    time.sleep(3)
    assert sef.connections == 0
    assert "begin connect SEF" not in rig.log()
    assert "begin to connect the socket" not in rig.log()


@pytest.mark.parametrize("cert,cn,message", [
    ("roles_other_ca", None, "| - verify error:num=20:unable to get local issuer certificate\n"),
    ("roles_cn_in_org", SVR_HOST, f"| - verify error:CN mismatch({OTHER_CN},{SVR_HOST})\n"),
])
def test_wrong_certificate_is_refused(rig, cert, cn, message):
    sef = rig.role(cert=cert, hello={"illegalType": 0}, close_after_hello=True)
    rig.start(sef.port, ssl_verify_cn=cn)
    rig.wait_log(message)
    rig.wait_log("| - connect sef error\n")
    assert sef.hellos == []


def test_expected_common_name_accepted(rig):
    svr = rig.role()
    sef = rig.sef(f"{SVR_HOST}:{svr.port}")
    rig.start(sef.port, ssl_verify_cn=SVR_HOST)
    rig.wait_connected()


def faketime_library():
    found = glob.glob("/usr/lib/*/faketime/libfaketime.so.1")
    assert found, "libfaketime missing: make deps installs faketime"
    return found[0]


def test_clock_set_back_restarts_the_wait(rig, workdir):
    # Only the agent's wall clock moves (libfaketime); its monotonic clock and
    # the host's clock stay as they are.
    offset = workdir / "faketime"
    offset.write_text(offset_text(0))
    env = dict(os.environ, LD_PRELOAD=faketime_library(), FAKETIME_TIMESTAMP_FILE=str(offset),
               FAKETIME_NO_CACHE="1", FAKETIME_DONT_FAKE_MONOTONIC="1", **faketime_sanitizer_env())
    env.pop("FAKETIME", None)
    default = rig.role()
    rig.start(closed_port(), default_port=default.port, env=env)
    rig.wait_log("| - will connect SEF in 5 seconds\n")
    time.sleep(2)
    offset.write_text(offset_text(-3600))
    rig.wait_log(" and count again\n")
    line = [l for l in rig.log().splitlines() if "tick time get" in l][0]
    now_s, start_s = map(int, re.search(r"tick time get (\d+) earlier than begin (\d+)", line).groups())
    assert 3590 <= start_s - now_s <= 3600
    # The wait counts again from the new reading: the second try comes 5 s
    # after the step, not 3 s.
    stepped = time.monotonic()
    rig.wait_log("| - begin connect SEF", count=3, timeout=15)
    assert time.monotonic() - stepped >= 4.0


def test_server_that_stalls_in_the_handshake_is_given_up_and_retried(rig):
    svr = rig.role()
    svr.stall = True
    sef = rig.sef(f"{SVR_HOST}:{svr.port}")
    rig.start(sef.port, svr_def_port=svr.port)
    rig.wait_log("| - recv timeout\n", timeout=15)
    rig.wait_log("| - handshake cachedSvr error\n")
    svr.stall = False
    rig.wait_connected(timeout=15)
    assert svr.connections >= 2
