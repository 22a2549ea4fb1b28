"""A scripted upstream API on loopback for the forwarding tests: one thread per connection,
each request dispatched on its path to a behaviour (echo, stall, reset, redirect chain...)."""
import gzip
import hashlib
import json
import socket
import struct
import threading
import time

GZIP_BODY = gzip.compress(b'{"compressed": true}' * 50, mtime=0)


def serve_on_loopback(handle, backlog=64):
    """A socket listening on 127.0.0.1 whose every connection `handle(sock)` serves on a thread
    of its own; closing the socket stops it."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(backlog)

    def accept():
        while True:
            try:
                s, _ = sock.accept()
            except OSError:
                return
            threading.Thread(target=handle, args=(s,), daemon=True).start()
    threading.Thread(target=accept, daemon=True).start()
    return sock


class Request:
    def __init__(self, line, headers, head):
        self.line = line
        self.method, self.target, self.version = line.split(" ", 2)
        self.path = self.target.split("?", 1)[0]
        self.headers = headers  # list of (name as sent, value)
        self.head = head
        self.body_len = 0
        self.body_sha = hashlib.sha256()
        self.chunked = False

    def values(self, name):
        return [v for n, v in self.headers if n.lower() == name.lower()]


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def fill(self):
        data = self.sock.recv(262144)
        if not data:
            raise EOFError
        self.buf += data

    def line(self):
        while b"\r\n" not in self.buf:
            self.fill()
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def take(self, n, sink):
        while n > 0:
            if not self.buf:
                self.fill()
            part, self.buf = self.buf[:n], self.buf[n:]
            sink(part)
            n -= len(part)

    def read_head(self):
        while b"\r\n\r\n" not in self.buf:
            self.fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        headers = []
        for l in lines[1:]:
            name, _, value = l.partition(":")
            headers.append((name, value.strip()))
        return Request(lines[0], headers, head)

    def read_body(self, req, sink=None):
        def update(part):
            req.body_len += len(part)
            req.body_sha.update(part)
            if sink:
                sink(part)
        if any(v.lower() == "chunked" for v in req.values("transfer-encoding")):
            req.chunked = True
            while True:
                size = int(self.line().split(b";")[0], 16)
                if size == 0:
                    while self.line():
                        pass
                    return
                self.take(size, update)
                self.line()
        elif req.values("content-length"):
            self.take(int(req.values("content-length")[0]), update)

    def send(self, data):
        self.sock.sendall(data)


def response(status, body=b"", headers=()):
    lines = [f"HTTP/1.1 {status} X"] + [f"{k}: {v}" for k, v in headers]
    if body is not None:
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + (body or b"")


class Upstream:
    """Listens on 127.0.0.1; `seen` collects the requests; `peak` the most connections at once."""

    def __init__(self, slow_seconds=3.0):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(512)
        self.port = self.sock.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self.seen = []
        self.lock = threading.Lock()
        self.open = 0
        self.peak = 0
        self.closed_early = threading.Event()
        self.slow_seconds = slow_seconds
        # Path -> bytes sent as the whole answer, after which the connection is closed.
        self.raw = {}
        self.stopping = False
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def stop(self):
        self.stopping = True
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
        except OSError:
            pass
        self.sock.close()

    def _accept(self):
        while not self.stopping:
            try:
                s, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(s,), daemon=True).start()

    def _serve(self, s):
        with self.lock:
            self.open += 1
            self.peak = max(self.peak, self.open)
        conn = Conn(s)
        try:
            while True:
                req = conn.read_head()
                if req.path == "/v1/early-answer":
                    # Answers before the upload is over, then takes the rest so that closing
                    # does not reset the connection.
                    conn.send(response(401, b"denied", [("Content-Type", "text/plain")]))
                    conn.read_body(req)
                    break
                if not req.path.startswith("/v1/endless-upload"):
                    conn.read_body(req)
                with self.lock:
                    self.seen.append(req)
                if not self._answer(conn, req):
                    break
        except (EOFError, OSError):
            pass
        finally:
            with self.lock:
                self.open -= 1
            try:
                s.close()
            except OSError:
                pass

    def _answer(self, conn, req):
        """Answers one request; False closes the connection."""
        p = req.path
        if p in self.raw:
            conn.send(self.raw[p])
            return False
        if p == "/v1/echo" or p == "/v1/status":
            info = {"line": req.line, "headers": req.headers, "body_len": req.body_len,
                    "body_sha": req.body_sha.hexdigest(), "chunked": req.chunked,
                    "head": req.head.decode("latin-1")}
            conn.send(response(200, json.dumps(info).encode(), [("Content-Type", "application/json")]))
        elif p == "/v1/cookies":
            conn.send(response(200, b"ok", [("Set-Cookie", "a=1; Path=/"), ("Set-Cookie", "b=2"),
                                            ("Connection", "close"), ("X-Kept", "yes"),
                                            ("Keep-Alive", "timeout=3")]))
            return False
        elif p == "/v1/no-type":
            conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nraw")
        elif p == "/v1/gzip":
            conn.send(response(200, GZIP_BODY, [("Content-Encoding", "gzip"),
                                                ("Content-Type", "application/json")]))
        elif p == "/v1/204":
            conn.send(b"HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n")
        elif p == "/v1/304":
            conn.send(b"HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\n\r\n")
        elif p == "/v1/head":
            conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: 12345\r\nX-Head: yes\r\n\r\n")
        elif p.startswith("/v1/chain/"):
            n = int(p.rsplit("/", 1)[1])
            conn.send(response(302, b"", [("Location", f"/v1/chain/{n + 1}")]))
        elif p == "/v1/redirect-303":
            conn.send(response(303, b"", [("Location", "/v1/echo")]))
        elif p == "/v1/redirect-307":
            conn.send(response(307, b"see", [("Location", "/v1/echo")]))
        elif p == "/v1/stall-head":
            time.sleep(7)
            return False
        elif p == "/v1/stall-body":
            conn.send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nbegin-\r\n")
            time.sleep(7)
            return False
        elif p == "/v1/slow":
            time.sleep(self.slow_seconds)
            conn.send(response(200, b"slow"))
        elif p == "/v1/reset":
            conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return False
        elif p == "/v1/malformed":
            conn.send(b"HTTP/1.1 200 OK\r\nthis is not a header\r\n\r\n")
            return False
        elif p == "/v1/download":
            size = int(req.target.split("n=", 1)[1])
            conn.send(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                      + f"Content-Length: {size}\r\n\r\n".encode())
            block = bytes(range(256)) * 1024
            try:
                while size > 0:
                    part = block[:min(size, len(block))]
                    conn.send(part)
                    size -= len(part)
            except OSError:
                self.closed_early.set()
                return False
        elif p == "/v1/endless-upload":
            # Reads forever and never answers; the forwarder's deadline ends it.
            try:
                while True:
                    conn.fill()
                    conn.buf = b""
            except (EOFError, OSError):
                self.closed_early.set()
            return False
        else:
            conn.send(response(404, b"no such stub path"))
        return True
