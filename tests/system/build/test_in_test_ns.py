"""The test namespace keeps a checkout that lies under /tmp reachable.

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


@pytest.fixture
def clone_under_tmp():
    top = Path("/tmp") / f"clone-{uuid.uuid4().hex[:8]}"
    (top / "scripts").mkdir(parents=True)
    shutil.copy(REPO / "scripts" / "in-test-ns.sh", top / "scripts")
    (top / "build").mkdir()
    (top / "build" / "marker").write_text("kept\n")
    outside = Path("/tmp") / f"outside-{uuid.uuid4().hex[:8]}"
    outside.write_text("host tmp\n")
    yield top, outside
    shutil.rmtree(top)
    outside.unlink()


def run_inside(top, script, cwd, **env):
    full = {k: v for k, v in os.environ.items() if k != "IN_TEST_NS"}
    full.update(env)
    return subprocess.run([str(top / "scripts" / "in-test-ns.sh"), "/bin/bash", "-c", script],
                          cwd=cwd, env=full, capture_output=True, text=True, timeout=30)


def test_checkout_build_tree_and_cwd_stay_reachable_while_tmp_is_fresh(clone_under_tmp):
    top, outside = clone_under_tmp
    script = f"""
        set -e
        pwd
        cat "$BUILD_DIR/marker"
        cat marker
        test ! -e {outside} && echo outside-hidden
        touch /tmp/made-inside
    """
    r = run_inside(top, script, cwd=top / "build", BUILD_DIR=str(top / "build"), TMPDIR=str(top / "build"))
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == [str(top / "build"), "kept", "kept", "outside-hidden"]
    # what the inner command put in its /tmp stays there
    assert not Path("/tmp/made-inside").exists()
    assert sorted(p.name for p in top.iterdir()) == ["build", "scripts"]


def test_checkout_outside_tmp_is_left_alone():
    r = subprocess.run([str(REPO / "scripts" / "in-test-ns.sh"), "/bin/bash", "-c", "ls -A /tmp | wc -l; pwd"],
                       cwd=REPO, env={k: v for k, v in os.environ.items() if k not in ("IN_TEST_NS", "TMPDIR", "BUILD_DIR")},
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    count, cwd = r.stdout.split()
    if not str(REPO.resolve()).startswith("/tmp/"):
        assert count == "0"
    assert cwd == str(REPO.resolve())
