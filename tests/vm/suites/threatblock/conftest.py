"""Fixtures of the threatblock VM suite: the client/server network and the
probe module. Every test starts from an empty rule table and log."""
import pytest

import tbnet
import vmkmod


@pytest.fixture(scope="session")
def net():
    n = tbnet.Net()
    try:
        yield n.up()
    finally:
        n.down()


@pytest.fixture
def probe():
    p = tbnet.Probe(vmkmod.testmod_path("tbprobe")).load()
    try:
        yield p
    finally:
        p.unload()


@pytest.fixture(autouse=True)
def clean_table():
    if tbnet.PROC.exists():
        tbnet.flush_all()
    yield
    if tbnet.PROC.exists():
        tbnet.flush_all()


@pytest.fixture
def chan():
    with tbnet.Channel() as c:
        yield c
