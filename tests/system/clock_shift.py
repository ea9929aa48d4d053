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


FAKETIME_TSAN_SUPPRESSIONS = os.path.normpath(os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "tsan-faketime.supp"))


def faketime_sanitizer_env():
    """Variables to add to the environment of a child preloaded with
    libfaketime: under ThreadSanitizer (make test-tsan) that child reads the
    suppressions of the library's own faults, and no other process does."""
    options = os.environ.get("TSAN_OPTIONS")
    if options is None:
        return {}
    # The last setting of an option wins.
    return {"TSAN_OPTIONS": options + ":suppressions=" + FAKETIME_TSAN_SUPPRESSIONS}
