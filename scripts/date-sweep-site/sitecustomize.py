"""Loaded by every Python of a date sweep (scripts/date-sweep.sh puts this
directory first on PYTHONPATH). libfaketime, which shifts the wall clock of the
sweep's processes, answers the absolute monotonic clock_nanosleep that
time.sleep makes with EINVAL; a select with a time-out sleeps the same time on
the real monotonic clock."""
import select
import time


def _sleep(seconds):
    if seconds < 0:
        raise ValueError("sleep length must be non-negative")
    select.select([], [], [], seconds)


time.sleep = _sleep
