"""Operability seen from outside: version flag, service-manager notifications, socket activation,
start-up interrupted by a signal, and the reproducible binary."""
import os
import shutil
import signal
import socket
import tempfile
import threading
import time
import unittest

from harness import (BINARY, EXAMPLES, SOURCE_DIR, ActivatedServer, NotifyListener, Server,
                     TempDirTestCase, clean_env, run)


class VersionFlag(TempDirTestCase):
    def test_prints_the_version_line_and_reads_nothing(self):
        # Settings that would stop start-up prove that nothing past the command line runs.
        for args in (["--version"], ["-V"], ["--systemd", "-V"], ["--version", "--systemd"]):
            with self.subTest(args=args):
                r = run(args, env=clean_env(PORT="not-a-port", TMPDIR=self.tmp))
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.stdout, b"Tal Vessa Console Runner 0.1.0+14\n")
                self.assertEqual(r.stderr, b"")
                self.assertEqual(self.working_copies(), [])

    def test_takes_no_value(self):
        r = run(["--version=1"], env=clean_env(TMPDIR=self.tmp))
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stdout, b"")


class ReproducibleBinary(TempDirTestCase):
    def test_fatal_report_names_the_source_file_from_the_project_root(self):
        r = run(env=clean_env(PORT="abc", TMPDIR=self.tmp))
        self.assertNotIn(r.returncode, (0, 1, 2))
        self.assertRegex(r.stderr, rb"panicked at src/settings/settings\.cpp:\d+")
        self.assertNotIn(os.path.realpath(SOURCE_DIR).encode(), r.stderr)

    def test_binary_holds_no_path_of_the_checkout(self):
        with open(BINARY, "rb") as f:
            image = f.read()
        if b"__asan_init" in image:
            # GCC 12 records each object's input path in AddressSanitizer's table of globals
            # without applying -ffile-prefix-map; the shipped (release) binary is what counts.
            self.skipTest("AddressSanitizer build: its globals table keeps the compiler's paths")
        self.assertNotIn(os.path.realpath(SOURCE_DIR).encode() + b"/", image)


class ServiceManagerNotifications(TempDirTestCase):
    def serve_notified(self, **env):
        listener = NotifyListener(self.tmp)
        self.addCleanup(listener.close)
        server = Server(env=clean_env(DIR=EXAMPLES, PORT="0", WORKERS="3", TMPDIR=self.tmp,
                                      NOTIFY_SOCKET=listener.path, **env))
        self.addCleanup(server.__exit__)
        return listener, server

    def test_ready_status_watchdog_and_stopping_in_order(self):
        # (stop signal, WATCHDOG_USEC or None, least number of WATCHDOG=1 expected)
        cases = ((signal.SIGTERM, "200000", 3), (signal.SIGINT, "200000", 3),
                 (signal.SIGQUIT, None, 0))
        for sig, usec, least in cases:
            with self.subTest(sig=sig, usec=usec):
                env = {"WATCHDOG_USEC": usec} if usec else {}
                listener, server = self.serve_notified(**env)
                port = server.wait_listening()
                listener.collect(until="READY=1")
                time.sleep(0.6)  # six half-periods of 100 ms
                self.assertEqual(server.proc.poll(), None)
                server.send_signal(sig)
                lines = listener.collect(until="STOPPING=1")
                self.assertEqual(server.stop(), 0)
                events = [line.split("=")[0] for line in lines if line]
                self.assertEqual(events[:2], ["READY", "STATUS"])
                self.assertEqual(lines[1], f"STATUS=Listening on 0.0.0.0:{port} with 3 workers")
                self.assertEqual(events[-2:], ["STOPPING", "STATUS"])
                beats = events[2:-2]
                self.assertEqual(set(beats) - {"WATCHDOG"}, set())
                self.assertGreaterEqual(len(beats), least)
                if not usec:
                    self.assertEqual(beats, [])

    def test_stopping_is_sent_once_for_repeated_signals(self):
        listener, server = self.serve_notified()
        server.wait_listening()
        listener.collect(until="READY=1")
        server.send_signal(signal.SIGTERM)
        listener.collect(until="STOPPING=1")
        server.send_signal(signal.SIGINT)
        self.assertEqual(server.proc.wait(40), 0)
        lines = listener.collect(timeout=0.3)
        self.assertEqual(lines.count("STOPPING=1"), 1)
        self.assertEqual(lines.count("READY=1"), 1)


