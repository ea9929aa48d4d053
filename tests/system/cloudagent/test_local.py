"""The local socket of a running agent: the whole road of a local request
through SEF, cached server and back, the flag and expiry rules as a client
sees them, who may connect, and cloudagent-cli."""
import json
import os
import re
import socket
import subprocess
import time

import pytest

from cloud_local_rig import IpcClient, LocalAgent, ipc_frame, wait_for
from cloud_rig import LONG_SERVICE


@pytest.fixture
def local(rig):
    return lambda **kw: LocalAgent(rig, **kw)


def test_the_road_of_one_local_request(local):
    agent = local()
    c = agent.client()
    assert c.ask(96) == (97, '{"errorcode":0,"status":1}'), "on demand: nothing connects by itself"
    assert agent.sef.connections == 0

    errorcode, msg_id = c.request({"method": "getDeviceInfo", "arg": [1, 2]}, timeout=20000, flag=1)
    assert errorcode == 0 and msg_id >= 1
    assert json.loads(c.collect(msg_id)) == {"id": msg_id, "errorcode": -3001}, "not answered yet"

    response = c.wait_answer(msg_id, within=15)
    assert response is not None, agent.log()
    answer = json.loads(response)
    assert answer["id"] == msg_id
    assert answer["result"]["echo"] == {"method": "getDeviceInfo", "arg": [1, 2], "id": msg_id}
    # First the SEF for a server, then the assigned server, which got the
    # request as one frame with the id appended last.
    assert len(agent.sef.hellos) == 1 and len(agent.server.hellos) == 1
    sent = [p for p in agent.server.received if b"getDeviceInfo" in p]
    assert sent == [f'{{"method":"getDeviceInfo","arg":[1,2],"id":{msg_id}}}'.encode()]
    assert c.ask(96) == (97, '{"errorcode":0,"status":2}')
    assert json.loads(c.collect(msg_id)) == {"id": msg_id, "errorcode": -3001}, "collected once"


def test_flag_zero_waits_for_another_reason_to_connect(local):
    agent = local()
    c = agent.client()
    errorcode, quiet = c.request({"method": "later"}, timeout=20000, flag=0)
    assert errorcode == 0
    time.sleep(1.5)
    assert agent.sef.connections == 0, "flag 0 raises no connection"
    # A connection made for another request carries the waiting one too, and
    # any connection that knows the id may collect it.
    errorcode, now = c.request({"method": "now"}, timeout=20000, flag=1)
    assert c.wait_answer(now, within=15) is not None
    other = agent.client()
    assert json.loads(other.wait_answer(quiet, within=5))["result"]["echo"]["method"] == "later"


def test_an_answer_after_expiry_is_never_handed_out(local):
    agent = local()
    c = agent.client()
    _, warm = c.request({"method": "warm"}, timeout=20000)
    assert c.wait_answer(warm, within=15) is not None
    _, late = c.request({"method": "slow", "delay_ms": 800}, timeout=300)
    _, lost = c.request({"method": "lost", "cmd": "silent"}, timeout=300)
    assert c.wait_answer(late, within=2.5) is None
    assert c.wait_answer(lost, within=0.5) is None
    assert wait_for(lambda: "response timeout, will discard" in agent.log())


def test_message_types_through_the_socket(local):
    agent = local()
    c = agent.client()
    assert c.ask(98) == (99, '{"errorcode":0,"status":0}')
    assert c.ask(32, "{}") == (33, '{"errorcode":-4001}')
    assert c.ask(48) == (33, '{"errorcode":-1}')
    assert c.ask(80, '{"event":10}') == (81, '{"errorcode":0}'), "on demand: nothing to switch"
    assert c.ask(98) == (99, '{"errorcode":0,"status":0}')
    assert c.ask(80, '{"nope":1}') == (81, '{"errorcode":-1}')
    assert c.ask(64, "{") == (65, '{"errorcode":-1,"id":1}')
    c.send(113, '{"answer":"kept"}')
    c.send(200, "{}")
    c.send(68, "{")
    assert c.ask(80, '{"event":1000}') == (81, '{"errorcode":0}'), "no reply to 113, 200 or a bad 68 came first"
    assert wait_for(lambda: ':{"answer":"kept"}' in agent.log() and "connect state config dump" in agent.log())
    # The service file now asks for a long connection.
    agent.ns.touch("/tmp/cloud_service.cfg", json.dumps(LONG_SERVICE))
    assert c.ask(80, '{"event":12}') == (81, '{"errorcode":0}')
    assert c.ask(98) == (99, '{"errorcode":0,"status":1}')
    assert wait_for(lambda: len(agent.server.hellos) >= 1, within=15), "a long connection is made at once"


