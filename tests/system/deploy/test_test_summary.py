"""The closing summary of the test driver (scripts/test-summary.sh): counts
over ctest and pytest runners, skips listed with their reasons, a runner that
died without its closing line counted as failed."""
import subprocess
from pathlib import Path

REPO = Path(__file__).resolve().parents[3]

CTEST_LOG = """\
1/3 Test #1: A.Runs ...........................   Passed    0.00 sec
2/3 Test #2: A.Skips ..........................***Skipped   0.00 sec
3/3 Test #3: A.Fails ..........................***Failed    0.00 sec

67% tests passed, 1 tests failed out of 3

Total Test time (real) =   0.01 sec

The following tests did not run:
\t  2 - A.Skips (Skipped)

The following tests FAILED:
\t  3 - A.Fails (Failed)
"""

LAST_TEST_LOG = """\
2/3 Testing: A.Skips
2/3 Test: A.Skips
Command: "/b/t" "--gtest_filter=A.Skips"
Output:
----------------------------------------------------------
Running main() from gtest_main.cc
[ RUN      ] A.Skips
t.cpp:2: Skipped
needs a thing
[  SKIPPED ] A.Skips (0 ms)
<end of output>
"""

PYTEST_LOG = """\
=========================== short test summary info ============================
SKIPPED [1] tests/system/ubus/test_x.py:12: ubusd not found: a build against installed libraries needs the router's ubusd on PATH
FAILED tests/system/x/test_y.py::test_z - assert 0
============= 4 passed, 1 failed, 1 skipped, 1 error in 3.21s ==============
"""


def summary(logs, *runners):
    r = subprocess.run([str(REPO / "scripts" / "test-summary.sh"), str(logs), *runners],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return r.stdout.splitlines()


def test_counts_and_skip_reasons_over_ctest_and_pytest(tmp_path):
    logs = tmp_path / "logs"
    logs.mkdir()
    unit = tmp_path / "unit"
    (unit / "Testing" / "Temporary").mkdir(parents=True)
    (unit / "Testing" / "Temporary" / "LastTest.log").write_text(LAST_TEST_LOG)
    (logs / "unit.log").write_text(CTEST_LOG)
    (logs / "unit.rc").write_text("8\n")
    (logs / "system.log").write_text(PYTEST_LOG)
    (logs / "system.rc").write_text("1\n")
    out = summary(logs, f"unit={unit}", "armhf=/nonexistent", "system")
    assert out[-1] == "5 passed, 3 failed, 2 skipped"
    assert "  unit: A.Skips: needs a thing" in out
    assert ("  system: tests/system/ubus/test_x.py:12: ubusd not found: a build against installed "
            "libraries needs the router's ubusd on PATH") in out
    # the runners' own closing lines come first, a runner without a log is left out
    assert out[1] == "67% tests passed, 1 tests failed out of 3"
    assert not [line for line in out if "armhf" in line]


def test_runner_without_closing_line_counts_as_failed_unless_it_succeeded(tmp_path):
    logs = tmp_path / "logs"
    logs.mkdir()
    (logs / "fuzz.log").write_text("Segmentation fault\n")
    (logs / "fuzz.rc").write_text("139\n")
    (logs / "system.log").write_text("no system tests\n")
    (logs / "system.rc").write_text("0\n")
    out = summary(logs, f"fuzz={tmp_path}", "system")
    assert "fuzz: no summary line (exit 139)" in out
    assert "system: no summary line (exit 0)" in out
    assert out[-1] == "0 passed, 1 failed, 0 skipped"
    assert "skipped tests and why:" not in out
