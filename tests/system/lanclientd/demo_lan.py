"""The `make demo` LAN: a router namespace with br-lan, a DHCP server (dnsmasq)
naming the clients that ask with a host name, the bus daemon and lanclientd.
Clients join and leave; after each change the client_mgmt "get" reply is printed
as the ubus CLI shows it. After the first round it shows the device history
("get_hist_list" and `uci show history_list`), gives the laptop a nickname and
restarts lanclientd, which keeps it. Runs until Ctrl-C on a terminal, a bounded
number of rounds otherwise. With --keep the clients join and then the LAN stays
as it is until Ctrl-C (or SIGTERM), for calls from another shell.

While it runs, `make demo-shell` (scripts/demo-shell.sh) opens a shell in the
router's namespaces, where `ubus` reaches the demo's bus; the demo writes what
that shell needs to <build dir>/tmp/demo-shell.
Usage: demo_lan.py [--keep] <build dir>"""
import os
import shlex
import shutil
import signal
import sys
import tempfile
import time

ARGS = [a for a in sys.argv[1:] if a != "--keep"]
KEEP = "--keep" in sys.argv[1:]
BUILD = os.path.abspath(ARGS[0] if ARGS else "build")
os.environ["BUILD_DIR"] = BUILD
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lanrig  # noqa: E402
import test_dhcp  # noqa: E402  (the DHCP client script)

ROUNDS_WITHOUT_TERMINAL = 6
SHELL_DIR = os.path.join(BUILD, "tmp", "demo-shell")
# In the router's namespace: commands of the demo shell, first on its PATH.
DEMO_BIN = "/run/demo-bin"

UBUS_WRAPPER = """#!/bin/sh
# The demo's bus: lanclientd publishes client_mgmt on {socket}.
exec {ubus} -s {socket} "$@"
"""

CLIENT_HELPER = """#!/bin/sh
# demo-client list | leave NAME | back NAME: a client stops answering ARP (it
# has left, as far as the router can tell) or answers again.
clients={bin}/clients
case "$1" in
list|"") cat "$clients"; exit 0 ;;
leave) value=8 ;;
back) value=0 ;;
*) echo "usage: demo-client list | leave NAME | back NAME" >&2; exit 2 ;;
esac
line=$(grep "^$2 " "$clients") || {{ echo "demo-client: no client $2 (demo-client list)" >&2; exit 2; }}
set -- $line
nsenter --net="$4" sh -c "sysctl -qw net.ipv4.conf.all.arp_ignore=$value net.ipv4.conf.eth0.arp_ignore=$value" &&
{{ [ "$value" = 0 ] && nsenter --net="$4" busybox ping -c1 -W1 {router} >/dev/null 2>&1; true; }}
"""


def say(text):
    print(f"\n=== {time.strftime('%H:%M:%S')} {text}", flush=True)


def show(rig, settle=None):
    if settle:
        lanrig.wait_for(settle, timeout=40, what="the table to follow the LAN")
    r = rig.ubus_raw("call", "client_mgmt", "get", '{"request_type":0}')
    print(f"$ ubus call client_mgmt get '{{\"request_type\":0}}'")
    print(r.stdout.rstrip() or "(no reply)", flush=True)
    show_events(rig)


events_shown = 0


def listen(rig):
    """`ubus listen` beside the daemon, from before it starts."""
    rig.spawn("listen", [lanrig.platform_tool("ubus"), "-s", lanrig.BUS_SOCKET, "listen", "client_mgmt.*"])


def show_events(rig):
    """The events the listener printed since the last look."""
    global events_shown
    lines = rig.output("listen", "out").splitlines()
    if len(lines) > events_shown:
        print("$ ubus listen 'client_mgmt.*'   (what it printed meanwhile)")
        print("\n".join(lines[events_shown:]), flush=True)
    events_shown = len(lines)


def show_history(rig, settle=None):
    if settle:
        lanrig.wait_for(settle, timeout=40, what="the history to follow the LAN")
    r = rig.ubus_raw("call", "client_mgmt", "get_hist_list", '{"request_type":0}')
    print(f"$ ubus call client_mgmt get_hist_list '{{\"request_type\":0}}'")
    print(r.stdout.rstrip() or "(no reply)")
    print("$ uci show history_list")
    print(rig.uci_show()[1].rstrip(), flush=True)


def history_status(rig, client):
    return rig.history_by_mac().get(lanrig.mac_text(client.mac), {}).get("connect_status")


def nickname_survives_a_restart(rig, laptop):
    mac = lanrig.mac_text(laptop.mac)
    say("the laptop gets a nickname")
    args = f'{{"nickname":"Anna\'s laptop","device_mac":"{mac}"}}'
    print(f"$ ubus call client_mgmt set_dev_nickname {shlex.quote(args)}")
    print(rig.ubus_raw("call", "client_mgmt", "set_dev_nickname", args).stdout.rstrip(), flush=True)
    time.sleep(0.2)
    show_events(rig)
    say("lanclientd is restarted: it loads the history file, and its first pass finds the "
        "devices again (a Reconnect each); the laptop keeps its nickname")
    rig.stop("lanclientd")
    rig.start_daemon(interval_ms=2000)
    show_history(rig)


