"""Rig self-test suite: the second case never ends, so the VM must be cut off."""
import os
import time


def test_before_the_hang():
    assert os.environ["VM_GUEST"] == "1"


def test_hangs():
    time.sleep(3600)
