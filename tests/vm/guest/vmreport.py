"""pytest plugin of the VM rig (loaded with -p vmreport).

Inside the VM it appends one JSON line per test phase to $VM_RESULTS, written
and flushed as each phase ends, so a suite cut short by a hang or a panic still
leaves the results of the cases that ran. On the host, with $VM_COLLECT_OUT set,
it writes the collected test ids there instead (the host's case list).
"""
import json
import os


def pytest_collection_finish(session):
    out = os.environ.get("VM_COLLECT_OUT")
    if out:
        with open(out, "w") as f:
            json.dump([item.nodeid for item in session.items], f)


def pytest_runtest_logreport(report):
    path = os.environ.get("VM_RESULTS")
    if not path:
        return
    if report.when != "call" and report.outcome == "passed":
        return
    if report.skipped and isinstance(report.longrepr, tuple):
        text = report.longrepr[2]       # (file, line, reason)
    else:
        text = report.longreprtext if report.failed else ""
    rec = {"nodeid": report.nodeid, "when": report.when, "outcome": report.outcome,
           "seconds": round(report.duration, 3), "text": text}
    with open(path, "a") as f:
        f.write(json.dumps(rec) + "\n")
        f.flush()
        os.fsync(f.fileno())


def pytest_collectreport(report):
    path = os.environ.get("VM_RESULTS")
    if path and report.failed:
        rec = {"nodeid": "collect::" + report.nodeid, "when": "collect",
               "outcome": "failed", "seconds": 0, "text": report.longreprtext}
        with open(path, "a") as f:
            f.write(json.dumps(rec) + "\n")
