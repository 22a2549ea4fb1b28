"""The single-page static service through the running server: every row of the failure table,
conditional and range answers, the index fallback and path tricks, over real sockets."""
import collections
import os
import resource
import shutil
import socket
import struct
import tempfile
import unittest

from httpwire import Conn, RunningServer, exchange, get, make_tree, request_bytes, wait_until

INDEX = b"<!doctype html><title>Console</title><main id=app></main>\n"
APP_JS = b"console.log('app');\n" * 50
FILES = {
    "index.html": INDEX,
    "assets/app.js": APP_JS,
    "assets/logo.svg": b"<svg xmlns='http://www.w3.org/2000/svg'/>",
    "assets/data.bin": bytes(range(256)) * 4,
    "assets/archive.unknownext": b"zzz",
    "hundred.txt": b"0123456789" * 10,
    "caf\u00e9 menu.txt".encode().decode(): b"menu",
    ".env": b"SECRET=1",
    "etc/passwd.txt": b"not the real one",
}
TEXT = "text/plain; charset=utf-8"


class StaticService(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tvcr-e2e-")
        cls.static = os.path.join(cls.tmp, "static")
        make_tree(cls.static, FILES)
        cls.server = RunningServer(cls.static, cls.tmp).start()
        cls.port = cls.server.port

    @classmethod
    def tearDownClass(cls):
        try:
            cls.server.stop_cleanly()
        finally:
            shutil.rmtree(cls.tmp, ignore_errors=True)

    def get(self, path, *headers, method="GET"):
        return get(self.port, path, headers, method=method)

    def test_failure_table(self):
        cases = [
            ("POST", "/", 405, b"Request did not meet this resource's requirements."),
            ("PUT", "/assets/app.js", 405, b"Request did not meet this resource's requirements."),
            ("DELETE", "/x", 405, b"Request did not meet this resource's requirements."),
            ("OPTIONS", "/", 405, b"Request did not meet this resource's requirements."),
            ("GET", "/%FF", 400, b"path is not a valid UTF-8 string after percent-decoding"),
            ("GET", "/%C0%AF", 400, b"path is not a valid UTF-8 string after percent-decoding"),
            ("GET", "/a%2Fb", 400, b"segment contained invalid character ('/')"),
            ("GET", "/a%2fb", 400, b"segment contained invalid character ('/')"),
            ("GET", "/.env", 400, b"segment started with invalid character: ('.')"),
            ("GET", "/%2eenv", 400, b"segment started with invalid character: ('.')"),
            ("GET", "/assets/./app.js", 400, b"segment started with invalid character: ('.')"),
            ("GET", "/*x", 400, b"segment started with invalid character: ('*')"),
            ("GET", "/c:", 400, b"segment ended with invalid character: (':')"),
            ("GET", "/a%3C", 400, b"segment ended with invalid character: ('<')"),
            ("GET", "/a%3E", 400, b"segment ended with invalid character: ('>')"),
        ]
        for method, path, status, body in cases:
            with self.subTest(method=method, path=path):
                r = self.get(path, method=method)
                self.assertEqual((r.status, r.body), (status, body))
                self.assertEqual(r.header("content-type"), TEXT)
                self.assertEqual(r.header("content-length"), str(len(body)))
                self.assertEqual(r.header("allow"), "GET, HEAD" if status == 405 else None)

    def test_index_fallback(self):
        for path in ("/", "/index.html", "/settings/users/7", "/assets", "/assets/", "/missing.js",
                     "/../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/a/../../b", "/a\\..\\b",
                     "/%00", "/x%00.js", "/etc/passwd"):
            with self.subTest(path=path):
                r = self.get(path)
                self.assertEqual((r.status, r.body), (200, INDEX))
                self.assertEqual(r.header("content-type"), "text/html; charset=utf-8")
                self.assertEqual(r.header("content-disposition"), 'inline; filename="index.html"')
                self.assertEqual(r.header("cache-control"), "no-cache")

    def test_html_is_revalidated_on_every_use(self):
        cases = [
            # (path, Cache-Control on every answer about it)
            ("/", "no-cache"),
            ("/deep/link", "no-cache"),
            ("/index.html", "no-cache"),
            ("/hundred.txt", None),
        ]
        for path, cache_control in cases:
            with self.subTest(path=path):
                first = self.get(path)
                self.assertEqual((first.status, first.header("cache-control")), (200, cache_control))
                again = self.get(path, ("If-None-Match", first.header("etag")))
                self.assertEqual((again.status, again.body), (304, b""))
                self.assertEqual(again.header("cache-control"), cache_control)
                part = self.get(path, ("Range", "bytes=0-1"))
                self.assertEqual((part.status, part.header("cache-control")), (206, cache_control))

    def test_file_headers(self):
        cases = [
            ("/assets/app.js", APP_JS, ("text/javascript; charset=utf-8",
                                        "application/javascript; charset=utf-8"),
             'inline; filename="app.js"'),
            ("/ASSETS/app.js", INDEX, "text/html; charset=utf-8", 'inline; filename="index.html"'),
            ("/assets/logo.svg", FILES["assets/logo.svg"], "image/svg+xml", 'inline; filename="logo.svg"'),
            ("/assets/archive.unknownext", b"zzz", "application/octet-stream",
             'attachment; filename="archive.unknownext"'),
            ("/caf%C3%A9%20menu.txt", b"menu", TEXT,
             "inline; filename=\"caf\u00e9 menu.txt\"; filename*=UTF-8''caf%C3%A9%20menu.txt"),
        ]
        for path, body, ctype, disposition in cases:
            with self.subTest(path=path):
                r = self.get(path)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.body, body)
                self.assertIn(r.header("content-type"), ctype if isinstance(ctype, tuple) else (ctype,))
                self.assertEqual(r.header("content-disposition").encode("latin-1").decode(),
                                 disposition)
                self.assertEqual(r.header("accept-ranges"), "bytes")
                self.assertEqual(r.header("cache-control"),
                                 "no-cache" if ctype == "text/html; charset=utf-8" else None)
                self.assertRegex(r.header("etag"), r'^"[0-9a-f]+:[0-9a-f]+:[0-9a-f]+:[0-9a-f]+"$')
                self.assertRegex(r.header("last-modified"), r"^\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT$")
                self.assertRegex(r.header("date"), r"GMT$")

    def test_head_has_get_headers_without_body(self):
        g = self.get("/assets/app.js")
        with Conn(self.port) as c:
            c.send(b"HEAD /assets/app.js HTTP/1.1\r\n\r\nGET /hundred.txt HTTP/1.1\r\n\r\n")
            h = c.read_response(bodiless=True)
            after = c.read_response()
        for name in ("content-type", "content-length", "etag", "last-modified", "content-disposition"):
            self.assertEqual(h.header(name), g.header(name), name)
        # The next answer starts right after the head: no body bytes were sent.
        self.assertEqual(after.body, FILES["hundred.txt"])

    def test_conditionals(self):
        first = self.get("/assets/app.js")
        etag, modified = first.header("etag"), first.header("last-modified")
        cases = [
            ([("If-None-Match", etag)], 304),
            ([("If-None-Match", "W/" + etag)], 304),
            ([("If-None-Match", '"other", ' + etag)], 304),
            ([("If-None-Match", "*")], 304),
            ([("If-None-Match", '"other"')], 200),
            ([("If-Modified-Since", modified)], 304),
            ([("If-None-Match", '"other"'), ("If-Modified-Since", modified)], 200),
            ([("If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT")], 200),
            ([("If-Match", etag)], 200),
            ([("If-Match", "*")], 200),
            ([("If-Match", '"other"')], 412),
            ([("If-Match", "W/" + etag)], 412),
            ([("If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:00 GMT")], 412),
            ([("If-Unmodified-Since", modified)], 200),
        ]
        for headers, status in cases:
            with self.subTest(headers=headers):
                r = self.get("/assets/app.js", *headers)
                self.assertEqual(r.status, status)
                self.assertEqual(r.body, APP_JS if status == 200 else b"")
                self.assertEqual(r.header("etag"), etag)
                if status == 304:
                    self.assertIsNone(r.header("content-length"))

    def test_ranges(self):
        data = FILES["hundred.txt"]
        cases = [
            ("bytes=0-9", 206, data[0:10], "bytes 0-9/100"),
            ("bytes=90-", 206, data[90:], "bytes 90-99/100"),
            ("bytes=-10", 206, data[-10:], "bytes 90-99/100"),
            # A range set covering the whole file: 200, still labelled as a range.
            ("bytes=-1000", 200, data, "bytes 0-99/100"),
            ("bytes=0-", 200, data, "bytes 0-99/100"),
            ("bytes=0-5000", 200, data, "bytes 0-99/100"),
            ("bytes=95-1000", 206, data[95:], "bytes 95-99/100"),
            ("bytes=10-19,30-39", 206, data[10:20], "bytes 10-19/100"),
            ("bytes=5000-", 416, b"", "bytes */100"),
            ("bytes=20-10", 416, b"", "bytes */100"),
            ("items=0-1", 416, b"", "bytes */100"),
            ("Bytes=0-1", 416, b"", "bytes */100"),
            ("bytes=x", 416, b"", "bytes */100"),
        ]
        for value, status, body, content_range in cases:
            with self.subTest(range=value):
                r = self.get("/hundred.txt", ("Range", value))
                self.assertEqual((r.status, r.body), (status, body))
                self.assertEqual(r.header("content-range"), content_range)
                self.assertEqual(r.header("content-length"), str(len(body)))
                self.assertIsNone(r.header("content-encoding"))
                r = self.get("/hundred.txt", ("Range", value), ("Accept-Encoding", "gzip"))
                self.assertEqual((r.status, r.header("content-range")), (status, content_range))
                self.assertEqual(r.header("content-encoding"), None if status == 416 else "identity")
        r = exchange(self.port, b"GET /hundred.txt HTTP/1.1\r\nRange: bytes=0-\xff\r\n\r\n")
        self.assertEqual((r.status, r.body), (400, b""))

    def test_deep_link_range_gets_part_of_the_index(self):
        r = self.get("/settings/users", ("Range", "bytes=0-8"))
        self.assertEqual((r.status, r.body), (206, INDEX[:9]))
        self.assertEqual(r.header("content-range"), f"bytes 0-8/{len(INDEX)}")

    def test_large_file_over_many_chunks(self):
        big = os.urandom(300_000)
        with open(os.path.join(self.server.served, "assets", "big.bin"), "wb") as f:
            f.write(big)
        self.assertEqual(self.get("/assets/big.bin").body, big)
        r = self.get("/assets/big.bin", ("Range", "bytes=70000-"))
        self.assertEqual(r.body, big[70000:])

    def test_an_outsized_chunk_line_still_gets_its_answer(self):
        # The static service reads no body: one whose chunk size line (or extension) outgrows the
        # server's read room is given up like any other, and the answer ends the connection.
        for line in (b"1" + b"0" * 20_000, b"1;" + b"x" * 20_000):
            with self.subTest(line=line[:4]), Conn(self.port) as c:
                c.send(request_bytes("/hundred.txt", [("Transfer-Encoding", "chunked")])
                       + line + b"\r\n")
                r = c.read_response()
                self.assertEqual((r.status, r.body), (200, FILES["hundred.txt"]))
                self.assertEqual(r.header("connection"), "close")
                self.assertTrue(c.closed_within(5))

    def test_dot_file_is_never_served(self):
        for path in ("/.env", "/%2Eenv", "/assets/../.env"):
            with self.subTest(path=path):
                self.assertNotIn(b"SECRET", self.get(path).body)


