"""Process entry, command line, settings and log output, seen from outside the process."""
import os
import re
import signal
import unittest

from harness import Server, TempDirTestCase, clean_env, run
from httpwire import get, make_tree, wait_until
from test_server import listening_port

VERSION_PLAIN = re.compile(
    rb"^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO  tal_vessa_console_runner\] "
    rb"Tal Vessa Console Runner 0\.1\.0\+14\n")
MISSING_DIR = "/nonexistent/tal-vessa-e2e"


class CommandLine(TempDirTestCase):
    def test_help_prints_usage_and_reads_nothing(self):
        for flag in ("-h", "--help"):
            with self.subTest(flag=flag):
                r = run([flag], env=clean_env(PORT="not-a-port", TMPDIR=self.tmp))
                self.assertEqual(r.returncode, 0)
                self.assertIn(b"--systemd", r.stdout)
                self.assertIn(b"Run under systemd (suppress duplicate timestamps when logging "
                              b"and things like that)", r.stdout)
                self.assertEqual(r.stderr, b"")
                self.assertEqual(self.working_copies(), [])

    def test_usage_errors_exit_2_before_anything_else(self):
        for args in (["--bogus"], ["extra"], ["--systemd=x"], ["--systemd=true"], ["-x"]):
            with self.subTest(args=args):
                r = run(args, env=clean_env(TMPDIR=self.tmp))
                self.assertEqual(r.returncode, 2)
                self.assertIn(b"Usage: tal-vessa-console-runner", r.stderr)
                self.assertNotIn(b"Tal Vessa Console Runner", r.stderr)
                self.assertEqual(r.stdout, b"")
                self.assertEqual(self.working_copies(), [])


class LogOutput(TempDirTestCase):
    def run_to_missing_dir(self, args=(), **env):
        """Runs until DIR fails to resolve: the settings step ends the process with status 1."""
        return run(args, env=clean_env(DIR=MISSING_DIR, TMPDIR=self.tmp, **env))

    def test_plain_mode_first_line_is_the_version_line(self):
        r = self.run_to_missing_dir()
        self.assertRegex(r.stderr, VERSION_PLAIN)
        self.assertNotIn(b"\x1b[", r.stderr)
        self.assertIn(b"INFO  tal_vessa_console_runner::settings] No API_URL provided; "
                      b"defaulting to https://", r.stderr)

    def test_systemd_mode_default_filter_admits_errors_only(self):
        r = self.run_to_missing_dir(["--systemd"])
        self.assertEqual(r.returncode, 1)
        self.assertNotIn(b"INFO", r.stderr)
        self.assertRegex(r.stderr, rb"^Error: ")

    def test_systemd_mode_lines(self):
        r = self.run_to_missing_dir(["--systemd"], TAL_VESSA_LOG="info", TAL_VESSA_LOG_STYLE="always")
        lines = r.stderr.split(b"\n")
        self.assertEqual(lines[0], b"[INFO] [tal_vessa_console_runner] Tal Vessa Console Runner 0.1.0+14")
        self.assertRegex(lines[1], rb"^\[INFO\] \[settings\] No API_URL provided; defaulting to https://\S+$")
        self.assertNotIn(b"\x1b[", r.stderr)

    def test_filter_texts(self):
        cases = [
            # (TAL_VESSA_LOG, expected warning or None, version line shown)
            ("", None, False),
            ("debug", None, True),
            ("warn,tal_vessa_console_runner=info", None, True),
            ("warn", None, False),
            ("tal_vessa_console_runner=verbose",
             b"warning: invalid logging spec 'verbose', ignoring it\n", False),
            ("info/a/b", b"warning: invalid logging spec 'info/a/b' (too many '/'s), ignoring it\n",
             False),
            ("info/Console Runner", None, True),
            ("info/no such message", None, False),
        ]
        for text, warning, shown in cases:
            with self.subTest(filter=text):
                r = self.run_to_missing_dir(TAL_VESSA_LOG=text)
                self.assertEqual(r.returncode, 1)
                if warning:
                    self.assertTrue(r.stderr.startswith(warning), r.stderr)
                else:
                    self.assertNotIn(b"warning:", r.stderr)
                self.assertEqual(b"Tal Vessa Console Runner 0.1.0+14" in r.stderr, shown, r.stderr)
                self.assertIn(b"Error: not found", r.stderr)

    def test_colour_choice_in_plain_mode(self):
        cases = [
            ({"TAL_VESSA_LOG_STYLE": "always"}, True),
            ({"TAL_VESSA_LOG_STYLE": "never", "CLICOLOR_FORCE": "1"}, False),
            ({"CLICOLOR_FORCE": "1"}, True),
            ({"CLICOLOR_FORCE": "1", "NO_COLOR": "1"}, False),
            ({"TERM": "xterm"}, False),  # stderr is a pipe, not a terminal
        ]
        for env, coloured in cases:
            with self.subTest(env=env):
                r = self.run_to_missing_dir(**env)
                self.assertEqual(b"\x1b[32mINFO \x1b[0m" in r.stderr, coloured, r.stderr)


