"""The working copy seen from outside: where it is made, when it goes, and how start-up fails."""
import os
import re
import signal
import socket
import subprocess
import time
import unittest

from harness import BINARY, Server, TempDirTestCase, clean_env, run

COPYING = re.compile(rb"DEBUG tal_vessa_console_runner::rebrand\] Copying (\S+) to (\S+)\n")
LISTENING = re.compile(rb"starting service: \"[^\"]*\", workers: \d+, listening on: ")
NAME = r"\.tmp[A-Za-z0-9]{6}"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def slurp(path):
    with open(path, "rb") as f:
        return f.read()


def as_nobody():
    if os.geteuid() == 0:
        os.setgid(65534)
        os.setuid(65534)


class WorkingCopyCase(TempDirTestCase):
    def setUp(self):
        super().setUp()
        self.site = os.path.join(self.tmp, "site")
        self.base = os.path.join(self.tmp, "base")
        os.makedirs(self.base)
        self.write("index.html", "<title>Console</title><h1>Tal Vessa</h1>")

    def write(self, rel, content=b""):
        path = os.path.join(self.site, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content.encode() if isinstance(content, str) else content)
        return path

    def env(self, **extra):
        values = dict(DIR=self.site, TMPDIR=self.base, TAL_VESSA_LOG="debug",
                      TAL_VESSA_LOG_STYLE="never", PORT=str(free_port()), WORKERS="1")
        values.update(extra)
        return clean_env(**values)

    def run_to_end(self, env, cwd=None, timeout=20, while_serving=None):
        """Runs until it listens, lets while_serving(copy path) look at the working copy, then
        stops it with SIGTERM; returns the exit status and standard error."""
        with Server(env, cwd=cwd) as server:
            deadline = time.monotonic() + timeout
            while server.proc.poll() is None and not LISTENING.search(server.stderr):
                if time.monotonic() > deadline:
                    self.fail("neither ended nor listened:\n" + server.stderr.decode(errors="replace"))
                server.read_stderr(0.1)
            if while_serving and server.proc.poll() is None:
                while_serving(self.copying(server.stderr)[1])
            status = server.stop(signal.SIGTERM)
            return status, server.stderr

    def copying(self, stderr):
        m = COPYING.search(stderr)
        self.assertIsNotNone(m, stderr.decode(errors="replace"))
        return m.group(1).decode(), m.group(2).decode()


class Lifecycle(WorkingCopyCase):
    def test_copy_is_made_under_the_temporary_base_and_removed_at_the_end(self):
        cwd = os.path.join(self.tmp, "cwd")
        os.makedirs(os.path.join(cwd, "rel"))
        cases = [
            ("unset", None, "/tmp"),
            ("absolute", self.base, self.base),
            ("empty: the current directory", "", cwd),
            ("relative to the current directory", "rel", os.path.join(cwd, "rel")),
        ]
        for label, tmpdir, base in cases:
            with self.subTest(label):
                status, stderr = self.run_to_end(self.env(TMPDIR=tmpdir), cwd=cwd)
                self.assertEqual(status, 0, stderr.decode(errors="replace"))
                source, copy = self.copying(stderr)
                self.assertEqual(source, self.site)
                self.assertRegex(copy, "^" + re.escape(base) + "/" + NAME + "$")
                self.assertFalse(os.path.exists(copy))
                self.assertNotIn(b"Error", stderr)

    def test_rebranded_files_are_logged_and_others_are_not(self):
        self.write("plain.html", "<p>no product name</p>")
        self.write("a/b/c/deep.html", "Tal Vessa")
        self.write("a/b/c/d/too-deep.html", "Tal Vessa")
        for brand in (None, "Acme"):
            with self.subTest(brand=brand):
                status, stderr = self.run_to_end(self.env(BRAND=brand))
                self.assertEqual(status, 0, stderr.decode(errors="replace"))
                _, copy = self.copying(stderr)
                rebranded = sorted(re.findall(rb"\] Rebranded (\S+)\n", stderr))
                expected = [] if brand is None else [
                    f"{copy}/a/b/c/deep.html".encode(), f"{copy}/index.html".encode()]
                self.assertEqual(rebranded, expected)
                self.assertEqual(self.working_copies(self.base), [])


class LiveCopy(WorkingCopyCase):
    def test_served_copy_holds_the_rebranded_tree(self):
        self.write("a/b/c/deep.html", "<p>Tal%20Vessa</p>")
        self.write("a/b/c/d/too-deep.html", "Tal Vessa")
        self.write(".hidden/page.html", "Tal Vessa")
        os.chmod(self.write("run.sh", "#!/bin/sh\n"), 0o750)
        self.write("lib/x.js", "x()")
        os.symlink(os.path.join(self.site, "lib"), os.path.join(self.site, "linked"))
        seen = {}

        def look(copy):
            seen["copy"] = copy
            read = lambda rel: slurp(os.path.join(copy, rel))
            self.assertEqual(read("index.html"), b"<title>Acme Console</title><h1>Acme</h1>")
            self.assertEqual(read("a/b/c/deep.html"), b"<p>Acme</p>")
            self.assertEqual(read("a/b/c/d/too-deep.html"), b"Tal Vessa")
            self.assertEqual(read(".hidden/page.html"), b"Acme")
            self.assertEqual(os.stat(os.path.join(copy, "run.sh")).st_mode & 0o777, 0o750)
            self.assertFalse(os.path.islink(os.path.join(copy, "linked")))
            self.assertEqual(read("linked/x.js"), b"x()")

        status, stderr = self.run_to_end(self.env(BRAND="Acme"), while_serving=look)
        self.assertEqual(status, 0, stderr.decode(errors="replace"))
        self.assertIn("copy", seen, "never served")
        self.assertFalse(os.path.exists(seen["copy"]))
        self.assertEqual(slurp(os.path.join(self.site, "index.html")),
                         b"<title>Console</title><h1>Tal Vessa</h1>")

    def test_empty_tree_gives_an_empty_copy_and_start_up_goes_on(self):
        os.remove(os.path.join(self.site, "index.html"))
        seen = []
        status, stderr = self.run_to_end(self.env(BRAND="Acme"),
                                         while_serving=lambda copy: seen.append(os.listdir(copy)))
        self.assertEqual(status, 0, stderr.decode(errors="replace"))
        self.assertEqual(seen, [[]])
        self.assertEqual(self.working_copies(self.base), [])

    def test_port_in_use_deletes_the_copy_again(self):
        with socket.socket() as busy:
            busy.bind(("0.0.0.0", 0))
            busy.listen()
            r = run(env=self.env(PORT=str(busy.getsockname()[1])))
        self.copying(r.stderr)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertRegex(r.stderr, rb"\nError: address in use: ")
        self.assertEqual(self.working_copies(self.base), [])


