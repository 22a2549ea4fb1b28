"""API forwarding through the built binary: what the upstream sees, what the browser gets, and
how every failure ends, against scripted upstreams on loopback."""
import hashlib
import json
import os
import socket
import ssl
import subprocess
import threading
import time
import unittest

from harness import EXAMPLES, TempDirTestCase
from httpwire import Conn, RunningServer, get, wait_until
from upstream_stub import GZIP_BODY, Upstream

PLAIN = "text/plain; charset=utf-8"


def request(port, method, target, headers=(), body=None):
    lines = [f"{method} {target} HTTP/1.1", "Host: console.example:4200"]
    lines += [f"{k}: {v}" for k, v in headers]
    if body is not None:
        lines.append(f"Content-Length: {len(body)}")
    raw = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + (body or b"")
    with Conn(port, timeout=15) as c:
        c.send(raw)
        return c.read_response(bodiless=(method == "HEAD"))


class ForwardCase(TempDirTestCase):
    workers = "1"

    def setUp(self):
        super().setUp()
        self.upstream = Upstream()
        self.addCleanup(self.upstream.stop)

    def start(self, api_url=None):
        server = RunningServer(EXAMPLES, self.tmp, workers=self.workers,
                               API_URL=api_url or self.upstream.url + "/base?x=1")
        self.addCleanup(server.__exit__)
        return server.start()

    def echo(self, port, method="GET", target="/api/v1/echo", headers=(), body=None):
        r = request(port, method, target, headers, body)
        self.assertEqual(r.status, 200, r.body[:300])
        return json.loads(r.body)


class WhatTheUpstreamSees(ForwardCase):
    def test_request_head_policy(self):
        server = self.start()
        info = self.echo(server.port, target="/api/v1/api/echo?id=3&x",
                         headers=[("Accept-Language", "de"), ("Accept-Language", "en"),
                                  ("X-Forwarded-For", "10.9.9.9"), ("Connection", "keep-alive"),
                                  ("Cookie", "s=1")])
        self.assertEqual(info["line"], "GET /v1/echo?id=3&x HTTP/1.1")
        headers = info["headers"]
        values = lambda name: [v for n, v in headers if n.lower() == name]
        self.assertEqual(values("host"), ["console.example:4200"])
        self.assertEqual(values("accept-language"), ["de", "en"])
        self.assertEqual(values("x-forwarded-for"), ["127.0.0.1"])
        self.assertEqual(values("cookie"), ["s=1"])
        self.assertEqual(values("transfer-encoding"), ["chunked"])
        self.assertTrue(info["chunked"])
        self.assertEqual(info["body_len"], 0)
        self.assertEqual(len(values("date")), 1)
        for absent in ("connection", "user-agent", "accept", "expect", "content-length",
                       "accept-encoding"):
            self.assertEqual(values(absent), [], absent)
        # Names go out in lower case.
        for name, _ in headers:
            if name.lower() != "host":
                self.assertEqual(name, name.lower())

    def test_empty_query_and_every_method(self):
        server = self.start()
        for method in ("PATCH", "OPTIONS", "DELETE", "PURGE"):
            with self.subTest(method=method):
                info = self.echo(server.port, method=method, target="/api/v1/echo?")
                self.assertEqual(info["line"], f"{method} /v1/echo? HTTP/1.1")

    def test_request_body_streams_whole(self):
        server = self.start()
        body = os.urandom(3 * 1024 * 1024 + 17)
        info = self.echo(server.port, "POST", "/api/v1/echo", body=body)
        self.assertEqual(info["body_len"], len(body))
        self.assertEqual(info["body_sha"], hashlib.sha256(body).hexdigest())
        self.assertTrue(info["chunked"])

    def test_expect_continue_invites_the_body_the_api_reads(self):
        # Unlike the static service, the relay wants the body: the client that waits hears
        # 100 Continue, and the connection stays open after the answer.
        server = self.start()
        with Conn(server.port) as c:
            c.send(b"POST /api/v1/echo HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n"
                   b"Expect: 100-continue\r\n\r\n")
            self.assertEqual(c.read_response(bodiless=True).status, 100)
            c.send(b"hello")
            r = c.read_response()
            self.assertEqual((r.status, r.header("connection")), (200, None))
            self.assertEqual(json.loads(r.body)["body_len"], 5)
            c.send(b"GET /assets/app.js HTTP/1.1\r\nHost: h\r\n\r\n")
            self.assertEqual(c.read_response().status, 200)

    def test_path_leaving_the_api_is_refused(self):
        server = self.start()
        for target in ("/api/v1/../admin", "/api/v1/%2e%2e/admin", "/api/v1/x/../../y"):
            with self.subTest(target=target):
                r = request(server.port, "GET", target)
                self.assertEqual(r.status, 400)
                self.assertEqual(r.header("content-type"), PLAIN)
                self.assertTrue(r.body)
        self.assertEqual(self.upstream.seen, [])


