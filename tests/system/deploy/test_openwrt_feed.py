"""The OpenWrt package feed in openwrt/, checked as far as Debian allows.

The SDK itself is not here, so the checks are: the init scripts parse with
busybox ash and start what they should through procd's instance calls (a
stand-in that records them), every file a package installs or copies exists
in the tree or is built by it, and the packages match the daemons and the
kernel modules that exist.
"""
import json
import os
import re
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[3]
FEED = REPO / "openwrt"
KMODS = FEED / "router-kmods" / "Makefile"
DAEMONS = ("lanclientd", "cloudagent")
BUILD = Path(os.environ.get("BUILD_DIR", REPO / "build"))



def read(path):
    return path.read_text()


def kbuild_dirs():
    """modules/ directories with a Kbuild file -> the modules they build."""
    found = {}
    for kbuild in sorted((REPO / "modules").rglob("Kbuild")):
        text = re.sub(r"\\\n", " ", kbuild.read_text())
        names = []
        for line in text.splitlines():
            m = re.match(r"\s*obj-m\s*[+:]?=\s*(.*)", line)
            if m:
                names += [w[:-2] for w in m.group(1).split() if w.endswith(".o")]
        found[str(kbuild.parent.relative_to(REPO / "modules"))] = names
    return found


def kernel_packages():
    """kmod name -> (module path under modules/ without .ko, has AUTOLOAD, define text)."""
    text = read(KMODS)
    evaluated = re.findall(r"^\$\(eval \$\(call KernelPackage,([\w-]+)\)\)", text, re.M)
    packages = {}
    for name in evaluated:
        m = re.search(rf"^define KernelPackage/{re.escape(name)}\n(.*?)^endef", text, re.M | re.S)
        assert m, f"KernelPackage/{name} evaluated but not defined"
        files = re.findall(r"FILES:=\$\(PKG_BUILD_DIR\)/modules/(\S+)\.ko", m.group(1))
        assert len(files) == 1, (name, files)
        assert re.search(rf"^define KernelPackage/{re.escape(name)}/description\n", text, re.M), name
        packages[name] = (files[0], "AUTOLOAD:=" in m.group(1), m.group(1))
    defined = set(re.findall(r"^define KernelPackage/([\w-]+)\n", text, re.M))
    assert defined == set(evaluated), "a KernelPackage defined but never evaluated, or the reverse"
    return packages


def kbuild_passes():
    """modules/ directory -> the directories whose Module.symvers it is given."""
    passes = {}
    for line in read(KMODS).splitlines():
        if "call kmod_dir," not in line:
            continue
        d, _, deps = line.split("call kmod_dir,", 1)[1].partition(",")
        # a dependency that only some kernels need still counts
        deps = re.sub(r"\$\(if \$\(\w+\),,([\w ]*)\)", r"\1", deps)
        passes[d] = deps.replace(")", " ").split()
    return passes


def module_sources(d, name):
    """The C files of module `name` in modules/d, from its Kbuild."""
    text = re.sub(r"\\\n", " ", read(REPO / "modules" / d / "Kbuild"))
    objs = []
    for m in re.finditer(rf"^\s*{re.escape(name)}-(?:y|objs)\s*[+:]?=\s*(.*)$", text, re.M):
        objs += m.group(1).split()
    objs = objs or [f"{name}.o"]
    return [REPO / "modules" / d / (o[:-2] + ".c") for o in objs]


def test_every_module_in_the_tree_has_one_kmod_package_named_after_it():
    packaged = {path: name for name, (path, _, _) in kernel_packages().items()}
    for d, names in kbuild_dirs().items():
        if d.startswith("threatblock/probe"):
            pytest.fail("test modules belong under tests/vm/testmods")
        for n in names:
            assert f"{d}/{n}" in packaged, f"modules/{d} builds {n}.ko, which no kmod package installs"
            assert packaged[f"{d}/{n}"] == n, f"{n}.ko is packaged as kmod-{packaged[f'{d}/{n}']}"
    built = {f"{d}/{n}" for d, names in kbuild_dirs().items() for n in names}
    for path, name in packaged.items():
        assert path in built, f"kmod-{name} installs {path}.ko, which no Kbuild in modules/ builds"


def test_every_module_directory_gets_a_kbuild_pass_with_its_dependencies():
    passes = kbuild_passes()
    dirs = kbuild_dirs()
    for d in dirs:
        assert d in passes, f"modules/{d} is never built by the feed"
        depends = REPO / "modules" / d / "depends"
        want = depends.read_text().split() if depends.exists() else []
        want = [w for w in want if not w.startswith("#")]
        assert sorted(passes[d]) == sorted(want), f"modules/{d}: symvers of {passes[d]}, depends on {want}"
    for d in passes:
        assert d in dirs, f"the feed builds modules/{d}, which has no Kbuild"


