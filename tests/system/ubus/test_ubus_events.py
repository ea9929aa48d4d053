"""Events, subscriptions, wait_for and monitor: the ubus CLI, ubusd and the library."""
import os
import re
import shutil
import signal
import subprocess
import time

import pytest

from ubus_tools import read_line, readable, tool

SETPRIV = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def sync_listener(bus, p, *ubus_opts):
    """Sends probe.N events until the listener (which hears "probe.*") has one,
    then reads up to the last probe sent: what it prints next is the test's."""
    for n in range(1, 200):
        bus.ubus(*ubus_opts, "send", f"probe.{n}")
        if readable(p, 0.05):
            break
    else:
        raise AssertionError("the listener never registered")
    while True:
        line = read_line(p)
        assert line.startswith('{ "probe.'), line
        if line == f'{{ "probe.{n}": {{}} }}\n':
            return


def start_listen(bus, *patterns):
    p = bus.spawn_ubus("listen", *patterns, "probe.*") if patterns else bus.spawn_ubus("listen")
    sync_listener(bus, p)
    return p


def drain(bus, *listeners):
    """Reads every listener past the probes the others' start-up sent."""
    bus.ubus("send", "probe.end")
    for p in listeners:
        while read_line(p) != '{ "probe.end": {} }\n':
            pass


def test_send_reaches_listeners_by_pattern(bus):
    everything = start_listen(bus)
    some = start_listen(bus, "ev.*", "exact")
    drain(bus, everything, some)

    for name, data, line in [
        ("ev.test", '{"a":1}', '{ "ev.test": {"a":1} }\n'),
        ("exact", None, '{ "exact": {} }\n'),
        ("other", '{"s":"x","l":[1,true],"t":{"k":null}}',
         '{ "other": {"s":"x","l":[1,true],"t":{"k":null}} }\n'),
    ]:
        r = bus.ubus("send", name, *([data] if data else []))
        assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
        assert read_line(everything) == line
        if name != "other":
            assert read_line(some) == line
    # "other" matched no pattern of the second listener: nothing is waiting there.
    assert not readable(some, 0.2)

    # A new object is announced to whoever listens for everything.
    _, oid = bus.start_server()
    line = read_line(everything)
    m = re.fullmatch(r'\{ "ubus.object.add": \{"id":(-?\d+),"path":"test"\} \}\n', line)
    assert m and int(m.group(1)) & 0xFFFFFFFF == int(oid, 16), line


@pytest.mark.parametrize("args,code,err", [
    (["send", "ubus.object.add", '{"id":1}'], 6, "Command failed: Permission denied\n"),
    (["send", "ev", "{bad"], 12, "Command failed: Parsing message data failed\n"),
    (["send", "ev", "[1]"], 12, "Command failed: Parsing message data failed\n"),
    (["-S", "send", "ubus.x"], 6, ""),
])
def test_send_failures(bus, args, code, err):
    r = bus.ubus(*args)
    assert (r.returncode, r.stdout, r.stderr) == (code, "", err)


def test_send_without_name_prints_usage(bus):
    r = bus.ubus("send")
    assert r.returncode == 254 and r.stderr.startswith("Usage: ")


def test_listen_ends_after_the_timeout_or_with_the_bus(bus):
    start = time.monotonic()
    r = bus.ubus("-t", "1", "listen")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    assert 0.9 < time.monotonic() - start < 5

    p = start_listen(bus)
    bus.stop_daemon()
    assert p.wait(timeout=5) == 10
    assert p.stderr.read() == b"Command failed: Connection failed\n"


def test_library_and_cli_events_interoperate(bus):
    # A listener built on the library hears the CLI's events ...
    srv, _ = bus.spawn_watcher("-e", "cli.*")
    assert bus.ubus("send", "cli.one", '{"n":5}').returncode == 0
    assert read_line(srv) == 'event cli.one {"n":5}\n'
    # ... and the CLI hears the library's, but a sender never hears its own.
    everything = start_listen(bus)
    lib_listener, _ = bus.spawn_watcher("-o", "second", "-e", "lib.*")
    read_line(everything)  # the second server's ubus.object.add
    r = bus.ubus("-S", "call", "second", "send", '{"id":"lib.two","data":{"ok":true}}')
    assert (r.returncode, r.stdout) == (0, '{"status":0}\n')
    assert read_line(everything) == '{ "lib.two": {"ok":true} }\n'
    assert not readable(lib_listener, 0.2)


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to switch users")
def test_unprivileged_clients_may_not_listen_or_send(bus):
    def run(*args):
        return subprocess.run(SETPRIV + [bus.ubus_path, "-s", bus.sock, *args],
                              capture_output=True, text=True, timeout=20)
    r = run("listen", "ev.*")
    assert (r.returncode, r.stderr) == (
        255, "Error while registering for event 'ev.*': Permission denied\n")
    r = run("send", "ev.x")
    assert (r.returncode, r.stderr) == (6, "Command failed: Permission denied\n")


def test_wait_for_objects(bus):
    # Present already: at once.
    bus.start_server()
    r = bus.ubus("-t", "1", "wait_for", "test")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")

    # Appearing later: as soon as the last one is there.
    waiter = bus.spawn_ubus("-t", "10", "wait_for", "test", "late")
    time.sleep(0.3)
    assert waiter.poll() is None
    bus.start_server("-o", "late")
    assert waiter.wait(timeout=5) == 0

    start = time.monotonic()
    r = bus.ubus("-t", "1", "wait_for", "test", "never")
    assert (r.returncode, r.stdout, r.stderr) == (7, "", "Command failed: Request timed out\n")
    assert time.monotonic() - start >= 0.9

    r = bus.ubus("wait_for")
    assert r.returncode == 254 and r.stderr.startswith("Usage: ")


