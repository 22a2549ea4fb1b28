#!/usr/bin/env python3
"""Compares API forwarding through this server, nginx and h2o, all relaying to the same local
nginx upstream with upstream keep-alive: GET /api/v1/ping (a small fixed body) driven by wrk,
then a 100 MiB download and a 100 MiB upload driven by curl. Prints a Markdown table: median
(min-max) of requests per second, proxy CPU time per request, MiB/s of each transfer, and the
proxy's RSS growth during the transfers.

Usage: bench/forward_bench.py [--binary build/src/app/tal-vessa-console-runner] [--runs 3]
                              [--seconds 5] [--workers 2] [--only ours,nginx,h2o]
                              [--baseline path/to/another/build/of/the/server]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import threading
import time

from http_bench import (Target, check, cpu_seconds, free_port, raise_nofile, rss_kib, wait_port,
                        wrk)

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BIG = 100 * 1024 * 1024
ECHO_MODULE = "/usr/lib/nginx/modules/ngx_http_echo_module.so"


def upstream(tmp):
    """nginx as the API: a fixed ping answer, a 100 MiB file, and a sink that reads uploads."""
    port = free_port()
    with open(os.path.join(tmp, "big.bin"), "wb") as f:
        f.write(os.urandom(BIG))
    conf = os.path.join(tmp, "upstream.conf")
    with open(conf, "w") as f:
        f.write(f"""
load_module {ECHO_MODULE};
user root;
worker_processes 1;
daemon off;
pid {tmp}/upstream.pid;
error_log {tmp}/upstream-error.log error;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  keepalive_requests 100000000;
  client_max_body_size 0;
  client_body_buffer_size 1m;
  client_body_temp_path {tmp}/upstream-body;
  server {{
    listen 127.0.0.1:{port} reuseport backlog=1024;
    location = /v1/ping {{ default_type text/plain; return 200 "pong\\n"; }}
    location = /v1/download {{ alias {tmp}/big.bin; }}
    location = /v1/upload {{ echo_read_request_body; echo "stored"; }}
  }}
}}
""")
    target = Target("upstream", ["nginx", "-c", conf, "-p", tmp], port)
    target.start()
    return target


def ours(binary, static, tmp, workers, up, name="tal-vessa-console-runner"):
    port = free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith("TAL_VESSA")}
    env.update(DIR=static, PORT=str(port), WORKERS=str(workers), TMPDIR=tmp, TAL_VESSA_LOG="error",
               API_URL=f"http://127.0.0.1:{up}/")
    return Target(name, [binary], port, env)


def nginx(tmp, workers, up):
    # Streaming both ways, like the forwarder: no request or response buffering.
    port = free_port()
    conf = os.path.join(tmp, "proxy-nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""
worker_processes {workers};
worker_rlimit_nofile 40000;
daemon off;
pid {tmp}/proxy-nginx.pid;
error_log {tmp}/proxy-nginx-error.log error;
events {{ worker_connections 30000; multi_accept on; }}
http {{
  access_log off;
  keepalive_requests 100000000;
  client_max_body_size 0;
  client_body_temp_path {tmp}/proxy-body;
  proxy_temp_path {tmp}/proxy-temp;
  upstream api {{ server 127.0.0.1:{up}; keepalive 100; }}
  server {{
    listen 127.0.0.1:{port} reuseport backlog=1024;
    location /api/v1/ {{
      proxy_pass http://api/v1/;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header X-Forwarded-For $remote_addr;
      proxy_request_buffering off;
      proxy_buffering off;
    }}
  }}
}}
""")
    return Target("nginx", ["nginx", "-c", conf, "-p", tmp], port)


def h2o(tmp, workers, up):
    port = free_port()
    conf = os.path.join(tmp, "proxy-h2o.conf")
    with open(conf, "w") as f:
        f.write(f"""
user: root
num-threads: {workers}
max-connections: 30000
pid-file: {tmp}/proxy-h2o.pid
error-log: {tmp}/proxy-h2o-error.log
access-log: /dev/null
limit-request-body: 1073741824
listen:
  host: 127.0.0.1
  port: {port}
hosts:
  default:
    paths:
      "/api/v1":
        proxy.reverse.url: http://127.0.0.1:{up}/v1
""")
    return Target("h2o", ["h2o", "-c", conf], port)


class PeakRss:
    """Samples the resident memory of the processes until stopped; keeps the highest."""

    def __init__(self, pids):
        self.pids, self.peak, self.stopping = pids, rss_kib(pids), False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping:
            try:
                self.peak = max(self.peak, rss_kib(self.pids))
            except (OSError, AttributeError):
                pass
            time.sleep(0.01)

    def stop(self):
        self.stopping = True
        self.thread.join()
        return self.peak


