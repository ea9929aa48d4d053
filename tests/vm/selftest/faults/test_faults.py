"""Rig self-test suite: one case passes, one fails, and a module's load warned."""
import vmkmod


def test_passes():
    assert vmkmod.loaded("vmtest_warn")


def test_fails():
    assert vmkmod.loaded("no_such_module"), "deliberate failure"