def test_module_parameters_are_documented_in_their_package():
    text = read(KMODS)
    for name, (path, _, _) in kernel_packages().items():
        d, module = str(Path(path).parent), Path(path).name
        described = re.search(rf"define KernelPackage/{re.escape(name)}/description\n(.*?)^endef",
                              text, re.M | re.S).group(1)
        for src in module_sources(d, module):
            if not src.exists():
                continue
            for param in re.findall(r"^\s*module_param\w*\(\s*(\w+)", read(src), re.M):
                assert re.search(rf"\b{param}\b", described), f"kmod-{name}: parameter {param} undocumented"


@pytest.mark.parametrize("daemon", DAEMONS)
def test_daemon_package_installs_what_exists(daemon):
    mk = FEED / daemon / "Makefile"
    text = read(mk)
    assert re.search(rf"^\$\(eval \$\(call BuildPackage,{daemon}\)\)", text, re.M)
    install = re.search(rf"^define Package/{daemon}/install\n(.*?)^endef", text, re.M | re.S).group(1)
    installed = []
    for line in install.splitlines():
        m = re.match(r"\s*\$\(INSTALL_(BIN|CONF|DATA)\)\s+(\S+)\s+(\S+)", line)
        if not m:
            continue
        src, dest = m.group(2), m.group(3)
        installed.append(dest.replace("$(1)", ""))
        if src.startswith("./"):
            assert (mk.parent / src).is_file(), f"{daemon}: {src} missing"
        elif src.startswith("$(REPO_TOP)/"):
            rel = src[len("$(REPO_TOP)/"):]
            assert (REPO / rel).is_file(), f"{daemon}: {rel} missing"
        else:
            built = re.match(r"\$\(PKG_BUILD_DIR\)/\$\(CMAKE_BINARY_SUBDIR\)/bin/([\w-]+)$", src)
            assert built, f"{daemon}: cannot tell where {src} comes from"
            assert re.search(rf"add_executable\({built.group(1)}\b", read(REPO / daemon / "CMakeLists.txt"))
    assert f"/usr/sbin/" in installed and f"/etc/init.d/{daemon}" in installed, installed
    prepare = re.search(r"^define Build/Prepare\n(.*?)^endef", text, re.M | re.S).group(1)
    for rel in re.findall(r"\$\(REPO_TOP\)/(\S+)", prepare):
        assert (REPO / rel).exists(), f"{daemon}: Build/Prepare copies {rel}, which is missing"
    conffiles = re.search(rf"^define Package/{daemon}/conffiles\n(.*?)^endef", text, re.M | re.S)
    for conf in (conffiles.group(1).split() if conffiles else []):
        assert conf in installed, f"{daemon}: conffile {conf} is not installed"


def test_daemon_packages_match_the_daemons():
    packaged = {p.parent.name for p in FEED.glob("*/Makefile") if "include $(INCLUDE_DIR)/cmake.mk" in read(p)}
    present = {d for d in DAEMONS if (REPO / d / "CMakeLists.txt").exists()}
    assert packaged == present


# A stand-in for /etc/rc.common and procd's instance calls: records each call.
PROCD_STUB = r"""
log=$1; script=$2
procd_open_instance() { echo "open" >>"$log"; }
procd_set_param() { echo "param $*" >>"$log"; }
procd_close_instance() { echo "close" >>"$log"; }
procd_add_reload_trigger() { echo "trigger $*" >>"$log"; }
. "$script"
start_service
echo "rc $?" >>"$log"
if type service_triggers >/dev/null 2>&1; then service_triggers; fi
echo "START=$START STOP=${STOP:-} USE_PROCD=$USE_PROCD" >>"$log"
"""


def busybox(*args, **kw):
    return subprocess.run(["busybox", *args], capture_output=True, text=True, timeout=30, **kw)


def copy_with(src, dest, replace):
    text = read(src)
    for old, new in replace.items():
        assert old in text, f"{src.name} no longer mentions {old}"
        text = text.replace(old, str(new))
    dest.write_text(text)
    return dest


