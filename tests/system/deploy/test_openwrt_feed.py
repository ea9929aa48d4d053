"""The OpenWrt package feed in openwrt/, checked as far as Debian allows.

The SDK itself is not here, so the checks are: the init scripts parse with
busybox ash and start what they should through procd's instance calls (a
stand-in that records them), every file a package installs or copies exists
in the tree or is built by it, and the packages match the daemons and the
kernel modules that exist.
"""
import re
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[3]
FEED = REPO / "openwrt"
KMODS = FEED / "router-kmods" / "Makefile"
DAEMONS = ("lanclientd", "cloudagent")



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
        if conf.startswith("/etc/config/"):
            continue  # written by the daemon itself
        assert conf in installed, f"{daemon}: conffile {conf} is not installed"


def test_daemon_packages_match_the_daemons():
    packaged = {p.parent.name for p in FEED.glob("*/Makefile") if "BuildPackage," in read(p)}
    present = {d for d in DAEMONS if (REPO / d / "CMakeLists.txt").exists()}
    assert packaged == present


def test_default_cloudagent_configuration_has_every_required_key():
    import json
    conf = json.loads(read(FEED / "cloudagent" / "files" / "cloudagent.json"))
    # the agent's key table: CONFIG_KEY(object, key, type, required)
    table = re.findall(r'CONFIG_KEY\("(\w+)",\s*(\w+),\s*\w+,\s*(true|false)\)',
                       read(REPO / "cloudagent" / "cloud_config.cpp"))
    assert table
    for obj, key, required in table:
        members = {k.lower(): v for k, v in conf.get(obj, {}).items()}
        if required == "true":
            assert key.lower() in members, f"{obj}.{key} missing"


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
echo "START=$START STOP=${STOP:-} USE_PROCD=$USE_PROCD" >>"$log"
"""


def busybox(*args, **kw):
    return subprocess.run(["busybox", *args], capture_output=True, text=True, timeout=30, **kw)


@pytest.mark.parametrize("daemon", DAEMONS)
def test_init_script_parses_and_starts_the_daemon_under_procd(daemon, tmp_path):
    script = FEED / daemon / "files" / f"{daemon}.init"
    assert read(script).startswith("#!/bin/sh /etc/rc.common\n")
    r = busybox("ash", "-n", str(script))
    assert r.returncode == 0, r.stderr
    # the stand-in sources the script as rc.common would; a config the
    # script checks for is given through a copy that points at tmp_path
    text = read(script).replace("/etc/cloudagent/cloudagent.json", str(tmp_path / "conf.json"))
    (tmp_path / "conf.json").write_text("{}")
    (tmp_path / "init").write_text(text)
    (tmp_path / "stub").write_text(PROCD_STUB)
    log = tmp_path / "log"
    r = busybox("ash", str(tmp_path / "stub"), str(log), str(tmp_path / "init"))
    assert r.returncode == 0, r.stderr
    calls = read(log).splitlines()
    assert calls[0] == "open" and "close" in calls and "rc 0" in calls, calls
    command = next(c for c in calls if c.startswith("param command "))
    want = f"param command /usr/sbin/{daemon}"
    if daemon == "cloudagent":
        want += f" -c {tmp_path / 'conf.json'}"
    assert command == want
    for p in ("param respawn", "param stdout 1", "param stderr 1"):
        assert p in calls, calls
    order = dict(kv.split("=") for kv in calls[-1].split())
    assert order["USE_PROCD"] == "1"


def test_start_order():
    starts = {}
    for daemon in DAEMONS:
        m = re.search(r"^START=(\d+)$", read(FEED / daemon / "files" / f"{daemon}.init"), re.M)
        starts[daemon] = int(m.group(1))
    # after network (20) and dnsmasq (19); the agent after the time service (98)
    assert starts["lanclientd"] > 20
    assert starts["cloudagent"] > 98


def test_cloudagent_init_refuses_without_its_configuration(tmp_path):
    script = FEED / "cloudagent" / "files" / "cloudagent.init"
    (tmp_path / "init").write_text(read(script).replace("/etc/cloudagent/cloudagent.json",
                                                        str(tmp_path / "absent.json")))
    (tmp_path / "stub").write_text(PROCD_STUB)
    log = tmp_path / "log"
    r = busybox("ash", str(tmp_path / "stub"), str(log), str(tmp_path / "init"))
    assert "absent.json missing" in r.stderr
    assert "rc 1" in read(log).splitlines() and "open" not in read(log).splitlines()
