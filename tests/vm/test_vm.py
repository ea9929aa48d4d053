"""Self-tests of the VM rig: it must fail a run when a case fails, when a module's
load warns or taints, when modules do not load and when the VM hangs, and it
must reject malformed suite files with a clear message."""
import os
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "lib"))
import vmrig  # noqa: E402

SELFTEST = HERE / "selftest"


@pytest.mark.parametrize("dmesg, faults", [
    ("[ 1.0] early WARNING: boot noise\n[ 2.0] vmrig: suite start\n[ 3.0] decouple module init.\n", 0),
    ("[ 2.0] vmrig: suite start\n[ 3.1] WARNING: CPU: 0 PID: 9 at x.c:1 f+0x1/0x2 [m]\n", 1),
    ("[ 2.0] vmrig: suite start\n[ 3.2] BUG: kernel NULL pointer dereference, address: 0\n"
     "[ 3.3] Oops: 0000 [#1] PREEMPT SMP NOPTI\n", 2),
    ("[ 2.0] vmrig: suite start\n[ 3.4] general protection fault, probably for non-canonical\n", 1),
    ("[ 2.0] vmrig: suite start\n[ 3.5] UBSAN: array-index-out-of-bounds in m.c:3:4\n", 1),
    ("[ 2.0] vmrig: suite start\n[ 3.6] mywarning: BUGGY device name is fine\n", 0),
    ("[ 2.0] vmrig: suite start\n[ 130] INFO: task insmod:212 blocked for more than 120 seconds.\n", 1),
    ("[ 2.0] vmrig: suite start\n[ 30] rcu: INFO: rcu_preempt detected stalls on CPUs/tasks:\n", 1),
    ("[ 2.0] vmrig: suite start\n[ 30] rcu: INFO: rcu_preempt self-detected stall on CPU\n", 1),
], ids=["boot-noise", "warning", "bug-oops", "gpf", "ubsan", "lookalike", "hung-task",
        "rcu-stall", "rcu-self-stall"])
def test_kernel_log_faults_after_suite_start(dmesg, faults):
    assert len(vmrig.kernel_log_faults(dmesg)) == faults


@pytest.mark.parametrize("taint, allowed, bad", [
    (0, "", None),
    (12288, "", None),            # O and E: out-of-tree, unsigned
    (4096 | 512, "", "W"),        # a warning
    (1 | 12288, "", "P"),         # proprietary licence
    (1 | 12288, "P", None),       # ...unless the suite allows it
    (1 << 7 | 1, "P", "D"),       # died (oops)
])
def test_taint_check(tmp_path, taint, allowed, bad):
    if allowed:
        (tmp_path / "allowed-taint").write_text(f"# why\n{allowed}\n")
    res = vmrig.SuiteRun("t", tmp_path, finished=True, taint=taint,
                         taint_allowed=vmrig.allowed_taint(tmp_path))
    problem = res.kernel_problem()
    if bad is None:
        assert problem is None
    else:
        assert f"unexpected flags {bad}" in problem and res.failed()


@pytest.mark.parametrize("rc, failed", [(0, False), (1, False), (5, False), (2, True), (4, True)])
def test_inner_pytest_errors_fail_the_vm_run(tmp_path, rc, failed):
    """Status 1 (cases failed) is reported case by case; an interrupted or
    misused inner pytest (2, 3, 4) fails the run itself."""
    (tmp_path / "pytest.log").write_text("ERROR: usage: conftest broke\n")
    res = vmrig.SuiteRun("t", tmp_path, finished=True, pytest_rc=rc)
    problem = res.vm_problem()
    assert bool(problem) == failed
    if failed:
        assert f"status {rc}" in problem and "conftest broke" in problem


@pytest.mark.parametrize("name, text, message", [
    ("modules", "decouple bad param\n", "bad module parameter 'bad'"),
    ("modules", "../evil\n", "bad module name"),
    ("modules", "m q='x'\n", "bad module parameter"),
    ("allowed-taint", "Q\n", "unknown taint flag 'Q'"),
    ("timeout", "soon\n", "want a number of seconds"),
])
def test_malformed_suite_files_rejected(tmp_path, name, text, message):
    (tmp_path / "modules").write_text("decouple\n")
    (tmp_path / name).write_text(text)
    with pytest.raises(vmrig.RigError, match=message):
        vmrig.parse_modules(tmp_path)
        vmrig.allowed_taint(tmp_path)
        vmrig.suite_timeout(tmp_path)