class Router:
    """The paths an init script or hotplug handler touches, moved under tmp,
    and stand-ins for the programs it runs, each recording its command line
    in calls: uci (the host's, on tmp/etc/config), modprobe and rmmod (which
    mark a module loaded under tmp/sys/module), logger, uname, and the init
    scripts the handlers call."""

    STANDINS = {
        "modprobe": 'echo "modprobe $*" >>"$CALLS"; [ "$1" != "$FAIL_MODULE" ] || exit 1\n'
                    'mkdir -p "$SYS/module/$1"',
        "rmmod": 'echo "rmmod $*" >>"$CALLS"; rmdir "$SYS/module/$1"',
        "logger": 'echo "logger $*" >>"$CALLS"',
        "uname": 'echo 6.6.0',
        "init.d-cloudagent": 'echo "cloudagent $*" >>"$CALLS"',
    }

    def __init__(self, tmp):
        self.tmp = tmp
        self.bin = tmp / "bin"
        self.config = tmp / "etc" / "config"
        self.run = tmp / "var" / "run"
        self.sys = tmp / "sys"
        self.calls_file = tmp / "calls"
        for d in (self.bin, self.config, self.sys / "module"):
            d.mkdir(parents=True)
        for name, body in self.STANDINS.items():
            f = self.bin / name
            f.write_text("#!/bin/sh\n" + body + "\n")
            f.chmod(0o755)
        uci = BUILD / "bin" / "uci"
        if not uci.exists():
            pytest.fail(f"{uci} missing: make build")
        (self.bin / "uci").write_text(f'#!/bin/sh\nexec {uci} -c {self.config} "$@"\n')
        (self.bin / "uci").chmod(0o755)

    def env(self, **extra):
        return dict(PATH=f"{self.bin}:/usr/bin:/bin", CALLS=str(self.calls_file), SYS=str(self.sys),
                    **{k: str(v) for k, v in extra.items()})

    def calls(self):
        return read(self.calls_file).splitlines() if self.calls_file.exists() else []

    def start(self, script):
        """start_service and service_triggers of an init script -> (result, recorded calls)."""
        (self.tmp / "stub").write_text(PROCD_STUB)
        log = self.tmp / "procd"
        log.unlink(missing_ok=True)
        r = busybox("ash", str(self.tmp / "stub"), str(log), str(script), env=self.env())
        return r, read(log).splitlines()

    def hotplug(self, script, **event):
        """One event, as hotplug-call delivers it: the handler sourced in a subshell."""
        self.calls_file.unlink(missing_ok=True)
        r = busybox("ash", "-c", '( . "$0" )', str(script), env=self.env(**event))
        assert r.returncode == 0, r.stderr
        return self.calls()


@pytest.fixture
def router(tmp_path):
    return Router(tmp_path)


def cloudagent_init(router):
    return copy_with(FEED / "cloudagent" / "files" / "cloudagent.init", router.tmp / "cloudagent.init",
                     {"RUN_DIR=/var/run": f"RUN_DIR={router.run}"})


def shipped_cloudagent_config(router, **options):
    text = read(FEED / "cloudagent" / "files" / "cloudagent.config")
    for option, value in options.items():
        text, n = re.subn(rf"^(\toption {option} ).*$", lambda m: f"{m.group(1)}'{value}'", text, flags=re.M)
        if n == 0:  # an option the shipped file leaves at the script's default
            text += f"\toption {option} '{value}'\n"
    (router.config / "cloudagent").write_text(text)


def every_init_script():
    return [FEED / d / "files" / f"{d}.init" for d in DAEMONS]


def every_hotplug_handler():
    return sorted(FEED.glob("*/files/*hotplug"))


@pytest.mark.parametrize("script", every_init_script() + every_hotplug_handler(), ids=lambda p: p.name)
def test_scripts_parse_with_busybox_ash(script):
    if script.suffix == ".init":
        assert read(script).startswith("#!/bin/sh /etc/rc.common\n")
    r = busybox("ash", "-n", str(script))
    assert r.returncode == 0, r.stderr


def test_lanclientd_starts_under_procd_and_reloads_with_its_configuration(router):
    r, calls = router.start(FEED / "lanclientd" / "files" / "lanclientd.init")
    assert r.returncode == 0, r.stderr
    assert calls[0] == "open" and "close" in calls and "rc 0" in calls, calls
    assert "param command /usr/sbin/lanclientd" in calls
    for p in ("param respawn", "param stdout 1", "param stderr 1",
              "param file /etc/config/network /etc/config/wireless /etc/config/dhcp",
              "trigger network wireless dhcp"):
        assert p in calls, calls
    assert calls[-1].split()[-1] == "USE_PROCD=1"


def test_cloudagent_as_shipped_starts_nothing(router):
    shipped_cloudagent_config(router)
    r, calls = router.start(cloudagent_init(router))
    assert r.returncode == 0, r.stderr
    assert "open" not in calls and "rc 0" in calls and "trigger cloudagent" in calls, calls
    assert not router.run.exists()