class KnownFilesUnderHostileReaders(unittest.TestCase):
    """Files the server knew from start-up answer from what it kept of them: a small one's bytes
    in memory, a large one's open descriptor. Readers that stall with an answer half sent, come
    back, or leave mid-file (closing or resetting) must not disturb anyone else's bytes, nor keep
    anything of the server's once they are gone."""

    SMALL = os.urandom(40_000)
    LARGE = os.urandom(12_000_000)  # beyond what both ends' socket buffers hold

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tvcr-e2e-")
        static = os.path.join(cls.tmp, "static")
        make_tree(static, {"index.html": INDEX, "small.bin": cls.SMALL, "large.bin": cls.LARGE})
        # One worker: every connection shares its loop and the one kept descriptor.
        cls.server = RunningServer(static, cls.tmp, workers="1").start()
        cls.port = cls.server.port

    @classmethod
    def tearDownClass(cls):
        try:
            cls.server.stop_cleanly()
        finally:
            shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_readers_that_stall_return_or_leave(self):
        fds_before = self.server.open_fds()
        size = len(self.LARGE)
        # (Range, the part it asks for)
        ranges = [(None, 0, size), ("bytes=1000000-", 1000000, size),
                  ("bytes=5-11999994", 5, 11999995), (None, 0, size)]
        stalled = []
        for r, _, _ in ranges:
            c = Conn(self.port, rcvbuf=4096)
            c.send(request_bytes("/large.bin", [("Range", r)] if r else []))
            stalled.append(c)
        # Pipelined asks for the small file, unread: the socket fills with bodies taken from memory.
        piled = Conn(self.port, rcvbuf=4096)
        piled.send(request_bytes("/small.bin") * 60)
        for how in ("close", "reset", "close", "reset"):
            c = Conn(self.port)
            c.send(request_bytes("/large.bin"))
            c.read_head()
            c.read_exact(100_000)
            if how == "reset":
                c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            c.close()
        # Meanwhile someone else gets every byte.
        self.assertEqual(get(self.port, "/large.bin").body, self.LARGE)
        self.assertEqual(get(self.port, "/small.bin").body, self.SMALL)
        for c, (r, start, end) in zip(stalled, ranges):
            with self.subTest(range=r):
                resp = c.read_response()
                self.assertEqual(resp.status, 200 if r is None else 206)
                self.assertTrue(resp.body == self.LARGE[start:end])
                c.close()
        for i in range(60):
            resp = piled.read_response()
            self.assertEqual(resp.status, 200)
            self.assertTrue(resp.body == self.SMALL, f"answer {i}")
        piled.close()
        self.assertTrue(wait_until(lambda: self.server.open_fds() <= fds_before),
                        f"{self.server.open_fds()} descriptors open, {fds_before} before")