def test_subscribe_and_notify(bus):
    server, _ = bus.spawn_watcher()
    sub = bus.spawn_ubus("subscribe", "test")
    assert read_line(server) == "active 1\n"

    r = bus.ubus("-S", "call", "test", "notify", '{"type":"changed","data":{"x":1}}')
    assert (r.returncode, r.stdout) == (0, '{"status":0,"replies":["1:0"]}\n')
    assert read_line(sub) == '{ "changed": {"x":1} }\n'

    # A second subscriber built on the library; without replies nobody answers.
    watcher, _ = bus.spawn_watcher("-o", "watcher", "-w", "test")
    r = bus.ubus("-S", "call", "test", "notify", '{"type":"quiet","timeout":-1}')
    assert (r.returncode, r.stdout) == (0, '{"status":0,"replies":[]}\n')
    assert read_line(sub) == '{ "quiet": {} }\n'
    assert read_line(watcher) == "notify quiet {}\n"

    # The subscribers leave: the object is told when the last one has gone.
    sub.send_signal(signal.SIGTERM)
    assert sub.wait(timeout=5) == 0
    assert not readable(server, 0.2)
    watcher.kill()
    assert read_line(server) == "active 0\n"


def test_subscriber_hears_of_a_vanishing_target(bus):
    target, tid = bus.spawn_watcher()
    watcher, _ = bus.spawn_watcher("-o", "watcher", "-w", "test")
    assert read_line(target) == "active 1\n"
    target.kill()
    assert read_line(watcher) == f"removed {tid}\n"


@pytest.mark.parametrize("args,err", [
    (["subscribe", "nosuch"], "Error while registering for event 'nosuch': Not found\n"),
    (["subscribe"], "You need to specify an object to subscribe to\n"),
])
def test_subscribe_failures(bus, args, err):
    r = bus.ubus(*args)
    assert (r.returncode, r.stdout, r.stderr) == (255, "", err)


MONITOR_LINE = re.compile(r"(->|<-) ([0-9a-f]{8}) #([0-9a-f]{8}) +([a-z_0-9]+): (\{.*\})\n")


def monitor_lines(bus, *opts):
    """Runs a monitor across one call of test.hello; returns its parsed lines."""
    mon = bus.spawn_ubus(*opts, "monitor")
    # The monitor is on once traffic shows up: poke the bus with a call (it
    # has every kind of message the filters below keep) until something does.
    for _ in range(100):
        bus.ubus("call", "test", "empty")
        if readable(mon, 0.05):
            break
    while readable(mon, 0.2):
        os.read(mon.stdout.fileno(), 65536)
    r = bus.ubus("call", "test", "hello", '{"name":"bob"}')
    assert r.returncode == 0
    out = b""
    while readable(mon, 0.2):
        out += os.read(mon.stdout.fileno(), 65536)
    mon.send_signal(signal.SIGTERM)
    assert mon.wait(timeout=5) == 0
    lines = out.decode().splitlines(keepends=True)
    parsed = [MONITOR_LINE.fullmatch(line) for line in lines]
    assert all(parsed), lines
    return [m.groups() for m in parsed]


def test_monitor_shows_a_call_in_both_directions(served):
    bus, oid = served
    lines = monitor_lines(bus)
    invokes = [g for g in lines if g[3] == "invoke"]
    # The caller's call as the daemon received it, then as it went to the server.
    assert invokes[0][0] == "<-" and invokes[0][2] == oid
    objid = int(oid, 16) - (1 << 32 if int(oid, 16) >= 1 << 31 else 0)  # shown as a signed int32
    assert invokes[0][4] == f'{{"objid":{objid},"method":"hello","data":{{"name":"bob"}}}}'
    assert invokes[1][0] == "->" and invokes[1][4].endswith('"user":"root","group":"root"}')
    caller = invokes[0][1]
    assert invokes[1][2] == caller  # the server sees who calls
    kinds = [(g[0], g[3]) for g in lines if g[1] == caller]
    assert ("->", "hello") in kinds and ("<-", "lookup") in kinds and ("->", "data") in kinds
    assert ("->", "status") in kinds

    # -m keeps only the types named, -M only one direction.
    assert {g[3] for g in monitor_lines(bus, "-m", "invoke")} == {"invoke"}
    assert {g[3] for g in monitor_lines(bus, "-m", "lookup", "-m", "data")} == {"lookup", "data"}
    assert {g[0] for g in monitor_lines(bus, "-M", "r")} == {"<-"}
    assert {g[0] for g in monitor_lines(bus, "-M", "t")} == {"->"}


@pytest.mark.parametrize("args", [["-m", "bogus", "monitor"], ["-M", "x", "monitor"]])
def test_monitor_bad_options_print_usage(bus, args):
    r = bus.ubus(*args)
    assert r.returncode == 1 and r.stderr.startswith("Usage: ")


def test_default_socket_is_made_on_a_fresh_system():
    """With no -s, ubusd makes /var/run/ubus/ and listens there, where the CLI
    looks by default; run in a mount namespace of its own with an empty /run."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip("needs root for a private /run")
    script = r'''
        set -e
        mount -t tmpfs tmpfs /run
        test ! -e /var/run/ubus
        "$UBUSD" & pid=$!
        for i in $(seq 200); do [ -S /var/run/ubus/ubus.sock ] && break; sleep 0.02; done
        stat -c '%a %F' /var/run/ubus /var/run/ubus/ubus.sock
        "$UBUS" list && echo listed
        kill $pid; wait $pid || true
    '''
    env = dict(os.environ, UBUSD=tool("ubusd"), UBUS=tool("ubus"))
    r = subprocess.run(["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script],
                       capture_output=True, text=True, timeout=30, env=env)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "755 directory\n666 socket\nlisted\n"
