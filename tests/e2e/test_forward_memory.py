"""Memory taken by a burst of forwards is given back: the server's resident size returns close
to where it was before the burst."""
import resource
import selectors
import socket
import time
import unittest

from harness import EXAMPLES, TempDirTestCase
from httpwire import RunningServer
from upstream_stub import Upstream

BURST = 1000
SLACK = 32 * 1024 * 1024
SETTLE_SECONDS = 15


def rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def burst(port, n, pid):
    """n concurrent one-byte POSTs; returns (statuses, peak RSS seen meanwhile)."""
    request = (b"POST /api/v1/slow HTTP/1.1\r\nHost: console\r\nConnection: close\r\n"
               b"Content-Length: 1\r\n\r\nx")
    sel = selectors.DefaultSelector()
    answers = {}
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(request)
        s.setblocking(False)
        answers[s] = b""
        sel.register(s, selectors.EVENT_READ)
    peak = rss(pid)
    open_socks = n
    deadline = time.monotonic() + 60
    while open_socks and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=0.2):
            s = key.fileobj
            try:
                data = s.recv(65536)
            except ConnectionResetError:
                data = b""
            if data:
                answers[s] += data
                continue
            sel.unregister(s)
            s.close()
            open_socks -= 1
        peak = max(peak, rss(pid))
    for s in list(sel.get_map().values()):
        s.fileobj.close()
    statuses = [a.split(b" ", 2)[1] if a.startswith(b"HTTP/1.1 ") else b"none"
                for a in answers.values()]
    return statuses, peak


class BurstMemory(TempDirTestCase):
    def test_rss_returns_after_bursts_of_concurrent_posts(self):
        # The burst's sockets: this process's, the stub's, and the server's (which inherits it).
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < 4 * BURST:
            self.skipTest(f"open-file limit {hard} is too low for a burst of {BURST}")
        if soft != resource.RLIM_INFINITY and soft < 4 * BURST:
            resource.setrlimit(resource.RLIMIT_NOFILE, (4 * BURST, hard))
        # A slow upstream keeps every forward of the burst alive at once.
        upstream = Upstream(slow_seconds=0.3)
        self.addCleanup(upstream.stop)
        server = RunningServer(EXAMPLES, self.tmp, workers="2",
                               log="info,tvcr_http::access=warn",
                               API_URL=upstream.url)
        self.addCleanup(server.__exit__)
        server.start()
        pid = server.proc.pid
        with open(f"/proc/{pid}/maps") as f:
            if "libasan" in f.read():
                self.skipTest("AddressSanitizer's allocator holds freed memory in quarantine")
        # Warm up: the first forwards, connections and TLS-free client state of each worker.
        burst(server.port, 20, pid)
        time.sleep(2)
        before = rss(pid)
        for round_ in range(2):
            statuses, peak = burst(server.port, BURST, pid)
            self.assertEqual(statuses.count(b"200"), BURST, set(statuses))
            end = time.monotonic() + SETTLE_SECONDS
            after = rss(pid)
            while after > before + SLACK and time.monotonic() < end:
                time.sleep(0.5)
                after = rss(pid)
            print(f"burst {round_ + 1}: RSS before {before >> 20} MiB, peak {peak >> 20} MiB, "
                  f"after {after >> 20} MiB")
            self.assertLessEqual(after, before + SLACK)
        self.assertIsNone(server.proc.poll())


if __name__ == "__main__":
    unittest.main()
