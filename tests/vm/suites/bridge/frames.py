"""Raw frames from a client namespace with scapy (run there as a script):
each probe is sent and the frames coming back to the client are caught.

    python3 frames.py IFACE PROBES_JSON  ->  JSON list, per probe, of the
    answers seen (summary dicts of their TCP segments)

A probe is {"frame": hex of a whole frame (or a list of frames), "sport": n}:
the answers are TCP segments to that source port."""
import json
import sys
import time

from scapy.all import AsyncSniffer, Dot1AD, Dot1Q, Ether, TCP, conf, sendp  # noqa: F401

conf.verb = 0


def answer(p):
    t = p[TCP]
    tags = [layer.vlan for layer in (p.getlayer(Dot1AD), p.getlayer(Dot1Q)) if layer]
    payload = bytes(t.payload)
    return {"flags": str(t.flags), "sport": t.sport, "seq": t.seq, "ack": t.ack,
            "options": [list(map(str, o)) for o in t.options], "tags": tags,
            "payload": payload.decode("latin-1")}


def main():
    iface, probes = sys.argv[1], json.loads(sys.argv[2])
    results = []
    for probe in probes:
        frames = probe["frame"] if isinstance(probe["frame"], list) else [probe["frame"]]
        sport = probe.get("sport", 0)
        sn = AsyncSniffer(iface=iface, store=True,
                          lfilter=lambda p, s=sport: TCP in p and p[TCP].dport == s and s)
        sn.start()
        time.sleep(0.3)
        for f in frames:
            sendp(Ether(bytes.fromhex(f)), iface=iface)
        time.sleep(probe.get("wait", 1.0))
        got = sn.stop() or []
        results.append([answer(p) for p in got if p[TCP].sport != sport])
    print(json.dumps(results))


main()
