#!/bin/bash
# Compares our HTTP server with nginx under wrk on loopback, in one run on one machine:
# keep-alive, CONNS connections (default 64), 2 wrk threads, DURATION seconds each (default 10), the same
# 14-byte body from both. Prints requests/s and latency p50/p99 for each and the ratios, then
# the resident memory of idle connections.
# Usage: [CONNS=1000] bench/http/run.sh BUILD_DIR [DURATION]   (needs wrk and nginx: apt-get install wrk nginx)
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR [DURATION]}
duration=${2:-10}
conns=${CONNS:-64}
ulimit -n "$(ulimit -Hn)"
server=$build/bin/http_bench_server
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Ours: it prints the port it was given.
"$server" serve > "$work/port" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
ours=$(head -1 "$work/port")

# nginx: 2 workers, a free port chosen by the kernel, everything under the temp dir.
theirs=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work;
  proxy_temp_path $work;
  fastcgi_temp_path $work;
  uwsgi_temp_path $work;
  scgi_temp_path $work;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$theirs;
    location / { default_type "text/plain; charset=utf-8"; return 200 "Hello, World!\n"; }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$theirs/" > /dev/null && break; sleep 0.05; done
curl -sf "http://127.0.0.1:$ours/" > /dev/null

measure() { # name port
  wrk -t2 -c"$conns" -d"${duration}s" --latency "http://127.0.0.1:$2/" > "$work/$1.wrk"
  local rps p50 p99
  rps=$(awk '/Requests\/sec/ {print $2}' "$work/$1.wrk")
  p50=$(awk '$1=="50%" {print $2}' "$work/$1.wrk")
  p99=$(awk '$1=="99%" {print $2}' "$work/$1.wrk")
  printf '%-8s requests/s %10s   latency p50 %8s   p99 %8s\n' "$1" "$rps" "$p50" "$p99"
  echo "$rps" > "$work/$1.rps"
}
measure ionrelay "$ours"
measure nginx "$theirs"
python3 -c "import sys; a=float(open('$work/ionrelay.rps').read()); b=float(open('$work/nginx.rps').read()); print(f'ratio ionrelay/nginx requests/s: {a/b:.2f}')"
"$server" idle-rss 1000
