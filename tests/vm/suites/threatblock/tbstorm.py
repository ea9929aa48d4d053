"""One process of a stress case's storm (run by vmstress.Storm):

  tbstorm.py netlink COUNT INDEX   COUNT random rule-channel requests: adds,
                                   deletes, dumps paged to their end, the
                                   counter and clears; every answer's status
                                   must be one its type can give
  tbstorm.py proc SECONDS INDEX    reads the three /proc files and writes
                                   commands for SECONDS; a module that is
                                   unloaded meanwhile is not an error

Prints a one-line summary."""
import errno
import os
import random
import sys
import time
from pathlib import Path

import tbnet

# the addresses rules go to: a handful of hosts in a few buckets, so that
# adds refresh, deletes find and chains share rules
HOSTS = [f"10.200.{b}.{h}" for b in (1, 3) for h in (5, 6, 7, 9)] + ["10.77.2.200"]
ALLOWED = {2: {0, 506}, 3: {0, 503}, 102: {507, 555}, 103: {507, 555}, 104: {555},
           105: {0}, 106: {0}, 1: {0}, 101: {0}}


def netlink(count, index):
    rng = random.Random(index)
    seen = {}
    with tbnet.Channel(timeout=30) as c:
        for _ in range(count):
            kind = rng.choice([2, 2, 2, 3, 3, 102, 103, 104, 105, 106, 1, 101])
            if kind in (2, 3):
                payload = tbnet.rule_msg(dst=rng.choice(HOSTS),
                                         src=rng.choice([None, "10.77.1.2"]),
                                         aging=rng.choice([0, 1, 0xFFFF]), cat=rng.choice([0, 0x1000]),
                                         text=b"storm")
            else:
                payload = bytes(272 * rng.choice([0, 1, 3]) + 4)
            status = c.request(kind, payload)[0]
            assert status in ALLOWED[kind], (kind, status)
            seen[status] = seen.get(status, 0) + 1
            # a dump once begun is paged to its end
            while kind in (102, 103) and status == 507:
                status = c.request(kind, bytes(272 * 4))[0]
                assert status in ALLOWED[kind], (kind, status)
    print(f"netlink {index}: {sorted(seen.items())}")


def proc(seconds, index):
    rng = random.Random(index)
    end = time.monotonic() + seconds
    reads = writes = gone = 0
    while time.monotonic() < end:
        name = rng.choice(["block_rule", "block_log", "block_insight"])
        try:
            if rng.random() < 0.5:
                text = (tbnet.PROC / name).read_text()
                assert name == "block_insight" or text.startswith("rule.srcip"), text[:80]
                reads += 1
            else:
                cmd = rng.choice("fcmpdSS" if name == "block_rule" else "f")
                fd = os.open(tbnet.PROC / name, os.O_WRONLY)
                try:
                    assert os.write(fd, cmd.encode() + b"\n") == 2
                finally:
                    os.close(fd)
                writes += 1
        except OSError as e:
            if e.errno not in (errno.ENOENT, errno.EIO):
                raise
            gone += 1
            time.sleep(0.01)
    print(f"proc {index}: {reads} reads, {writes} writes, {gone} while unloaded")


if __name__ == "__main__":
    mode, amount, idx = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    (netlink if mode == "netlink" else proc)(amount, idx)
