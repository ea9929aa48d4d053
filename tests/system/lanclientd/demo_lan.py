"""The `make demo` LAN: a router namespace with br-lan, a DHCP server (dnsmasq)
naming the clients that ask with a host name, the bus daemon and lanclientd.
Clients join and leave; after each change the client_mgmt "get" reply is printed
as the ubus CLI shows it. After the first round it shows the device history
("get_hist_list" and `uci show history_list`), gives the laptop a nickname and
restarts lanclientd, which keeps it. Runs until Ctrl-C on a terminal, a bounded
number of rounds otherwise. Usage: demo_lan.py <build dir>"""
import os
import shlex
import shutil
import sys
import tempfile
import time

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
os.environ["BUILD_DIR"] = BUILD
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lanrig  # noqa: E402
import test_dhcp  # noqa: E402  (the DHCP client script)

ROUNDS_WITHOUT_TERMINAL = 6


def say(text):
    print(f"\n=== {time.strftime('%H:%M:%S')} {text}", flush=True)


def show(rig, settle=None):
    if settle:
        lanrig.wait_for(settle, timeout=40, what="the table to follow the LAN")
    r = rig.ubus_raw("call", "client_mgmt", "get", '{"request_type":0}')
    print(f"$ ubus call client_mgmt get '{{\"request_type\":0}}'")
    print(r.stdout.rstrip() or "(no reply)", flush=True)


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
    say("lanclientd is restarted: it loads the history file, and its first pass finds the "
        "devices again (a Reconnect each); the laptop keeps its nickname")
    rig.stop("lanclientd")
    rig.start_daemon(interval_ms=2000)
    show_history(rig)


def greet(client):
    """A little traffic from the client, as any device sends: the router learns it."""
    lanrig.wait_for(lambda: client.sh("busybox ping -c1 -W1 192.168.0.1", check=False).returncode == 0,
                    timeout=20, what=f"{client.ip} reaching the router")


def main():
    for tool in ("dnsmasq", "busybox"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: run make deps")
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
        rig.start_daemon(interval_ms=2000)
        say("bus daemon and lanclientd started; the LAN is still empty")
        show(rig)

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
        if rig:
            rig.close()
        shutil.rmtree(workdir, ignore_errors=True)


main()
