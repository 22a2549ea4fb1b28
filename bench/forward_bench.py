#!/usr/bin/env python3
"""Compares API forwarding through this server, nginx and h2o, all relaying to the same local
nginx upstream with upstream keep-alive, over three kinds of upstream: cleartext HTTP/1.1, TLS
with HTTP/1.1 only, and TLS offering h2 by ALPN (this server takes h2 there; nginx and h2o stay
on HTTP/1.1). Per kind: GET /api/v1/ping (a small fixed body) driven by wrk, then a 100 MiB
download and a 100 MiB upload driven by curl. Prints a Markdown table: median (min-max) of
requests per second, proxy CPU time per request, MiB/s of each transfer, the proxy's RSS growth
during the transfers, and the failed requests. Then this server's memory around a burst of TLS
forwards: before, right after, 3 s and 15 s later, and what an idle pooled TLS connection costs.

The TLS upstream's certificate comes from a test CA kept in bench/.tls/ (made on first use,
reused after, git-ignored), which this server trusts only when built with it embedded:

    cmake -S . -B build-bench-tls -G Ninja -DCMAKE_BUILD_TYPE=Release -DTVCR_TESTS=OFF \\
          -DTVCR_BENCH=OFF -DTVCR_CA_BUNDLE=$PWD/bench/.tls/ca.pem
    cmake --build build-bench-tls --target tal-vessa-console-runner

The floor (`--only ...,floor`, cleartext only) is ../shared/bench/relay_floor.c: a byte relay
with one kept upstream connection per browser connection, no parsing; it takes part in the pings
only.

Usage: bench/forward_bench.py [--binary build/src/app/tal-vessa-console-runner]
                              [--tls-binary build-bench-tls/src/app/tal-vessa-console-runner]
                              [--runs 3] [--seconds 5] [--workers 2] [--only ours,nginx,h2o,floor]
                              [--kinds clear,tls,h2] [--burst-seconds 3]
                              [--baseline path/to/another/build/of/the/server]
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from http_bench import Target, check, cpu_seconds, free_port, raise_nofile, rss_kib, wrk

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BIG = 100 * 1024 * 1024
ECHO_MODULE = "/usr/lib/nginx/modules/ngx_http_echo_module.so"
CA_DIR = os.path.join(HERE, ".tls")
CA_PEM = os.path.join(CA_DIR, "ca.pem")
CA_KEY = os.path.join(CA_DIR, "ca.key")
TLS_BINARY = os.path.join(ROOT, "build-bench-tls/src/app/tal-vessa-console-runner")
BURST_CONNECTIONS = 200
KINDS = {"clear": "cleartext", "tls": "TLS, HTTP/1.1", "h2": "TLS, h2 offered"}
EC_KEY = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]


def openssl(args, cwd):
    subprocess.run(["openssl"] + args, cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def ensure_ca():
    """The test CA, kept across runs: the TLS build of this server embeds its certificate."""
    if os.path.exists(CA_PEM) and os.path.exists(CA_KEY):
        return False
    os.makedirs(CA_DIR, exist_ok=True)
    openssl(["req", "-x509"] + EC_KEY + ["-keyout", CA_KEY, "-out", CA_PEM, "-days", "3650",
             "-subj", "/CN=tvcr-bench-ca", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign"], CA_DIR)
    return True


def server_certificate(tmp):
    """A certificate for localhost and 127.0.0.1, signed by the test CA, for this run only."""
    with open(os.path.join(tmp, "server.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    openssl(["req"] + EC_KEY + ["-keyout", "server.key", "-out", "server.csr", "-subj",
             "/CN=localhost"], tmp)
    openssl(["x509", "-req", "-in", "server.csr", "-CA", CA_PEM, "-CAkey", CA_KEY,
             "-CAserial", "ca.srl", "-CAcreateserial", "-out", "server.pem", "-days", "2",
             "-extfile", "server.ext"], tmp)


def build_hint():
    return ("build this server with the test CA embedded, then pass --tls-binary (or use "
            "the default path):\n"
            "  cmake -S . -B build-bench-tls -G Ninja -DCMAKE_BUILD_TYPE=Release -DTVCR_TESTS=OFF "
            f"-DTVCR_BENCH=OFF -DTVCR_CA_BUNDLE={CA_PEM}\n"
            "  cmake --build build-bench-tls --target tal-vessa-console-runner")


class Upstream(Target):
    """nginx as the API on three ports (cleartext, TLS HTTP/1.1, TLS offering h2): a fixed
    ping answer, a 100 MiB file, and a sink that reads uploads."""

    def __init__(self, tmp):
        self.ports = {kind: free_port() for kind in KINDS}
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
  ssl_certificate {tmp}/server.pem;
  ssl_certificate_key {tmp}/server.key;
  ssl_session_tickets on;
  ssl_session_cache shared:SSL:10m;
  server {{
    listen 127.0.0.1:{self.ports['clear']} reuseport backlog=1024;
    listen 127.0.0.1:{self.ports['tls']} ssl reuseport backlog=1024;
    listen 127.0.0.1:{self.ports['h2']} ssl http2 reuseport backlog=1024;
    location = /v1/ping {{ default_type text/plain; return 200 "pong\\n"; }}
    # The relay floor passes the browser's path unchanged.
    location = /api/v1/ping {{ default_type text/plain; return 200 "pong\\n"; }}
    location = /v1/download {{ alias {tmp}/big.bin; }}
    location = /v1/upload {{ echo_read_request_body; echo "stored"; }}
  }}
}}
""")
        super().__init__("upstream", ["nginx", "-c", conf, "-p", tmp], self.ports["clear"])


