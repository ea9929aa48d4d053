"""cloudagent's process shell seen from outside: command line, configuration,
single-instance lock, signals and clean-up. Every run gets a private /tmp."""
import os
import re
import signal
import stat
import subprocess
import time

import pytest

from cloud_local_rig import is_socket
from cloud_private_tmp import start_agent

USAGE = "\nplease use cirrolink like this:\n        ./cloudagent -c <config-file-path>\n\n"


def run_agent(ns, agent_bin, args, timeout=20, stderr=False):
    r = ns.run([str(agent_bin), *args], timeout=timeout, capture_output=True, text=True)
    return (r.returncode, r.stdout, r.stderr) if stderr else (r.returncode, r.stdout)


def stop(proc, signo=signal.SIGTERM):
    proc.send_signal(signo)
    out, _ = proc.communicate(timeout=20)
    return proc.returncode, out


@pytest.mark.parametrize("args", [[], ["-c"], ["cloud.json"]])
def test_usage_without_a_config_path(private_tmp, agent_bin, args):
    rc, out = run_agent(private_tmp, agent_bin, args)
    assert rc == 255
    assert USAGE in out
    assert "| - get config path error\n" in out
    assert not private_tmp.exists("/tmp/cloud.pid")


OWN_USAGE = "usage: cloudagent -c <config-file-path>\n       cloudagent -h | --help | --version\n"


@pytest.mark.parametrize("args,rc,out,err", [
    (["--help"], 0, OWN_USAGE + "\nKeeps the router's TLS link", ""),
    (["-h", "-c", "cloud.json"], 0, OWN_USAGE, ""),
    (["--version"], 0, "cloudagent 1.0.0\nbuilt ", ""),
    (["-x"], 2, "", "cloudagent: unknown option '-x'\n" + OWN_USAGE),
    (["-x", "-c", "cloud.json"], 2, "", "cloudagent: unknown option '-x'\n" + OWN_USAGE),
    (["-c", "cloud.json", "--verbose"], 2, "", "cloudagent: unknown option '--verbose'\n" + OWN_USAGE),
])
def test_help_version_and_unknown_options_come_before_anything_else(private_tmp, agent_bin, write_config,
                                                                     args, rc, out, err):
    """Answered first: no pool table, no log line, no lock, no socket, even with
    a good configuration named."""
    private_tmp.touch("/tmp/log.debug")
    config = write_config()
    args = [str(config) if a == "cloud.json" else a for a in args]
    got = run_agent(private_tmp, agent_bin, args, stderr=True)
    assert got[0] == rc
    assert got[1].startswith(out) and got[2] == err, got
    assert "MMM TABLE" not in got[1] and "| - " not in got[1]
    if args == ["--version"]:
        assert re.fullmatch(r"cloudagent \S+\nbuilt \S+ \S+ UTC, .*OpenSSL.*Lua 5\.1.*cJSON.*\n", got[1]), got[1]
    assert not private_tmp.exists("/tmp/cloud.pid") and not private_tmp.exists("/tmp/cloudagent")


def test_last_config_option_counts(private_tmp, agent_bin, write_config, workdir):
    good = write_config()
    rc, out = run_agent(private_tmp, agent_bin, ["-c", str(good), "-c", str(workdir / "none.json")])
    assert rc == 255
    assert f"| - load config error, path: {workdir / 'none.json'}\n" in out


@pytest.mark.parametrize("overrides,text,problems", [
    ({"sefPort": None}, None, ['key "sefPort" missing in "cloud" of {path}']),
    ({"cer_file": None, "sefDomain": None}, None,
     ['key "sefDomain" missing in "cloud" of {path}', 'key "cer_file" missing in "default" of {path}']),
    ({"defaultSvr": 42}, None, ['key "defaultSvr" in "cloud" of {path} is a number, not a string']),
    ({}, '{"cloud": 1}', ['"cloud" in {path} is a number, not an object', 'object "default" missing in {path}']),
    ({}, '{\n  "cloud": {\n    "sefPort": 5x\n', ["{path}, line 3 column 17 (byte 31): not valid JSON from 'x'"]),
    ({}, '{\n "cloud": {', ["{path}, line 2 column 12 (byte 13): the text ends too early"]),
])
def test_bad_configuration_is_refused(private_tmp, agent_bin, write_config, overrides, text, problems):
    path = write_config(text=text, **overrides)
    rc, out = run_agent(private_tmp, agent_bin, ["-c", str(path)])
    assert rc == 255
    # One line per problem, each the usual message with the detail after it.
    lines = [line.split("| - ", 1)[1] for line in out.splitlines() if "| - json parse error" in line]
    assert lines == ["json parse error: " + p.format(path=path) for p in problems]
    assert f"| - load config error, path: {path}\n" in out
    # The shutdown routine ran: the pool table is printed again on the way out.
    assert out.count("MMM TABLE DUMP") == 2
    assert not private_tmp.exists("/tmp/cloud.pid")


def test_missing_and_empty_files(private_tmp, agent_bin, write_config, workdir):
    rc, out = run_agent(private_tmp, agent_bin, ["-c", str(workdir / "absent.json")])
    assert rc == 255
    assert f"| - parameter error: configuration file {workdir / 'absent.json'}: No such file or directory\n" in out
    empty = write_config("empty.json", text="")
    rc, out = run_agent(private_tmp, agent_bin, ["-c", str(empty)])
    assert rc == 255
    assert f"| - fail to get file size: {empty} is empty\n" in out and f"| - read file {empty} error\n" in out
    # A directory is no file: whatever size it reports, the load fails cleanly.
    rc, out = run_agent(private_tmp, agent_bin, ["-c", str(workdir)])
    assert rc == 255 and f"| - read file {workdir} error\n" in out