class WhatTheBrowserGets(ForwardCase):
    def test_every_set_cookie_and_no_connection_header(self):
        server = self.start()
        r = request(server.port, "GET", "/api/v1/cookies")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.headers["set-cookie"], ["a=1; Path=/", "b=2"])
        self.assertEqual(r.header("x-kept"), "yes")
        self.assertNotIn("close", [v.lower() for v in r.headers.get("connection", [])])
        self.assertEqual(r.body, b"ok")

    def test_gzip_passes_byte_for_byte_and_no_type_is_added(self):
        server = self.start()
        r = request(server.port, "GET", "/api/v1/gzip", [("Accept-Encoding", "gzip")])
        self.assertEqual(r.header("content-encoding"), "gzip")
        self.assertEqual(r.body, GZIP_BODY)
        r = request(server.port, "GET", "/api/v1/no-type")
        self.assertEqual(r.body, b"raw")
        self.assertNotIn("content-type", r.headers)

    def test_bodiless_answers(self):
        server = self.start()
        for method, target, status, header in (("GET", "/api/v1/204", 204, "x-a"),
                                               ("GET", "/api/v1/304", 304, "etag"),
                                               ("HEAD", "/api/v1/head", 200, "x-head")):
            with self.subTest(target=target):
                r = request(server.port, method, target)
                self.assertEqual(r.status, status)
                self.assertIn(header, r.headers)
                self.assertEqual(r.body, b"")

    def test_redirects(self):
        server = self.start()
        r = request(server.port, "GET", "/api/v1/chain/0")
        self.assertEqual(r.status, 302)
        self.assertEqual(r.header("location"), "/v1/chain/11")
        self.assertEqual([q.path for q in self.upstream.seen],
                         [f"/v1/chain/{n}" for n in range(11)])
        info = self.echo(server.port, "POST", "/api/v1/redirect-303", body=b"payload")
        self.assertEqual(info["line"], "GET /v1/echo HTTP/1.1")
        self.assertEqual(info["body_len"], 0)
        # A 307 cannot repeat a body, so it reaches the browser itself.
        r = request(server.port, "PUT", "/api/v1/redirect-307", body=b"payload")
        self.assertEqual(r.status, 307)
        self.assertEqual(r.body, b"see")
        info = self.echo(server.port, "PUT", "/api/v1/redirect-307")
        self.assertEqual(info["line"], "PUT /v1/echo HTTP/1.1")


def refused_url():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return f"http://127.0.0.1:{port}/"


class FailuresBeforeTheHead(ForwardCase):
    def assert_500(self, server, target, prefix, min_seconds=0.0):
        began = time.monotonic()
        r = request(server.port, "GET", target)
        took = time.monotonic() - began
        self.assertEqual(r.status, 500, r.body)
        self.assertEqual(r.header("content-type"), PLAIN)
        self.assertTrue(r.body.decode().startswith(prefix), r.body)
        self.assertGreaterEqual(took, min_seconds)
        return r

    def test_upstream_failures(self):
        server = self.start()
        cases = (("/api/v1/reset", "I/O error: "),
                 ("/api/v1/malformed", "invalid Header provided"))
        for target, prefix in cases:
            with self.subTest(target=target):
                self.assert_500(server, target, prefix)
        r = self.assert_500(server, "/api/v1/stall-head", "Timeout while waiting for response", 4.8)
        self.assertEqual(r.body, b"Timeout while waiting for response")

    def test_unusable_upstream_urls(self):
        for url, prefix in ((refused_url(), "Failed to connect to host: Connection refused"),
                            ("http://nosuch.invalid/",
                             "Failed to connect to host: Failed resolving hostname: "),
                            ("ftp://127.0.0.1/", "Invalid URL: Unknown URL scheme")):
            with self.subTest(url=url):
                server = self.start(api_url=url)
                self.assert_500(server, "/api/v1/x", prefix)
                server.stop()

    def test_private_certificate_authority_is_refused(self):
        certs = os.path.join(self.tmp, "certs")
        os.makedirs(certs)
        subprocess.run(
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 1 "
            "-subj /CN=localhost -addext subjectAltName=DNS:localhost",
            shell=True, cwd=certs, check=True, capture_output=True)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(certs, "cert.pem"), os.path.join(certs, "key.pem"))
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        self.addCleanup(listener.close)

        def handshake_once():
            try:
                s, _ = listener.accept()
                with context.wrap_socket(s, server_side=True):
                    pass
            except (OSError, ssl.SSLError):
                pass
        threading.Thread(target=handshake_once, daemon=True).start()
        server = self.start(api_url=f"https://localhost:{listener.getsockname()[1]}/")
        r = self.assert_500(server, "/api/v1/x", "Failed to connect to host: ")
        self.assertIn(b"certificate", r.body)


