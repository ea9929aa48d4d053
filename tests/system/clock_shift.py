"""Offsets for a child whose wall clock a test moves with libfaketime through a
timestamp file. The date sweep (scripts/date-sweep.sh) runs every process of a
test under an offset of its own, FAKETIME="+Ns": a child must then drop that
variable, which would win over its file, and its file must hold the sweep's
offset plus the test's own step, so that the child's clock still moves from the
test's clock and not from the real one."""
import os
import re


def inherited_offset():
    """Seconds the test itself is shifted by (0 outside a sweep)."""
    text = os.environ.get("FAKETIME", "").strip()
    if not text:
        return 0
    m = re.fullmatch(r"([+-]?\d+)s?", text)
    if not m:
        raise ValueError(f"FAKETIME={text!r}: only an offset in seconds can be stepped on from here")
    return int(m.group(1))


def offset_text(seconds):
    """The timestamp file's line for a child `seconds` ahead of the test's clock."""
    return "%+d\n" % (inherited_offset() + seconds)
