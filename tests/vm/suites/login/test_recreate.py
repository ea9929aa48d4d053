"""br-lan deleted and made anew while clients send, as a network restart on
the router does, with all four modules loaded: the deletion never waits for
a module, and every module answers on the new bridge (logindns sends its
IPv6 answers on whichever br-lan there is now)."""
import loginnet as L
import vmkmod
import vmstress


def test_modules_answer_on_a_new_br_lan(lan, conntrack):
    L.load_all()
    with vmstress.Workers() as w:
        w.loop([L.dns_code(L.OUTSIDE_DNS, L.NAME), L.dns_code(L.LAN_IP6, L.ALT_NAME, 28)],
               ns="lc1", ignore=("OSError",))
        # connections without a request: conflicttip looks at each, and
        # keeps its one page for the check below
        w.loop([L.http_code(L.NAME), L.http_code("x", dst=L.CONFLICT_IP, payload=False)],
               ns="lc2", ignore=("OSError",))
        w.running()
        for _ in range(vmkmod.rounds(2)):
            lan.remake_bridge()
    w.check()
    for ns, *_ in L.CLIENTS:
        assert lan.wait_ping(ns, L.LAN_IP), ns
    L.all_work(lan)