@pytest.mark.parametrize("value", ["0", "-1", "two", "1.5"])
def test_bad_stress_scale_rejected_before_boot(tmp_path, monkeypatch, value):
    (tmp_path / "modules").write_text("decouple\n")
    monkeypatch.setenv("VM_STRESS_SCALE", value)
    with pytest.raises(vmrig.RigError, match="VM_STRESS_SCALE"):
        vmrig.run_suite(tmp_path, runs_dir=tmp_path / "runs")


def test_unknown_kernel_kind_rejected_before_boot(tmp_path, monkeypatch):
    (tmp_path / "modules").write_text("decouple\n")
    monkeypatch.setenv("VM_KERNEL", "fast")
    with pytest.raises(vmrig.RigError, match="VM_KERNEL='fast': want debian or debug"):
        vmrig.run_suite(tmp_path, runs_dir=tmp_path / "runs")


def test_debug_kernel_takes_its_own_module_builds(tmp_path, monkeypatch):
    monkeypatch.setenv("VM_KERNEL", "debug")
    assert vmrig.kmod_dir(tmp_path) == tmp_path / "vm-debug"
    monkeypatch.delenv("VM_KERNEL")
    assert vmrig.kmod_dir(tmp_path) == tmp_path


def test_initramfs_modules_built_into_the_kernel_need_no_file(tmp_path):
    """The debug kernel has virtio_pci built in; Debian's has it as a module."""
    (tmp_path / "modules.dep").write_text("kernel/fs/9p/9p.ko: kernel/net/9p/9pnet.ko\n"
                                          "kernel/net/9p/9pnet.ko:\n")
    (tmp_path / "modules.builtin").write_text("kernel/drivers/virtio/virtio_pci.ko\n")
    order = vmrig.module_load_order(tmp_path, ["virtio_pci", "9p"])
    assert [p.name for p in order] == ["9pnet.ko", "9p.ko"]
    with pytest.raises(vmrig.RigError, match="overlay"):
        vmrig.module_load_order(tmp_path, ["overlay"])


def test_missing_modules_file_rejected(tmp_path):
    with pytest.raises(vmrig.RigError, match="modules: missing"):
        vmrig.parse_modules(tmp_path)


def test_unknown_module_rejected_before_boot(tmp_path):
    (tmp_path / "modules").write_text("decouple\nno_such_module_anywhere\n")
    with pytest.raises(vmrig.RigError, match="no_such_module_anywhere"):
        vmrig.run_suite(tmp_path, runs_dir=tmp_path / "runs")


def test_failing_case_and_warning_load_fail_the_host_run(tmp_path):
    """End to end through the host's pytest: a failing inner case and a module
    whose load warns turn the run red, each reported as its own case."""
    junit = tmp_path / "junit.xml"
    env = dict(os.environ, VM_SUITES_DIR=str(SELFTEST), VM_STRESS_SCALE="2")
    r = subprocess.run(
        [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-p", "no:xdist",
         f"--junitxml={junit}", "--vm-suite", "faults", str(HERE / "conftest.py")],
        env=env, capture_output=True, text=True, cwd=vmrig.TOP, check=False)
    assert r.returncode == 1, r.stdout + r.stderr
    cases = {}
    for tc in ET.parse(junit).getroot().iter("testcase"):
        failure = tc.find("failure")
        cases[tc.get("name")] = failure.get("message", "") + (failure.text or "") \
            if failure is not None else None
    # junit keeps the last part of the node id as the case name
    assert set(cases) == {"vm-run", "modules-load", "test_passes", "test_fails",
                          "modules-unload", "kernel-log"}, cases
    assert cases["test_passes"] is None
    assert cases["modules-load"] is None and cases["modules-unload"] is None
    assert "deliberate failure" in cases["test_fails"]
    assert "vmtest_warn: deliberate warning" in cases["kernel-log"]
    assert "unexpected flags W" in cases["kernel-log"]


def test_module_that_does_not_load_fails_the_run(tmp_path):
    res = vmrig.run_suite(SELFTEST / "badload", runs_dir=tmp_path)
    assert res.finished and res.failed()
    assert [(n, ok) for n, ok, _ in res.load] == [("decouple", False)]
    assert "unknown parameter 'no_such_param' ignored" in res.load_problem()
    assert res.cases == {}
    assert [(n, ok) for n, ok, _ in res.unload] == [("decouple", True)]