@pytest.mark.parametrize("markers,debug,error,emrg", [
    ([], False, True, True),
    (["log.debug"], True, True, True),
    (["log.info", "log.warn"], False, True, True),
    (["log.warn", "log.error"], False, True, True),
    (["log.emrg"], False, False, True),
    (["log.error", "log.emrg"], False, True, True),
])
def test_log_threshold_follows_markers(private_tmp, agent_bin, workdir, markers, debug, error, emrg):
    for m in markers:
        private_tmp.touch(f"/tmp/{m}")
    rc, out = run_agent(private_tmp, agent_bin, ["-c", str(workdir / "absent.json")])
    assert rc == 255
    assert ("|0|cloud.cpp:" in out and "| - config path: " in out) == debug
    assert ("|3|cloud_config.cpp:" in out and "| - parameter error" in out) == error
    assert ("|4|cloud.cpp:" in out and "| - cirrolink version: 1.0.0, build_time:" in out) == emrg
    for m in markers:
        assert private_tmp.read(f"/tmp/{m}") == b"", "markers are never written"


@pytest.mark.parametrize("signo", [signal.SIGTERM, signal.SIGINT])
def test_single_instance_and_clean_stop(private_tmp, agent_bin, write_config, signo):
    private_tmp.touch("/tmp/log.debug")
    # A stale socket path is replaced by the running agent's socket, which a
    # second instance that stops at once leaves alone.
    private_tmp.touch("/tmp/cloudagent", "left over")
    config = write_config(ssl_verify_cn=None)
    first = start_agent(private_tmp, agent_bin, config)
    pid_text = private_tmp.read("/tmp/cloud.pid")
    assert pid_text == f"{first.pid}\0".encode()
    assert os.stat(private_tmp.path("/tmp/cloud.pid")).st_mode & 0o777 == 0o644
    deadline = time.monotonic() + 10
    while not is_socket(private_tmp.path("/tmp/cloudagent")) and time.monotonic() < deadline:
        time.sleep(0.02)
    socket_inode = os.stat(private_tmp.path("/tmp/cloudagent"))
    assert stat.S_ISSOCK(socket_inode.st_mode)

    rc, out = run_agent(private_tmp, agent_bin, ["-c", str(config)])
    assert rc == 255
    assert "| - cloud is already running, result:1\n" in out
    assert private_tmp.read("/tmp/cloud.pid") == pid_text
    assert os.stat(private_tmp.path("/tmp/cloudagent")).st_ino == socket_inode.st_ino
    assert first.poll() is None

    # SIGPIPE only leaves a line in the log.
    first.send_signal(signal.SIGPIPE)
    time.sleep(0.2)
    assert first.poll() is None

    rc, out = stop(first, signo)
    assert rc == 0, "a clean stop"
    assert f"| - receive sigint:{int(signo)}\n" in out
    assert f"| - receive sigpipe:{int(signal.SIGPIPE)}\n" in out
    assert "| - cloudagent run first time\n" in out
    assert "\nsef domain                      : sef.cloud.test\n" in out
    assert "\nssl verify CN                   : \n" in out
    assert "\nheartbeat interval              : 30000\n" in out
    assert out.count("MMM TABLE DUMP") == 2
    assert not private_tmp.exists("/tmp/cloud.pid")
    assert not private_tmp.exists("/tmp/cloudagent")


def test_a_stop_during_start_up_waits_for_it_and_leaves_nothing_behind(private_tmp, agent_bin, write_config):
    # SIGTERM from the moment the pid file is written, while the agent still
    # builds its cycle, worker and socket: each run stops cleanly, and
    # neither the pid file nor the socket stays.
    config = write_config()
    for delay in (0, 0, 0.0001, 0.0002, 0.0004, 0.0008, 0.002, 0.005, 0.02, 0.1):
        proc = private_tmp.popen([str(agent_bin), "-c", str(config)], stdout=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 20
        while not (private_tmp.exists("/tmp/cloud.pid") and private_tmp.read("/tmp/cloud.pid").endswith(b"\0")):
            assert proc.poll() is None and time.monotonic() < deadline, "the agent takes its lock"
        time.sleep(delay)
        proc.send_signal(signal.SIGTERM)
        out, _ = proc.communicate(timeout=20)
        assert proc.returncode == 0, (delay, out[-2000:])
        assert out.count("MMM TABLE DUMP") == 2, "the shutdown routine ran"
        assert not private_tmp.exists("/tmp/cloud.pid"), delay
        assert not private_tmp.exists("/tmp/cloudagent"), delay


def test_stale_pid_file_is_taken_over(private_tmp, agent_bin, write_config):
    private_tmp.touch("/tmp/cloud.pid", "99999999\0 and more old text")
    agent = start_agent(private_tmp, agent_bin, write_config())
    assert private_tmp.read("/tmp/cloud.pid") == f"{agent.pid}\0".encode()
    rc, _ = stop(agent)
    assert rc == 0 and not private_tmp.exists("/tmp/cloud.pid")


def test_pid_file_link_is_not_followed(private_tmp, agent_bin, write_config):
    private_tmp.touch("/tmp/victim", "keep me")
    os.symlink("/tmp/victim", private_tmp.path("/tmp/cloud.pid"))
    rc, out = run_agent(private_tmp, agent_bin, ["-c", str(write_config())])
    assert rc == 255
    assert "| - can't open /tmp/cloud.pid: Too many levels of symbolic links\n" in out
    assert private_tmp.read("/tmp/victim") == b"keep me"
    assert os.path.islink(private_tmp.path("/tmp/cloud.pid"))
