"""scripts/build-modules.sh on small module trees of its own: symbol
dependencies between module directories, warnings as errors, broken
`depends` files, and the quiet paths (nothing to build, nothing changed)."""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

TOP = Path(__file__).resolve().parents[2]

EXPORTER = """// SPDX-License-Identifier: GPL-2.0
#include <linux/module.h>
int tb_shared_value = 7;
EXPORT_SYMBOL_GPL(tb_shared_value);
MODULE_LICENSE("GPL");
"""
USER = """// SPDX-License-Identifier: GPL-2.0
#include <linux/module.h>
extern int tb_shared_value;
static int __init user_init(void) { return tb_shared_value == 7 ? 0 : -EINVAL; }
module_init(user_init);
MODULE_LICENSE("GPL");
"""
# A global function without a prototype: only W=1 warns about it.
W1_ONLY = """// SPDX-License-Identifier: GPL-2.0
#include <linux/module.h>
int lonely_helper(void) { return 0; }
MODULE_LICENSE("GPL");
"""


def make_tree(root, modules):
    """modules: {dir: (source or None, depends lines)} under root/modules."""
    (root / "scripts").mkdir(parents=True)
    shutil.copy(TOP / "scripts" / "build-modules.sh", root / "scripts")
    (root / "modules").mkdir()
    for d, (src, deps) in modules.items():
        p = root / "modules" / d
        p.mkdir(parents=True)
        name = d.replace("/", "_")
        (p / "Kbuild").write_text(f"obj-m += {name}.o\n")
        (p / f"{name}.c").write_text(src or EXPORTER)
        if deps:
            (p / "depends").write_text("\n".join(deps) + "\n")


def build(root):
    return subprocess.run([str(root / "scripts" / "build-modules.sh"), str(root / "out")],
                          capture_output=True, text=True, check=False)


def test_dependent_module_builds_against_exported_symbol_then_stays_quiet(tmp_path):
    make_tree(tmp_path, {"exporter": (EXPORTER, []), "user": (USER, ["exporter"])})
    r = build(tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.index("modules/exporter") < r.stdout.index("modules/user")
    assert {p.name for p in (tmp_path / "out" / "modules").glob("*.ko")} == {"exporter.ko", "user.ko"}
    assert not list((tmp_path / "modules").rglob("*.o")), "kbuild wrote into the source tree"
    r = build(tmp_path)
    assert r.returncode == 0 and "up to date" in r.stdout


def test_without_depends_the_symbol_is_unresolved(tmp_path):
    make_tree(tmp_path, {"exporter": (EXPORTER, []), "user": (USER, [])})
    r = build(tmp_path)
    assert r.returncode == 1
    assert "tb_shared_value" in r.stderr and "modules/user failed" in r.stderr


def test_w1_warning_fails_the_build(tmp_path):
    make_tree(tmp_path, {"lonely": (W1_ONLY, [])})
    r = build(tmp_path)
    assert r.returncode == 1
    assert "no previous prototype" in r.stderr and "modules/lonely failed" in r.stderr
    assert not (tmp_path / "out" / "modules" / "lonely.ko").exists()


@pytest.mark.parametrize("modules, message", [
    ({"a": (None, ["b"]), "b": (None, ["a"])}, "dependency cycle"),
    ({"a": (None, ["missing"])}, "depends on 'modules/missing', which has no Kbuild"),
])
def test_broken_depends_rejected_before_building(tmp_path, modules, message):
    make_tree(tmp_path, modules)
    r = build(tmp_path)
    assert r.returncode == 1 and message in r.stderr, r.stderr
    assert not list((tmp_path / "out").rglob("*.ko"))


def test_no_module_directories_is_not_an_error(tmp_path):
    make_tree(tmp_path, {})
    r = build(tmp_path)
    assert r.returncode == 0 and "nothing to build" in r.stdout


def test_module_moved_to_the_rig_leaves_no_copy_among_the_product(tmp_path):
    make_tree(tmp_path, {"probe": (EXPORTER, [])})
    assert build(tmp_path).returncode == 0
    rig = tmp_path / "tests" / "vm" / "testmods"
    rig.mkdir(parents=True)
    shutil.move(tmp_path / "modules" / "probe", rig / "probe")
    r = build(tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "removed stale modules/probe.ko" in r.stdout
    assert not list((tmp_path / "out" / "modules").glob("*.ko"))
    assert [p.name for p in (tmp_path / "out" / "testmods").glob("*.ko")] == ["probe.ko"]


def test_armhf_cross_build_makes_arm_modules_of_the_product_only(tmp_path):
    make_tree(tmp_path, {"exporter": (EXPORTER, []), "user": (USER, ["exporter"])})
    rig = tmp_path / "tests" / "vm" / "testmods" / "rigonly"
    rig.mkdir(parents=True)
    (rig / "Kbuild").write_text("obj-m += rigonly.o\n")
    (rig / "rigonly.c").write_text(EXPORTER)
    r = subprocess.run([str(tmp_path / "scripts" / "build-modules.sh"), str(tmp_path / "out")],
                       capture_output=True, text=True, check=False, env={**os.environ, "ARCH": "armhf"})
    assert r.returncode == 0, r.stdout + r.stderr
    assert "armmp" in r.stdout
    kos = sorted((tmp_path / "out" / "modules").glob("*.ko"))
    assert [p.name for p in kos] == ["exporter.ko", "user.ko"]
    assert not list((tmp_path / "out" / "testmods").glob("*.ko"))
    for ko in kos:
        head = subprocess.run(["readelf", "-h", str(ko)], capture_output=True, text=True, check=True).stdout
        assert "ARM" in head and "ELF32" in head, head
