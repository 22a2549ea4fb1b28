#!/usr/bin/env bash
# Large files against nginx, one worker each, the file warm in the page cache: the speed of one
# 1 GiB download, then small requests on the same worker while two such downloads run.
# Usage: bench/fairness_bench.sh [binary]   (needs wrk, curl and nginx; about two minutes)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$here/build/src/app/tal-vessa-console-runner}
tmp=$(mktemp -d /tmp/tvcr-fair-XXXXXX)
trap 'rm -f "$tmp/go"; kill $(jobs -p) 2>/dev/null; nginx -c "$tmp/nginx.conf" -p "$tmp" -s stop 2>/dev/null; rm -rf "$tmp"' EXIT
mkdir -p "$tmp/static/assets"
head -c 1024 /dev/zero | tr '\0' 'x' >"$tmp/static/assets/app.js"
echo '<!doctype html><title>x</title>' >"$tmp/static/index.html"
head -c $((1 << 30)) /dev/zero >"$tmp/static/big.bin"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ours=$(free_port); theirs=$(free_port)
cat >"$tmp/nginx.conf" <<CONF
user root; worker_processes 1; daemon off; pid $tmp/nginx.pid; error_log $tmp/error.log error;
events { worker_connections 4096; }
http { access_log off; sendfile on; tcp_nopush on;
  server { listen 127.0.0.1:$theirs; root $tmp/static; location / { try_files \$uri /index.html; } } }
CONF
nginx -c "$tmp/nginx.conf" -p "$tmp" &
DIR="$tmp/static" PORT=$ours WORKERS=1 TMPDIR="$tmp" TAL_VESSA_LOG=warn "$bin" &
# Start-up copies the 1 GiB file into the working copy first.
for port in $ours $theirs; do
  for _ in $(seq 120); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.5; done
done
for port in $ours $theirs; do curl -s -o /dev/null "http://127.0.0.1:$port/big.bin"; done  # warm
for round in 1 2 3; do
  for port in $ours $theirs; do
    name=$([ $port = $ours ] && echo tal-vessa-console-runner || echo nginx)
    speed=$(curl -s -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$port/big.bin")
    printf '%-26s round %d  1 GiB download %6.0f MiB/s\n' "$name" $round "$(echo "$speed / 1048576" | bc -l)"
  done
done
for round in 1 2 3; do
  for port in $ours $theirs; do
    name=$([ $port = $ours ] && echo tal-vessa-console-runner || echo nginx)
    # Two downloads, each started again as soon as it ends, for the whole measurement.
    touch "$tmp/go"
    loops=()
    for _ in 1 2; do
      (while [ -e "$tmp/go" ]; do curl -s -o /dev/null "http://127.0.0.1:$port/big.bin"; done) &
      loops+=($!)
    done
    sleep 0.2
    out=$(wrk -t1 -c10 -d3s --latency "http://127.0.0.1:$port/assets/app.js")
    rm -f "$tmp/go"
    wait "${loops[@]}"
    rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
    p99=$(echo "$out" | awk '$1=="99%" {print $2}')
    printf '%-26s round %d  small requests during two downloads: %8s req/s, p99 %s\n' "$name" $round "$rps" "$p99"
  done
done
