"""Shared pieces of the end-to-end tests: run the built binary, read its log, talk to it."""
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

BINARY = os.environ.get("TVCR_BINARY", "")
SOURCE_DIR = os.environ.get("TVCR_SOURCE_DIR", os.path.abspath(os.path.join(__file__, "../../..")))
EXAMPLES = os.path.join(SOURCE_DIR, "examples")

# Variables of the program that must not leak in from the caller's environment.
_OWN_VARS = ("API_URL", "BRAND", "DIR", "PORT", "WORKERS", "COMPRESS", "VALIDATORS", "IMMUTABLE",
             "TMPDIR", "TAL_VESSA_LOG",
             "TAL_VESSA_LOG_STYLE", "NO_COLOR", "CLICOLOR_FORCE", "CLICOLOR", "CI")


def clean_env(**overrides):
    """The caller's environment less the program's variables, plus the overrides (None unsets)."""
    env = {k: v for k, v in os.environ.items() if k not in _OWN_VARS}
    for key, value in overrides.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


def run(args=(), env=None, timeout=20, cwd=None):
    """Runs the binary to completion; returns CompletedProcess with bytes stdout/stderr."""
    return subprocess.run([BINARY, *args], env=env if env is not None else clean_env(),
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout, cwd=cwd)


class Server:
    """A running instance. Collects stderr; knows its port once "starting service" was logged."""

    def __init__(self, env=None, args=(), cwd=None, preexec_fn=None):
        """preexec_fn: runs in the child before the program, e.g. to lower its limits."""
        self.proc = subprocess.Popen([BINARY, *args], env=env if env is not None else clean_env(),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, cwd=cwd, preexec_fn=preexec_fn)
        self.stderr = b""
        self.port = None

    def read_stderr(self, timeout=0.0):
        fd = self.proc.stderr.fileno()
        deadline = time.monotonic() + timeout
        while True:
            left = max(0.0, deadline - time.monotonic())
            ready, _, _ = select.select([fd], [], [], left)
            if not ready:
                return
            chunk = os.read(fd, 65536)
            if not chunk:
                return
            self.stderr += chunk
            if time.monotonic() >= deadline:
                return

    def wait_for_log(self, pattern, timeout=10.0):
        """Waits until stderr matches the regex (bytes); returns the match."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            m = rx.search(self.stderr)
            if m:
                return m
            if time.monotonic() > deadline or self.proc.poll() is not None:
                self.read_stderr(0.2)
                m = rx.search(self.stderr)
                if m:
                    return m
                raise AssertionError(f"log never matched {pattern!r}; stderr:\n"
                                     + self.stderr.decode(errors="replace"))
            self.read_stderr(0.1)

    def wait_listening(self, timeout=10.0):
        m = self.wait_for_log(rb'starting service: "[^"]*", workers: \d+, listening on: [0-9.]+:(\d+)',
                              timeout)
        self.port = int(m.group(1))
        return self.port

    def send_signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self, sig=signal.SIGTERM, timeout=40):
        """Signals the process and waits; returns the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
        self.read_stderr(0.2)
        return status

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


def connect(port, host="127.0.0.1", timeout=5.0):
    return socket.create_connection((host, port), timeout=timeout)


class TempDirTestCase(unittest.TestCase):
    """Gives each test a fresh temporary directory in self.tmp, removed afterwards."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tvcr-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def working_copies(self, base=None):
        """The .tmpXXXXXX directories under base (default self.tmp)."""
        base = base or self.tmp
        return sorted(n for n in os.listdir(base) if re.fullmatch(r"\.tmp[A-Za-z0-9]{6}", n))


def find_chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


CHROMIUM = find_chromium()


def browser_dom(url, profile_dir, budget_ms=5000):
    """Loads url in headless chromium with a fresh profile; returns (exit status, DOM, stderr)."""
    r = subprocess.run(
        [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
         "--no-first-run", "--disable-background-networking", "--disable-component-update",
         "--user-data-dir=" + profile_dir, f"--virtual-time-budget={budget_ms}", "--dump-dom", url],
        capture_output=True, timeout=90, stdin=subprocess.DEVNULL)
    return r.returncode, r.stdout.decode(), r.stderr.decode(errors="replace")


def app_main(dom):
    """The demo console's <main id="app"> element as text, or None."""
    m = re.search(r'<main id="app"[^>]*>.*?</main>', dom, re.S)
    return m.group(0) if m else None


class NotifyListener:
    """A stand-in for the service manager's notification socket (AF_UNIX datagrams)."""

    def __init__(self, directory):
        self.path = tempfile.mktemp(prefix="notify-", suffix=".sock", dir=directory)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.lines = []

    def collect(self, until=None, timeout=10.0):
        """Receives datagrams, one line per assignment, until a line equals `until` (or the
        time is up when `until` is None); returns all lines received so far."""
        deadline = time.monotonic() + timeout
        while True:
            if until is not None and until in self.lines:
                return self.lines
            left = deadline - time.monotonic()
            if left <= 0:
                if until is None:
                    return self.lines
                raise AssertionError(f"never received {until!r}; got {self.lines!r}")
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            self.lines.extend(data.decode().split("\n"))

    def close(self):
        self.sock.close()


# Puts the inherited descriptor on 3 and names the process as the one the sockets are meant for,
# as a service manager does, then runs the program in the same process.
_ACTIVATE = ("import os, sys; fd = int(sys.argv[1]); os.dup2(fd, 3); fd != 3 and os.close(fd); "
             "os.environ['LISTEN_PID'] = str(os.getpid()); os.execv(sys.argv[2], sys.argv[2:])")


class ActivatedServer(Server):
    """A server started with a listening socket passed in as descriptor 3 (LISTEN_FDS=1)."""

    def __init__(self, listen_sock, env, args=()):
        env = dict(env, LISTEN_FDS="1")
        fd = listen_sock.fileno()
        self.proc = subprocess.Popen(
            [sys.executable, "-c", _ACTIVATE, str(fd), BINARY, *args], env=env, pass_fds=(fd,),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.stderr = b""
        self.port = None
