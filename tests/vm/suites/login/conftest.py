"""Fixtures of the login-module VM suite: one LAN for the whole run, and
every test starting and ending with none of the login modules loaded."""
import subprocess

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


@pytest.fixture
def conntrack(request):
    """Connection tracking on, with the window-tracking setting the test names:
    nf_conntrack_tcp_be_liberal=0 is Debian's default (strict)."""
    subprocess.run(["nft", "-f", "-"], check=True, text=True, input=(
        "table inet loginct {\n chain pre {\n  type filter hook prerouting priority 0;\n"
        "  ct state established counter\n }\n}\n"))
    knob = "/proc/sys/net/netfilter/nf_conntrack_tcp_be_liberal"
    old = open(knob).read()
    with open(knob, "w") as f:
        f.write(str(getattr(request, "param", 0)))
    yield
    with open(knob, "w") as f:
        f.write(old)
    loginnet.run("nft", "delete", "table", "inet", "loginct")
