"""The block log after real hits: /proc/block/block_log and block_insight,
the paged dumps, the security counter and the clears over the rule channel."""
import struct
import time

import pytest

import tbnet
import vmkmod

N = tbnet.Net
LOG_HEADER = ("rule.srcip\t\t\t\trule.dstip\t\t\t\trule.srcport\trule.dstport\trule.protocol\t"
              "srcip\t\t\t\t\tdstip\t\t\t\t\ttime\t\t\treason\n")
MAC = N.CLIENT_MAC.upper().replace(":", "-")


def hit(net, dst, port=5000):
    assert not net.tcp(dst, port, timeout=tbnet.BLOCK_WAIT)


@pytest.fixture
def one_utc_day():
    """The guest's clock at noon UTC of its day while the test runs: a test that
    expects all its hits on today's list must not see a midnight between them."""
    wall, mono = time.time(), time.monotonic()
    set_clock(int(wall) // 86400 * 86400 + 43200)
    try:
        yield
    finally:
        set_clock(wall + (time.monotonic() - mono))


def test_log_and_insight_after_hits(net, chan, one_utc_day):
    assert chan.add(dst=N.SERVER4[1], cat=0x1, text=b"adult") == 0       # filter
    assert chan.add(dst=N.SERVER4[2], cat=0x2000, text=b"phish") == 0    # phishing, security
    assert chan.add(dst=N.SERVER4[3], cat=0x1000, text=b"virus") == 0    # malware: not in insight
    log = vmkmod.KernelLog()
    for dst in N.SERVER4[1:]:
        hit(net, dst)
    hit(net, N.SERVER4[1], 5001)  # same rule and client within a minute: no new entry

    text = (tbnet.PROC / "block_log").read_text()
    assert text.startswith(LOG_HEADER)
    rows = [r.split("\t") for r in text.splitlines()[1:]]
    assert len(rows) == 3, text
    reasons = [r[-1] for r in rows]
    assert reasons == ["malware", "phishing", "filter"], reasons  # newest first
    assert all(N.CLIENT4 in " ".join(r) for r in rows)
    assert "security log increase to 2..." in log.text()

    assert (tbnet.PROC / "block_insight").read_text() == (
        f"2\n0 phish 1 {MAC}\n1 adult 1 {MAC}\n")

    status, _, payload = chan.request(104, bytes(4))
    assert (status, struct.unpack("=I", payload[:4])[0]) == (555, 2)

    # three records through a one-record area: 507, 507, 555
    statuses, texts = [], []
    for _ in range(3):
        status, _, payload = chan.request(102, bytes(272))
        statuses.append(status)
        t, reason = struct.unpack_from("=II", payload)
        texts.append((payload[14:].split(b"\0")[0].decode(), reason, payload[8:14].hex(":")))
        assert t > 1700000000
    assert statuses == [507, 507, 555]
    assert texts == [("virus", 2, N.CLIENT_MAC), ("phish", 3, N.CLIENT_MAC),
                     ("adult", 1, N.CLIENT_MAC)]

    status, _, payload = chan.request(103, bytes(8))
    assert (status, payload) == (555, bytes(8)), "no earlier days yet"

    assert chan.request(106)[0] == 0
    assert struct.unpack("=I", chan.request(104, bytes(4))[2][:4])[0] == 0
    assert len((tbnet.PROC / "block_log").read_text().splitlines()) == 4, "today's stay"
    assert chan.request(105)[0] == 0
    assert (tbnet.PROC / "block_log").read_text() == LOG_HEADER
    assert (tbnet.PROC / "block_insight").read_text() == ""


def test_ipv6_hit_logged(net, chan):
    assert chan.add(src=N.CLIENT6, dst=N.SERVER6[1], v6=True, cat=0x1, text=b"six") == 0
    assert not net.tcp(N.SERVER6[1], timeout=tbnet.BLOCK_WAIT)
    rows = (tbnet.PROC / "block_log").read_text().splitlines()[1:]
    assert len(rows) == 1
    assert "fd77:0001:0000:0000:0000:0000:0000:0002" in rows[0]
    assert rows[0].endswith("\tfilter")


def test_log_clear_commands(net, chan):
    assert chan.add(dst=N.SERVER4[1], cat=0x1, text=b"adult") == 0
    for name in ("block_log", "block_insight"):
        hit(net, N.SERVER4[1])
        assert len((tbnet.PROC / "block_log").read_text().splitlines()) == 2
        log = vmkmod.KernelLog()
        tbnet.command(name, "x")
        assert "bad cmd x." in log.text()
        assert len((tbnet.PROC / "block_log").read_text().splitlines()) == 2
        tbnet.command(name, "f")
        assert (tbnet.PROC / "block_log").read_text() == LOG_HEADER


def set_clock(seconds):
    tbnet.run("date", "-u", "-s", f"@{int(seconds)}")


def hit_at(net, dst, seconds):
    """Sets the clock, then hits dst; the guest's seconds around the hit."""
    set_clock(seconds)
    before = int(time.time())
    hit(net, dst)
    return range(before, int(time.time()) + 1)


def log_stamp(seconds):
    """The module's own date format, "%d-%2d-%-2d %2d:%02d:%02d" in UTC: one-digit
    months are padded on the left, one-digit days on the right."""
    t = time.gmtime(seconds)
    return "%d-%2d-%-2d %2d:%02d:%02d" % (t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec)


def test_first_hit_after_midnight_moves_the_day_to_history(net, chan):
    assert chan.add(dst=N.SERVER4[1], cat=0x1, text=b"day") == 0
    wall, mono = time.time(), time.monotonic()
    midnight = (int(wall) // 86400 + 1) * 86400
    try:
        before = hit_at(net, N.SERVER4[1], midnight - 30)
        # More than a minute later, or it would be a duplicate of the first.
        after = hit_at(net, N.SERVER4[1], max(midnight + 40, before[-1] + 62))
    finally:
        set_clock(wall + (time.monotonic() - mono))
    status, _, payload = chan.request(102, bytes(2 * tbnet.RECORD))
    times = [struct.unpack_from("=I", payload, i * tbnet.RECORD)[0] for i in range(2)]
    assert status == 555 and times[0] in after and times[1] in before, (times, after, before)
    assert times[1] < midnight < times[0]
    rows = (tbnet.PROC / "block_log").read_text().splitlines()[1:]
    assert len(rows) == 1, rows
    assert rows[0].endswith("\t" + log_stamp(times[0]) + "\tfilter"), rows[0]

    status, _, payload = chan.request(103, bytes(2 * tbnet.RECORD))
    assert status == 555
    assert struct.unpack_from("=I", payload)[0] == times[1]
    assert payload[tbnet.RECORD:] == bytes(tbnet.RECORD), "one earlier record"
