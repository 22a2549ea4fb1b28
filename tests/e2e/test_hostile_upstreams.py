"""Upstreams that answer with oversized, odd or broken heads and bodies: every such answer ends
as a 500 (or as the relayed answer where it is acceptable), and the server keeps answering."""
import socket
import unittest

from harness import EXAMPLES, TempDirTestCase
from httpwire import Conn, RunningServer
from upstream_stub import Upstream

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