def test_cloudagent_waits_for_the_clock_then_starts_with_the_uci_values(router):
    shipped_cloudagent_config(router, enabled=1, sef_domain="sef.test.example", sef_port=8443,
                              ipc_group="cloudusers", heartbeat_interval_ms=60000)
    init = cloudagent_init(router)
    r, calls = router.start(init)
    assert "open" not in calls and "rc 0" in calls, calls
    assert "waiting for NTP" in r.stderr

    # ntpd reports a synchronised clock: the handler notes it and starts the agent
    ntp = copy_with(FEED / "cloudagent" / "files" / "cloudagent.ntp-hotplug", router.tmp / "ntp",
                    {"/var/run/": f"{router.run}/", "/etc/init.d/cloudagent": router.bin / "init.d-cloudagent"})
    assert router.hotplug(ntp, ACTION="stratum", stratum=16) == []
    assert router.hotplug(ntp, ACTION="unsync") == []
    assert router.hotplug(ntp, ACTION="stratum", stratum=3) == ["cloudagent enabled", "cloudagent start"]
    assert router.hotplug(ntp, ACTION="periodic") == [], "started once, not at every event"

    r, calls = router.start(init)
    assert r.returncode == 0, r.stderr
    run_config = router.run / "cloudagent.json"
    assert f"param command /usr/sbin/cloudagent -c {run_config}" in calls
    for p in (f"param file {run_config}", "param respawn", "param stdout 1", "param stderr 1"):
        assert p in calls, calls
    conf = json.loads(read(run_config))
    assert conf["cloud"]["sefDomain"] == "sef.test.example" and conf["cloud"]["sefPort"] == 8443
    assert conf["default"]["ipc_group"] == "cloudusers"
    assert conf["default"]["heartbeat_interval_ms"] == 60000
    assert conf["default"]["cer_file"] == "/etc/ssl/certs/ca-certificates.crt"
    # every key the agent requires: its table CONFIG_KEY(object, key, type, required)
    table = re.findall(r'CONFIG_KEY\("(\w+)",\s*(\w+),\s*\w+,\s*(true|false)\)',
                       read(REPO / "cloudagent" / "cloud_config.cpp"))
    assert table
    for obj, key, required in table:
        if required == "true":
            assert key in conf[obj], f"{obj}.{key} missing"


@pytest.mark.parametrize("option, value", [
    ("sef_domain", 'sef.example", "sefPort": 1, "x": "'),
    ("default_svr", ""),
    ("sef_port", "70000"),
    ("default_port", "443; reboot"),
    ("cer_file", "certs/ca.crt"),
    ("cer_file", '/etc/ssl/"ca".crt'),
    ("ipc_group", "users wheel"),
    ("heartbeat_interval_ms", "1e9"),
])
def test_cloudagent_refuses_a_value_that_is_not_what_its_key_takes(router, option, value):
    shipped_cloudagent_config(router, enabled=1, wait_ntp=0)
    init = cloudagent_init(router)
    r, calls = router.start(init)
    assert "rc 0" in calls
    run_config = router.run / "cloudagent.json"
    good = read(run_config)
    shipped_cloudagent_config(router, enabled=1, wait_ntp=0, **{option: value})
    r, calls = router.start(init)
    assert f"option {option} '{value}' is not" in r.stderr
    assert "rc 1" in calls and "open" not in calls, calls
    assert read(run_config) == good, "the configuration the agent runs with stays as it was"


def test_start_order():
    starts = {}
    for daemon in DAEMONS:
        m = re.search(r"^START=(\d+)$", read(FEED / daemon / "files" / f"{daemon}.init"), re.M)
        starts[daemon] = int(m.group(1))
    # after network (20) and dnsmasq (19); the agent after the time service (98)
    assert starts["lanclientd"] > 20
    assert starts["cloudagent"] > 98


def portalhook_handler(router):
    return copy_with(FEED / "router-kmods" / "files" / "portalhook.hotplug", router.tmp / "portalhook",
                     {"/sys/module/": f"{router.sys}/module/"})


