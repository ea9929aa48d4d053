"""CloudSocket writes each frame in as few TLS records as its length allows:
header and text share a record, and only a frame longer than one record's
16384 bytes of plaintext takes more. A relay between the agent's socket and
the test cloud reads the TLS record headers of what the agent sends."""
import socket
import struct
import threading

from test_socket import drive

RECORD_PLAINTEXT = 16384
APPLICATION_DATA = 23


class RecordRelay:
    """Forwards one TCP connection to the test cloud; keeps the plaintext
    lengths of the application-data records the client sends (the AEAD
    overhead of a record is the same for every record of the connection)."""

    def __init__(self, upstream_port):
        self.upstream_port = upstream_port
        self.records = []
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _pipe(self, src, dst, parse):
        buf = b""
        while True:
            try:
                data = src.recv(65536)
            except OSError:
                data = b""
            if not data:
                break
            dst.sendall(data)
            if parse:
                buf += data
                while len(buf) >= 5:
                    kind, _, length = struct.unpack(">BHH", buf[:5])
                    if len(buf) < 5 + length:
                        break
                    if kind == APPLICATION_DATA:
                        self.records.append(length)
                    buf = buf[5 + length:]
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def _run(self):
        client, _ = self.listener.accept()
        server = socket.create_connection(("127.0.0.1", self.upstream_port))
        back = threading.Thread(target=self._pipe, args=(server, client, False), daemon=True)
        back.start()
        self._pipe(client, server, True)
        back.join(timeout=10)
        client.close()
        server.close()

    def close(self):
        self.thread.join(timeout=10)
        self.listener.close()


def test_each_frame_takes_the_fewest_records(build, pki, cloud_server):
    cloud = cloud_server()
    relay = RecordRelay(cloud.port)
    sizes = [100, 8000, RECORD_PLAINTEXT - 4, RECORD_PLAINTEXT - 3, 65535]
    steps = ["connect"]
    for n in sizes:
        steps += [f"sendn:{n}", "recv:3000"]
    run = drive(build, relay.port, *steps, "disconnect", pki=pki)
    relay.close()
    assert run.codes() == [0] * (len(steps) + 1)
    assert [len(text) for text in run.received()] == sizes, "every frame echoed whole"
    wanted = [-(-(4 + n) // RECORD_PLAINTEXT) for n in sizes]  # 1, 1, 1, 2, 5
    assert len(relay.records) == sum(wanted)
    overhead = relay.records[0] - (4 + sizes[0])
    # The records of each frame, in order: full records, then the rest.
    at = 0
    for n, count in zip(sizes, wanted):
        frame = relay.records[at:at + count]
        at += count
        assert [r - overhead for r in frame] == [RECORD_PLAINTEXT] * (count - 1) + [4 + n - RECORD_PLAINTEXT * (count - 1)]
