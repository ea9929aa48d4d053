"""Parallel callers of client_mgmt "get" at random moments, for the load test and
the load benchmark. Runs inside the rig's sandbox:

    python3 load_callers.py <bus socket> <plan.json>

The plan holds "callers", "seconds", "pause_ms" (the mean time between the
random arrivals of each caller's calls) and "clients": ip -> the exact entry "get"
must show for it, with "steady" true for clients that are always there (the
others come and go). With "method" "get_ARP" the callers call that instead and
only the call's success is checked. Prints one JSON object: every call's latency in ms, the
calls that failed and the replies that were wrong (both with the reason)."""
import json
import random
import socket
import struct
import sys
import multiprocessing
import time

import ubus_wire as w

FIELDS = ("hostname", "ip", "mac", "wire_type", "guest", "device_type")
CALL_TIMEOUT_S = 30


def entries(reply):
    out = []
    for name, btype, value in reply:
        if name != "" or btype != w.T_TABLE:
            raise ValueError(f"not an unnamed table: {name!r} type {btype}")
        out.append({k: v for k, _, v in value})
    return out


def check(listing, clients):
    """The reason a listing is wrong, or None."""
    seen = set()
    for e in listing:
        ip = e.get("ip")
        want = clients.get(ip)
        if want is None:
            return f"unknown client {e}"
        if ip in seen:
            return f"{ip} listed twice"
        seen.add(ip)
        got = {k: e.get(k) for k in FIELDS}
        expected = {k: want[k] for k in FIELDS}
        if got != expected:
            return f"{ip}: {got} != {expected}"
    missing = sorted(ip for ip, c in clients.items() if c["steady"] and ip not in seen)
    return f"steady clients missing: {missing}" if missing else None


def caller(sock_path, plan, end, results):
    rnd = random.Random()
    lat, failed, wrong = [], [], []
    try:
        bus = w.Bus(sock_path)
        bus.sock.settimeout(CALL_TIMEOUT_S)
        obj = bus.lookup("client_mgmt")
    except Exception as e:  # noqa: BLE001 - every failure is a result here
        results.put({"latencies_ms": [], "failed": [f"connect: {e!r}"], "wrong": []})
        return
    method = plan.get("method", "get")
    args = {"request_type": 0} if method == "get" else {}
    payload = (w.attr(w.A_OBJID, struct.pack(">I", obj)) + w.attr(w.A_METHOD, method.encode() + b"\0")
               + w.attr(w.A_DATA, w.encode_args(args)))
    # Arrivals at random moments, drawn ahead and independent of how long calls
    # take: a call that cannot start at its moment waits, and that wait counts.
    t0 = time.monotonic()
    while True:
        t0 += rnd.expovariate(1000.0 / plan["pause_ms"])
        if t0 >= end:
            break
        time.sleep(max(0.0, t0 - time.monotonic()))
        try:
            status, replies = bus.request(w.INVOKE, obj, payload)
        except (OSError, EOFError, socket.timeout) as e:
            failed.append(f"call: {e!r}")
            break
        lat.append((time.monotonic() - t0) * 1000)
        if status != 0 or len(replies) != 1:
            failed.append(f"status {status}, {len(replies)} replies")
            continue
        if method != "get":
            continue
        try:
            reason = check(entries(w.decode_blobmsg(replies[0].get(w.A_DATA, b""))), plan["clients"])
        except ValueError as e:
            reason = str(e)
        if reason:
            wrong.append(reason)
    results.put({"latencies_ms": lat, "failed": failed, "wrong": wrong})


def main():
    sock_path, plan_path = sys.argv[1:3]
    with open(plan_path) as f:
        plan = json.load(f)
    # One process per caller: decoding replies must not queue the callers behind
    # one interpreter lock, or the figures would measure Python.
    results = multiprocessing.Queue()
    end = time.monotonic() + plan["seconds"]
    procs = [multiprocessing.Process(target=caller, args=(sock_path, plan, end, results))
             for _ in range(plan["callers"])]
    for p in procs:
        p.start()
    out = {"latencies_ms": [], "failed": [], "wrong": []}
    for _ in procs:
        part = results.get(timeout=plan["seconds"] + 2 * CALL_TIMEOUT_S)
        for k in out:
            out[k] += part[k]
    for p in procs:
        p.join()
    print(json.dumps(out))


if __name__ == "__main__":
    main()
