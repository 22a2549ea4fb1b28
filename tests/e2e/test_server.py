"""The HTTP server seen from a client: start-up lines, routing, access log, protocol errors,
keep-alive and timeouts, signals and the listening socket."""
import os
import re
import resource
import signal
import socket
import tempfile
import shutil
import time
import unittest

from harness import TempDirTestCase, clean_env, run
from httpwire import (Conn, RunningServer, exchange, get, make_tree, wait_until)

INDEX = b"<!doctype html><title>Console</title><main id=app></main>\n"
BIG = 64 * 1024 * 1024


def tree(root):
    make_tree(root, {"index.html": INDEX, "assets/app.js": b"x" * 1024})


class SharedServer(unittest.TestCase):
    """One server for the cases that do not stop it."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tvcr-e2e-")
        cls.static = os.path.join(cls.tmp, "static")
        tree(cls.static)
        # The API route forwards to a loopback port where nothing listens.
        cls.server = RunningServer(cls.static, cls.tmp, API_URL="http://127.0.0.1:9/").start()
        cls.port = cls.server.port

    @classmethod
    def tearDownClass(cls):
        try:
            cls.server.stop_cleanly()
        finally:
            shutil.rmtree(cls.tmp, ignore_errors=True)

    def new_records(self, before, settle=0.3):
        return self.server.access_records(settle)[before:]


class StartupLines(SharedServer):
    def test_serving_and_listening_lines(self):
        err = self.server.stderr
        m = re.search(rb"INFO  tal_vessa_console_runner\] Serving files from (.*), rebranded to (.*)\n", err)
        self.assertIsNotNone(m)
        self.assertEqual(m.group(1).decode(), self.static)
        self.assertTrue(os.path.isabs(m.group(2).decode()))
        self.assertEqual(os.path.realpath(m.group(2).decode()), m.group(2).decode())
        self.assertIn(b"] Listening for http on port 0\n", err)
        self.assertIn(b"] starting 2 workers\n", err)
        self.assertRegex(err, rb'starting service: "[^"]+", workers: 2, listening on: 0\.0\.0\.0:%d\n'
                         % self.port)
        order = [err.index(s) for s in (b"Serving files", b"Listening for http", b"starting 2 workers",
                                         b"starting service")]
        self.assertEqual(order, sorted(order))


class Routing(SharedServer):
    def test_api_prefix_takes_every_method(self):
        for method in ("GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "HEAD"):
            with self.subTest(method=method):
                r = get(self.port, "/api/v1/status?x=1", method=method)
                self.assertEqual(r.status, 500)
                if method != "HEAD":
                    self.assertTrue(r.body.startswith(b"Failed to connect to host: "), r.body)

    def test_other_paths_reach_the_static_service(self):
        for path in ("/api/v1", "/api", "/api/v2/status", "/API/v1/x", "/x/api/v1/"):
            with self.subTest(path=path):
                r = get(self.port, path)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.body, INDEX)
        self.assertEqual(get(self.port, "/api/v1", method="POST").status, 405)


class AccessLog(SharedServer):
    def test_record_fields(self):
        before = len(self.server.access_records())
        get(self.port, "/assets/app.js?v=2", [("Referer", "http://r.example/p"), ("User-Agent", "probe/1.0")])
        get(self.port, "/deep/link?", [("User-Agent", "caf\xe9")], method="HEAD")
        exchange(self.port, b"GET /assets/app.js HTTP/1.0\r\n\r\n")
        recs = self.new_records(before)
        self.assertEqual(len(recs), 3, recs)
        ip, req, status, size, ref, ua, secs = recs[0]
        self.assertEqual((ip, req, status, size, ref, ua),
                         (b"127.0.0.1", b"GET /assets/app.js?v=2 HTTP/1.1", b"200", b"1024",
                          b"http://r.example/p", b"probe/1.0"))
        self.assertLess(float(secs), 5)
        # Empty query left out; a header that is not visible ASCII shows as "-"; HEAD sends 0 bytes.
        self.assertEqual(recs[1][1:6], (b"HEAD /deep/link HTTP/1.1", b"200", b"0", b"-", b"-"))
        self.assertEqual(recs[2][1:4], (b"GET /assets/app.js HTTP/1.0", b"200", b"1024"))


class ProtocolErrors(SharedServer):
    CASES = [
        ("garbage request line", b"HELLO\r\n\r\n", 400),
        ("space before colon", b"GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400),
        ("two content lengths", b"POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 400),
        ("listed content length", b"POST / HTTP/1.1\r\nContent-Length: 3, 3\r\n\r\nabc", 400),
        ("conflicting lengths", b"POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400),
        ("length and chunked", b"POST / HTTP/1.1\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400),
        ("chunked and length", b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n0\r\n\r\n", 400),
        ("unknown coding", b"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 400),
        ("chunked twice", b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400),
        ("coding in two fields", b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400),
        ("chunked over HTTP/1.0", b"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400),
        ("negative length", b"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400),
        ("bare LF in field", b"GET / HTTP/1.1\r\nX: a\nb\r\n\r\n", 400),
        ("version 2.0", b"GET / HTTP/2.0\r\n\r\n", (400, 505)),
        ("version 1.2", b"GET / HTTP/1.2\r\n\r\n", (400, 505)),
        ("huge head", b"GET / HTTP/1.1\r\nX: " + b"a" * 20000 + b"\r\n\r\n", 431),
        ("api with bad framing", b"POST /api/v1/x HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400),
    ]

    def test_rejected_before_routing_and_closed(self):
        before = len(self.server.access_records())
        for name, raw, status in self.CASES:
            with self.subTest(name):
                with Conn(self.port) as c:
                    c.send(raw)
                    r = c.read_response()
                    self.assertIn(r.status, status if isinstance(status, tuple) else (status,))
                    self.assertEqual(r.header("connection"), "close")
                    self.assertEqual(r.body, b"")
                    self.assertTrue(c.closed_within(3))
        self.assertEqual(self.new_records(before), [])


class Framing(SharedServer):
    def test_static_request_bodies_are_discarded(self):
        # The bodies look like requests; only the real requests may be answered.
        with Conn(self.port) as c:
            inner = b"GET /smuggled HTTP/1.1\r\n\r\n"
            c.send(b"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s"
                   b"PUT /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                   b"%x\r\n%s\r\n0\r\n\r\n"
                   b"GET /assets/app.js HTTP/1.1\r\nHost: x\r\n\r\n"
                   % (len(inner), inner, len(inner), inner))
            self.assertEqual(c.read_response().status, 405)
            self.assertEqual(c.read_response().status, 405)
            r = c.read_response()
            self.assertEqual((r.status, len(r.body)), (200, 1024))
            self.assertFalse(c.closed_within(0.3))
        self.assertNotIn(b"smuggled", self.server.stderr)

    def test_expect_continue_on_a_static_path_is_answered_without_inviting_the_body(self):
        # The static service never reads a body, so it never invites one: the final answer goes
        # out at once and the connection closes, since the client may or may not send the body
        # afterwards. A client that does is read out (lingering close), not reset.
        post = b"POST /form HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"
        cases = [
            ("refused, body sent afterwards", post, b"hello", 405),
            ("refused, body withheld", post, None, 405),
            ("refused, chunked body sent afterwards",
             b"PUT /form HTTP/1.1\r\nTransfer-Encoding: chunked\r\nExpect: 100-Continue\r\n\r\n",
             b"5\r\nhello\r\n0\r\n\r\n", 405),
            ("served file, body never needed",
             b"GET /assets/app.js HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n",
             b"hello", 200),
        ]
        before = len(self.server.access_records())
        for name, head, late_body, status in cases:
            with self.subTest(name), Conn(self.port, timeout=2) as c:
                start = time.monotonic()
                c.send(head)
                r = c.read_response()
                self.assertEqual(r.status, status)
                self.assertLess(time.monotonic() - start, 1.5)
                self.assertEqual(r.header("connection"), "close")
                self.assertEqual(len(r.body), int(r.header("content-length")))
                if late_body is not None:
                    c.send(late_body)
                self.assertEqual(c.read_until_close(3), b"")
        statuses = [int(rec[2]) for rec in self.new_records(before)]
        self.assertEqual(statuses, [status for *_, status in cases])

    def test_expect_continue_with_the_body_on_its_way_keeps_the_connection(self):
        # Body bytes that came with the head need no invitation: they are read and thrown away
        # as for any static request with a body, and the connection serves the next request.
        with Conn(self.port) as c:
            c.send(b"POST /form HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\nhel")
            c.send(b"lo")
            r = c.read_response()
            self.assertEqual((r.status, r.header("connection")), (405, None))
            c.send(b"GET /assets/app.js HTTP/1.1\r\n\r\n")
            self.assertEqual(len(c.read_response().body), 1024)

    def test_pipelined_requests_answered_in_order(self):
        with Conn(self.port) as c:
            c.send(b"".join(b"GET /assets/app.js?n=%d HTTP/1.1\r\nHost: x\r\n\r\n" % i for i in range(50))
                   + b"HEAD / HTTP/1.1\r\n\r\n")
            for _ in range(50):
                self.assertEqual(len(c.read_response().body), 1024)
            self.assertEqual(c.read_response(bodiless=True).status, 200)

    def test_keep_alive_rules(self):
        cases = [
            ("1.1 default", b"GET / HTTP/1.1\r\n\r\n", None, True),
            ("1.1 close", b"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", "close", False),
            ("1.0 default", b"GET / HTTP/1.0\r\n\r\n", "close", False),
            ("1.0 keep-alive", b"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", True),
        ]
        for name, raw, header, stays in cases:
            with self.subTest(name), Conn(self.port) as c:
                c.send(raw)
                r = c.read_response()
                self.assertEqual(r.status, 200)
                self.assertEqual(r.header("connection"), header)
                self.assertEqual(c.closed_within(0.5), not stays)


class Flood(TempDirTestCase):
    def test_many_connections_at_once_are_all_answered(self):
        static = os.path.join(self.tmp, "static")
        tree(static)
        # Thousands of access records would fill the unread stderr pipe.
        server = RunningServer(static, self.tmp, log="info,tvcr_http::access=warn").start()
        self.addCleanup(server.__exit__)
        self.port = server.port
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        count = min(3000, hard - 100)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, count + 100), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        socks = []
        try:
            for _ in range(count):
                socks.append(socket.create_connection(("127.0.0.1", self.port), timeout=20))
            for s in socks:
                s.sendall(b"GET /assets/app.js HTTP/1.1\r\nHost: x\r\n\r\n")
            answered = 0
            for s in socks:
                data = b""
                while len(data) < 1024 or b"\r\n\r\n" not in data:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                answered += data.startswith(b"HTTP/1.1 200 OK\r\n") and data.endswith(b"x" * 1024)
            self.assertEqual(answered, count)
        finally:
            for s in socks:
                s.close()
        self.assertEqual(get(self.port, "/").status, 200)
        self.assertEqual(server.stop(), 0)


class Timeouts(SharedServer):
    def test_first_head_trickled_gets_408_at_five_seconds(self):
        with Conn(self.port) as c:
            start = time.monotonic()
            c.sock.settimeout(10)
            got = b""
            for byte in b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 40:
                try:
                    c.send(bytes([byte]))
                except OSError:
                    break
                time.sleep(0.15)
                if time.monotonic() - start > 9:
                    break
            r = c.read_response()
            elapsed = time.monotonic() - start
            self.assertEqual((r.status, r.body, r.header("connection")), (408, b"", "close"))
            self.assertTrue(4.5 <= elapsed <= 8, elapsed)
            self.assertTrue(c.closed_within(3))

    def test_silent_connection_gets_408(self):
        with Conn(self.port) as c:
            start = time.monotonic()
            r = c.read_response()
            self.assertEqual(r.status, 408)
            self.assertTrue(4.5 <= time.monotonic() - start <= 8)

    def test_idle_keep_alive_closes_without_answer(self):
        with Conn(self.port) as c:
            c.send(b"GET / HTTP/1.1\r\n\r\n")
            c.read_response()
            start = time.monotonic()
            self.assertEqual(c.read_until_close(10), b"")
            self.assertTrue(4.5 <= time.monotonic() - start <= 8)


class Downloads(SharedServer):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        with open(os.path.join(cls.server.served, "big.bin"), "wb") as f:
            f.write(os.urandom(1024 * 1024) * 8)

    def test_vanishing_client_leaves_one_record_and_no_open_file(self):
        baseline = self.server.open_fds()
        before = len(self.server.access_records())
        with Conn(self.port) as c:
            c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            c.send(b"GET /big.bin HTTP/1.1\r\n\r\n")
            c.read_head()
            time.sleep(0.3)
            c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
        self.assertTrue(wait_until(lambda: len(self.server.access_records(0.1)) > before))
        recs = self.new_records(before, settle=0.5)
        self.assertEqual(len(recs), 1)
        self.assertEqual(recs[0][1:3], (b"GET /big.bin HTTP/1.1", b"200"))
        self.assertLess(int(recs[0][3]), 8 * 1024 * 1024)
        self.assertTrue(wait_until(lambda: self.server.open_fds() <= baseline))

    def test_cold_file_read_off_the_event_loop(self):
        data = os.urandom(3 * 65536 + 100)
        path = os.path.join(self.server.served, "cold.bin")
        with open(path, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
            os.posix_fadvise(f.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)
        def thread_names():
            names = set()
            for task in os.listdir(f"/proc/{self.server.proc.pid}/task"):
                with open(f"/proc/{self.server.proc.pid}/task/{task}/comm") as f:
                    names.add(f.read().strip())
            return names

        # The kernel may keep pages cached despite the advice (a busy machine, writeback still
        # running), so the rounds repeat until one read has met the disk; every body is checked.
        for _ in range(5):
            for size in (100, 20000, len(data)):  # inline with the head, first chunk, later ones
                with open(path, "r+b") as f:
                    os.posix_fadvise(f.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)
                r = get(self.port, "/cold.bin", [("Range", f"bytes=0-{size - 1}")])
                self.assertEqual(r.body, data[:size])
            if any(n.startswith("tvcr-blocking") for n in thread_names()):
                break
            time.sleep(0.5)
        self.assertTrue(any(n.startswith("tvcr-blocking") for n in thread_names()), thread_names())

    def test_whole_file_intact(self):
        with open(os.path.join(self.server.served, "big.bin"), "rb") as f:
            expected = f.read()
        r = get(self.port, "/big.bin")
        self.assertEqual(r.body, expected)


class Lifecycle(TempDirTestCase):
    def setUp(self):
        super().setUp()
        self.static = os.path.join(self.tmp, "static")
        tree(self.static)

    def start(self, **env):
        s = RunningServer(self.static, self.tmp, **env)
        self.addCleanup(s.__exit__)
        return s

    def slow_download(self, server, name="big.bin", rcvbuf=None):
        with open(os.path.join(server.served, name), "wb") as f:
            f.truncate(BIG)
        c = Conn(server.port, timeout=20)
        self.addCleanup(c.close)
        if rcvbuf:
            c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        c.send(b"GET /" + name.encode() + b" HTTP/1.1\r\n\r\n")
        status, headers, _ = c.read_head()
        self.assertEqual(status, 200)
        return c

    def test_sigterm_lets_a_download_finish(self):
        s = self.start().start()
        idle = Conn(s.port)
        self.addCleanup(idle.close)
        idle.send(b"GET / HTTP/1.1\r\n\r\n")
        idle.read_response()
        c = self.slow_download(s)
        s.send_signal(signal.SIGTERM)
        s.wait_for_log(rb"SIGTERM received; starting graceful shutdown")
        self.assertTrue(idle.closed_within(2))
        got = len(c.buf)
        while got < BIG:
            chunk = c.sock.recv(1 << 20)
            if not chunk:
                break
            got += len(chunk)
        self.assertEqual(got, BIG)
        self.assertEqual(s.stop(timeout=10), 0)
        self.assertIsNone(refused_or_none(s.port))

    def test_sigterm_answers_a_request_already_on_its_way(self):
        # A connection accepted before the signal, whose request comes (or came) after it, is a
        # request in flight, not an idle keep-alive connection: it gets its answer, then the close.
        s = self.start().start()
        fresh = Conn(s.port)
        self.addCleanup(fresh.close)
        time.sleep(0.2)  # accepted and handed to a worker
        s.send_signal(signal.SIGTERM)
        s.wait_for_log(rb"SIGTERM received; starting graceful shutdown")
        time.sleep(0.2)
        fresh.send(b"GET / HTTP/1.1\r\n\r\n")
        r = fresh.read_response()
        self.assertEqual(r.status, 200)
        self.assertEqual(r.headers.get("connection"), ["close"])
        self.assertTrue(fresh.closed_within(2))
        self.assertEqual(s.stop(timeout=10), 0)

    def test_sigint_and_sigquit_stop_at_once(self):
        for sig, name in ((signal.SIGINT, b"SIGINT"), (signal.SIGQUIT, b"SIGQUIT")):
            with self.subTest(sig=name):
                s = self.start().start()
                c = self.slow_download(s, rcvbuf=None)
                start = time.monotonic()
                self.assertEqual(s.stop(sig, timeout=10), 0)
                self.assertLess(time.monotonic() - start, 3)
                self.assertIn(name + b" received; starting forced shutdown", s.stderr)
                self.assertLess(len(c.buf) + len(c.read_until_close(30)), BIG)
                c.close()

    def test_sigterm_as_soon_as_listening_is_graceful(self):
        for _ in range(5):
            s = self.start()
            s.wait_listening()
            self.assertEqual(s.stop(), 0, s.stderr.decode(errors="replace")[-2000:])

    def test_second_instance_on_a_busy_port(self):
        s = self.start().start()
        copies = self.working_copies()
        r = run(env=clean_env(DIR=self.static, PORT=str(s.port), TMPDIR=self.tmp, TAL_VESSA_LOG="info"))
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stderr, rb"\nError: .*(in use|AddrInUse|os error 98)")
        self.assertNotIn(b"starting service", r.stderr)
        self.assertEqual(self.working_copies(), copies)
        self.assertEqual(s.stop(), 0)

    def test_worker_count_limits(self):
        for workers, message in (("0", b"workers must be greater than 0"),
                                 ("513", b"at most 512 workers are possible")):
            with self.subTest(workers=workers):
                r = run(env=clean_env(DIR=self.static, PORT="0", WORKERS=workers, TMPDIR=self.tmp))
                self.assertNotIn(r.returncode, (0, 1, 2))
                self.assertIn(message, r.stderr)
        s = self.start(workers="512").start()
        self.assertIn(b"workers: 512,", s.stderr)
        self.assertEqual(get(s.port, "/").status, 200)
        self.assertEqual(s.stop(), 0)

    def test_quiet_log_writes_neither_serving_lines_nor_access_records(self):
        s = self.start(log="warn")
        with self.assertRaises(AssertionError):
            s.wait_listening(timeout=1.5)
        # Without the listening line the port is unknown: find it from /proc.
        port = listening_port(s.proc.pid)
        self.assertEqual(get(port, "/").status, 200)
        self.assertEqual(s.stop(), 0)
        self.assertNotIn(b"Serving files", s.stderr)
        self.assertNotIn(b"access", s.stderr)

    def test_working_copy_removed_after_stop(self):
        s = self.start().start()
        served = s.served
        self.assertTrue(os.path.isdir(served))
        self.assertEqual(s.stop(), 0)
        if served != os.path.realpath(self.static):
            self.assertFalse(os.path.exists(served))
        self.assertEqual(self.working_copies(), [])


def refused_or_none(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return "accepted"
    except OSError:
        return None


def listening_port(pid):
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        target = os.readlink(f"/proc/{pid}/fd/{fd}")
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            parts = line.split()
            if parts[3] == "0A" and parts[9] in inodes:
                return int(parts[1].split(":")[1], 16)
    raise AssertionError("no listening socket")


if __name__ == "__main__":
    unittest.main()
