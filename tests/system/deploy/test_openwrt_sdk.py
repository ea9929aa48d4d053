"""The feed's packages built the way the OpenWrt SDK builds them.

The SDK is not here, so tests/system/deploy/sdk/ stands in for its rules.mk,
package.mk, cmake.mk and kernel.mk: GNU make reads each package's Makefile
as the SDK does and runs its steps. For a daemon: Build/Prepare copies the
sources, cmake configures them with cmake.mk's options (install prefix /usr,
Release, Ninja, BUILD_TESTING=OFF) followed by the package's CMAKE_OPTIONS,
ninja builds, "DESTDIR=... ninja install" installs (cmake.mk sets
PKG_INSTALL), and the package's install step stages its contents, which are
compared with what the package must hold.

The libraries come from a staging directory laid out as an OpenWrt one: the
host platform layer's libraries and headers stand in for libubox, libubus,
libuci and libiwinfo, and Lua is OpenWrt's layout (headers flat in include,
liblua.so, only lua.pc), over Debian's Lua 5.1. pkg-config sees only the
staging directory, as in the SDK.
"""
import json
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[3]
BUILD = Path(os.environ.get("BUILD_DIR", REPO / "build"))
FEED = REPO / "openwrt"
SDK = Path(__file__).resolve().parent / "sdk"

# path in the package -> mode; None: a file built from the sources
CONTENTS = {
    "lanclientd": {
        "usr/sbin/lanclientd": 0o755,
        "etc/init.d/lanclientd": 0o755,
        "etc/config/history_list": 0o600,
        "usr/share/rpcd/acl.d/lanclientd.json": 0o644,
    },
    "cloudagent": {
        "usr/sbin/cloudagent": 0o755,
        "usr/bin/cloudagent-cli": 0o755,
        "etc/init.d/cloudagent": 0o755,
        "etc/config/cloudagent": 0o600,
        "etc/hotplug.d/ntp/60-cloudagent": 0o644,
        "usr/lib/lua/cloud_dispatcher.lua": 0o644,
    },
}
# what "ninja install" puts under DESTDIR: the programs, where a
# distribution's packaging expects them
INSTALLED = {
    "lanclientd": {"usr/sbin/lanclientd"},
    "cloudagent": {"usr/sbin/cloudagent", "usr/bin/cloudagent-cli"},
}
# OpenWrt's package names for what the daemons use, and the config symbols
# their dependencies may be conditional on
OPENWRT_PACKAGES = {"libubox", "libubus", "libuci", "libiwinfo", "libjson-c", "lua", "liblua",
                    "libopenssl", "cJSON", "libpthread", "ca-bundle"}
CONDITIONS = {"USE_GLIBC"}

# Lua 5.1's own etc/lua.pc, which OpenWrt's lua package installs
LUA_PC = """prefix={prefix}
exec_prefix=${{prefix}}
libdir=${{exec_prefix}}/lib
includedir=${{prefix}}/include

Name: Lua
Description: An Extensible Extension Language
Version: 5.1.5
Requires:
Libs: -L${{libdir}} -llua -lm
Cflags: -I${{includedir}}
"""


def sh(cmd, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=600, **kw)
    assert r.returncode == 0, f"{cmd}:\n{r.stdout[-3000:]}\n{r.stderr[-3000:]}"
    return r.stdout


def tree(root):
    return {str(p.relative_to(root)): p.stat().st_mode & 0o7777
            for p in sorted(root.rglob("*")) if not p.is_dir()}


