"""conflicttip with curl: the 503 page once on an established connection
to the old address, the report, the finish by the client's FIN (with
strict and with liberal TCP window tracking) or by the timer, and the
on/off switch."""
import os
import subprocess
import time

import pytest

import loginnet as L

TIP_PATH = "/conflict.html"
FINISH_SECONDS = 3000 / 250 + 1   # 3000 ticks; Debian's kernel runs at 250 Hz


def load_tip(*extra):
    L.load("loginlib")
    L.load("conflicttip", f"conflict_ip={L.CONFLICT_IP}", f"qz_domain={L.NAME}",
           f"qz_tips_path={TIP_PATH}", *extra)


def report():
    with open(L.PROC_TIP, newline="") as f:
        return f.read()


def tip_page(out):
    return (out.startswith("HTTP/1.1 503 Service Unavailable\r\nConnection: Close\r\n")
            and f'window.location.href = "http://{L.NAME}{TIP_PATH}";' in out)


def passed(lan, path):
    rc, out = lan.curl(f"http://{L.CONFLICT_IP}{path}")
    return rc == 0 and "router web server" in out and (L.CONFLICT_IP, path) in lan.web_seen


@pytest.mark.parametrize("conntrack", [0, 1], ids=["strict", "liberal"], indirect=True)
def test_page_once_then_the_clients_fin_finishes(lan, conntrack):
    load_tip()
    assert report() == "0.0.0.0  fail\r\n"
    rc, out = lan.curl(f"http://{L.CONFLICT_IP}/setup")
    assert rc == 0 and tip_page(out), out
    assert (L.CONFLICT_IP, "/setup") not in lan.web_seen
    assert report() == f"{L.CONFLICT_IP} /setup success\r\n"
    # the module acknowledged curl's FIN: no socket is left waiting for it
    time.sleep(0.5)
    assert L.sockets_in_state("lc1", "last-ack", f"{L.CONFLICT_IP}:80") == []
    # finished well before the timer: the next request passes
    assert passed(lan, "/again")
    assert report() == f"{L.CONFLICT_IP} /setup success\r\n"


def test_finishes_by_itself_when_the_client_never_closes(lan, conntrack):
    load_tip()
    script = (
        "import socket,sys,time\n"
        f"s=socket.create_connection(('{L.CONFLICT_IP}',80),timeout=5)\n"
        "s.sendall(b'GET /hold HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n')\n"
        "data=b''\n"
        "while True:\n  d=s.recv(4096)\n  if not d: break\n  data+=d\n"
        "print(data[:12].decode())\n"
        f"time.sleep({FINISH_SECONDS})\n"
        "s.close()\n")
    out = L.ns_run("lc1", "/usr/bin/python3", "-c", script, timeout=60).stdout
    assert out.strip() == "HTTP/1.1 503"
    # stage 4 came from the timer: the late FIN is no longer answered
    time.sleep(0.5)
    assert len(L.sockets_in_state("lc1", "last-ack", f"{L.CONFLICT_IP}:80")) == 1
    assert report() == f"{L.CONFLICT_IP} /hold success\r\n"
    assert passed(lan, "/later")


def test_switch_long_path_and_no_restart(lan, conntrack):
    load_tip()
    assert L.proc_write(L.PROC_TIP, b"off\n") == 4
    assert passed(lan, "/while-off")
    assert report() == "0.0.0.0  fail\r\n"
    assert L.proc_write(L.PROC_TIP, b"on") == 2
    # no space within 128 characters after "GET ": reported as "/"
    rc, out = lan.curl(f"http://{L.CONFLICT_IP}/{'a' * 200}")
    assert rc == 0 and tip_page(out), out
    assert report() == f"{L.CONFLICT_IP} / success\r\n"
    time.sleep(0.3)
    assert L.proc_write(L.PROC_TIP, b"off") == 3
    assert L.proc_write(L.PROC_TIP, b"on") == 2
    assert passed(lan, "/after"), "writing on never restarts a delivered tip"
    # anyone reads, only an administrator switches
    assert oct(os.stat(L.PROC_TIP).st_mode & 0o777) == "0o666"
    r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                        "/usr/bin/python3", "-c",
                        "import os\n"
                        f"print(open('{L.PROC_TIP}').read().split()[0])\n"
                        f"fd=os.open('{L.PROC_TIP}',os.O_WRONLY)\n"
                        "try:\n  os.write(fd,b'off')\nexcept OSError as e:\n  print(e.errno)\n"],
                       capture_output=True, text=True)
    assert r.stdout.split() == [L.CONFLICT_IP, "1"], r
