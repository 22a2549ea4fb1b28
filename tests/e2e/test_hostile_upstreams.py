"""Upstreams that answer with oversized, odd or broken heads and bodies: every such answer ends
as a 500 (or as the relayed answer where it is acceptable), and the server keeps answering."""
import socket
import threading
import time
import unittest

from harness import EXAMPLES, TempDirTestCase
from httpwire import Conn, RunningServer, exchange
from upstream_stub import Upstream, serve_on_loopback

STATUS = b"HTTP/1.1 200 OK\r\n"
TOO_LARGE = "message head is too large"


def big_line(line_bytes):
    """A header line of line_bytes bytes, CRLF included."""
    return b"X-Big: " + b"v" * (line_bytes - 9) + b"\r\n"


def answer(*lines, body=b""):
    return STATUS + b"".join(lines) + b"\r\n" + body


def many_fields(n):
    return b"".join(b"X-F%d: v\r\n" % i for i in range(n))


def fetch(port, path):
    """(status or None, headers, body, whether the body arrived complete)."""
    with Conn(port, timeout=15) as c:
        c.send(f"GET {path} HTTP/1.1\r\nHost: console\r\n\r\n".encode())
        try:
            status, headers, _ = c.read_head()
        except EOFError:
            return None, {}, b"", False
        if "content-length" in headers:
            try:
                return status, headers, c.read_exact(int(headers["content-length"][0])), True
            except EOFError:
                return status, headers, c.buf, False
        body = b""
        try:
            for chunk in c.read_chunks():
                body += chunk
            return status, headers, body, True
        except (EOFError, ConnectionResetError):
            return status, headers, body, False


# Outcomes: ("500", text) the failure answer; ("relayed", check) a 200 whose headers pass the
# check; ("cut", body prefix) a relayed head whose body ends without completion.
CASES = [
    ("line-65000", answer(big_line(65000)),
     ("relayed", lambda h: len(h["x-big"][0]) == 65000 - 9)),
    ("line-65534", answer(big_line(65534)), ("500", TOO_LARGE)),
    ("line-70000", answer(big_line(70000)), ("500", TOO_LARGE)),
    ("line-1MiB", answer(big_line(1 << 20)), ("500", TOO_LARGE)),
    ("folded", answer(b"X-Fold: one\r\n", b"  two\r\n", b"Content-Length: 2\r\n", body=b"ok"),
     ("relayed", lambda h: h["x-fold"] == ["one two"])),
    ("folded-past-limit",
     answer(b"X-Fold: start\r\n", *[b" " + b"f" * 1000 + b"\r\n"] * 80),
     ("500", TOO_LARGE)),
    ("fields-1000", answer(many_fields(1000), b"Content-Length: 2\r\n", body=b"ok"),
     ("relayed", lambda h: h["x-f999"] == ["v"])),
    ("fields-10000", answer(many_fields(10000)), ("500", TOO_LARGE)),
    ("bad-chunk-size",
     answer(b"Transfer-Encoding: chunked\r\n", body=b"5\r\nfirst\r\nzz\r\nmore\r\n"),
     ("cut", b"first")),
    ("short-body-then-close", answer(b"Content-Length: 100\r\n", body=b"short"),
     ("cut", b"short")),
    # Two lengths that disagree leave the body's end open: the answer is refused.
    ("two-content-lengths", answer(b"Content-Length: 5\r\n", b"Content-Length: 7\r\n",
                                   body=b"hello"),
     ("500", "invalid Header provided")),
    ("two-equal-content-lengths", answer(b"Content-Length: 5\r\n", b"Content-Length: 5\r\n",
                                         body=b"hello"),
     ("relayed", lambda h: True)),
]


class HostileUpstreams(TempDirTestCase):
    def test_every_broken_answer_ends_cleanly_and_the_server_goes_on(self):
        upstream = Upstream()
        self.addCleanup(upstream.stop)
        for name, raw, _ in CASES:
            upstream.raw[f"/v1/hostile/{name}"] = raw
        server = RunningServer(EXAMPLES, self.tmp, workers="1", API_URL=upstream.url)
        self.addCleanup(server.__exit__)
        server.start()
        for name, _, (kind, expected) in CASES:
            with self.subTest(case=name):
                status, headers, body, complete = fetch(server.port, f"/api/v1/hostile/{name}")
                if kind == "500":
                    self.assertEqual(status, 500)
                    self.assertEqual(body.decode(), expected)
                    self.assertTrue(complete)
                elif kind == "relayed":
                    self.assertEqual(status, 200)
                    self.assertTrue(expected(headers))
                    self.assertTrue(complete)
                else:
                    self.assertIn(status, (200, None))
                    self.assertTrue(body.startswith(expected), body)
                    self.assertFalse(complete)
                # The worker still serves other requests.
                status, _, body, complete = fetch(server.port, "/api/v1/echo")
                self.assertEqual(status, 200)
                self.assertTrue(complete)
        self.assertIsNone(server.proc.poll())

class ScriptedUpstream:
    """A raw upstream on loopback: each connection runs `serve(sock, buffered_reader)` on a
    thread of its own. Records what it was asked and when connections ended."""

    def __init__(self, serve):
        self.serve = serve
        self.requests = []
        self.closed = threading.Event()
        self.sock = serve_on_loopback(self._run)
        self.url = f"http://127.0.0.1:{self.sock.getsockname()[1]}/"

    def _run(self, s):
        try:
            self.serve(s, _Reader(s, self))
        except (OSError, EOFError):
            pass
        finally:
            s.close()

    def stop(self):
        self.sock.close()