@pytest.fixture(scope="module")
def sdk(tmp_path_factory):
    root = tmp_path_factory.mktemp("sdk")
    usr = root / "staging" / "usr"
    shutil.copytree(REPO / "platform" / "include", usr / "include")
    (usr / "lib" / "pkgconfig").mkdir(parents=True)
    for lib in ("libubox.so", "libblobmsg_json.so", "libubus.so", "libiwinfo.so", "libuci.a"):
        if not (BUILD / "lib" / lib).exists():
            pytest.fail(f"{BUILD / 'lib' / lib} missing: make build")
        shutil.copy(BUILD / "lib" / lib, usr / "lib")
    for h in ("lua.h", "lualib.h", "lauxlib.h", "luaconf.h"):
        shutil.copy(Path("/usr/include/lua5.1") / h, usr / "include")
    libdir = sh(["pkg-config", "--variable=libdir", "lua5.1"]).strip()
    (usr / "lib" / "liblua.so").symlink_to(Path(libdir) / "liblua5.1.so")
    (usr / "lib" / "pkgconfig" / "lua.pc").write_text(LUA_PC.format(prefix=usr))
    # json-c as libjson-c stages it; Debian's own paths serve
    shutil.copy(sh(["pkg-config", "--variable=pcfiledir", "json-c"]).strip() + "/json-c.pc",
                usr / "lib" / "pkgconfig")
    env = dict(os.environ, PKG_CONFIG_LIBDIR=str(usr / "lib" / "pkgconfig"), PKG_CONFIG_PATH="")

    def make(package, *targets, **variables):
        args = [f"TOPDIR={SDK}", f"BUILD_DIR={root / 'build'}", f"STAGING_DIR={root / 'staging'}",
                f"IPKG_DIR={root / 'ipkg'}"] + [f"{k}={v}" for k, v in variables.items()]
        return sh(["make", "--no-print-directory", "-C", str(FEED / package), *args, *targets], env=env)

    def info(package, name):
        return dict(line.split("=", 1) for line in make(package, f"info-{name}").splitlines())

    make.root = root
    make.info = info
    return make


@pytest.fixture(scope="module", params=sorted(CONTENTS))
def built(request, sdk):
    package = request.param
    log = sdk(package, "prepare", "compile")
    return package, sdk.root / "build" / f"{package}-1.0.0", log


def test_daemon_package_builds_installs_and_stages_what_it_must(built, sdk):
    package, build_dir, log = built
    if package == "cloudagent":
        assert "Lua 5.1.5 from lua.pc" in log, "Lua found through OpenWrt's lua.pc"
    # what the SDK's PKG_INSTALL step installed
    assert set(tree(build_dir / "ipkg-install")) == INSTALLED[package]
    # the package's own install step
    sdk(package, f"ipkg-{package}")
    staged = tree(sdk.root / "ipkg" / package)
    assert staged == CONTENTS[package]
    for conf in sdk.info(package, package)["CONFFILES"].split():
        assert conf.lstrip("/") in staged, f"conffile {conf} is not in the package"
    for program in INSTALLED[package]:
        elf = sh(["readelf", "-dW", str(sdk.root / "ipkg" / package / program)])
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", elf)
        assert needed and not [n for n in needed if n.startswith("libstdc++")], needed


def test_daemon_package_dependencies_are_openwrt_package_names(sdk):
    for package in CONTENTS:
        for dep in sdk.info(package, package)["DEPENDS"].split():
            assert dep.startswith("+"), f"{package}: {dep} does not select a package"
            condition, _, name = dep[1:].rpartition(":")
            assert name in OPENWRT_PACKAGES, f"{package}: no OpenWrt package is named {name}"
            assert condition in CONDITIONS | {""}, f"{package}: {dep}"
    assert "+lua" in sdk.info("lanclientd", "lanclientd")["DEPENDS"].split(), \
        "lanclientd's crontab line runs lua"


def test_history_file_ships_empty_and_uci_loads_it(sdk, tmp_path):
    sdk("lanclientd", "ipkg-lanclientd")
    history = sdk.root / "ipkg" / "lanclientd" / "etc" / "config" / "history_list"
    assert history.read_bytes() == b""
    uci = BUILD / "bin" / "uci"
    if not uci.exists():
        pytest.fail(f"{uci} missing: make build")
    (tmp_path / "config").mkdir()
    shutil.copy(history, tmp_path / "config")
    # an empty package loads and takes a section
    sh([str(uci), "-c", str(tmp_path / "config"), "add", "history_list", "list"])
    sh([str(uci), "-c", str(tmp_path / "config"), "commit", "history_list"])
    assert "history_list.@list[0]=list" in sh([str(uci), "-c", str(tmp_path / "config"), "show"])


