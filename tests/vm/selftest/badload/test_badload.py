"""Rig self-test suite: its module list cannot load, so this must never run."""


def test_not_reached():
    assert False, "ran although the suite's modules did not load"
