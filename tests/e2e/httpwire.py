"""HTTP/1.x on raw sockets, so tests can send exactly the bytes they mean and see every byte back."""
import os
import re
import select
import shutil
import socket
import time

from harness import Server, clean_env


class Response:
    def __init__(self, status, headers, body, head):
        self.status = status
        self.headers = headers  # lower-case name -> list of values
        self.body = body
        self.head = head

    def header(self, name, default=None):
        values = self.headers.get(name.lower())
        return values[0] if values else default


class Conn:
    """One client connection with a receive buffer."""

    def __init__(self, port, timeout=10.0, rcvbuf=None):
        """rcvbuf: a small receive window, set before connecting, keeps a reader that stalls
        from taking a large answer into its socket buffer."""
        if rcvbuf is None:
            self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        else:
            self.sock = socket.socket()
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            self.sock.settimeout(timeout)
            self.sock.connect(("127.0.0.1", port))
        self.buf = b""

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed")
        self.buf += chunk

    def read_head(self):
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.split(b"\r\n")
        m = re.match(rb"HTTP/1\.1 (\d{3}) ?(.*)$", lines[0])
        if not m:
            raise AssertionError(f"bad status line {lines[0]!r}")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            headers.setdefault(name.decode().lower(), []).append(value.strip().decode("latin-1"))
        return int(m.group(1)), headers, head

    def read_exact(self, n):
        while len(self.buf) < n:
            self._fill()
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def read_response(self, bodiless=False):
        status, headers, head = self.read_head()
        if bodiless or status == 304 or status < 200 or status == 204:
            body = b""
        elif "content-length" in headers:
            body = self.read_exact(int(headers["content-length"][0]))
        elif headers.get("transfer-encoding", [""])[0].lower() == "chunked":
            body = self._read_chunked()
        else:
            body = self.read_until_close()
        return Response(status, headers, body, head)

    def _read_chunked(self):
        body = b""
        for chunk in self.read_chunks():
            body += chunk
        while b"\r\n" not in self.buf:
            self._fill()
        self.buf = self.buf.split(b"\r\n", 1)[1]
        return body

    def read_chunks(self):
        """The chunks of a chunked body as they arrive, up to the last-chunk line (the trailer
        section is left unread); EOFError when the connection ends first."""
        while True:
            while b"\r\n" not in self.buf:
                self._fill()
            line, self.buf = self.buf.split(b"\r\n", 1)
            size = int(line.split(b";")[0], 16)
            if size == 0:
                return
            yield self.read_exact(size)
            self.read_exact(2)

    def read_until_close(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("connection still open")
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                data, self.buf = self.buf, b""
                return data
            self.buf += chunk

    def closed_within(self, seconds):
        """True when the server closes the connection (EOF or reset) within the time."""
        try:
            self.read_until_close(seconds)
            return True
        except (AssertionError, socket.timeout):
            return False


def exchange(port, raw, bodiless=False):
    with Conn(port) as c:
        c.send(raw)
        return c.read_response(bodiless)


def request_bytes(path, headers=(), method="GET"):
    lines = [f"{method} {path} HTTP/1.1", "Host: test"] + [f"{k}: {v}" for k, v in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def get(port, path, headers=(), method="GET"):
    return exchange(port, request_bytes(path, headers, method), bodiless=(method == "HEAD"))


def make_tree(root, files):
    """Writes {relative path: bytes} under root."""
    for rel, data in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


SERVED_RE = rb"Serving files from .*, rebranded to (.+)\n"
ACCESS_RE = (rb"INFO  tvcr_http::access\] (\S+) \"([^\"]*)\" (\d+) (\d+) "
             rb"\"([^\"]*)\" \"([^\"]*)\" (\d+\.\d{6})\n")


class RunningServer(Server):
    """A server on PORT=0 serving a fresh tree; knows its port and the directory it serves."""

    def __init__(self, static_dir, tmpdir, workers="2", log="info", preexec_fn=None, **env):
        super().__init__(env=clean_env(DIR=static_dir, PORT="0", WORKERS=workers, TMPDIR=tmpdir,
                                       TAL_VESSA_LOG=log, **env), preexec_fn=preexec_fn)
        self.served = None

    def start(self):
        self.wait_listening()
        m = re.search(SERVED_RE, self.stderr)
        if m:
            self.served = m.group(1).decode()
        return self

    def stop_cleanly(self):
        """Stops the server; fails when it ended with another status or a sanitizer spoke."""
        status = self.stop()
        self.__exit__()
        if status != 0 or b"Sanitizer" in self.stderr:
            raise AssertionError(f"server ended with {status}:\n" + self.stderr.decode(errors="replace")[-3000:])

    def access_records(self, settle=0.3):
        self.read_stderr(settle)
        return re.findall(ACCESS_RE, self.stderr)

    def open_fds(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))


def wait_until(predicate, timeout=5.0, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def remove(path):
    if os.path.isdir(path):
        shutil.rmtree(path)
    elif os.path.exists(path):
        os.remove(path)


def readable(sock, timeout):
    return bool(select.select([sock], [], [], timeout)[0])