def test_rpcd_acl_grants_every_client_mgmt_method_once():
    acl = json.loads((FEED / "lanclientd" / "files" / "lanclientd.acl.json").read_text())
    (scope,) = acl.values()
    assert scope["description"]
    read = scope["read"]["ubus"]["client_mgmt"]
    write = scope["write"]["ubus"]["client_mgmt"]
    assert set(scope) == {"description", "read", "write"}
    assert set(scope["read"]) == {"ubus"} and set(scope["write"]) == {"ubus"}
    assert not set(read) & set(write) and len(set(read)) == len(read) and len(set(write)) == len(write)
    table = re.findall(r'UBUS_METHOD(?:_NOARG)?\("(\w+)"', (REPO / "lanclientd" / "ubus_server.cpp").read_text())
    assert table
    for method in table:
        assert method in read or method in write, f"{method} is granted to no session"
    # and nothing is granted that the daemon does not publish
    assert set(read) | set(write) == set(table)
    # the methods that change the table, the history or the daemon's timing
    # are writes, whatever else a web UI may read
    assert {"update", "lan_update", "set_dev_type", "set_dev_nickname", "delete_offline_device",
            "remove_client_by_mac"} <= set(write)


# ---- router-kmods: what the SDK reads and runs, without building a kernel

KMODS = FEED / "router-kmods"


@pytest.fixture(scope="module")
def kmods_built(sdk):
    """The prepared kmod tree with a stand-in for each module kbuild makes."""
    sdk("router-kmods", "prepare")
    modules = sdk.root / "build" / "router-kmods-1.0.0" / "modules"
    for kbuild in modules.rglob("Kbuild"):
        text = re.sub(r"\\\n", " ", kbuild.read_text())
        for m in re.finditer(r"^\s*obj-m\s*[+:]?=\s*(.*)$", text, re.M):
            for obj in m.group(1).split():
                (kbuild.parent / (obj[:-2] + ".ko")).write_bytes(b"")
    return sdk


def test_kmod_build_keeps_the_sdk_symbols_and_hands_on_every_module_directory(sdk, tmp_path):
    linux = tmp_path / "linux"
    linux.mkdir()
    # a kernel tree that records each kbuild pass
    (linux / "Makefile").write_text(
        "modules:\n\t@echo \"$(M) | $(KBUILD_EXTRA_SYMBOLS)\" >>" + str(tmp_path / "passes") + "\n")
    sdk_symbols = "/sdk/symvers/kmod-other.symvers"
    for slots in ("", "y"):
        (tmp_path / "passes").unlink(missing_ok=True)
        sdk("router-kmods", "prepare", "compile", LINUX_DIR=linux, KBUILD_EXTRA_SYMBOLS=sdk_symbols,
            CONFIG_THREATBLOCK_KERNEL_SLOTS=slots)
        build_dir = sdk.root / "build" / "router-kmods-1.0.0"
        passes = {}
        for line in (tmp_path / "passes").read_text().splitlines():
            m, symbols = (w.strip() for w in line.split("|"))
            passes[str(Path(m).relative_to(build_dir / "modules"))] = symbols.split()
        want = ["bridge", "threatblock", "login"] + ([] if slots else ["platform"])
        assert sorted(passes) == sorted(want)
        for d, symbols in passes.items():
            assert symbols[0] == sdk_symbols, f"{d}: the SDK's KBUILD_EXTRA_SYMBOLS was dropped"
        assert ("platform/Module.symvers" in " ".join(passes["threatblock"])) == (not slots)
        # the SDK collects Module.symvers from these, for dependent packages
        extmod = sh(["make", "-s", "-C", str(KMODS), f"TOPDIR={SDK}", f"BUILD_DIR={sdk.root / 'build'}",
                     f"CONFIG_THREATBLOCK_KERNEL_SLOTS={slots}", "-f", "Makefile", "-f", "-",
                     "print-extmod"],
                    input="print-extmod:\n\t@echo $(PKG_EXTMOD_SUBDIRS)\n")
        assert sorted(extmod.split()) == sorted(f"modules/{d}" for d in want)


