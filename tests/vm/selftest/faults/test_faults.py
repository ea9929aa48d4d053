"""Rig self-test suite: one case passes, one fails, and a module's load warned."""
import vmkmod


def test_passes():
    assert vmkmod.loaded("vmtest_warn")
    # the host runs this suite with VM_STRESS_SCALE=2: the rig forwards it
    assert vmkmod.stress_scale() == 2 and vmkmod.rounds(3) == 6


def test_fails():
    assert vmkmod.loaded("no_such_module"), "deliberate failure"