def transfer(port, direction, payload):
    url = f"http://127.0.0.1:{port}/api/v1/" + ("download" if direction == "down" else "upload")
    cmd = ["curl", "--noproxy", "*", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download} %{size_upload}"]
    if direction == "up":
        # No "Expect: 100-continue": it measures who answers it, not how the body streams.
        cmd += ["-X", "POST", "-H", "Content-Type: application/octet-stream", "-H", "Expect:",
                "-T", payload]
    began = time.monotonic()
    out = subprocess.run(cmd + [url], capture_output=True, text=True, check=True).stdout.split()
    took = time.monotonic() - began
    moved = int(out[1]) if direction == "down" else int(out[2])
    if out[0] != "200" or moved != BIG:
        raise RuntimeError(f"{direction} through {port}: status {out[0]}, {moved} bytes")
    return BIG / 1048576 / took


def fmt(values, digits=0):
    med = statistics.median(values)
    return f"{med:,.{digits}f} ({min(values):,.{digits}f}-{max(values):,.{digits}f})"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(ROOT, "build/src/app/tal-vessa-console-runner"))
    ap.add_argument("--baseline", help="another build of this server, run as a fourth contender "
                    "(for example the last commit's), to see what a change buys")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--only", default="ours,nginx,h2o")
    args = ap.parse_args()
    raise_nofile()

    tmp = tempfile.mkdtemp(prefix="tvcr-fwd-bench-")
    static = os.path.join(tmp, "static")
    os.makedirs(static)
    with open(os.path.join(static, "index.html"), "w") as f:
        f.write("<!doctype html><title>x</title>\n")
    up = upstream(tmp)
    payload = os.path.join(tmp, "big.bin")
    factories = {"ours": lambda: ours(os.path.abspath(args.binary), static, tmp, args.workers, up.port),
                 "nginx": lambda: nginx(tmp, args.workers, up.port),
                 "h2o": lambda: h2o(tmp, args.workers, up.port)}
    chosen = [factories[n]() for n in args.only.split(",")]
    if args.baseline:
        chosen.append(ours(os.path.abspath(args.baseline), static, tmp, args.workers, up.port,
                           "baseline"))
    results = {t.name: {"ping": [], "cpu": [], "down": [], "up": []} for t in chosen}
    try:
        pids = {}
        for t in chosen:
            t.start()
            pids[t.name] = t.pids()
            check(t.port, "/api/v1/ping", 200)
        # Contenders take turns in every run, so that load from elsewhere on the machine falls
        # on all of them alike.
        for _ in range(args.runs):
            for t in chosen:
                before = cpu_seconds(pids[t.name])
                rps, _, non2xx, errors = wrk(t.port, "/api/v1/ping", args.seconds)
                cpu = cpu_seconds(pids[t.name]) - before
                if non2xx or errors:
                    print(f"  {t.name} ping: non-2xx {non2xx} {errors}")
                results[t.name]["ping"].append(rps)
                results[t.name]["cpu"].append(cpu * 1e6 / max(1.0, rps * args.seconds))
        for t in chosen:
            r = results[t.name]
            base = rss_kib(pids[t.name])
            peak = PeakRss(pids[t.name])
            for _ in range(args.runs):
                r["down"].append(transfer(t.port, "down", payload))
                r["up"].append(transfer(t.port, "up", payload))
            r["rss"] = (peak.stop() - base) / 1024
            print(f"{t.name:>26} ping {fmt(r['ping'])} req/s {fmt(r['cpu'], 1)} us/req; "
                  f"download {fmt(r['down'])} MiB/s; upload {fmt(r['up'])} MiB/s; "
                  f"RSS +{r['rss']:.1f} MiB", flush=True)
    finally:
        for t in chosen + [up]:
            if t.proc and t.proc.poll() is None:
                t.stop()
        shutil.rmtree(tmp, ignore_errors=True)

    names = list(results)
    print()
    print(f"| forwarding ({args.workers} workers, wrk -t2 -c64, {args.runs} runs) | "
          + " | ".join(names) + " |")
    print("|---|" + "---|" * len(names))
    print("| GET /api/v1/ping req/s | " + " | ".join(fmt(results[n]["ping"]) for n in names) + " |")
    print("| GET /api/v1/ping CPU us/req | " + " | ".join(fmt(results[n]["cpu"], 1) for n in names) + " |")
    print("| 100 MiB download MiB/s | " + " | ".join(fmt(results[n]["down"]) for n in names) + " |")
    print("| 100 MiB upload MiB/s | " + " | ".join(fmt(results[n]["up"]) for n in names) + " |")
    print("| RSS growth during the transfers (MiB) | "
          + " | ".join(f"+{results[n]['rss']:.1f}" for n in names) + " |")
    if "nginx" in results:
        for n in names:
            if n == "nginx":
                continue
            ratio = lambda k: statistics.median(results[n][k]) / statistics.median(results["nginx"][k])
            print(f"\n{n} / nginx: ping {ratio('ping'):.2f}x, CPU per ping {ratio('cpu'):.2f}x, "
                  f"download {ratio('down'):.2f}x, upload {ratio('up'):.2f}x")


if __name__ == "__main__":
    main()
