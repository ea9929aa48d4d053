"""Self-test of the VM rig's hard timeout (its own file, so it runs beside the
other self-tests): a hung suite is cut off, fails the run and keeps the results
of the cases that finished before the hang."""
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "lib"))
import vmrig  # noqa: E402


def test_hung_vm_is_cut_off_and_keeps_earlier_results(tmp_path):
    res = vmrig.run_suite(HERE / "selftest" / "hang", runs_dir=tmp_path, timeout=75)
    assert res.timed_out and not res.finished and res.failed()
    assert "did not finish within its timeout" in res.vm_problem()
    assert res.cases["test_hang.py::test_before_the_hang"].outcome == "passed"
    assert "test_hang.py::test_hangs" not in res.cases
