"""PLATFORM=system: the build against installed OpenWrt libraries.

The installed libraries are stood in for by the host layer's own, copied into
a prefix as an SDK would hold them. Such a build has no host-layer tests (their
subject is not there) and still compiles the daemons' use of every header.
"""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[3]
BUILD = Path(os.environ.get("BUILD_DIR", REPO / "build"))
LIBS = ("libubox.so", "libblobmsg_json.so", "libubus.so", "libiwinfo.so", "libuci.a")
HOST_ONLY = ("ubox_unit_tests", "uci_unit_tests", "ubus_lib_tests", "ubusd_tests", "iwinfo_test",
             "ubusd", "ubus_cli", "uci_cli")
APPLY = ("platform_header_users", "ubus_test_server", "iwinfo_assoclist", "lanclientd", "cloudagent")


@pytest.fixture(scope="module")
def system_tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("sysplat")
    prefix = root / "prefix"
    shutil.copytree(REPO / "platform" / "include", prefix / "include")
    (prefix / "lib").mkdir()
    for lib in LIBS:
        src = BUILD / "lib" / lib
        if not src.exists():
            pytest.fail(f"{src} missing: make build")
        shutil.copy(src, prefix / "lib")
    out = root / "build"
    r = subprocess.run(["cmake", "-S", str(REPO), "-B", str(out), "-DPLATFORM=system",
                        f"-DCMAKE_PREFIX_PATH={prefix}", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    return out, r.stdout


def test_configures_against_the_installed_libraries(system_tree):
    out, log = system_tree
    assert "platform libraries: system" in log
    assert "PLATFORM=system\nPLATFORM_TOOL_DIR=\n" == (out / "platform-tools.env").read_text()


def test_only_what_applies_is_built(system_tree):
    out, _ = system_tree
    r = subprocess.run(["cmake", "--build", str(out), "--target", "help"], capture_output=True, text=True,
                       check=True)
    targets = {line.split()[-1] for line in r.stdout.splitlines() if line.startswith("... ")}
    assert not targets & set(HOST_ONLY)
    assert set(APPLY) <= targets


def test_header_users_and_test_tools_build(system_tree):
    out, _ = system_tree
    r = subprocess.run(["cmake", "--build", str(out), "-j2", "--target", "platform_header_users",
                        "ubus_test_server", "iwinfo_assoclist"], capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stdout[-4000:] + r.stderr[-4000:]