def ours(binary, static, tmp, workers, url, name="tal-vessa-console-runner", log="error"):
    port = free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith("TAL_VESSA")}
    env.update(DIR=static, PORT=str(port), WORKERS=str(workers), TMPDIR=tmp, TAL_VESSA_LOG=log,
               API_URL=url)
    return Target(name, [binary], port, env)


def relay_floor(source, tmp, workers, up):
    """The least a relay can spend on a small call: bytes passed both ways over kept connections."""
    binary = os.path.join(tmp, "relay_floor")
    if not os.path.exists(binary):
        subprocess.run(["cc", "-O2", "-pthread", "-o", binary, source], check=True)
    port = free_port()
    return Target("floor", [binary, str(port), str(up), str(workers)], port)


def upstream_url(kind, port):
    return f"http://127.0.0.1:{port}/" if kind == "clear" else f"https://localhost:{port}/"


def nginx(tmp, workers, kind, up):
    # Streaming both ways, like the forwarder: no request or response buffering. Over TLS, what
    # nginx's users write for a verified upstream with kept connections and resumed sessions.
    port = free_port()
    conf = os.path.join(tmp, f"proxy-nginx-{kind}.conf")
    if kind == "clear":
        upstream, scheme, tls = f"server 127.0.0.1:{up}; keepalive 100;", "http", ""
    else:
        upstream, scheme = f"server 127.0.0.1:{up}; keepalive 64;", "https"
        tls = f"""
      proxy_ssl_session_reuse on;
      proxy_ssl_verify on;
      proxy_ssl_trusted_certificate {CA_PEM};
      proxy_ssl_name localhost;
      proxy_ssl_server_name on;"""
    with open(conf, "w") as f:
        f.write(f"""
worker_processes {workers};
worker_rlimit_nofile 40000;
daemon off;
pid {tmp}/proxy-nginx-{kind}.pid;
error_log {tmp}/proxy-nginx-{kind}-error.log error;
events {{ worker_connections 30000; multi_accept on; }}
http {{
  access_log off;
  keepalive_requests 100000000;
  client_max_body_size 0;
  client_body_temp_path {tmp}/proxy-body;
  proxy_temp_path {tmp}/proxy-temp;
  upstream api {{ {upstream} }}
  server {{
    listen 127.0.0.1:{port} reuseport backlog=1024;
    location /api/v1/ {{
      proxy_pass {scheme}://api/v1/;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header X-Forwarded-For $remote_addr;
      proxy_request_buffering off;
      proxy_buffering off;{tls}
    }}
  }}
}}
""")
    return Target("nginx", ["nginx", "-c", conf, "-p", tmp], port)


