"""br-lan deleted and made anew, and renamed away and back, while clients
keep sending, as a network restart on the router does: the deletion never
waits for a module, portalhook lets frames pass while there is no br-lan
and fences again on the new bridge with that bridge's address, and
languard's port lists, which name ports, hold on the new bridge."""
import brnet
import vmkmod
import vmstress
from brnet import BLOCK_WAIT, FILTER, GUEST4, ROUTER4, UP4, WAN4, WEB4


def rename(old, new):
    brnet.run("ip", "link", "set", old, "down")
    brnet.run("ip", "link", "set", old, "name", new)
    brnet.run("ip", "link", "set", new, "up")


def portal_page(client):
    return brnet.portal_address(client.get(path="/index.html"))


def real_page(client):
    return client.get(path="/index.html") == "real page\n"


def test_modules_follow_br_lan_through_delete_and_rename(portal):
    g, w, up = portal.guest, portal.wired, portal.up
    g.set_address(GUEST4, UP4)
    w.set_address("192.168.50.20", ROUTER4)
    # the guest behind the portal; the server's port in device_list, the
    # wired port in deny_all
    assert brnet.proc_write(FILTER / "device_list", b"eth2\n") == 5
    assert brnet.proc_write(FILTER / "deny_all", b"eth1\n") == 5
    try:
        assert portal_page(g) == ROUTER4
        with vmstress.Workers() as workers:
            workers.loop(brnet.web_request_code(WEB4), ns=g.ns, ignore=("OSError",))
            workers.loop([brnet.echo_code(WAN4, 5000), brnet.echo_code(ROUTER4, 8080)],
                         ns=w.ns, ignore=("OSError",))
            workers.loop(brnet.echo_code(ROUTER4, 22), ns=up.ns, ignore=("OSError",))
            workers.running()
            for _ in range(vmkmod.rounds(2)):
                portal.remake_bridge()
        workers.check()
        assert vmkmod.loaded("portalhook")
        assert brnet.eventually(lambda: portal_page(g) == ROUTER4), "fenced again on the new bridge"
        assert brnet.eventually(lambda: up.connects(ROUTER4, 8080, timeout=1.0))
        assert not up.connects(ROUTER4, 22, timeout=BLOCK_WAIT), "device_list port still closed"
        assert not w.connects(WAN4, 5000, timeout=BLOCK_WAIT), "deny_all port still not forwarded"
        assert g.connects(ROUTER4, 22), "a port in neither list reaches the router"
    finally:
        brnet.proc_write(FILTER / "device_list", b"\n")
        brnet.proc_write(FILTER / "deny_all", b"\n")
    assert w.connects(WAN4, 5000)

    # Renamed away: no br-lan, so no portal; the bridge forwards on unfenced.
    rename("br-lan", "br-old")
    try:
        assert brnet.eventually(lambda: real_page(g))
        # A new br-lan (without ports) is taken with its own address.
        portal.make_bridge("br-lan", "192.168.77.1", None)
        assert brnet.eventually(lambda: portal_page(g) == "192.168.77.1")
        brnet.run("ip", "link", "del", "br-lan", timeout=60)
        assert brnet.eventually(lambda: real_page(g))
    finally:
        rename("br-old", "br-lan")
    assert brnet.eventually(lambda: portal_page(g) == ROUTER4)
    # Unloading still gives everything back.
    brnet.unload("portalhook")
    assert real_page(g)