def test_portalhook_follows_br_lan(router):
    handler = portalhook_handler(router)
    assert router.hotplug(handler, ACTION="add", INTERFACE="br-guest") == []
    assert router.hotplug(handler, ACTION="add", INTERFACE="br-lan") == ["modprobe portalhook"]
    assert router.hotplug(handler, ACTION="add", INTERFACE="br-lan") == [], "already loaded"
    assert router.hotplug(handler, ACTION="remove", INTERFACE="br-lan") == ["rmmod portalhook"]
    assert router.hotplug(handler, ACTION="remove", INTERFACE="br-lan") == []
    # a load that fails is reported, and the next br-lan tries again
    assert router.hotplug(handler, ACTION="add", INTERFACE="br-lan", FAIL_MODULE="portalhook") == [
        "modprobe portalhook", "logger -t portalhook br-lan appeared, but portalhook did not load"]
    assert router.hotplug(handler, ACTION="add", INTERFACE="br-lan") == ["modprobe portalhook"]


class Netifd:
    """A stand-in for /lib/functions/network.sh: lan's addresses from the
    event's environment (LAN_IP, LAN_SUBNET, LAN_IP6; unset: none)."""
    SCRIPT = """
network_flush_cache() { :; }
network_get_ipaddr() { eval "$1=\\$LAN_IP"; [ -n "$LAN_IP" ]; }
network_get_subnet() { eval "$1=\\$LAN_SUBNET"; [ -n "$LAN_SUBNET" ]; }
network_get_ipaddr6() { eval "$1=\\$LAN_IP6"; [ -n "$LAN_IP6" ]; }
"""


def login_modules_handler(router, installed=("logindns", "loginredirect", "conflicttip")):
    modules = router.tmp / "lib" / "modules" / "6.6.0"
    modules.mkdir(parents=True)
    for m in installed:
        (modules / f"{m}.ko").write_bytes(b"")
    (router.tmp / "network.sh").write_text(Netifd.SCRIPT)
    return copy_with(FEED / "router-kmods" / "files" / "login-modules.hotplug", router.tmp / "login-modules",
                     {"/var/run/": f"{router.run}/", "/lib/modules/": f"{router.tmp}/lib/modules/",
                      '"/sys/module/': f'"{router.sys}/module/',
                      "/lib/functions/network.sh": router.tmp / "network.sh"})


def lan(ip, prefix=24, ip6=None, action="ifup"):
    event = dict(ACTION=action, INTERFACE="lan", LAN_IP=ip, LAN_SUBNET=f"{ip}/{prefix}")
    if ip6:
        event["LAN_IP6"] = ip6
    return event


def test_login_modules_load_with_the_lan_address_and_reload_when_it_changes(router):
    handler = login_modules_handler(router)
    # first ifup after boot: no earlier address, so no conflict tip
    assert router.hotplug(handler, **lan("192.168.1.1")) == [
        "modprobe logindns lan_ip=192.168.1.1 lan_ip_6=::",
        "modprobe loginredirect lan_ip=192.168.1.1"]
    # the same addresses again (another ifup, an ifupdate of something else)
    assert router.hotplug(handler, **lan("192.168.1.1", action="ifupdate")) == []
    for event in (dict(ACTION="ifdown", INTERFACE="lan"), dict(lan("10.0.0.1"), INTERFACE="wan"),
                  dict(ACTION="ifup", INTERFACE="lan")):
        assert router.hotplug(handler, **event) == []
    # a new address: the loaded modules are reloaded with it, and the tip
    # page is set up for clients still using the old one
    assert router.hotplug(handler, **lan("10.20.30.1", prefix=20, ip6="fd00::1", action="ifupdate")) == [
        "rmmod logindns", "modprobe logindns lan_ip=10.20.30.1 lan_ip_6=fd00::1",
        "rmmod loginredirect", "modprobe loginredirect lan_ip=10.20.30.1",
        "modprobe conflicttip conflict_ip=192.168.1.1 conflict_mask=255.255.255.0"]
    assert router.hotplug(handler, **lan("192.168.1.1", prefix=23)) == [
        "rmmod logindns", "modprobe logindns lan_ip=192.168.1.1 lan_ip_6=::",
        "rmmod loginredirect", "modprobe loginredirect lan_ip=192.168.1.1",
        "rmmod conflicttip", "modprobe conflicttip conflict_ip=10.20.30.1 conflict_mask=255.255.240.0"]


def test_login_modules_load_only_what_is_installed_and_retry_what_failed(router):
    handler = login_modules_handler(router, installed=("loginredirect",))
    assert router.hotplug(handler, FAIL_MODULE="loginredirect", **lan("192.168.1.1")) == [
        "modprobe loginredirect lan_ip=192.168.1.1",
        "logger -t login-modules loginredirect did not load with lan_ip=192.168.1.1"]
    assert router.hotplug(handler, **lan("192.168.1.1")) == ["modprobe loginredirect lan_ip=192.168.1.1"]
    assert router.hotplug(handler, **lan("192.168.1.1")) == []
