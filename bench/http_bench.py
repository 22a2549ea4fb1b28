#!/usr/bin/env python3
"""Runs this server, nginx and h2o side by side on loopback with the same static tree and worker
count, drives each with wrk, and prints a Markdown table: median (min-max) over several runs of
requests per second, server CPU time per request, MiB/s for the large file, and the resident
memory after start and with 10,000 idle keep-alive connections.

Usage: bench/http_bench.py [--binary build/src/app/tal-vessa-console-runner] [--runs 3]
                           [--seconds 5] [--workers 2] [--only ours,nginx,h2o]
                           [--log info] [--baseline path/to/another/build/of/the/server]
"""
import argparse
import os
import re
import resource
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TICK = os.sysconf("SC_CLK_TCK")
IDLE_CONNECTIONS = 10_000


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_tree(root):
    os.makedirs(os.path.join(root, "assets"))
    index = b"<!doctype html><html><head><title>Console</title></head><body>" + b"x" * 900 + b"</body></html>\n"
    files = {"index.html": index, "assets/app.js": os.urandom(512).hex().encode(),
             "assets/big.bin": os.urandom(1024 * 1024)}
    for rel, data in files.items():
        with open(os.path.join(root, rel), "wb") as f:
            f.write(data)


def wait_port(port, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


def process_tree(pid):
    """The pid and its children (nginx workers)."""
    pids = [pid]
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                with open(f"/proc/{p}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if int(fields[1]) == pid:
                    pids.append(int(p))
            except OSError:
                pass
    return pids


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total / TICK


def rss_kib(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/status") as f:
            total += int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))
    return total


class Target:
    def __init__(self, name, cmd, port, env=None, cwd=None):
        self.name, self.cmd, self.port, self.env, self.cwd = name, cmd, port, env, cwd
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(self.cmd, env=self.env, cwd=self.cwd, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     preexec_fn=raise_nofile)
        wait_port(self.port)
        time.sleep(0.3)

    def pids(self):
        return process_tree(self.proc.pid)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM if self.name != "h2o" else signal.SIGTERM)
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def ours(binary, static, tmp, workers, log="info", name="tal-vessa-console-runner"):
    port = free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith("TAL_VESSA")}
    env.update(DIR=static, PORT=str(port), WORKERS=str(workers), TMPDIR=tmp, TAL_VESSA_LOG=log,
               API_URL="http://127.0.0.1:9/")
    return Target(name, [binary], port, env)


