"""Operability seen from outside: version flag, service-manager notifications, socket activation,
start-up interrupted by a signal, and the reproducible binary."""
import unittest

from harness import TempDirTestCase, clean_env, run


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


if __name__ == "__main__":
    unittest.main()