def h2o(tmp, workers, kind, up):
    port = free_port()
    conf = os.path.join(tmp, f"proxy-h2o-{kind}.conf")
    if kind == "clear":
        proxy = f"proxy.reverse.url: http://127.0.0.1:{up}/v1"
    else:
        # Upstream keep-alive is on by default (proxy.timeout.keepalive), as is the session cache.
        proxy = (f"proxy.reverse.url: https://localhost:{up}/v1\n"
                 f"        proxy.ssl.verify-peer: ON\n"
                 f"        proxy.ssl.cafile: {CA_PEM}\n"
                 f"        proxy.ssl.session-cache: ON")
    with open(conf, "w") as f:
        f.write(f"""
user: root
num-threads: {workers}
max-connections: 30000
pid-file: {tmp}/proxy-h2o-{kind}.pid
error-log: {tmp}/proxy-h2o-{kind}-error.log
access-log: /dev/null
limit-request-body: 1073741824
listen:
  host: 127.0.0.1
  port: {port}
hosts:
  default:
    paths:
      "/api/v1":
        {proxy}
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
    """MiB/s of one 100 MiB transfer, or None when it failed (a status other than 200, a short
    body, or no end within two minutes)."""
    url = f"http://127.0.0.1:{port}/api/v1/" + ("download" if direction == "down" else "upload")
    cmd = ["curl", "--noproxy", "*", "-s", "--max-time", "120", "-o", "/dev/null", "-w",
           "%{http_code} %{size_download} %{size_upload}"]
    if direction == "up":
        # No "Expect: 100-continue": it measures who answers it, not how the body streams.
        cmd += ["-X", "POST", "-H", "Content-Type: application/octet-stream", "-H", "Expect:",
                "-T", payload]
    began = time.monotonic()
    done = subprocess.run(cmd + [url], capture_output=True, text=True)
    took = time.monotonic() - began
    out = done.stdout.split()
    moved = int(out[1]) if direction == "down" else int(out[2])
    if done.returncode != 0 or out[0] != "200" or moved != BIG:
        print(f"  {direction} through {port} failed: curl status {done.returncode}, "
              f"HTTP {out[0]}, {moved} bytes", flush=True)
        return None
    return BIG / 1048576 / took


def failures(non2xx, errors):
    """Failed requests in one wrk run: answers other than 2xx or 3xx, and socket errors
    (connect, read, write, timeout)."""
    return int(non2xx or 0) + sum(int(n) for n in re.findall(r"\d+", errors or ""))


def upstream_connections(pids, port):
    """How many established TCP connections the processes hold to the upstream port."""
    inodes = set()
    for pid in pids:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[8:-1])
    count = 0
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if int(fields[2].split(":")[1], 16) == port and fields[3] == "01" and fields[9] in inodes:
                count += 1
    return count


def memory_after_burst(factory, pids_of, up_port, burst_seconds):
    """A fresh process: RSS at start, right after a burst of forwards over BURST_CONNECTIONS
    browser connections, 3 s and 15 s later, once the pool has closed its idle upstream
    connections (kept 15 s), and after a little load since; with the upstream connections held
    at each point."""
    t = factory()
    t.start()
    try:
        check(t.port, "/api/v1/ping", 200)
        pids = pids_of(t)
        m = {"start": rss_kib(pids) / 1024}
        peak = PeakRss(pids)
        rps, _, non2xx, errors = wrk(t.port, "/api/v1/ping", burst_seconds,
                                     connections=BURST_CONNECTIONS)
        ended = time.monotonic()
        m["peak"] = peak.stop() / 1024
        m["forwards"], m["failed"] = round(rps * burst_seconds), failures(non2xx, errors)
        m["after"], m["conns after"] = rss_kib(pids) / 1024, upstream_connections(pids, up_port)
        for label, at in (("3 s", 3), ("15 s", 15), ("idle closed", 20)):
            time.sleep(max(0.0, ended + at - time.monotonic()))
            m[label], m["conns " + label] = rss_kib(pids) / 1024, upstream_connections(pids, up_port)
        # Closing idle connections frees their memory but need not hand it back to the kernel;
        # a second of light load lets the server trim its heap again, so that this reading and
        # the one 3 s after the burst differ by little else than the pooled connections.
        wrk(t.port, "/api/v1/ping", 1, connections=2)
        time.sleep(4)
        m["light"], m["conns light"] = rss_kib(pids) / 1024, upstream_connections(pids, up_port)
        alive = t.proc.poll() is None
    finally:
        t.stop()
    m["alive"] = alive
    return m


def fmt(values, digits=0):
    if values is None:
        return "-"  # not measured (the floor's transfers)
    if not values:
        return "failed"
    med = statistics.median(values)
    return f"{med:,.{digits}f} ({min(values):,.{digits}f}-{max(values):,.{digits}f})"


def median_ratio(a, b):
    return statistics.median(a) / statistics.median(b) if a and b else float("nan")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(ROOT, "build/src/app/tal-vessa-console-runner"))
    ap.add_argument("--tls-binary", default=TLS_BINARY,
                    help="this server built with -DTVCR_CA_BUNDLE=bench/.tls/ca.pem, used for "
                    "the TLS upstreams")
    ap.add_argument("--baseline", help="another build of this server, run as one more contender on "
                    "every upstream (for example the last commit's, built with the test CA "
                    "embedded for the TLS upstreams), to see what a change buys")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--only", default="ours,nginx,h2o",
                    help="comma-separated: ours, nginx, h2o, floor (the relay floor, cleartext)")
    ap.add_argument("--floor-source",
                    default=os.path.join(ROOT, "..", "shared", "bench", "relay_floor.c"))
    ap.add_argument("--kinds", default="clear,tls,h2",
                    help="upstreams: clear (HTTP/1.1), tls (TLS, HTTP/1.1 only), h2 (TLS, h2 offered)")
    ap.add_argument("--burst-seconds", type=int, default=3,
                    help="length of the burst before the memory readings (0: no memory readings)")
    args = ap.parse_args()
    raise_nofile()
    kinds = args.kinds.split(",")
    names = args.only.split(",")
    tls_kinds = [k for k in kinds if k != "clear"]

    # The upstreams' certificate is signed by the test CA whatever the kinds: the cleartext
    # upstream runs beside the TLS ones.
    if ensure_ca():
        print(f"Made a test CA in {CA_DIR}.", file=sys.stderr)
    if tls_kinds:
        if "ours" in names and not os.path.exists(args.tls_binary):
            print(f"No TLS build at {args.tls_binary}: {build_hint()}", file=sys.stderr)
            sys.exit(2)

    tmp = tempfile.mkdtemp(prefix="tvcr-fwd-bench-")
    try:
        results, memory, started = run(args, tmp, kinds, names, tls_kinds)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    report(args, kinds, names + (["baseline"] if args.baseline else []), results, memory, started)


def run(args, tmp, kinds, names, tls_kinds):
    static = os.path.join(tmp, "static")
    os.makedirs(static)
    with open(os.path.join(static, "index.html"), "w") as f:
        f.write("<!doctype html><title>x</title>\n")
    payload = os.path.join(tmp, "big.bin")
    with open(payload, "wb") as f:
        f.write(os.urandom(BIG))
    server_certificate(tmp)
    up = Upstream(tmp)

    def factory(kind, name):
        port = up.ports[kind]
        if name == "ours":
            binary = args.binary if kind == "clear" else args.tls_binary
            return ours(os.path.abspath(binary), static, tmp, args.workers, upstream_url(kind, port))
        if name == "baseline":
            return ours(os.path.abspath(args.baseline), static, tmp, args.workers,
                        upstream_url(kind, port), "baseline")
        if name == "floor":
            return relay_floor(args.floor_source, tmp, args.workers, port)
        return {"nginx": nginx, "h2o": h2o}[name](tmp, args.workers, kind, port)

    # The floor relays bytes: only over cleartext.
    contenders = [(kind, name) for kind in kinds for name in names
                  if name != "floor" or kind == "clear"]
    if args.baseline:
        contenders += [(kind, "baseline") for kind in kinds]
    chosen = {c: factory(*c) for c in contenders}
    results = {c: {"ping": [], "cpu": [], "down": [], "up": [], "failed": 0} for c in chosen}
    memory = {}
    started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    try:
        up.start()
        pids = {}
        for c, t in chosen.items():
            t.start()
            pids[c] = t.pids()
            try:
                check(t.port, "/api/v1/ping", 200)
            except Exception as e:
                hint = f"; {build_hint()}" if c[1] == "ours" and c[0] != "clear" else ""
                raise RuntimeError(f"{c[1]} over {KINDS[c[0]]} does not relay ({e}){hint}")
        # Contenders take turns in every run, so that load from elsewhere on the machine falls
        # on all of them alike.
        for _ in range(args.runs):
            for c, t in chosen.items():
                before = cpu_seconds(pids[c])
                rps, _, non2xx, errors = wrk(t.port, "/api/v1/ping", args.seconds)
                cpu = cpu_seconds(pids[c]) - before
                if non2xx or errors:
                    print(f"  {c[1]} over {KINDS[c[0]]}, ping: non-2xx {non2xx} {errors}", flush=True)
                results[c]["failed"] += failures(non2xx, errors)
                results[c]["ping"].append(rps)
                results[c]["cpu"].append(cpu * 1e6 / max(1.0, rps * args.seconds))
        for c, t in chosen.items():
            r = results[c]
            if c[1] == "floor":
                r["rss"], r["alive"] = 0.0, t.proc.poll() is None
                r["down"] = r["up"] = None
                continue
            base = rss_kib(pids[c])
            peak = PeakRss(pids[c])
            for _ in range(args.runs):
                for direction in ("down", "up"):
                    rate = transfer(t.port, direction, payload)
                    if rate is None:
                        r["failed"] += 1
                    else:
                        r[direction].append(rate)
            r["rss"] = (peak.stop() - base) / 1024
            r["alive"] = t.proc.poll() is None
            print(f"{c[1]:>26} {KINDS[c[0]]:<16} ping {fmt(r['ping'])} req/s "
                  f"{fmt(r['cpu'], 1)} us/req; download {fmt(r['down'])} MiB/s; "
                  f"upload {fmt(r['up'])} MiB/s; RSS +{r['rss']:.1f} MiB; failed {r['failed']}"
                  + ("" if r["alive"] else "; PROCESS DIED"), flush=True)
        for t in chosen.values():
            t.stop()
        if "ours" in names and args.burst_seconds > 0:
            for kind in tls_kinds:
                memory[kind] = memory_after_burst(lambda: factory(kind, "ours"), Target.pids,
                                                  up.ports[kind], args.burst_seconds)
                print(f"{'memory':>26} {KINDS[kind]:<16} {memory[kind]}", flush=True)
    finally:
        for t in list(chosen.values()) + [up]:
            if t.proc and t.proc.poll() is None:
                t.stop()
    return results, memory, started


def report(args, kinds, names, results, memory, started):
    label = {"ours": "tal-vessa-console-runner"}
    print(f"\nRun of {started}, {args.runs} runs of {args.seconds} s, {args.workers} workers "
          "each, wrk -t2 -c64:\n")
    print("| forwarding | " + " | ".join(label.get(n, n) for n in names) + " |")
    print("|---|" + "---|" * len(names))
    rows = [("GET /api/v1/ping req/s", lambda r: fmt(r["ping"])),
            ("GET /api/v1/ping CPU µs/req", lambda r: fmt(r["cpu"], 1)),
            ("100 MiB download MiB/s", lambda r: fmt(r["down"])),
            ("100 MiB upload MiB/s", lambda r: fmt(r["up"])),
            ("RSS growth during the transfers (MiB)", lambda r: f"{r['rss']:+.1f}"),
            ("failed requests", lambda r: f"{r['failed']:,}" + ("" if r["alive"] else ", died"))]
    for kind in kinds:
        for title, cell in rows:
            print(f"| {KINDS[kind]}: {title} | "
                  + " | ".join(cell(results[(kind, n)]) if (kind, n) in results else "" for n in names)
                  + " |")
    for kind in kinds:
        for peer in ("nginx", "h2o", "floor"):
            if (kind, "ours") not in results or (kind, peer) not in results:
                continue
            a, b = results[(kind, "ours")], results[(kind, peer)]
            print(f"\n{KINDS[kind]}, ours / {peer}: ping {median_ratio(a['ping'], b['ping']):.2f}x, "
                  f"CPU per ping {median_ratio(a['cpu'], b['cpu']):.2f}x, "
                  f"download {median_ratio(a['down'], b['down']):.2f}x, "
                  f"upload {median_ratio(a['up'], b['up']):.2f}x")
    if memory:
        print(f"\n| this server's RSS, burst of {args.burst_seconds} s over {BURST_CONNECTIONS} "
              "connections | " + " | ".join(KINDS[k] for k in memory) + " |")
        print("|---|" + "---|" * len(memory))
        lines = [("forwards in the burst (failed)", lambda m: f"{m['forwards']:,} ({m['failed']:,})"),
                 ("at start (MiB)", lambda m: f"{m['start']:.1f}"),
                 ("highest during the burst", lambda m: f"{m['peak']:.1f}"),
                 ("right after, upstream connections", lambda m: f"{m['after']:.1f}, {m['conns after']}"),
                 ("3 s later", lambda m: f"{m['3 s']:.1f}, {m['conns 3 s']}"),
                 ("15 s later", lambda m: f"{m['15 s']:.1f}, {m['conns 15 s']}"),
                 ("20 s later (idle pool closed)", lambda m: f"{m['idle closed']:.1f}, "
                  f"{m['conns idle closed']}"),
                 ("after 1 s of light load and 4 s quiet", lambda m: f"{m['light']:.1f}, "
                  f"{m['conns light']}"),
                 ("15 s later, above start (target: at most 32 MiB)",
                  lambda m: f"{m['15 s'] - m['start']:+.1f}"),
                 ("idle pooled connection (KiB each, 3 s after against light load)", idle_cost)]
        for title, cell in lines:
            print(f"| {title} | " + " | ".join(cell(m) for m in memory.values()) + " |")


def idle_cost(m):
    closed = m["conns 3 s"] - m["conns light"]
    if closed <= 0:
        return "none closed"
    return f"{(m['3 s'] - m['light']) * 1024 / closed:,.0f} ({closed} fewer)"


if __name__ == "__main__":
    main()
