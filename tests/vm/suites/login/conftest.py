"""Fixtures of the login-module VM suite: one LAN for the whole run, and
every test starting and ending with none of the login modules loaded."""
import pytest

import loginnet


@pytest.fixture(scope="session")
def lan():
    n = loginnet.Lan()
    try:
        yield n.up()
    finally:
        n.down()


@pytest.fixture(autouse=True)
def no_modules():
    loginnet.unload_all()
    yield
    loginnet.unload_all()