def test_client_table_edges(local):
    agent = local(max_client_number=1)
    a, b = agent.client(), agent.client()
    third = IpcClient(agent.socket)
    assert third.recv() == (16, '{"errorcode":0,"result":1}')
    assert third.recv() is None, "closed after the refusal"
    for bad in (ipc_frame(0x11, magic=0xB2A1), ipc_frame(64, length=0x7FFFFFFF)):
        a.sock.sendall(bad)
        try:
            assert a.recv() is None
        except ConnectionResetError:
            pass
        a.close()
        a = agent.client()
    log = agent.log()
    assert "| - message header magic error\n" in log
    assert "| - message length error, length:2147483647, most:65524\n" in log
    assert b.ask(96)[0] == 97, "the other client stays served"
    # Connect and close at once: removed without an error line, the slot comes back.
    a.close()
    time.sleep(0.2)
    before = len(agent.log())
    for _ in range(3):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(agent.socket)
        s.close()
    assert wait_for(lambda: agent.log()[before:].count(" close\n") >= 3)
    assert "|3|" not in agent.log()[before:]
    assert agent.client().ask(96)[0] == 97


def test_a_stale_socket_path_is_replaced_and_removed_at_the_end(rig, local):
    rig.ns.touch("/tmp/cloudagent", "left over")
    agent = local()
    assert agent.client().ask(96)[0] == 97
    agent.proc.terminate()
    agent.proc.wait(20)
    assert not agent.ns.exists("/tmp/cloudagent")


CLI_USAGE = ("usage: cloudagent-cli [-v] [-s socket] request [--noaccount] [--timeout ms] [--connect] JSON\n"
             "       cloudagent-cli [-v] [-s socket] notify EVENT | status | dump\n"
             "       cloudagent-cli -h | --help | --version\n")


def cli(agent, *args, user=False, timeout=30):
    prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if user else []
    return agent.run(prefix + [str(agent.cli), "-s", "/tmp/cloudagent", *args], timeout=timeout)


def test_who_may_connect(local, build):
    agent = local()
    agent.cli = build / "bin" / "cloudagent-cli"
    assert os.stat(agent.socket).st_mode & 0o777 == 0o600
    r = cli(agent, "status", user=True)
    assert (r.returncode, r.stderr) == (3, "cloudagent-cli: cannot connect to /tmp/cloudagent: Permission denied\n")
    # Even with the file mode loosened, the agent itself refuses the stranger.
    os.chmod(agent.socket, 0o666)
    r = cli(agent, "status", user=True)
    assert (r.returncode, r.stderr) == (3, "cloudagent-cli: the agent closed the connection\n")
    assert wait_for(lambda: "| - refuse client " in agent.log() and "uid:65534, gid:65534" in agent.log())
    r = cli(agent, "status")
    assert (r.returncode, r.stdout) == (0, "link: down\naccount: 0\n"), "root still gets in"
    # With -v a request that cannot go out says so before it waits.
    r = cli(agent, "-v", "request", "--timeout", "300", '{"method":"x"}')
    assert r.returncode == 4
    assert r.stderr.startswith("cloudagent-cli: the link to the cloud is down and the agent makes short or "
                               "on-demand\nconnections: the request waits for the next one and is dropped "
                               "after 300 ms;\n--connect asks the agent to connect now\n"), r.stderr