class ReportedErrors(WorkingCopyCase):
    """A start-up step reports an error: one "Error: " line, status 1, no copy left behind."""

    def test_base_that_does_not_exist_fails_at_the_first_attempt(self):
        r = run(env=self.env(TMPDIR="missing"), cwd=self.tmp)
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stderr, rb'\nError: not found: No such file or directory \(os error 2\) '
                         rb'at path "' + re.escape(self.tmp.encode()) + rb'/missing/'
                         + NAME.encode() + rb'"\n$')
        self.assertNotIn(b"Copying", r.stderr)
        self.assertNotIn(b"Serving files", r.stderr)

    def test_directory_named_like_html_fails_the_rebranding_and_the_copy_is_deleted(self):
        os.makedirs(os.path.join(self.site, "docs.html"))
        r = run(env=self.env(BRAND="Acme"))
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.endswith(b"\nError: is a directory: Is a directory (os error 21)\n"),
                        r.stderr)
        self.copying(r.stderr)
        self.assertEqual(self.working_copies(self.base), [])
        self.assertNotIn(b"Serving files", r.stderr)


class FatalReports(WorkingCopyCase):
    """Invariant failures: a fatal report, a failure status other than 1, the copy stays."""

    def check_fatal(self, report, env=None, preexec_fn=None):
        r = subprocess.run([BINARY], env=env or self.env(BRAND="Acme"), stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=20, preexec_fn=preexec_fn)
        self.assertNotIn(r.returncode, (0, 1, 2), r.stderr)
        self.assertRegex(r.stderr, rb"thread 'main' panicked at ")
        self.assertRegex(r.stderr, report)
        self.assertNotIn(b"Error: ", r.stderr)
        self.assertEqual(len(self.working_copies(self.base)), 1)

    def test_trees_that_cannot_be_copied(self):
        site = re.escape(self.site.encode())
        cases = [
            ("dangling link", lambda: os.symlink("nowhere", os.path.join(self.site, "gone")),
             rb'\nFailed: Error \{ kind: NotFound, message: "No such file or directory '
             rb'\(os error 2\)" \}\n'),
            ("named pipe", lambda: os.mkfifo(os.path.join(self.site, "pipe")),
             rb'\nFailed: Error \{ kind: InvalidFile, message: "Path \\"' + site
             + rb'/pipe\\" is not a file!" \}\n'),
            ("name that is not utf-8", lambda: self.write(b"bad\xff.js".decode(errors="surrogateescape")),
             rb'\nFailed: Error \{ kind: InvalidPath, message: "Invalid path" \}\n'),
            ("link to an ancestor", lambda: os.symlink("..", os.path.join(self.site, "sub/up")),
             rb'\nFailed: Error \{ kind: Io\(Os \{ code: (40|36), .*\}\), message: "Io error\. '
             rb'Look inside err_kind for more details\." \}\n'),
        ]
        for label, make, report in cases:
            with self.subTest(label):
                self.reset_tree()
                os.makedirs(os.path.join(self.site, "sub"), exist_ok=True)
                make()
                self.check_fatal(report)

    def test_dir_that_is_a_regular_file(self):
        path = self.write("file.txt", "x")
        self.check_fatal(rb'\nFailed: Error \{ kind: InvalidFolder, message: "Path \\"'
                         + re.escape(path.encode()) + rb'\\" is not a directory!" \}\n',
                         env=self.env(DIR=path))

    def test_unreadable_file(self):
        # Permission bits do not bind root: the binary runs as nobody then.
        secret = self.write("secret.txt", "x")
        os.chmod(secret, 0o200)
        for path in (self.tmp, self.site):
            os.chmod(path, 0o755)
        os.chmod(self.base, 0o777)
        self.check_fatal(rb'\nFailed: Error \{ kind: PermissionDenied, message: "Permission denied '
                         rb'\(os error 13\)" \}\n', preexec_fn=as_nobody)

    def test_html_that_is_not_utf8(self):
        self.write("bad.html", b"<p>Tal\xff</p>")
        self.check_fatal(rb"\nFailed utf8 parsing file: invalid utf-8 sequence of 1 bytes from "
                         rb"index 6\n")

    def reset_tree(self):
        for path in [os.path.join(self.base, n) for n in os.listdir(self.base)] + [self.site]:
            subprocess.run(["rm", "-rf", path], check=True)
        self.write("index.html", "<title>Console</title>")


if __name__ == "__main__":
    unittest.main()
