#!/usr/bin/env python3
"""How long readers that never read hold the server: 20 clients ask for a 200 MiB file with a
tiny receive buffer and never read; the server's open descriptors (from /proc) show when it has
let them go, then SIGTERM shows how long the stop takes.

    bench/stalled_readers.py [binary]
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLIENTS = 20


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        ROOT, "build/src/app/tal-vessa-console-runner")
    tmp = tempfile.mkdtemp(prefix="tvcr-stalled-")
    static = os.path.join(tmp, "static")
    os.makedirs(static)
    with open(os.path.join(static, "index.html"), "w") as f:
        f.write("<!doctype html><title>x</title>")
    with open(os.path.join(static, "big.bin"), "wb") as f:
        f.truncate(200 << 20)
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    env = dict(DIR=static, PORT=str(port), WORKERS="2", TMPDIR=tmp, TAL_VESSA_LOG="warn",
               API_URL="http://127.0.0.1:9/")
    server = subprocess.Popen([binary], env=env, stderr=subprocess.DEVNULL)
    try:
        time.sleep(1)
        descriptors = lambda: len(os.listdir(f"/proc/{server.pid}/fd"))
        idle = descriptors()
        clients = []
        for _ in range(CLIENTS):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", port))
            s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
            clients.append(s)
        start = time.monotonic()
        time.sleep(1)
        print(f"descriptors held for {CLIENTS} stalled readers: {descriptors() - idle}")
        while descriptors() > idle and time.monotonic() - start < 120:
            time.sleep(0.5)
        if descriptors() > idle:
            print("still held after 120 s")
        else:
            print(f"all let go after {time.monotonic() - start:.0f} s")
        stop = time.monotonic()
        server.terminate()
        server.wait(60)
        print(f"SIGTERM to exit: {time.monotonic() - stop:.1f} s")
    finally:
        if server.poll() is None:
            server.kill()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
