#!/usr/bin/env python3
"""Page loads as a console's users feel them: headless Chromium over an emulated network (40 ms
RTT and 20 Mbit/s by default), loading a built console tree from this server and from nginx,
first with an empty cache, then again after the server restarts.

    bench/page_load.py [--runs 3] [--latency 40] [--kbit 20000] [--js-kib 1536]

Contenders, each on the same tree written by bench/console_tree.py:
  - ours: this server with its defaults;
  - ours+delivery: COMPRESS=br,gzip VALIDATORS=content IMMUTABLE=/assets/;
  - nginx as its users configure it for this job: gzip on at level 6 for text types, etag on,
    expires max on the fingerprinted folder, try_files with the index fallback elsewhere.

Each run gives each contender a fresh browser profile: a first visit, then the server is stopped
and a new instance started on the same tree, then a second visit with the browser's disk cache
from the first. Reported per visit (medians over the runs): time to the load event, bytes over
the wire, requests answered from the browser's cache without asking, requests revalidated (304),
bodies downloaded again, and the server's CPU time for the visit. Needs node, chromium and
nginx (scripts/setup.sh all); puppeteer-core is installed from npm into bench/.node on first use.
A benchmark, not a test: CI never runs it.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

from http_bench import HERE, ROOT, Target, cpu_seconds, free_port

NODE_DIR = os.path.join(HERE, ".node")
PUPPETEER = os.path.join(NODE_DIR, "node_modules", "puppeteer-core")
DELIVERY = {"COMPRESS": "br,gzip", "VALIDATORS": "content", "IMMUTABLE": "/assets/"}


def ensure_puppeteer():
    if not os.path.isdir(PUPPETEER):
        os.makedirs(NODE_DIR, exist_ok=True)
        subprocess.run(["npm", "install", "--prefix", NODE_DIR, "--no-audit", "--no-fund",
                        "--loglevel=error", "puppeteer-core@23"], check=True)


# A restarted server must come back on the same port: the browser's cache is keyed by origin.
def ours(binary, static, tmp, env_extra):
    def make(port):
        env = {k: v for k, v in os.environ.items() if not k.startswith("TAL_VESSA")}
        env.update(DIR=static, PORT=str(port), WORKERS="2", TMPDIR=tmp, TAL_VESSA_LOG="error",
                   API_URL="http://127.0.0.1:9/", **env_extra)
        return Target("ours", [binary], port, env)
    return make


def nginx(static, tmp):
    def make(port):
        conf = os.path.join(tmp, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""
user root;
worker_processes 2;
daemon off;
pid {tmp}/nginx.pid;
error_log {tmp}/nginx-error.log error;
events {{ worker_connections 1024; }}
http {{
  include /etc/nginx/mime.types;
  access_log off;
  sendfile on;
  tcp_nopush on;
  etag on;
  gzip on;
  gzip_comp_level 6;
  gzip_vary on;
  gzip_types text/plain text/css text/javascript application/javascript application/json
             application/xml image/svg+xml application/wasm;
  client_body_temp_path {tmp}/nginx-body;
  server {{
    listen 127.0.0.1:{port};
    root {static};
    location /assets/ {{ expires max; try_files $uri =404; }}
    location / {{ try_files $uri /index.html; }}
  }}
}}
""")
        return Target("nginx", ["nginx", "-c", conf, "-p", tmp], port)
    return make


def visit(chromium, profile, port, args):
    result = subprocess.run(
        ["node", os.path.join(HERE, "page_load.mjs"), chromium, profile,
         f"http://127.0.0.1:{port}/", str(args.latency), str(args.kbit)],
        env={**os.environ, "PUPPETEER_CORE": PUPPETEER}, capture_output=True, text=True,
        timeout=300, check=True)
    return json.loads(result.stdout.strip().splitlines()[-1])


def measured_visit(target, chromium, profile, args):
    pids = target.pids()
    before = cpu_seconds(pids)
    result = visit(chromium, profile, target.port, args)
    result["cpu_ms"] = round((cpu_seconds(pids) - before) * 1000, 1)
    return result


def one_run(name, make, chromium, tmp, args):
    profile = tempfile.mkdtemp(prefix=f"profile-{name}-", dir=tmp)
    visits = {}
    port = free_port()
    for label in ("first visit", "after restart"):
        target = make(port)
        target.start()
        try:
            visits[label] = measured_visit(target, chromium, profile, args)
        finally:
            target.stop()
    shutil.rmtree(profile, ignore_errors=True)
    return visits


def median(values):
    return statistics.median(values) if values else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--latency", type=int, default=40, help="round-trip time added, ms")
    ap.add_argument("--kbit", type=int, default=20000, help="throughput each way, kbit/s")
    ap.add_argument("--js-kib", type=int, default=1536, help="JavaScript in the console tree")
    ap.add_argument("--binary", default=os.path.join(ROOT, "build/src/app/tal-vessa-console-runner"))
    ap.add_argument("--chromium", default=shutil.which("chromium") or "chromium")
    args = ap.parse_args()
    ensure_puppeteer()

    tmp = tempfile.mkdtemp(prefix="tvcr-pageload-")
    try:
        static = os.path.join(tmp, "static")
        subprocess.run([sys.executable, os.path.join(HERE, "console_tree.py"), static,
                        "--js-kib", str(args.js_kib)], check=True)
        tree_bytes = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(static) for f in fs)
        contenders = {
            "ours": ours(args.binary, static, tmp, {}),
            "ours+delivery": ours(args.binary, static, tmp, DELIVERY),
            "nginx": nginx(static, tmp),
        }
        results = {name: [] for name in contenders}
        for run in range(args.runs):
            for name, make in contenders.items():  # turns within every run
                results[name].append(one_run(name, make, args.chromium, tmp, args))
                print(f"run {run + 1} {name}: {json.dumps(results[name][-1])}", file=sys.stderr)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    print(f"\nConsole tree of {tree_bytes / 1024:.0f} KiB; {args.latency} ms RTT, {args.kbit / 1000:g} Mbit/s; "
          f"medians of {args.runs} runs\n")
    columns = ["load_ms", "bytes", "from_cache", "revalidated", "downloaded", "cpu_ms"]
    print("| server | visit | load event (ms) | bytes | from cache | revalidated (304) | downloaded | server CPU (ms) |")
    print("|---|---|---|---|---|---|---|---|")
    for name, runs in results.items():
        for label in ("first visit", "after restart"):
            row = [median([r[label][c] for r in runs]) for c in columns]
            print(f"| {name} | {label} | " + " | ".join(f"{v:,.0f}" if c != "cpu_ms" else f"{v:.1f}"
                                                       for c, v in zip(columns, row)) + " |")


if __name__ == "__main__":
    main()