class _Reader:
    def __init__(self, sock, upstream):
        self.sock, self.upstream, self.buf = sock, upstream, b""

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            self.upstream.closed.set()
            raise EOFError
        self.buf += data

    def request(self):
        """(method, path, body) of the next request; bodies come chunked."""
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        method, path, _ = head.split(b"\r\n", 1)[0].decode().split(" ", 2)
        body = b""
        while True:
            while b"\r\n" not in self.buf:
                self._fill()
            line, self.buf = self.buf.split(b"\r\n", 1)
            size = int(line, 16)
            while len(self.buf) < size + 2:
                self._fill()
            body, self.buf = body + self.buf[:size], self.buf[size + 2:]
            if size == 0:
                break
        self.upstream.requests.append((method, path, body))
        return method, path, body


def ok(body):
    return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)


def each_on_a_fresh_connection(port, n, method="GET", body=b""):
    """The bodies of n requests, each from a new browser connection."""
    bodies = []
    for i in range(n):
        raw = (f"{method} /api/v1/user{i} HTTP/1.1\r\nHost: console\r\n"
               f"Content-Length: {len(body)}\r\n\r\n").encode() + body
        bodies.append(exchange(port, raw).body)
    return bodies


class UpstreamsThatSplitTheirBytes(TempDirTestCase):
    """Upstreams whose bytes come in several segments with pauses between them."""

    def serve_with(self, serve, workers="1"):
        upstream = ScriptedUpstream(serve)
        self.addCleanup(upstream.stop)
        server = RunningServer(EXAMPLES, self.tmp, workers=workers, API_URL=upstream.url)
        self.addCleanup(server.__exit__)
        server.start()
        return upstream, server

    def test_bytes_after_an_answer_never_reach_another_browser(self):
        evil = ok(b"EVIL-from-secret-of-alice")
        cases = [
            ("a body after 204", "GET", b"HTTP/1.1 204 No Content\r\n\r\n"),
            ("a body after 304", "GET", b"HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\n\r\n"),
            ("a body after the answer to HEAD", "HEAD",
             b"HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n"),
            ("bytes beyond Content-Length", "GET", ok(b"short")),
        ]
        for name, method, answer in cases:
            with self.subTest(case=name):
                def serve(sock, reader, answer=answer):
                    while True:
                        _, path, _ = reader.request()
                        if path.startswith("/v1/liar"):
                            sock.sendall(answer)
                            time.sleep(0.1)
                            sock.sendall(evil)
                        else:
                            sock.sendall(ok(b"resp-" + path.encode()))
                _, server = self.serve_with(serve)
                raw = f"{method} /api/v1/liar HTTP/1.1\r\nHost: console\r\n\r\n".encode()
                exchange(server.port, raw, bodiless=method == "HEAD")
                time.sleep(0.25)
                self.assertEqual(each_on_a_fresh_connection(server.port, 20),
                                 [b"resp-/v1/user%d" % i for i in range(20)])

    def test_an_upload_after_a_quiet_close_reaches_the_upstream(self):
        def serve(sock, reader):
            _, _, body = reader.request()
            sock.sendall(ok(b"got %d" % len(body)))
            time.sleep(0.02)  # then closes, without having said so
        _, server = self.serve_with(serve)
        for _ in range(10):
            self.assertEqual(each_on_a_fresh_connection(server.port, 1, "POST", b"x" * 1000),
                             [b"got 1000"])
            time.sleep(0.2)

    def test_a_browser_that_leaves_cancels_its_request_upstream(self):
        def serve(sock, reader):
            reader.request()
            reader.request()  # never comes: waits until the connection ends
        upstream, server = self.serve_with(serve)
        with Conn(server.port) as c:
            c.send(b"POST /api/v1/slow HTTP/1.1\r\nHost: console\r\nContent-Length: 2\r\n\r\nhi")
            deadline = time.monotonic() + 3
            while not upstream.requests and time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertEqual(upstream.requests, [("POST", "/v1/slow", b"hi")])
        left = time.monotonic()
        self.assertTrue(upstream.closed.wait(2))
        self.assertLess(time.monotonic() - left, 1.0, "cancelled at once, not at the deadline")


class ProxyVariables(TempDirTestCase):
    def test_the_upstream_is_reached_directly_whatever_the_proxy_variables_say(self):
        upstream = Upstream()
        self.addCleanup(upstream.stop)
        # A proxy that refuses every connection: any use of it would fail the forward.
        dead = socket.socket()
        dead.bind(("127.0.0.1", 0))
        dead_url = f"http://127.0.0.1:{dead.getsockname()[1]}"
        dead.close()
        proxies = {name: dead_url for name in ("http_proxy", "HTTP_PROXY", "https_proxy",
                                               "HTTPS_PROXY", "all_proxy", "ALL_PROXY")}
        server = RunningServer(EXAMPLES, self.tmp, workers="1", API_URL=upstream.url, **proxies)
        self.addCleanup(server.__exit__)
        server.start()
        status, _, body, complete = fetch(server.port, "/api/v1/echo")
        self.assertEqual(status, 200, body)
        self.assertTrue(complete)


if __name__ == "__main__":
    unittest.main()
