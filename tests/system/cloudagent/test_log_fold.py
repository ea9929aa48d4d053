"""The agent's log with a cloud that keeps failing: above the debug threshold
a failure that repeats is printed once, not once per attempt."""
import os
import socket
import threading
import time


class Slammer:
    """A TCP port that accepts and closes at once, counting the attempts."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            self.accepted += 1
            conn.close()

    def close(self):
        self.stop = True
        self.thread.join()
        self.sock.close()


def test_repeated_failures_are_printed_once(rig):
    os.unlink(rig.ns.path("/tmp/log.debug"))  # the error threshold, as on a router
    sef = Slammer()
    try:
        rig.start(sef.port, default_port=sef.port, svr_def_port=sef.port)
        deadline = time.monotonic() + 20
        while sef.accepted < 2 and time.monotonic() < deadline:
            time.sleep(0.1)
        assert sef.accepted >= 2, "the agent tried again (after 5 s)"
        time.sleep(0.3)
        lines = [line.split("| - ", 1)[1] for line in rig.log().splitlines() if "| - " in line]
        errors = [text for text in lines if not text.startswith("cirrolink version")]
        assert errors, rig.log()
        # Every failure line once: the repeats wait for the minute's count.
        assert len(errors) == len(set(errors)), errors
        assert "fail to connect the SEF, result:-1" in errors
        assert not any(text.startswith("repeated in the last") for text in errors)
    finally:
        sef.close()
