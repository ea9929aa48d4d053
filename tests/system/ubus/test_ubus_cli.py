"""The ubus CLI against ubusd and a test server: output and exit codes."""
import pytest

HELLO_OUT = """{
\t"greeting": "bob",
\t"id": 5,
\t"ok": true,
\t"nested": {
\t\t"big": 5000000000,
\t\t"list": [
\t\t\t"a",
\t\t\t7
\t\t]
\t}
}
"""


def test_list_plain_sorted_and_verbose(bus):
    _, test_id = bus.start_server()
    _, alpha_id = bus.start_server("-o", "alpha")
    r = bus.ubus("list")
    assert (r.returncode, r.stdout, r.stderr) == (0, "alpha\ntest\n", "")

    expect = (f"'test' @{test_id}\n"
              '\t"hello":{"name":"String","id":"Integer"}\n'
              '\t"status":{"code":"Integer"}\n'
              '\t"empty":{}\n\t"multi":{}\n\t"echo":{}\n'
              '\t"defer":{"ms":"Integer","status":"Integer"}\n'
              '\t"die":{}\n'
              '\t"types":{"a":"Array","t":"Table","b":"Boolean","l":"(unknown)",'
              '"d":"(unknown)","u":"(unknown)"}\n'
              '\t"masked":{"id":"Integer"}\n'
              '\t"notify":{"type":"String","timeout":"Integer","data":"Table"}\n'
              '\t"send":{"id":"String","data":"Table"}\n')
    for args in (["-v", "list", "test"], ["list", "-v", "test"]):
        r = bus.ubus(*args)
        assert (r.returncode, r.stdout) == (0, expect), args
    r = bus.ubus("-v", "list", "a*")
    assert r.returncode == 0
    assert r.stdout.startswith(f"'alpha' @{alpha_id}\n") and "'test'" not in r.stdout


def test_list_empty_bus_and_unknown_path(bus):
    r = bus.ubus("list")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    r = bus.ubus("list", "nosuch")
    assert (r.returncode, r.stdout, r.stderr) == (4, "", "Command failed: Not found\n")


def test_call_replies(served):
    bus, _ = served
    r = bus.ubus("call", "test", "hello", '{"name":"bob","id":5}')
    assert (r.returncode, r.stdout, r.stderr) == (0, HELLO_OUT, "")

    r = bus.ubus("call", "test", "multi")
    assert (r.returncode, r.stdout) == (0, '{\n\t"n": 1\n}\n{\n\t"n": 2\n}\n{\n\t"n": 3\n}\n')

    r = bus.ubus("call", "test", "empty")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")

    r = bus.ubus("-S", "call", "test", "hello", '{"name":"bob","id":5}')
    assert r.stdout == ('{"greeting":"bob","id":5,"ok":true,'
                        '"nested":{"big":5000000000,"list":["a",7]}}\n')


def test_call_arguments_survive_the_round_trip(served):
    bus, _ = served
    arg = ('{"s":"x\\"y","i":-1,"big":5000000000,"b":true,"d":1.5,"n":null,'
           '"a":[1,"x",{"k":2}],"t":{}}')
    r = bus.ubus("-S", "call", "test", "echo", arg)
    assert r.returncode == 0, r.stderr
    assert r.stdout == ('{"s":"x\\"y","i":-1,"big":5000000000,"b":true,"d":1.500000,'
                        '"n":null,"a":[1,"x",{"k":2}],"t":{}}\n')


@pytest.mark.parametrize("args,code,err", [
    (["call", "test", "status", '{"code":6}'], 250,
     'Command failed: ubus call test status {"code":6} (Permission denied)\n'),
    (["call", "test", "status", '{"code":3}'], 253,
     'Command failed: ubus call test status {"code":3} (Method not found)\n'),
    (["call", "test", "status", '{"code":12}'], 244,
     'Command failed: ubus call test status {"code":12} (Parsing message data failed)\n'),
    (["call", "test", "nosuch"], 253, "Command failed: ubus call test nosuch (Method not found)\n"),
    (["call", "nosuch", "hello"], 4, "Command failed: Not found\n"),
    (["call", "test", "hello", "{bad"], 12, "Command failed: Parsing message data failed\n"),
    (["call", "test", "hello", "[1]"], 12, "Command failed: Parsing message data failed\n"),
    (["-S", "call", "test", "status", '{"code":6}'], 6, ""),
    (["-S", "call", "nosuch", "hello"], 4, ""),
])
def test_call_failures(served, args, code, err):
    bus, _ = served
    r = bus.ubus(*args)
    assert (r.returncode, r.stdout, r.stderr) == (code, "", err)


def test_status_2_also_prints_usage(served):
    bus, _ = served
    r = bus.ubus("call", "test", "status", '{"code":2}')
    assert r.returncode == 254
    assert r.stderr.startswith(
        'Command failed: ubus call test status {"code":2} (Invalid argument)\nUsage: ')


def test_cannot_connect(bus):
    r = bus.ubus("-s", bus.sock + ".none", "list")
    assert (r.returncode, r.stderr) == (255, "Failed to connect to ubus\n")


def test_timeout_and_deferred_reply(served):
    bus, _ = served
    r = bus.ubus("-t", "1", "call", "test", "defer")
    assert (r.returncode, r.stdout, r.stderr) == (
        249, "", "Command failed: ubus call test defer (Request timed out)\n")

    r = bus.ubus("call", "test", "defer", '{"ms":100,"status":0}')
    assert (r.returncode, r.stdout) == (0, '{\n\t"deferred": "done"\n}\n')
    # The server still answers after it completed a deferred call late.
    assert bus.ubus("call", "test", "empty").returncode == 0
