"""Operability seen from outside: version flag, service-manager notifications, socket activation,
start-up interrupted by a signal, and the reproducible binary."""
import signal
import time
import unittest

from harness import EXAMPLES, NotifyListener, Server, TempDirTestCase, clean_env, run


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


if __name__ == "__main__":
    unittest.main()
