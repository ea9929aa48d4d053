"""The daemon killed with SIGKILL at random moments while devices join and
leave and nicknames are edited: after every kill the history file still parses
with uci, and every device whose event had completed is in it, with the last
nickname that was confirmed (or the one being written)."""
import random
import signal
import subprocess
import threading
import time

import lanrig

DEVICES = 10
ROUNDS = 5
# Seconds; the first refresh of the main loop comes 10 s after a start, so only
# some rounds see devices leave.
LONGEST_ROUND = 12.0


def crowd_mac(i):
    return f"02:6d:00:00:00:{i:02x}"


def crowd(rig):
    """DEVICES stations behind one port, each a macvlan with its own MAC and address."""
    c = rig.add_client(None, port="eth1")
    c.sh("sysctl -qw net.ipv4.conf.all.arp_ignore=1 net.ipv4.conf.all.arp_announce=2")
    cmds = []
    for i in range(DEVICES):
        cmds += [f"link add mv{i} link eth0 address {crowd_mac(i)} type macvlan mode bridge",
                 f"addr add 192.168.0.{100 + i}/32 dev mv{i}"]
    subprocess.run(["ip", "-n", c.ns, "-batch", "-"], input="\n".join(cmds) + "\n", text=True, check=True)
    return c


def toggle(rig, c, i, up):
    c.sh(f"ip link set mv{i} {'up' if up else 'down'}")
    if up:
        rig.neigh(f"192.168.0.{100 + i}", crowd_mac(i))


def call(rig, method, args):
    """A call that the kill cuts short gets no answer: the CLI gives up after 2 s."""
    r = rig.ubus_raw("-t", "2", "call", "client_mgmt", method, args)
    return lanrig.parse_ubus_output(r.stdout) if r.returncode == 0 else None


class Editors:
    """Callers setting nicknames side by side, so that the daemon is nearly always
    in the middle of rewriting the file when the kill comes."""

    def __init__(self, rig, rnd, macs, count=3):
        self.rig, self.rnd, self.macs = rig, rnd, macs
        self.lock = threading.Lock()
        self.confirmed, self.in_flight = {}, {}
        self.threads = [threading.Thread(target=self.run, args=(k,)) for k in range(count)]
        self.stop = False

    def run(self, k):
        edit = 0
        rng = random.Random()
        while not self.stop:
            with self.lock:
                free = [m for m in self.macs if m not in self.in_flight]
            if not free:
                time.sleep(0.01)
                continue
            mac = rng.choice(free)
            edit += 1
            name = f"r{self.rnd}w{k}e{edit}"
            with self.lock:
                self.in_flight[mac] = name
            reply = call(self.rig, "set_dev_nickname", f'{{"nickname":"{name}","device_mac":"{mac}"}}')
            with self.lock:
                if reply == {"code": 0}:
                    self.confirmed[mac] = name
                    del self.in_flight[mac]
                elif reply is None:
                    return  # the daemon is gone; the value may or may not have been written

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop = True
        for t in self.threads:
            t.join()


def test_kill_at_random_points_never_loses_a_completed_event(rig_factory):
    rng = random.Random()
    rig = rig_factory()
    stayer = rig.add_client(60, port="eth2")
    rig.learn(stayer)
    c = crowd(rig)
    for i in range(DEVICES // 2):
        toggle(rig, c, i, True)
    rig.start_ubusd()
    completed = set()  # MAC texts seen in the history: their event was written
    confirmed = {}     # MAC text -> last nickname the daemon confirmed
    edits = 0
    for rnd in range(ROUNDS):
        rig.start_daemon()
        daemon = rig.procs["lanclientd"]
        killer = threading.Timer(rng.uniform(0.3, LONGEST_ROUND), daemon.send_signal, [signal.SIGKILL])
        listed = [d["mac"] for d in rig.history()]
        completed.update(listed)
        killer.start()
        with Editors(rig, rnd, listed) as editors:
            while daemon.poll() is None:
                toggle(rig, c, rng.randrange(DEVICES), rng.random() < 0.6)
                seen = call(rig, "get_hist_list", '{"request_type":0}')
                if seen is None:
                    break
                completed.update(d["mac"] for d in seen)
                time.sleep(0.2)
        killer.cancel()
        daemon.wait(timeout=10)
        rig.procs.pop("lanclientd", None)
        assert daemon.returncode == -signal.SIGKILL, rig.output("lanclientd")
        confirmed.update(editors.confirmed)
        edits += len(editors.confirmed)

        sections = {s["mac"]: s for s in rig.history_sections()}  # fails if uci cannot parse it
        for mac in completed:
            hex12 = mac.replace("-", "")
            assert hex12 in sections, f"round {rnd}: {mac} lost; file:\n{rig.uci_show()[1]}"
            if mac in confirmed:
                allowed = {confirmed[mac], editors.in_flight.get(mac)}
                assert sections[hex12].get("nickname") in allowed, (rnd, mac, sections[hex12], allowed)
    assert completed, "no device ever reached the history"
    assert edits, "no nickname was ever confirmed"
