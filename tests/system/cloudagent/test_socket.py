"""CloudSocket against the test cloud: TLS connect with its certificate
checks, frames both ways, and the receive result codes."""
import os
import socket
import subprocess
import time

import pytest

from cloud_test_pki import OTHER_CN, TEST_HOST
from cloud_test_server import big_payload


class Run:
    def __init__(self, proc):
        self.out = proc.stdout
        self.results = []
        for line in proc.stdout.splitlines():
            if line.startswith("RESULT "):
                step, code, *rest = line[7:].split(" ", 2)
                self.results.append((step, int(code), rest[0] if rest else ""))

    def codes(self):
        return [code for _, code, _ in self.results]

    def received(self):
        """Texts of the recv steps that returned 0."""
        return [extra.split(" ", 1)[1] for step, code, extra in self.results if step == "recv" and code == 0]


def drive(build, port, *steps, ca=None, pki=None, cn=None, verify_time=0, timeout=3000,
          host=TEST_HOST, unset_clock=False, env=None):
    name = "cloud_socket_driver_unset_clock" if unset_clock else "cloud_socket_driver"
    argv = [str(build / "tests" / "cloudagent" / name), "--host", host, "--port", str(port),
            "--ca", str(ca if ca is not None else pki.ca), "--verify-time", str(verify_time),
            "--timeout", str(timeout)]
    if cn is not None:
        argv += ["--cn", cn]
    proc = subprocess.run(argv + list(steps), capture_output=True, text=True, timeout=60, env=env)
    assert proc.returncode in (0, 1), proc.stderr
    return Run(proc)


def test_frames_both_ways(build, pki, cloud_server):
    cloud = cloud_server()
    run = drive(build, cloud.port, "connect", "sendn:100", "recv:2000", 'send:{"id":7,"method":"heartBeat"}',
                "recv:2000", "disconnect", "disconnect", pki=pki)
    assert run.codes() == [0, 0, 0, 0, 0, 0, 0]
    echo = run.received()[0]
    assert len(echo) == 100 and echo.startswith('{"cmd":"echo","pad":"xxx')
    assert run.received()[1] == '{"id":7,"error_code":0,"result":{}}'
    assert cloud.received == [echo.encode(), b'{"id":7,"method":"heartBeat"}']
    assert cloud.server_names == [TEST_HOST], "the host name goes out as SNI"
    assert f"| - ssl connect to the server success, ip:127.0.0.1, port:{cloud.port}\n" in run.out
    assert "| - depth=0:/O=Cloud Test/CN=cloud.agent.test\n" in run.out
    assert "| - the ssl socket is already disconnected\n" in run.out
    deadline = time.monotonic() + 5
    while cloud.clean_closes == 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert cloud.clean_closes == 1, "disconnect sends the TLS close notification"


def test_split_and_largest_frames(build, pki, cloud_server):
    cloud = cloud_server()
    run = drive(build, cloud.port, "connect", 'send:{"cmd":"split","n":1}', "recv:3000",
                'send:{"cmd":"big"}', "recv:3000", "sendn:65535", "recv:3000",
                "sendn:65536", "sendn:64", "recv:3000", pki=pki)
    assert run.codes() == [0, 0, 0, 0, 0, 0, 0, -1, 0, 0]
    split, big, echoed, after = run.received()
    assert split == '{"cmd":"split","n":1}'
    assert big == big_payload().decode()
    assert len(echoed) == 65535 and echoed.endswith('xx"}')
    assert len(after) == 64, "a refused oversized text leaves the stream in step"
    assert "| - message too long for one frame, length:65536\n" in run.out
    assert len(cloud.received) == 4


@pytest.mark.parametrize("cmd,code,message", [
    ("close", -5000, "| - socket closed by peer\n"),
    ("zero", -5000, "| - socket closed by peer\n"),
    ("garbage", -6000, "| - socket recv magic header error,0x4745\n"),
    ("reset", -1000, "| - socket recv error, result:-1\n"),
    ("fin", -1000, "| - socket recv error, result:-1\n"),
    ("silent", -1000, "| - recv timeout\n"),
])
def test_receive_result_codes(build, pki, cloud_server, cmd, code, message):
    cloud = cloud_server()
    run = drive(build, cloud.port, "connect", f'send:{{"cmd":"{cmd}"}}', "recv:500", pki=pki)
    assert run.codes() == [0, 0, code]
    assert message in run.out


def test_peer_that_stops_reading_does_not_hold_the_sender(build, pki, cloud_server):
    cloud = cloud_server()
    run = drive(build, cloud.port, "connect", 'send:{"cmd":"stall"}', "flood:5000:65535", pki=pki)
    assert run.codes() == [0, 0, -1]
    assert 0 < int(run.results[2][2]) < 5000
    assert "| - send timeout\n" in run.out


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def test_connect_failures_leave_the_socket_reusable(build, pki, cloud_server):
    cloud = cloud_server()
    run = drive(build, 0, "connect", pki=pki)
    assert run.codes() == [-1] and "| - the port is out of range\n" in run.out
    run = drive(build, 65536, "connect", pki=pki)
    assert run.codes() == [-1] and "| - the port is out of range\n" in run.out
    assert "begin to connect the socket" not in run.out
    closed = free_port()
    argv_steps = ["connect"]
    run = drive(build, closed, *argv_steps, pki=pki)
    assert run.codes() == [-1]
    assert "error:111, Connection refused" in run.out
    assert f"| - fail to connect the server, ip:127.0.0.1, port:{closed}\n" in run.out
    assert cloud.connections == 0


