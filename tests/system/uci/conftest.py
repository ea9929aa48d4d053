"""Fixtures of the uci CLI tests: private config and save directories."""
import pytest

from uci_rig import PROFILE, Uci


@pytest.fixture
def uci(tmp_path):
    u = Uci(tmp_path)
    u.config("profile", PROFILE)
    return u