class LogTargets(TempDirTestCase):
    """The program, the HTTP server and its access log log under targets a filter tells apart."""

    PROGRAM = ("tal_vessa_console_runner", "Serving files from ")
    LISTENING = ("tal_vessa_console_runner", "Listening for http on port 0")
    WORKERS = ("tvcr_http::server", "starting 1 workers")
    SERVICE = ("tvcr_http::server", 'starting service: "')
    SIGTERM = ("tvcr_http::server", "SIGTERM received; starting graceful shutdown")
    ACCESS = ("tvcr_http::access", '127.0.0.1 "GET /probe HTTP/1.1" 200 ')
    ALL = (PROGRAM, LISTENING, WORKERS, SERVICE, SIGTERM, ACCESS)

    def serve_one_request(self, args, log):
        static = os.path.join(self.tmp, "static")
        make_tree(static, {"index.html": b"<!doctype html>\n"})
        env = clean_env(DIR=static, PORT="0", WORKERS="1", TMPDIR=self.tmp, TAL_VESSA_LOG=log)
        with Server(env=env, args=args) as s:
            # Some filters hide the listening lines: the port comes from /proc.
            port = self.wait_for_port(s)
            self.assertIsNotNone(port, s.stderr)
            self.assertEqual(get(port, "/probe").status, 200)
            self.assertEqual(s.stop(signal.SIGTERM), 0)
            return s.stderr.decode()

    @staticmethod
    def wait_for_port(server):
        found = []

        def probe():
            try:
                found.append(listening_port(server.proc.pid))
                return True
            except (AssertionError, OSError):
                return False
        return found[0] if wait_until(probe, timeout=10) else None

    def test_filters_select_targets(self):
        ALL = PROGRAM, LISTENING, WORKERS, SERVICE, SIGTERM, ACCESS = self.ALL
        cases = [
            # (flags, TAL_VESSA_LOG, lines that appear; every other line of ALL must not)
            ((), "info", ALL),
            ((), "warn,tal_vessa_console_runner=info", (PROGRAM, LISTENING)),
            ((), "info,tvcr_http::access=off", (PROGRAM, LISTENING, WORKERS, SERVICE, SIGTERM)),
            ((), "warn,tvcr_http::server=info", (WORKERS, SERVICE, SIGTERM)),
            ((), "warn,tvcr_http=info", (WORKERS, SERVICE, SIGTERM, ACCESS)),
            ((), "warn,tvcr_http::access", (ACCESS,)),
            (("--systemd",), "info", ALL),
            (("--systemd",), "info,tvcr_http::access=off",
             (PROGRAM, LISTENING, WORKERS, SERVICE, SIGTERM)),
        ]
        for args, log, shown in cases:
            with self.subTest(args=args, filter=log):
                err = self.serve_one_request(args, log)
                for target, text in self.ALL:
                    line = (f"[INFO] [{target}] {text}" if args
                            else f" INFO  {target}] {text}")
                    self.assertEqual(line in err, (target, text) in shown, f"{line!r} in:\n{err}")


class Settings(TempDirTestCase):
    def test_bad_values_are_fatal_reports(self):
        cases = [
            ({"PORT": "65536"}, rb"Failed to parse PORT: .*too large"),
            ({"PORT": ""}, rb"Failed to parse PORT: .*empty"),
            ({"PORT": " 8080"}, rb"Failed to parse PORT: .*invalid digit"),
            ({"WORKERS": "-1"}, rb"Failed to parse WORKERS: .*invalid digit"),
            ({"PORT": "x", "WORKERS": "y"}, rb"Failed to parse PORT: "),
            ({"API_URL": ""}, rb"URL: relative URL without a base"),
            ({"API_URL": "api.example.com"}, rb"URL: relative URL without a base"),
        ]
        for env, report in cases:
            with self.subTest(env=env):
                r = run(env=clean_env(TMPDIR=self.tmp, **env))
                self.assertNotIn(r.returncode, (0, 1, 2))
                self.assertRegex(r.stderr, rb"thread 'main' panicked at \S+:\d+:\d+:\n" + report)
                self.assertNotIn(b"WORKERS", r.stderr if "PORT" in env else b"")
                self.assertEqual(self.working_copies(), [])

    def test_missing_dir_is_an_error_line_with_status_1(self):
        r = run(env=clean_env(DIR=MISSING_DIR, TMPDIR=self.tmp))
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.endswith(
            b"Error: not found: No such file or directory (os error 2)\n"), r.stderr)
        self.assertNotIn(b"Serving files from", r.stderr)
        self.assertEqual(self.working_copies(), [])


if __name__ == "__main__":
    unittest.main()