def test_tcp_connect_time_out(build, pki):
    # A listener whose accept queue is full drops new SYNs: the connect hangs.
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    fillers = []
    try:
        for _ in range(4):
            c = socket.socket()
            c.setblocking(False)
            c.connect_ex(("127.0.0.1", port))
            fillers.append(c)
        run = drive(build, port, "connect", pki=pki, timeout=300)
        assert run.codes() == [-1]
        assert "| - select error, result:0, errno:" in run.out
    finally:
        for c in fillers:
            c.close()
        listener.close()


def test_tls_handshake_time_out(build, pki, cloud_server):
    cloud = cloud_server(handshake=False)
    run = drive(build, cloud.port, "connect", pki=pki, timeout=150)
    assert run.codes() == [-1]
    assert "| - tcp connect to the server success\n" in run.out
    assert "| - ssl connect timeout\n" in run.out


@pytest.mark.parametrize("cert,ca,cn,verify_time,unset_clock,code,message", [
    ("good", "ca", None, 0, False, 0, "| - depth=0:/O=Cloud Test/CN=cloud.agent.test\n"),
    ("good", "ca", TEST_HOST, 1, False, 0, "| - depth=1:/O=Cloud Test/CN=Cloud Test CA\n"),
    ("good", "other_ca", None, 0, False, -1, "| - verify error:num=20:unable to get local issuer certificate\n"),
    ("other_ca_leaf", "ca", None, 0, False, -1, "| - verify error:num=20:"),
    ("other_cn", "ca", TEST_HOST, 0, False, -1, f"| - verify error:CN mismatch({OTHER_CN},{TEST_HOST})\n"),
    ("other_cn", "ca", None, 0, False, 0, f"| - depth=0:/O=Cloud Test/CN={OTHER_CN}\n"),
    ("other_host", "ca", None, 0, False, -1, "| - verify error:num=62:hostname mismatch\n"),
    ("expired", "ca", None, 0, False, -1, "| - verify error:num=10:certificate has expired\n"),
    ("expired", "ca", None, 1, False, -1, "| - verify error:num=10:certificate has expired\n"),
    ("expired", "ca", None, 0, True, 0, "| - verify expired, ignore error num 10\n"),
    ("expired", "ca", None, 1, True, -1, "| - verify error:num=10:certificate has expired\n"),
    ("good", "missing", None, 0, False, -1, "| - load cer file error, result:0\n"),
])
def test_certificate_checks(build, pki, cloud_server, cert, ca, cn, verify_time, unset_clock, code, message):
    cloud = cloud_server(cert)
    ca_file = {"ca": pki.ca, "other_ca": pki.other_ca, "missing": pki.dir / "missing.pem"}[ca]
    run = drive(build, cloud.port, "connect", "sendn:40", "recv:2000", ca=ca_file, cn=cn,
                verify_time=verify_time, unset_clock=unset_clock)
    assert run.codes()[0] == code
    assert message in run.out
    if code == 0:
        assert run.codes() == [0, 0, 0]
    else:
        assert cloud.received == [], "nothing is sent over a rejected connection"


# A system OpenSSL configuration that lets everything through: the agent's
# floor must hold all the same.
PERMISSIVE_OPENSSL_CONF = """openssl_conf = default_conf
[default_conf]
ssl_conf = ssl_sect
[ssl_sect]
system_default = system_default_sect
[system_default_sect]
CipherString = ALL:@SECLEVEL=0
MinProtocol = TLSv1
"""


@pytest.mark.parametrize("cert,ciphers,code", [
    ("rsa2048", "ECDHE-RSA-AES128-GCM-SHA256", 0),
    ("good", "ECDHE-ECDSA-CHACHA20-POLY1305", 0),
    ("rsa1024", "ALL:@SECLEVEL=0", -1),  # a key too small for security level 2
    ("rsa2048", "AES128-SHA:@SECLEVEL=0", -1),  # no forward secrecy, no AEAD
    ("rsa2048", "ECDHE-RSA-AES128-SHA:@SECLEVEL=0", -1),  # forward secrecy, but no AEAD
])
def test_tls_floor_holds_whatever_the_system_allows(build, pki, cloud_server, workdir, cert, ciphers, code):
    conf = workdir / "openssl.cnf"
    conf.write_text(PERMISSIVE_OPENSSL_CONF)
    cloud = cloud_server(cert, ciphers=ciphers)
    run = drive(build, cloud.port, "connect", "sendn:40", "recv:2000", pki=pki,
                env=dict(os.environ, OPENSSL_CONF=str(conf)))
    assert run.codes()[0] == code, run.out
    if code == 0:
        assert run.codes() == [0, 0, 0]
    else:
        assert "| - ssl connect error, err:1\n" in run.out
        assert cloud.received == []
