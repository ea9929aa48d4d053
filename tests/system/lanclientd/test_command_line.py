"""lanclientd's command line: help and version are answered and nothing else
happens (no crontab line, no cron restart, no history file, no bus), and an
option it does not know is a usage error."""
import os
import re

import pytest

import lanrig

USAGE = "usage: lanclientd [-h | --help | --version]\n"


@pytest.fixture(scope="module")
def rig(rig_factory):
    # A freshly installed router: no history file yet, an empty root crontab.
    return rig_factory(config={"/etc/config/history_list": None})


@pytest.mark.parametrize("args,rc,out,err", [
    (["--help"], 0, USAGE + "\nKeeps a live table", ""),
    (["-h"], 0, USAGE, ""),
    (["--version"], 0, "lanclientd ", ""),
    (["-x"], 2, "", "lanclientd: unknown option '-x'\n" + USAGE),
    (["--help", "extra"], 2, "", "lanclientd: unexpected argument 'extra'\n" + USAGE),
])
def test_answers_without_side_effects(rig, args, rc, out, err):
    env = f"PATH={lanrig.FAKE_BIN}:{os.environ.get('PATH', '/usr/bin:/bin')}"
    r = lanrig.run(rig.enter() + ["env", env, lanrig.lanclientd_binary(), *args], check=False, timeout=10)
    assert (r.returncode, r.stderr) == (rc, err)
    assert r.stdout.startswith(out)
    if args == ["--version"]:
        assert re.fullmatch(r"lanclientd \S+\nbuilt \S+ \S+ UTC, .*platform libraries: (host|system), .+\n",
                            r.stdout), r.stdout
    assert rig.read("/etc/crontabs/root") == ""
    assert rig.platform_calls() == []
    assert not rig.exists("/etc/config/history_list")
