import os
import shutil
import tempfile

import pytest

import lanrig


def _need(path):
    if not (os.path.exists(path) or shutil.which(path)):
        pytest.fail(f"{path} is missing: run make build (and make deps)")


@pytest.fixture(scope="module")
def workdir():
    base = os.environ.get("TMPDIR") or os.path.join(lanrig.BUILD, "tmp")
    os.makedirs(base, exist_ok=True)
    d = tempfile.mkdtemp(prefix="lanclientd-", dir=base)
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture(scope="module")
def rig_factory(workdir):
    _need(lanrig.lanclientd_binary())
    rigs = []

    def make(**kw):
        r = lanrig.Rig(workdir, **kw)
        rigs.append(r)
        return r

    yield make
    for r in rigs:
        r.close()