def greet(client):
    """A little traffic from the client, as any device sends: the router learns it."""
    lanrig.wait_for(lambda: client.sh("busybox ping -c1 -W1 192.168.0.1", check=False).returncode == 0,
                    timeout=20, what=f"{client.ip} reaching the router")


def offer_shell(rig):
    """What `make demo-shell` needs: the namespaces to enter and a PATH whose
    `ubus` talks to the demo's bus."""
    rig.sh(f"mkdir -p {DEMO_BIN}")
    rig.write(f"{DEMO_BIN}/ubus", UBUS_WRAPPER.format(ubus=lanrig.platform_tool("ubus"), socket=lanrig.BUS_SOCKET))
    rig.write(f"{DEMO_BIN}/demo-client", CLIENT_HELPER.format(bin=DEMO_BIN, router=rig.router_ip))
    rig.write(f"{DEMO_BIN}/clients", "")
    rig.sh(f"chmod 755 {DEMO_BIN}/ubus {DEMO_BIN}/demo-client")
    os.makedirs(SHELL_DIR, exist_ok=True)
    tools = os.path.dirname(lanrig.platform_tool("ubus"))
    with open(os.path.join(SHELL_DIR, "env"), "w") as f:
        f.write(f"DEMO_PID={rig.sandbox.pid}\nDEMO_PATH={DEMO_BIN}:{tools}\n")
    say("from another shell: `make demo-shell` (in this checkout) enters the router's namespaces, or:\n"
        f"    nsenter -t {rig.sandbox.pid} -m -n -- env PATH={DEMO_BIN}:{tools}:$PATH sh\n"
        "    there: ubus call client_mgmt clients; ubus listen 'client_mgmt.*'; demo-client leave phone")


def list_clients(rig, named):
    """The clients the demo shell's demo-client knows: name, address, MAC and netns path."""
    rows = [f"{name} {c.ip} {c.mac} /proc/{os.getpid()}/root/run/netns/{c.ns}\n" for name, c in named.items()]
    rig.write(f"{DEMO_BIN}/clients", "".join(rows))


def withdraw_shell():
    shutil.rmtree(SHELL_DIR, ignore_errors=True)


def stop_on_sigterm(signo, frame):
    raise KeyboardInterrupt


def main():
    for tool in ("dnsmasq", "busybox"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: run make deps")
    signal.signal(signal.SIGTERM, stop_on_sigterm)
    base = os.path.join(BUILD, "tmp")
    os.makedirs(base, exist_ok=True)
    workdir = tempfile.mkdtemp(prefix="demo-", dir=base)
    rig = None
    try:
        rig = lanrig.Rig(workdir)
        script = os.path.join(workdir, "udhcpc.script")
        with open(script, "w") as f:
            f.write(test_dhcp.UDHCPC_SCRIPT)
        os.chmod(script, 0o755)
        say("router namespace up: br-lan 192.168.0.1/24, dnsmasq serving 192.168.0.100-150")
        rig.start_dnsmasq()
        rig.start_ubusd()
        listen(rig)
        rig.start_daemon(interval_ms=2000)
        say("bus daemon and lanclientd started; the LAN is still empty")
        show(rig)
        offer_shell(rig)

        laptop = rig.add_client(None, port="eth1")
        phone = rig.add_client(None, port="wlan0")
        tv = rig.add_client(None, port="wlan1-1")
        printer = rig.add_client(60, port="eth2")  # a static address, no DHCP
        test_dhcp.dhcp_client(laptop, script, hostname="laptop")
        test_dhcp.dhcp_client(phone, script, hostname="phone")
        test_dhcp.dhcp_client(tv, script)
        greet(printer)
        joined = [laptop, phone, tv, printer]
        say("four clients joined: laptop and phone named by DHCP, a tv without name, a printer "
            "with a static address; the ports eth1/eth2 are wired, wlan0 a 2.4G radio, "
            "wlan1-1 a 5G interface")
        show(rig, lambda: all(c.ip in rig.clients_by_ip() for c in joined))
        list_clients(rig, {"laptop": laptop, "phone": phone, "tv": tv, "printer": printer})

        if KEEP:
            say("the LAN stays up as it is until Ctrl-C; talk to it with `make demo-shell`")
            while True:
                time.sleep(3600)
        interactive = sys.stdin.isatty()
        rounds = 0
        while interactive or rounds < ROUNDS_WITHOUT_TERMINAL:
            rounds += 1
            leaver = joined[rounds % len(joined)]
            say(f"{leaver.ip} stops answering (it has left the LAN)")
            leaver.silence()
            show(rig, lambda: leaver.ip not in rig.clients_by_ip())
            say(f"{leaver.ip} is back")
            leaver.answer()
            greet(leaver)
            show(rig, lambda: leaver.ip in rig.clients_by_ip())
            if rounds == 1:
                say("the device history: who is online, who has left, and since when")
                show_history(rig, lambda: history_status(rig, leaver) == 1)
                nickname_survives_a_restart(rig, laptop)
        say("done")
    except KeyboardInterrupt:
        say("interrupted, cleaning up")
    except Exception:
        if rig:
            print("lanclientd said:\n" + rig.output("lanclientd"), file=sys.stderr)
            print(rig.sh("ip neigh; ip -br addr").stdout, file=sys.stderr)
        raise
    finally:
        withdraw_shell()
        if rig:
            rig.close()
        shutil.rmtree(workdir, ignore_errors=True)


main()