def nginx(static, tmp, workers):
    port = free_port()
    conf = os.path.join(tmp, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""
user root;
worker_processes {workers};
worker_rlimit_nofile 40000;
daemon off;
master_process on;
pid {tmp}/nginx.pid;
error_log {tmp}/nginx-error.log error;
events {{ worker_connections 30000; multi_accept on; }}
http {{
  include /etc/nginx/mime.types;
  access_log off;
  sendfile on;
  tcp_nopush on;
  # What nginx's users turn on for a tree that changes only with a deploy: descriptors, sizes and
  # misses are kept for a minute instead of an open and a stat per request.
  open_file_cache max=10000 inactive=60s;
  open_file_cache_valid 60s;
  open_file_cache_errors on;
  etag on;
  gzip off;
  keepalive_timeout 75s;
  keepalive_requests 100000000;
  client_body_temp_path {tmp}/nginx-body;
  server {{
    listen 127.0.0.1:{port} reuseport backlog=1024;
    root {static};
    location / {{ try_files $uri /index.html; }}
  }}
}}
""")
    return Target("nginx", ["nginx", "-c", conf, "-p", tmp], port)


def h2o(static, tmp, workers):
    port = free_port()
    conf = os.path.join(tmp, "h2o.conf")
    with open(conf, "w") as f:
        f.write(f"""
user: root
num-threads: {workers}
max-connections: 30000
pid-file: {tmp}/h2o.pid
error-log: {tmp}/h2o-error.log
access-log: /dev/null
file.etag: ON
listen:
  host: 127.0.0.1
  port: {port}
hosts:
  default:
    paths:
      "/":
        # Existing files are served by file.dir (with h2o's file cache); only what it does not
        # find goes on to the handler, which answers with the index by an internal redirect.
        file.dir: {static}
        mruby.handler: |
          lambda do |env|
            [307, {{"x-reproxy-url" => "/index.html"}}, []]
          end
        reproxy: ON
""")
    return Target("h2o", ["h2o", "-c", conf], port)


def floor(source, tmp, workers):
    """The least a server can spend on a small answer: a canned 1 KiB answer in one write."""
    binary = os.path.join(tmp, "floor")
    subprocess.run(["cc", "-O2", "-pthread", "-o", binary, source], check=True)
    port = free_port()
    return Target("floor", [binary, str(port), str(workers)], port)


def wrk(port, path, seconds, headers=(), connections=64):
    cmd = ["wrk", "-t2", f"-c{connections}", f"-d{seconds}s"]
    for h in headers:
        cmd += ["-H", h]
    cmd.append(f"http://127.0.0.1:{port}{path}")
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    transfer = re.search(r"Transfer/sec:\s+([\d.]+)(\w+)", out)
    scale = {"B": 1 / 1048576, "KB": 1 / 1024, "MB": 1, "GB": 1024}[transfer.group(2)]
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: .*", out)
    return rps, float(transfer.group(1)) * scale, (non2xx.group(1) if non2xx else None), \
        (errors.group(0) if errors else None)


def check(port, path, expect_status, headers=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=5) as r:
            status, etag = r.status, r.headers.get("ETag")
    except urllib.error.HTTPError as e:
        status, etag = e.code, e.headers.get("ETag")
    if status != expect_status:
        raise RuntimeError(f"{path} answered {status} on {port}, wanted {expect_status}")
    return etag


def idle_connections(port, count):
    """Opens `count` keep-alive connections, one request each, and keeps them open."""
    request = b"GET /assets/app.js HTTP/1.1\r\nHost: b\r\n\r\n"
    socks = []
    sel = selectors.DefaultSelector()
    for _ in range(count):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        socks.append(s)
        sel.register(s, selectors.EVENT_WRITE)
    waiting = len(socks)
    deadline = time.monotonic() + 30
    while waiting and time.monotonic() < deadline:
        for key, events in sel.select(1):
            s = key.fileobj
            if events & selectors.EVENT_WRITE:
                try:
                    s.send(request)
                except OSError:
                    pass
                sel.modify(s, selectors.EVENT_READ)
            else:
                try:
                    s.recv(65536)
                except OSError:
                    pass
                sel.unregister(s)
                waiting -= 1
    sel.close()
    return socks, waiting


SCENARIOS = [
    ("1 KiB asset", "/assets/app.js", 200, False),
    ("deep-link fallback", "/settings/users/7", 200, False),
    ("1 MiB asset", "/assets/big.bin", 200, True),
    ("304 revalidation", "/assets/app.js", 304, False),
]


def fmt(values, digits=0):
    med = statistics.median(values)
    return f"{med:,.{digits}f} ({min(values):,.{digits}f}-{max(values):,.{digits}f})"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(ROOT, "build/src/app/tal-vessa-console-runner"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--only", default="ours,nginx,h2o,floor",
                    help="comma-separated: ours, ours-quiet (access log off), nginx, h2o, floor "
                    "(canned answers: the 1 KiB row only)")
    ap.add_argument("--floor-source",
                    default=os.path.join(ROOT, "..", "shared", "bench", "floor.c"))
    ap.add_argument("--log", default="info", help="this server's TAL_VESSA_LOG (info: access log on)")
    ap.add_argument("--baseline", help="another build of this server, run as one more contender "
                    "with the same log setting (for example the last commit's)")
    args = ap.parse_args()
    raise_nofile()

    tmp = tempfile.mkdtemp(prefix="tvcr-bench-")
    static = os.path.join(tmp, "static")
    make_tree(static)
    factories = {"ours": lambda: ours(os.path.abspath(args.binary), static, tmp, args.workers,
                                      args.log),
                 # The same binary with its access log off, to show what the log costs.
                 "ours-quiet": lambda: ours(os.path.abspath(args.binary), static, tmp,
                                            args.workers, "warn", "without access log"),
                 "nginx": lambda: nginx(static, tmp, args.workers),
                 "h2o": lambda: h2o(static, tmp, args.workers),
                 "floor": lambda: floor(args.floor_source, tmp, args.workers)}
    chosen = [factories[n]() for n in args.only.split(",")]
    if args.baseline:
        chosen.append(ours(os.path.abspath(args.baseline), static, tmp, args.workers, args.log,
                           "baseline"))
    results = {t.name: {} for t in chosen}
    try:
        etags, pids = {}, {}
        for t in chosen:
            t.start()
            pids[t.name] = t.pids()
            results[t.name]["rss start"] = rss_kib(pids[t.name]) / 1024
            if t.name == "floor":
                continue
            etags[t.name] = check(t.port, "/assets/app.js", 200)
            check(t.port, "/settings/users/7", 200)
            check(t.port, "/assets/app.js", 304, {"If-None-Match": etags[t.name]})
        # Servers take turns in every run, so that load from elsewhere on the machine falls on
        # all of them alike.
        for name, path, status, _ in SCENARIOS:
            for t in chosen:
                results[t.name][name] = ([], [], [])
            # The floor's canned answer stands only for the small file.
            contenders = [t for t in chosen if t.name != "floor" or path == SCENARIOS[0][1]
                          and status == 200]
            for _ in range(args.runs):
                for t in contenders:
                    headers = [f"If-None-Match: {etags[t.name]}"] if status == 304 else []
                    before = cpu_seconds(pids[t.name])
                    rps, mib, non2xx, errors = wrk(t.port, path, args.seconds, headers)
                    cpu = cpu_seconds(pids[t.name]) - before
                    if non2xx or errors:
                        print(f"  {t.name} {name}: non-2xx {non2xx} {errors}")
                    runs = results[t.name][name]
                    runs[0].append(rps)
                    runs[1].append(mib)
                    runs[2].append(cpu * 1e6 / max(1.0, rps * args.seconds))
            for t in contenders:
                rps_runs, mib_runs, cpu_runs = results[t.name][name]
                print(f"{t.name:>26} {name:<20} {fmt(rps_runs)} req/s  {fmt(mib_runs)} MiB/s "
                      f"{fmt(cpu_runs, 1)} us/req", flush=True)
        for t in chosen:
            if t.name == "floor":
                continue
            base = rss_kib(pids[t.name])
            socks, unanswered = idle_connections(t.port, IDLE_CONNECTIONS)
            time.sleep(0.5)
            results[t.name]["rss idle"] = (rss_kib(pids[t.name]) - base) / 1024
            results[t.name]["idle unanswered"] = unanswered
            for s in socks:
                s.close()
            print(f"{t.name:>26} RSS after start {results[t.name]['rss start']:.1f} MiB, "
                  f"+{results[t.name]['rss idle']:.1f} MiB with {IDLE_CONNECTIONS} idle connections "
                  f"({unanswered} unanswered)", flush=True)
            time.sleep(1)
        for t in chosen:
            t.stop()
    finally:
        for t in chosen:
            if t.proc and t.proc.poll() is None:
                t.proc.kill()
        shutil.rmtree(tmp, ignore_errors=True)

    print()
    print(f"| scenario ({args.workers} workers, wrk -t2 -c64, {args.runs} runs of {args.seconds} s) | "
          + " | ".join(results) + " |")
    print("|---|" + "---|" * len(results))
    for name, _, _, throughput in SCENARIOS:
        row = [name + (" MiB/s" if throughput else " req/s")]
        cpu = [name + " CPU us/req"]
        for server in results:
            rps, mib, c = results[server][name]
            if not rps:
                row.append("-")
                cpu.append("-")
                continue
            row.append(fmt(mib) if throughput else fmt(rps))
            cpu.append(fmt(c, 1))
        print("| " + " | ".join(row) + " |")
        print("| " + " | ".join(cpu) + " |")
    print("| RSS after start (MiB) | " + " | ".join(f"{results[s]['rss start']:.1f}" for s in results) + " |")
    print(f"| RSS growth, {IDLE_CONNECTIONS} idle keep-alive connections (MiB) | "
          + " | ".join(f"+{results[s]['rss idle']:.1f}" if "rss idle" in results[s] else "-"
                       for s in results) + " |")


if __name__ == "__main__":
    main()
