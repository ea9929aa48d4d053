"""A checkout or build tree under /tmp is refused at once: the test namespace,
the test rigs and the VM guest each put a private /tmp over it.

The suites themselves run inside such a namespace, so /tmp here is already a
private tmpfs: the fixture tree made below never reaches the host's /tmp.
"""
import os
import shutil
import subprocess
import uuid
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[3]


def outside_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in ("IN_TEST_NS", "BUILD_DIR")}
    env.update(extra)
    return env


@pytest.fixture
def clone_under_tmp():
    top = Path("/tmp") / f"clone-{uuid.uuid4().hex[:8]}"
    (top / "scripts").mkdir(parents=True)
    shutil.copy(REPO / "scripts" / "in-test-ns.sh", top / "scripts")
    shutil.copy(REPO / "Makefile", top)
    yield top
    shutil.rmtree(top)


@pytest.mark.parametrize("how", ["script", "make test"])
def test_checkout_under_tmp_is_refused_before_anything_runs(clone_under_tmp, how):
    top = clone_under_tmp
    marker = top / "ran"
    if how == "script":
        cmd = [str(top / "scripts" / "in-test-ns.sh"), "touch", str(marker)]
    else:
        # the refusal comes before deps and build, which would take minutes
        cmd = ["make", "-C", str(top), "test"]
    r = subprocess.run(cmd, cwd=top, env=outside_env(), capture_output=True, text=True, timeout=60)
    assert r.returncode != 0
    assert "lies under /tmp, which the tests replace with a private one" in r.stderr
    assert not marker.exists()
    assert not (top / "build").exists()


def test_build_tree_under_tmp_is_refused_too(tmp_path):
    build = Path("/tmp") / f"build-{uuid.uuid4().hex[:8]}"
    r = subprocess.run([str(REPO / "scripts" / "in-test-ns.sh"), "--check"],
                       env=outside_env(BUILD_DIR=str(build)), capture_output=True, text=True, timeout=30)
    assert r.returncode == 1
    assert f"{build} lies under /tmp" in r.stderr


def test_checkout_elsewhere_runs_with_a_fresh_tmp_and_run():
    if str(REPO.resolve()).startswith("/tmp/"):
        pytest.fail("this checkout lies under /tmp")
    probe = Path("/tmp") / f"outer-{uuid.uuid4().hex[:8]}"
    probe.write_text("outer tmp\n")
    try:
        r = subprocess.run([str(REPO / "scripts" / "in-test-ns.sh"), "/bin/bash", "-c",
                            f"test ! -e {probe} && ls -A /run && pwd"],
                           cwd=REPO, env=outside_env(), capture_output=True, text=True, timeout=30)
    finally:
        probe.unlink()
    assert r.returncode == 0, r.stderr
    *run_entries, cwd = r.stdout.split()
    assert cwd == str(REPO)
    # only what the script and mount(8) itself made there
    assert {"lock", "netns"} <= set(run_entries) <= {"lock", "netns", "mount"}, run_entries