class OutOfDescriptors(unittest.TestCase):
    """A server whose connections hold every descriptor it may have cannot open a file for an
    answer. A file that exists must never be answered with the index then (a browser would run
    the page as a script and show a blank page): what cannot be served now is 503 with
    Retry-After, and what can is served whole."""

    LIMIT = 64
    # Larger than what the server keeps in memory, and more than the descriptors it keeps open
    # (an eighth of its limit): most of them are opened per request.
    FILES = {f"assets/chunk{i}.js": b"// chunk %d\n" % i * 8_000 for i in range(24)}

    def test_existing_files_are_never_answered_with_the_index(self):
        tmp = tempfile.mkdtemp(prefix="tvcr-e2e-")
        self.addCleanup(shutil.rmtree, tmp, True)
        static = os.path.join(tmp, "static")
        make_tree(static, {"index.html": INDEX, **self.FILES})
        limit = (self.LIMIT, self.LIMIT)
        server = RunningServer(static, tmp, preexec_fn=lambda: resource.setrlimit(
            resource.RLIMIT_NOFILE, limit)).start()
        self.addCleanup(server.__exit__)
        with open(f"/proc/{server.proc.pid}/maps") as f:
            if "libubsan" in f.read():
                # Its check of an object's type reads the vtable through a pipe of its own, which
                # cannot be made with no descriptor left: the check fails and ends the process.
                self.skipTest("UndefinedBehaviorSanitizer needs descriptors of its own")
        free = self.LIMIT - server.open_fds()
        self.assertGreater(free, 4)
        # More connections than it has descriptors left: it takes them until none is left, and
        # the rest wait in its listen queue until answered ones close.
        conns = [Conn(server.port, timeout=30) for _ in range(free + 16)]
        for c in conns:
            self.addCleanup(c.close)
        self.assertTrue(wait_until(lambda: server.open_fds() >= self.LIMIT, timeout=10),
                        f"{server.open_fds()} descriptors open")
        names = sorted(self.FILES)
        for i, c in enumerate(conns):
            c.send(request_bytes("/" + names[i % len(names)], [("Connection", "close")]))
        statuses = collections.Counter()
        for i, c in enumerate(conns):
            name = names[i % len(names)]
            r = c.read_response()
            c.close()
            statuses[r.status] += 1
            self.assertNotEqual(r.body, INDEX, name)
            self.assertIn(r.status, (200, 503), name)
            if r.status == 200:
                self.assertTrue(r.body == self.FILES[name], name)
            else:
                self.assertEqual(r.header("retry-after"), "1", name)
        self.assertGreater(statuses[503], 0, "no open failed: the descriptors never ran out")
        server.stop_cleanly()


class MissingIndex(unittest.TestCase):
    def test_fallback_answers_404_while_assets_still_serve(self):
        tmp = tempfile.mkdtemp(prefix="tvcr-e2e-")
        self.addCleanup(shutil.rmtree, tmp, True)
        static = os.path.join(tmp, "static")
        make_tree(static, {"index.html": INDEX, "app.js": b"js"})
        server = RunningServer(static, tmp).start()
        self.addCleanup(server.__exit__)
        os.remove(os.path.join(server.served, "index.html"))
        for path in ("/", "/deep/link", "/index.html"):
            with self.subTest(path=path):
                r = get(server.port, path)
                self.assertEqual(r.status, 404)
                self.assertEqual(r.header("content-type"), "text/plain; charset=utf-8")
                self.assertRegex(r.body, rb"No such file or directory")
        self.assertEqual(get(server.port, "/app.js").body, b"js")
        self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    unittest.main()
