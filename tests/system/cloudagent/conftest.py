import json
import os
import pathlib
import shutil
import uuid

import pytest

from cloud_private_tmp import PrivateTmp, agent_config

REPO = pathlib.Path(__file__).resolve().parents[3]


def build_dir():
    return pathlib.Path(os.environ.get("BUILD_DIR", REPO / "build")).resolve()


@pytest.fixture(scope="session")
def build():
    return build_dir()


@pytest.fixture(scope="session")
def agent_bin(build):
    path = build / "bin" / "cloudagent"
    assert path.exists(), f"{path} missing: run make build"
    return path


@pytest.fixture
def workdir(build):
    # Scratch files live in the build tree (outside every private /tmp).
    d = build / "tmp" / f"cloudagent-{os.getpid()}-{uuid.uuid4().hex[:8]}"
    d.mkdir(parents=True)
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def private_tmp():
    ns = PrivateTmp()
    yield ns
    ns.close()


@pytest.fixture
def write_config(workdir):
    def write(name="cloud.json", text=None, **overrides):
        path = workdir / name
        path.write_text(text if text is not None else json.dumps(agent_config(**overrides)))
        return path
    return write


@pytest.fixture(scope="module")
def pki(build):
    from cloud_test_pki import Pki
    d = build / "tmp" / f"cloudagent-pki-{os.getpid()}-{uuid.uuid4().hex[:8]}"
    yield Pki(d)
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def cloud_server(pki):
    """Starts test clouds: cloud_server("good"), cloud_server("expired", handshake=False)."""
    from cloud_test_server import TestCloud
    servers = []

    def start(cert_name="good", **kw):
        cert, key = pki.pair(cert_name)
        s = TestCloud(cert, key, **kw)
        servers.append(s)
        return s
    yield start
    for s in servers:
        s.close()


@pytest.fixture
def rig(pki, workdir, agent_bin):
    from cloud_rig import Rig
    r = Rig(pki, workdir, agent_bin)
    yield r
    r.close()