def test_cli(local, build):
    agent = local()
    agent.cli = build / "bin" / "cloudagent-cli"
    r = cli(agent, "request", "--connect", "--timeout", "15000", '{"method":"viaCli"}')
    assert r.returncode == 0, r.stderr
    answer = json.loads(r.stdout)
    assert answer["result"]["echo"]["method"] == "viaCli" and answer["id"] == answer["result"]["echo"]["id"]
    r = cli(agent, "status")
    assert (r.returncode, r.stdout) == (0, "link: up\naccount: 0\n")
    r = cli(agent, "request", "--noaccount", "--timeout", "400", '{"method":"x","cmd":"silent"}')
    assert r.returncode == 4 and r.stderr.startswith("cloudagent-cli: no answer within 400 ms (id "), r.stderr
    assert cli(agent, "notify", "2000").returncode == 0
    r = cli(agent, "dump")
    assert r.returncode == 0 and r.stdout == ""
    assert wait_for(lambda: "cloud msg queue dump" in agent.log())
    usage = [
        ([], "no command given"),
        (["notify"], "notify needs one event"),
        (["request"], "request needs a JSON object"),
        (["request", "[1]"], "the request is not a JSON object"),
        (["request", "--timeout", "0", "{}"], "--timeout needs a number of milliseconds above 0"),
        (["status", "extra"], "too many arguments"),
        (["frobnicate"], "unknown command frobnicate"),
        (["-q", "status"], "unknown option '-q'"),
    ]
    for args, text in usage:
        r = cli(agent, *args)
        assert (r.returncode, r.stderr) == (2, f"cloudagent-cli: {text}\n{CLI_USAGE}"), args
    # An event the agent does not know is refused with the list, and never sent.
    sent = agent.log().count("dispatch as client notify nimbo")
    for event in ("99", "ten", "2000x"):
        r = cli(agent, "notify", event)
        assert r.returncode == 2 and r.stderr.startswith(f"cloudagent-cli: unknown event {event}; the agent knows:\n")
        assert "  2000  reconnect now\n" in r.stderr and "  1000  dump\n" in r.stderr
    assert agent.log().count("dispatch as client notify nimbo") == sent
    for flag in ("--help", "-h"):
        r = agent.run([str(agent.cli), flag])
        assert r.returncode == 0 and r.stdout.startswith(CLI_USAGE + "\n") and r.stderr == ""
    r = agent.run([str(agent.cli), "--version"])
    assert r.returncode == 0 and re.fullmatch(r"cloudagent-cli \S+\nbuilt \S+ \S+ UTC, .+\n", r.stdout), r.stdout
    r = agent.run([str(agent.cli), "-s", "/tmp/none", "status"])
    assert (r.returncode, r.stderr) == (3, "cloudagent-cli: cannot connect to /tmp/none: No such file or directory\n")
    # A full queue refuses: 40 requests that nobody answers in time hold every slot.
    c = agent.client()
    for _ in range(40):
        assert c.request({"cmd": "silent"}, timeout=60000, flag=0)[0] == 0
    r = cli(agent, "request", '{"method":"one more"}')
    assert (r.returncode, r.stderr) == (1, "cloudagent-cli: request refused, errorcode -1\n")


def test_cli_reads_the_longest_replies(local, build):
    # An answer of double quotes doubles when the cloud escapes it and again
    # when the agent's reply carries it as a string: far beyond what a client
    # may send the agent, and still read whole.
    agent = local()
    agent.cli = build / "bin" / "cloudagent-cli"
    r = cli(agent, "request", "--connect", "--timeout", "15000", '{"method":"long","quotes":32000}')
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout)["result"]["quotes"] == '"' * 32000


def test_a_request_lost_with_its_link_is_told_and_not_repeated(local, build):
    agent = local(service=LONG_SERVICE)
    agent.cli = build / "bin" / "cloudagent-cli"
    agent.rig.wait_connected()
    c = agent.client()
    errorcode, lost = c.request({"method": "act", "cmd": "silent"}, timeout=30000, flag=1)
    assert errorcode == 0
    cli_run = agent.ns.popen([str(agent.cli), "-s", "/tmp/cloudagent", "request", "--timeout", "30000",
                              '{"method":"actToo","cmd":"silent"}'], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    agent.server.wait(lambda: {"act", "actToo"} <= {m.get("method") for m in agent.server.requests})
    agent.server.drop(clean=False)
    # Told at once, and every time it asks, not -3001 until the time-out.
    assert wait_for(lambda: json.loads(c.collect(lost))["errorcode"] == -3002, within=10)
    assert json.loads(c.collect(lost)) == {"id": lost, "errorcode": -3002}
    _, err = cli_run.communicate(timeout=20)
    assert cli_run.returncode == 6, err
    assert "the link to the cloud went down after request" in err and "may or may not have acted" in err
    assert "| - link lost with 2 request(s) sent and not answered; their clients are told\n" in agent.log()
    # The next link carries new requests; the lost ones are not sent again.
    agent.rig.wait_connected(count=2, timeout=20)
    _, fresh = c.request({"method": "after"}, timeout=15000, flag=1)
    assert c.wait_answer(fresh, within=15) is not None
    assert [m.get("method") for m in agent.server.requests].count("act") == 1
    assert [m.get("method") for m in agent.server.requests].count("actToo") == 1