class FailuresAfterTheHead(ForwardCase):
    def test_stalled_body_is_cut_at_the_deadline(self):
        server = self.start()
        began = time.monotonic()
        with Conn(server.port, timeout=15) as c:
            c.send(b"GET /api/v1/stall-body HTTP/1.1\r\nHost: x\r\n\r\n")
            status, headers, _ = c.read_head()
            rest = c.read_until_close(15)
        took = time.monotonic() - began
        self.assertEqual(status, 200)
        self.assertEqual(headers["transfer-encoding"], ["chunked"])
        self.assertEqual(rest, b"6\r\nbegin-\r\n")  # no final chunk
        self.assertGreater(took, 4.8)
        self.assertLess(took, 7)
        server.wait_for_log(rb"Response payload stream error: Response Payload IO timed out")


class Load(ForwardCase):
    def test_the_101st_slow_forward_waits_for_a_connection(self):
        server = self.start()
        results = [None] * 101

        def one(i):
            try:
                r = request(server.port, "GET", "/api/v1/slow")
                results[i] = (r.status, r.body)
            except Exception as e:  # noqa: BLE001 - recorded for the assertion
                results[i] = ("error", repr(e))
        threads = [threading.Thread(target=one, args=(i,)) for i in range(101)]
        for t in threads:
            t.start()
            time.sleep(0.002)
        for t in threads:
            t.join(30)
        ok = [r for r in results if r == (200, b"slow")]
        timed_out = [r for r in results if r == (500, b"Timeout while waiting for response")]
        if (len(ok), len(timed_out)) != (100, 1):
            server.read_stderr(0.5)
            self.fail(f"{len(ok)} answered, {len(timed_out)} timed out; server status "
                      f"{server.proc.poll()}; others {[r for r in results if r not in ok]}; "
                      f"log tail {server.stderr[-3000:]!r}")
        self.assertLessEqual(self.upstream.peak, 100)

    def test_endless_upload_ends_at_the_deadline(self):
        server = self.start()
        with Conn(server.port, timeout=15) as c:
            c.send(b"POST /api/v1/endless-upload HTTP/1.1\r\nHost: x\r\n"
                   b"Transfer-Encoding: chunked\r\n\r\n")
            stop = threading.Event()

            def pump():
                chunk = b"10000\r\n" + b"u" * 0x10000 + b"\r\n"
                try:
                    while not stop.is_set():
                        c.sock.sendall(chunk)
                except OSError:
                    pass
            t = threading.Thread(target=pump, daemon=True)
            t.start()
            r = c.read_response()
            stop.set()
        self.assertEqual((r.status, r.body), (500, b"Timeout while waiting for response"))
        self.assertTrue(self.upstream.closed_early.wait(5))

    def test_answer_that_arrives_during_the_upload_reaches_the_browser(self):
        server = self.start()
        size = 1 << 20
        with Conn(server.port, timeout=15) as c:
            c.send(b"POST /api/v1/early-answer HTTP/1.1\r\nHost: x\r\n"
                   + f"Content-Length: {size}\r\n\r\n".encode())

            def upload():
                try:
                    for _ in range(size // 0x4000):
                        c.sock.sendall(b"e" * 0x4000)
                        time.sleep(0.02)
                except OSError:
                    pass
            t = threading.Thread(target=upload, daemon=True)
            t.start()
            began = time.monotonic()
            r = c.read_response()
            took = time.monotonic() - began
        self.assertEqual((r.status, r.body), (401, b"denied"))
        self.assertLess(took, 4.5)

    def test_vanishing_browsers_leave_nothing_behind(self):
        server = self.start()
        request(server.port, "GET", "/api/v1/echo")
        baseline = server.open_fds()
        # Gone mid-download.
        with Conn(server.port) as c:
            c.send(b"GET /api/v1/download?n=500000000 HTTP/1.1\r\nHost: x\r\n\r\n")
            c.read_head()
            c.read_exact(1 << 20)
        self.assertTrue(self.upstream.closed_early.wait(6))
        # Gone mid-upload.
        with Conn(server.port) as c:
            c.send(b"POST /api/v1/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n")
            c.send(b"x" * 1000000)
        # Failures of every kind.
        for target in ("/api/v1/reset", "/api/v1/malformed", "/api/v1/../x", "/api/v1/chain/0"):
            request(server.port, "GET", target)
        self.assertEqual(request(server.port, "GET", "/api/v1/no-type").body, b"raw")
        # Pooled upstream connections may stay open; nothing else does.
        self.assertTrue(wait_until(lambda: server.open_fds() <= baseline + 2, 8),
                        (baseline, server.open_fds()))


if __name__ == "__main__":
    unittest.main()
