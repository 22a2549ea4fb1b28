"""Hostile peers against the built binary: uploads cut short by an upstream that refuses at once,
bodies trickled or abandoned by browsers. After each, the server still answers."""
import socket
import struct
import threading
import time
import unittest

from harness import EXAMPLES, TempDirTestCase
from httpwire import Conn, RunningServer, get
from upstream_stub import serve_on_loopback


class RefusingUpstream:
    """Answers every request 401 as soon as its head is in, then closes without reading on."""

    def __init__(self):
        self.answered = 0
        self.lock = threading.Lock()
        self.sock = serve_on_loopback(self._refuse, backlog=256)
        self.url = f"http://127.0.0.1:{self.sock.getsockname()[1]}"

    def _refuse(self, s):
        try:
            s.settimeout(10)
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = s.recv(65536)
                if not chunk:
                    return
                head += chunk
            s.sendall(b"HTTP/1.1 401 Unauthorized\r\nContent-Length: 6\r\nConnection: close\r\n"
                      b"\r\ndenied")
            with self.lock:
                self.answered += 1
                drain = self.answered % 2 == 0
            if drain:
                # Half of the answers close gracefully after taking some more of the upload,
                # so that the relay ends normally while the browser is still sending.
                s.shutdown(socket.SHUT_WR)
                s.settimeout(0.2)
                try:
                    while s.recv(65536):
                        pass
                except OSError:
                    pass
        except OSError:
            pass
        finally:
            s.close()

    def stop(self):
        self.sock.close()


def upload_head(path, length):
    return (f"POST {path} HTTP/1.1\r\nHost: test\r\nContent-Type: application/octet-stream\r\n"
            f"Content-Length: {length}\r\n\r\n").encode()


def pump(sock, total, stop):
    """Sends up to `total` body bytes until the peer stops taking them or `stop` is set."""
    piece = b"u" * 262144
    sent = 0
    try:
        while sent < total and not stop.is_set():
            sent += sock.send(piece[: total - sent])
    except OSError:
        pass
    return sent


class HostileClients(TempDirTestCase):
    def setUp(self):
        super().setUp()
        self.upstream = RefusingUpstream()
        self.addCleanup(self.upstream.stop)
        self.server = RunningServer(EXAMPLES, self.tmp, workers="2", API_URL=self.upstream.url)
        self.addCleanup(self.server.__exit__)
        self.server.start()
        self.port = self.server.port

    def assert_still_serving(self):
        self.assertIsNone(self.server.proc.poll(), "the server is still running")
        r = get(self.port, "/")
        self.assertEqual(r.status, 200)
        self.assertIn(b"<html", r.body.lower())

    def test_parallel_large_uploads_refused_at_once(self):
        length = 64 * 1024 * 1024
        results = []

        def one():
            stop = threading.Event()
            with Conn(self.port, timeout=20) as c:
                c.send(upload_head("/api/v1/upload", length))
                sender = threading.Thread(target=pump, args=(c.sock, length, stop))
                sender.start()
                try:
                    data = c.read_until_close(20)
                except (AssertionError, socket.timeout, OSError):
                    data = b""
                stop.set()
                sender.join(20)
                results.append(data)

        for _ in range(6):  # rounds, so that completions meet reused connections
            threads = [threading.Thread(target=one) for _ in range(8)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(60)
            self.assert_still_serving()
        answered = [r for r in results if r.startswith(b"HTTP/1.1 ")]
        self.assertTrue(answered, "some uploads got their answer")
        for r in answered:
            self.assertRegex(r, rb"^HTTP/1\.1 (401|500) ")

    def test_unwanted_bodies_end_within_their_bounds(self):
        # name, path, declared length, bytes per piece, pause between pieces
        cases = [
            ("trickled body to a static path", "/index.html", 1000, 1, 1.0),
            ("oversized body to a static path", "/index.html", 1 << 30, 262144, 0.0),
            ("trickled body after an early API answer", "/api/v1/upload", 1000, 1, 1.0),
        ]
        for name, path, length, piece, pause in cases:
            with self.subTest(name):
                stop = threading.Event()
                with Conn(self.port, timeout=15) as c:
                    c.send(upload_head(path, length))

                    def trickle():
                        try:
                            while not stop.is_set():
                                c.sock.send(b"b" * piece)
                                if pause:
                                    stop.wait(pause)
                        except OSError:
                            pass

                    sender = threading.Thread(target=trickle)
                    sender.start()
                    started = time.monotonic()
                    try:
                        data = c.read_until_close(12)
                    except (AssertionError, socket.timeout) as e:
                        data = None
                        self.fail(f"{name}: still open after 12 s ({e})")
                    finally:
                        stop.set()
                        sender.join(5)
                    self.assertLess(time.monotonic() - started, 8.0)
                    self.assertIn(b"Connection: close", data or b"")
                self.assert_still_serving()

    def test_vanishing_uploads(self):
        # Clients that go away mid-body, politely (FIN) or not (RST).
        for rst in (False, True):
            with self.subTest(reset=rst):
                socks = []
                for _ in range(8):
                    s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
                    s.sendall(upload_head("/api/v1/upload", 10 * 1024 * 1024) + b"x" * 100000)
                    socks.append(s)
                time.sleep(0.2)
                for s in socks:
                    if rst:
                        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    s.close()
                time.sleep(0.3)
                self.assert_still_serving()


if __name__ == "__main__":
    unittest.main()
