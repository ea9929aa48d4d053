"""Load and unload of the four modules in every order, parameters bad and
good, failed loads leaving nothing behind."""
import itertools

import pytest

import loginnet as L
import vmkmod

NEEDS = {"loginlib": set(), "logindns": {"loginlib"}, "conflicttip": {"loginlib"},
         "loginredirect": set()}
PROCS = {"logindns": L.PROC_DNS, "conflicttip": L.PROC_TIP}
EXPORTS = ["dlogin_csum_calc", "dlogin_rtable", "dlogin_skb_prep", "dlogin6_skb_prep",
           "dlogin_iphdr_set", "dlogin_iphdr_set_sd", "dlogin_iphdr_mdns_set", "dlogin_ip6hdr_set"]


def state_is(loaded):
    for m in L.MODULES:
        assert vmkmod.loaded(m) == (m in loaded), m
    for m, p in PROCS.items():
        assert p.exists() == (m in loaded), p


def test_every_load_and_unload_order(lan):
    for order in itertools.permutations(L.MODULES):
        loaded = set()
        for m in order:
            err = L.finit(m)
            ok = err == 0
            assert ok == (NEEDS[m] <= loaded), (order, m, err)
            if ok:
                loaded.add(m)
            state_is(loaded)
        for m in order:  # what could not load before its helper can now
            if m not in loaded:
                assert L.finit(m) == 0, m
                loaded.add(m)
        for m in order:  # loginlib stays while a module using it is loaded
            users = {u for u in loaded if m in NEEDS[u]}
            err = L.delete(m)
            ok = err == 0
            assert ok == (not users), (order, m, err)
            if ok:
                loaded.discard(m)
            state_is(loaded)
        L.unload_all()
        state_is(set())


def test_loginlib_exports_its_helpers(lan):
    L.load("loginlib")
    syms = vmkmod.kallsyms("loginlib")
    assert [s for s in EXPORTS if s not in syms] == []
    L.load("logindns")
    L.load("conflicttip")
    holders = sorted(p.name for p in L.Path("/sys/module/loginlib/holders").iterdir())
    assert holders == ["conflicttip", "logindns"]


BAD = [
    ("logindns", "lan_ip=300.1.1.1", 'lan_ip "300.1.1.1" is not a dotted-quad'),
    ("logindns", "lan_ip=192.168.1", 'lan_ip "192.168.1" is not a dotted-quad'),
    ("logindns", 'dut_domain="good.lan a..b"', "dut_domain"),
    ("logindns", f"dut_domain={'x' * 64}.lan", "dut_domain"),
    ("logindns", "discover_domain=.local", "discover_domain"),
    ("logindns", "ignore_me=maybe", None),
    ("loginredirect", "wan_ip=1.2.3.4.5", 'wan_ip "1.2.3.4.5"'),
    ("loginredirect", "lan_ip=router", 'lan_ip "router"'),
    ("conflicttip", "conflict_ip=192.168.1.256", 'conflict_ip "192.168.1.256"'),
    ("conflicttip", "conflict_mask=255.255.0", 'conflict_mask "255.255.0"'),
]


@pytest.mark.parametrize("module,param,message", BAD, ids=[f"{m}-{p.split('=')[0]}-{i}"
                                                          for i, (m, p, _) in enumerate(BAD)])
def test_bad_parameter_fails_the_load_and_leaves_nothing(lan, module, param, message):
    L.load("loginlib")
    log = vmkmod.KernelLog()
    r = L.insmod(module, param)
    assert r.returncode != 0
    state_is({"loginlib"})
    if message:
        assert message in log.text()
    # and the module loads with good values afterwards
    L.load(module)
    state_is({"loginlib", module})


def test_good_parameters_take_effect(lan):
    L.load("loginlib")
    log = vmkmod.KernelLog()
    names = [f"n{i}.lan" for i in range(5)]
    L.load("logindns", f"lan_ip={L.LAN_IP}", "lan_ip_6=fd00::1::2",
           f'dut_domain="{" ".join(names)}"', "not_router=1")
    assert 'lan_ip_6 "fd00::1::2" is not an IPv6 address, using ::' in log.text()
    d = lan.dig(L.OUTSIDE_DNS, names[3], "AAAA")
    assert d.answers == [[f"{names[3]}.", "0", "IN", "AAAA", "::"]], d
    # at most four names: the fifth goes to the server (which has no answer)
    assert all(L.LAN_IP not in a for a in lan.dig(L.OUTSIDE_DNS, names[4]).answers)
