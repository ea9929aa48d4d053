"""Host side of the VM rig: every suite under tests/vm/suites/ becomes one group of
host test cases, backed by one VM boot.

The suites' own files are never collected by this (host) pytest run: they run
inside the VM. Their case ids are learned by a separate collect-only run on the
host (vmrig.collect_cases), so each inner case shows up here as
  tests/vm/suites/<suite>::<file>::<case>
next to four checks of the run itself: vm-run, modules-load, modules-unload and
kernel-log. All of a suite's cases share one node-id prefix, so pytest-xdist's
--dist loadfile keeps a suite on one worker (one boot) and spreads suites.
"""
import sys
import traceback
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "lib"))
import vmrig  # noqa: E402

# Inner suites (and the rig's self-test suites) run only inside the VM.
collect_ignore_glob = ["suites/*", "selftest/*"]

_runs = {}


def pytest_addoption(parser):
    parser.addoption("--vm-suite", action="append", default=[], metavar="NAME",
                     help="collect only this VM suite (repeatable)")


def pytest_collect_file(file_path, parent):
    if file_path == HERE / "conftest.py":
        rel = HERE.relative_to(parent.config.rootpath).as_posix()
        return VmSuites.from_parent(parent, path=file_path, nodeid=f"{rel}/suites")
    return None


class VmFailure(Exception):
    pass


class VmSuites(pytest.File):
    def collect(self):
        wanted = self.config.getoption("--vm-suite")
        have = sorted(p.name for p in vmrig.SUITES_DIR.iterdir()
                      if p.is_dir() and not p.name.startswith(("_", ".")))
        for name in wanted:
            if name not in have:
                raise pytest.UsageError(f"--vm-suite {name}: no such suite in {vmrig.SUITES_DIR}")
        for name in have:
            if not wanted or name in wanted:
                yield VmSuite.from_parent(self, name=name, nodeid=f"{self.nodeid}/{name}")


class VmSuite(pytest.Collector):
    def collect(self):
        suite_dir = vmrig.SUITES_DIR / self.name
        try:
            vmrig.parse_modules(suite_dir)
            ids, error = vmrig.collect_cases(suite_dir)
        except vmrig.RigError as e:
            ids, error = [], str(e)
        self.case_ids = set(ids)
        if error:
            yield VmCheck.from_parent(self, name="collect", kind="collect", error=error)
            return
        yield VmCheck.from_parent(self, name="vm-run", kind="run")
        yield VmCheck.from_parent(self, name="modules-load", kind="load")
        for cid in ids:
            yield VmCase.from_parent(self, name=cid)
        yield VmCheck.from_parent(self, name="modules-unload", kind="unload")
        yield VmCheck.from_parent(self, name="kernel-log", kind="kernel")


def _suite_run(item):
    """The suite's VM run, made by the first of its cases that needs it."""
    suite = item.parent.name
    if suite not in _runs:
        try:
            _runs[suite] = vmrig.run_suite(vmrig.SUITES_DIR / suite)
        except vmrig.RigError as e:
            _runs[suite] = e
        except Exception:  # noqa: BLE001 - reported once, not retried per case
            _runs[suite] = vmrig.RigError(traceback.format_exc())
    res = _runs[suite]
    if isinstance(res, vmrig.RigError):
        raise VmFailure(f"VM rig could not run suite {suite}: {res}")
    return res


class _VmItem(pytest.Item):
    def repr_failure(self, excinfo, style=None):
        if isinstance(excinfo.value, VmFailure):
            return str(excinfo.value)
        return super().repr_failure(excinfo, style)

    def reportinfo(self):
        # A domain that the node id does not end with keeps pytest from turning
        # the dots of the inner file names into "::" when it prints the id.
        return self.path, None, f"{self.parent.name}::{self.name} (VM)"


class VmCheck(_VmItem):
    def __init__(self, *, kind, error=None, **kw):
        super().__init__(**kw)
        self.kind = kind
        self.error = error

    def runtest(self):
        if self.kind == "collect":
            raise VmFailure(self.error)
        res = _suite_run(self)
        if self.kind == "run":
            problem = res.vm_problem()
            strays = [f"{cid}:\n{c.text}" for cid, c in res.cases.items()
                      if cid not in self.parent.case_ids and c.outcome == "failed"]
            if strays:
                problem = (problem or "") + "\nfailures inside the VM outside the host's case list:\n" \
                    + "\n".join(strays)
        elif self.kind == "load":
            problem = res.load_problem() or (res.vm_problem() and not res.load
                                             and "modules were not loaded: VM failed")
        elif self.kind == "unload":
            problem = res.unload_problem() or (res.vm_problem() and "VM did not reach the unload step")
        else:
            problem = res.kernel_problem() or (res.vm_problem() and "VM did not finish; kernel log incomplete")
        if problem:
            raise VmFailure(f"{problem}\n(run directory {res.run_dir})")


class VmCase(_VmItem):
    def runtest(self):
        res = _suite_run(self)
        case = res.cases.get(self.name)
        if case is None:
            why = res.load_problem() or res.vm_problem() or "case did not run in the VM"
            log = res.run_dir / "pytest.log"
            tail = "\n".join(log.read_text(errors="replace").splitlines()[-30:]) if log.exists() else ""
            raise VmFailure(f"not run: {why}\n{tail}\n(run directory {res.run_dir})")
        if case.outcome == "skipped":
            pytest.skip(case.text or "skipped in the VM")
        if case.outcome == "failed":
            raise VmFailure(f"{case.text}\n(in the VM; run directory {res.run_dir})")