def get_root(port):
    """One GET / on a new connection: "ok", "refused" or the failure's name."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
            c.sendall(b"GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
            data = b""
            while chunk := c.recv(65536):
                data += chunk
    except ConnectionRefusedError:
        return "refused"
    except OSError as e:
        return type(e).__name__
    return "ok" if data.startswith(b"HTTP/1.1 200 ") else f"answer {data[:20]!r}"


class SocketActivation(TempDirTestCase):
    def setUp(self):
        super().setUp()
        self.listen_sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listen_sock.bind(("127.0.0.1", 0))
        self.listen_sock.listen(1024)
        self.addCleanup(self.listen_sock.close)
        self.port = self.listen_sock.getsockname()[1]

    def start(self, **env):
        # PORT names the port the test's socket holds: binding it would fail, so an answer
        # proves the server used the socket it was given.
        server = ActivatedServer(self.listen_sock, clean_env(
            DIR=EXAMPLES, PORT=str(self.port), WORKERS="2", TMPDIR=self.tmp, **env))
        self.addCleanup(server.__exit__)
        return server

    def test_serves_on_the_passed_socket_with_the_usual_lines(self):
        server = self.start()
        self.assertEqual(server.wait_listening(), self.port)
        self.assertIn(f"Listening for http on port {self.port}".encode(), server.stderr)
        self.assertIn(f"listening on: 127.0.0.1:{self.port}".encode(), server.stderr)
        self.assertEqual([get_root(self.port) for _ in range(3)], ["ok"] * 3)
        self.assertEqual(server.stop(), 0)
        self.assertEqual(self.working_copies(), [])

    def test_dual_stack_socket_logs_ipv4_peers_as_ipv4(self):
        try:
            sock = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
            sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            sock.bind(("::", 0))
        except OSError as e:
            self.skipTest(f"no IPv6: {e}")
        self.addCleanup(sock.close)
        sock.listen(16)
        port = sock.getsockname()[1]
        server = ActivatedServer(sock, clean_env(DIR=EXAMPLES, PORT="0", WORKERS="1",
                                                 TMPDIR=self.tmp))
        self.addCleanup(server.__exit__)
        server.wait_for_log(rf"listening on: \[::\]:{port}".encode())
        self.assertEqual(get_root(port), "ok")
        server.wait_for_log(rb'\] 127\.0\.0\.1 "GET / HTTP/1\.1" 200 ')
        self.assertEqual(server.stop(), 0)

    def test_refuses_what_is_not_one_listening_tcp_socket(self):
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(udp.close)
        udp.bind(("127.0.0.1", 0))
        unbound = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(unbound.close)
        for name, sock in (("udp", udp), ("not listening", unbound)):
            with self.subTest(name):
                server = ActivatedServer(sock, clean_env(DIR=EXAMPLES, PORT="0",
                                                         TMPDIR=self.tmp))
                with server:
                    self.assertEqual(server.proc.wait(20), 1)
                    server.read_stderr(0.2)
                    self.assertRegex(server.stderr, rb"\nError: .*not a listening TCP socket")
                    self.assertEqual(self.working_copies(), [])

    def test_restart_on_the_same_socket_refuses_no_connection(self):
        results = []
        done = threading.Event()

        def client():
            while not done.is_set():
                results.append(get_root(self.port))

        def drain_log(server):
            # Access records would otherwise fill the pipe and stall the server.
            threading.Thread(target=server.read_stderr, args=(90,), daemon=True).start()

        first = self.start()
        first.wait_listening()
        drain_log(first)
        worker = threading.Thread(target=client)
        worker.start()
        try:
            time.sleep(0.5)
            first.send_signal(signal.SIGTERM)
            self.assertEqual(first.proc.wait(40), 0)
            second = self.start()
            second.wait_listening()
            drain_log(second)
            time.sleep(0.5)
        finally:
            done.set()
            worker.join(30)
        failures = [r for r in results if r != "ok"]
        print(f"restart on a passed socket: {len(results)} requests, "
              f"{results.count('refused')} refused, {len(failures)} failed: {failures}")
        self.assertGreater(len(results), 20)
        # While no process accepts, connections wait in the socket's queue instead of being
        # refused. (A connection the old process took just as it began to drain may still be
        # closed unanswered; that is the connection's drain policy, not the hand-over.)
        self.assertEqual(results.count("refused"), 0)
        self.assertEqual(set(failures) - {"answer b''", "ConnectionResetError"}, set())
        self.assertEqual(second.stop(), 0)


class SignalDuringStartUp(TempDirTestCase):
    @classmethod
    def setUpClass(cls):
        # Big enough that copying it takes a good fraction of a second.
        cls.tree = tempfile.mkdtemp(prefix="tvcr-e2e-tree-")
        with open(os.path.join(cls.tree, "index.html"), "w") as f:
            f.write("<!doctype html><title>Console</title>")
        for d in range(40):
            sub = os.path.join(cls.tree, f"d{d}")
            os.mkdir(sub)
            for i in range(250):
                with open(os.path.join(sub, f"f{i}.js"), "w") as f:
                    f.write("x" * 512)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tree, ignore_errors=True)

    def test_stop_signal_while_copying_removes_the_working_copy(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGQUIT):
            with self.subTest(sig=sig):
                with Server(env=clean_env(DIR=self.tree, PORT="0", WORKERS="2",
                                          TMPDIR=self.tmp)) as server:
                    # Signal as soon as the working copy exists, i.e. while the copy runs.
                    deadline = time.monotonic() + 10
                    while not self.working_copies() and time.monotonic() < deadline:
                        time.sleep(0.002)
                    self.assertNotEqual(self.working_copies(), [])
                    server.send_signal(sig)
                    self.assertEqual(server.proc.wait(30), 0)
                    server.read_stderr(0.2)
                    self.assertEqual(self.working_copies(), [])
                    self.assertIn(f"{sig.name} received during start-up; stopping".encode(),
                                  server.stderr)
                    self.assertNotIn(b"starting service", server.stderr)

    def test_stop_signal_just_after_start_up_still_stops_cleanly(self):
        # A signal that lands between the last start-up look and the server's own handling
        # must still be taken (by the server), never lost or fatal.
        for delay in (0.0, 0.05, 0.2, 0.5):
            with self.subTest(delay=delay):
                with Server(env=clean_env(DIR=EXAMPLES, PORT="0", WORKERS="2",
                                          TMPDIR=self.tmp)) as server:
                    deadline = time.monotonic() + 10
                    while not self.working_copies() and time.monotonic() < deadline:
                        time.sleep(0.001)
                    time.sleep(delay)
                    server.send_signal(signal.SIGTERM)
                    self.assertEqual(server.proc.wait(30), 0)
                    self.assertEqual(self.working_copies(), [])


if __name__ == "__main__":
    unittest.main()