@pytest.mark.parametrize("kmod, autoload, depends", [
    # netdev ingress/egress hooks
    ("blockhooks", "31 blockhooks", {"+kmod-nft-netdev", "@!THREATBLOCK_KERNEL_SLOTS"}),
    ("threatblock", "32 threatblock", {"+kmod-decouple", "+!THREATBLOCK_KERNEL_SLOTS:kmod-blockhooks",
                                       "@IPV6"}),
    # bridge-family hooks; portalhook needs br-lan, so no boot-time load
    ("portalhook", "", {"+kmod-bridge", "+kmod-nft-bridge"}),
    ("languard", "50 languard", {"+kmod-bridge", "+kmod-nft-bridge", "@IPV6"}),
    ("logindns", "", {"+kmod-loginlib", "+kmod-bridge", "+kmod-nft-bridge", "+login-modules"}),
    ("conflicttip", "", {"+kmod-loginlib", "+kmod-nf-conntrack", "+login-modules"}),
    ("loginredirect", "", {"+kmod-nf-conntrack", "+login-modules"}),
])
def test_kmod_declares_the_kernel_features_it_hooks_into(sdk, kmod, autoload, depends):
    info = sdk.info("router-kmods", f"kmod-{kmod}")
    assert info["AUTOLOAD"] == autoload
    assert set(info["DEPENDS"].split()) == depends


def test_threatblock_options_are_config_symbols(kmods_built):
    sdk = kmods_built
    info = sdk.info("router-kmods", "kmod-threatblock")
    assert "config THREATBLOCK_KERNEL_SLOTS bool" in info["CONFIG"]
    assert re.search(r"config THREATBLOCK_NETLINK_UNIT int .* default 37\b", info["CONFIG"])
    mk = KMODS.joinpath("Makefile").read_text()
    depends = re.search(r"^PKG_CONFIG_DEPENDS:=(.*)$", mk, re.M).group(1).split()
    assert {"CONFIG_THREATBLOCK_KERNEL_SLOTS", "CONFIG_THREATBLOCK_NETLINK_UNIT"} <= set(depends)
    # the unit reaches the boot-time load line
    for unit, line in (("", "threatblock netlink_unit=37"), ("29", "threatblock netlink_unit=29")):
        sdk("router-kmods", "ipkg-kmod-threatblock", CONFIG_THREATBLOCK_NETLINK_UNIT=unit)
        staged = sdk.root / "ipkg" / "kmod-threatblock"
        assert tree(staged) == {"lib/modules/6.6.0/threatblock.ko": 0o644,
                                "etc/modules.d/32-threatblock": 0o644}
        assert (staged / "etc" / "modules.d" / "32-threatblock").read_text() == line + "\n"


def test_hotplug_loaded_modules_ship_their_handlers(kmods_built):
    sdk = kmods_built
    for package, path in (("kmod-portalhook", "etc/hotplug.d/net/50-portalhook"),
                          ("login-modules", "etc/hotplug.d/iface/50-login-modules")):
        target = f"ipkg-{package}"
        sdk("router-kmods", target)
        staged = tree(sdk.root / "ipkg" / package)
        assert staged.get(path) == 0o644, staged
        assert not [p for p in staged if p.startswith("etc/modules.d/")], staged


def test_kernel_patch_raises_max_links_past_the_rule_channel():
    patch = (KMODS / "kernel-patches" / "990-netlink-raise-MAX_LINKS.patch").read_text()
    old = re.search(r"^-#define MAX_LINKS (\d+)", patch, re.M)
    new = re.search(r"^\+#define MAX_LINKS (\d+)", patch, re.M)
    assert old and new and int(old.group(1)) == 32 and int(new.group(1)) > 37
    # every new unit gets its lockdep name, so the table stays MAX_LINKS + 1 long
    added = re.findall(r'^\+\t"nlk_cb_mutex-(\d+)",$', patch, re.M)
    assert [int(a) for a in added] == list(range(32, int(new.group(1))))
