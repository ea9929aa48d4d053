import json
import os
import pathlib
import shutil
import uuid

import pytest

from cloud_private_tmp import PrivateTmp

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


def agent_config(**overrides):
    cloud = {"sefDomain": "sef.cloud.test", "sefPort": 50443, "cloudSvrDefPort": 443,
             "defaultSvr": "default.cloud.test", "defaultPort": 8443, "defaultValidTime": 3600}
    default = {"heartbeat_interval_ms": 30000, "request_timeout_ms": 5000,
               "max_message_number": 40, "max_client_number": 8,
               "reconnect_timewait_max_ms": 1024000, "reconnect_cachedsvr_max_times": 5,
               "reconnect_defaultsvr_max_times": 5, "reconnect_random_time_min_ms": 2000,
               "reconnect_random_time_max_ms": 256000,
               "short_connect_recycle_interval_ms": 86400000,
               "service_file": "/tmp/cloud_service.cfg", "cer_file": "/etc/cloud/ca.pem"}
    for key, value in overrides.items():
        target = cloud if key in cloud else default
        if value is None:
            target.pop(key, None)
        else:
            target[key] = value
    return {"cloud": cloud, "default": default}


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
