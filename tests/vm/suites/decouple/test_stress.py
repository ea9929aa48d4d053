"""decouple unloaded and reloaded again and again, with a slot user loading
and unloading in between and other processes reading its symbols; each
round's user finds the initial values and calls through a slot, and the
kernel's slab memory is the same at the end. vmkmod.rounds() rounds."""
import re
import subprocess
import sys

import vmkmod
import vmstress

SLOT_LINES = re.compile(r"vmtest_slots: (\w+)=(-?\d+)")
READER = ("import time\n"
          "end = time.monotonic() + {seconds}\n"
          "while time.monotonic() < end:\n"
          "    open('/proc/kallsyms').read()\n"
          "    try:\n"
          "        open('/sys/module/decouple/initstate').read()\n"
          "    except OSError:\n"
          "        pass\n")


def test_reload_with_a_slot_user_between_rounds():
    slab = vmstress.SlabWatch()
    rounds = vmkmod.rounds(6)
    readers = [subprocess.Popen([sys.executable, "-c", READER.format(seconds=rounds)])
               for _ in range(2)]
    try:
        for n in range(rounds):
            log = vmkmod.KernelLog()
            r = vmkmod.insmod(vmkmod.testmod_path("vmtest_slots"))
            assert r.returncode == 0, r.stderr
            assert vmkmod.rmmod("vmtest_slots").returncode == 0
            text = log.text()
            values = dict(SLOT_LINES.findall(text))
            assert values["block_rule_match_for_NSS_ptr"] == "0", f"round {n}: slot left over"
            assert values["ecm_iterate_ct_interval"] == "6000"
            assert "vmtest_slots: call through slot returned 1" in text
            assert "vmtest_slots: slot emptied" in text
            assert vmkmod.rmmod("decouple").returncode == 0
            r = vmkmod.insmod(vmkmod.module_path("decouple"))
            assert r.returncode == 0, r.stderr
    finally:
        for p in readers:
            p.wait(timeout=120)
    assert all(p.returncode == 0 for p in readers)
    assert vmkmod.loaded("decouple")
    slab.check()
