"""decouple inside Debian's kernel: its ten slots exported as stated, with their
initial values and GPL-only flags, its two log lines, and a clean unload."""
import re

import pytest

import vmkmod

# name -> (GPL-only, initial value seen by a module; function slots: 0 = empty)
SLOTS = {
    "block_rule_match_for_NSS_ptr": (True, 0),
    "blockingc_remove_related_hw_accel_entries": (True, 0),
    "url_class_remove_related_hw_accel_entries": (False, 0),
    "ecm_nss_ipv4_register_L3_hook_status": (False, 0),
    "threshold_kick_sct": (False, 0),
    "threshold_kick_sct_v6": (False, 0),
    "ecm_iterate_ct_interval": (False, 6000),
    "ct_totally_acceled_by_sfe_from_nss": (False, 0),
    "pkts_totally_forwarded_via_sfe": (False, 0),
    "ct_totally_kicked_by_sfe": (False, 0),
}


def test_loaded_by_rig_with_init_line():
    assert vmkmod.loaded("decouple")
    dmesg = vmkmod.run("dmesg").stdout
    assert "decouple module init." in dmesg


def test_slots_are_data_symbols_of_the_module():
    syms = vmkmod.kallsyms("decouple")
    missing = [n for n in SLOTS if n not in syms]
    assert not missing, f"not in /proc/kallsyms: {missing}"
    # zero-initialised slots live in bss (b/B), the interval in data (d/D)
    kinds = {n: syms[n].lower() for n in SLOTS}
    assert all(k in "bd" for k in kinds.values()), kinds
    assert kinds["ecm_iterate_ct_interval"] == "d"
    # nothing beyond the slots is exported: no hooks, no parameters
    assert not (vmkmod.run("ls", "/sys/module/decouple/parameters").stdout.strip())


def test_gpl_module_sees_initial_values_and_uses_a_gpl_slot():
    log = vmkmod.KernelLog()
    r = vmkmod.insmod(vmkmod.testmod_path("vmtest_slots"))
    assert r.returncode == 0, r.stderr
    try:
        text = log.text()
        seen = dict(re.findall(r"vmtest_slots: (\w+)=(-?\d+)", text))
        assert {n: int(v) for n, v in seen.items()} == {n: v for n, (_, v) in SLOTS.items()}
        assert "vmtest_slots: call through slot returned 1" in text
        # a user of a slot pins decouple: it cannot go first
        r = vmkmod.rmmod("decouple")
        assert r.returncode != 0 and vmkmod.loaded("decouple")
    finally:
        assert vmkmod.rmmod("vmtest_slots").returncode == 0
    assert "vmtest_slots: slot emptied" in log.text()


def test_gpl_only_slots_refused_to_non_gpl_module():
    log = vmkmod.KernelLog()
    r = vmkmod.insmod(vmkmod.testmod_path("vmtest_nongpl"))
    assert r.returncode != 0, "a GPL-incompatible module loaded against GPL-only slots"
    assert not vmkmod.loaded("vmtest_nongpl")
    # The module is built without decouple's symbol versions, so the kernel
    # finds the plain slots but rejects them for the missing version (-EINVAL);
    # the GPL-only ones it does not find at all for this licence (-ENOENT).
    errors = dict(re.findall(r"vmtest_nongpl: Unknown symbol (\w+) \(err (-\d+)\)", log.text()))
    assert {n for n, e in errors.items() if e == "-2"} == {n for n, (gpl, _) in SLOTS.items() if gpl}
    assert {n for n, e in errors.items() if e != "-2"} == {n for n, (gpl, _) in SLOTS.items() if not gpl}


def test_unload_logs_exit_line_and_removes_slots():
    log = vmkmod.KernelLog()
    r = vmkmod.rmmod("decouple")
    assert r.returncode == 0, r.stderr
    assert "decouple module exitting." in log.lines()
    assert not vmkmod.loaded("decouple")
    assert not vmkmod.kallsyms("decouple")
    # loads again for the rig's own unload at the end of the suite
    r = vmkmod.insmod(vmkmod.module_path("decouple"))
    assert r.returncode == 0, r.stderr
    assert log.lines().count("decouple module init.") == 1
