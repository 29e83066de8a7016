#!/bin/bash
# Loads the static file handler (through the real HTTP server) and nginx with the same files
# in one run, and prints requests/s, throughput and p50/p99 latency per case with the ratio to
# nginx. Usage: [CONNS=1000] bench/static/run.sh BUILD_DIR [SECONDS]   (needs wrk and nginx installed)
set -euo pipefail
BUILD=${1:?usage: run.sh BUILD_DIR [SECONDS]}
SECS=${2:-10}
CONNS=${CONNS:-64}
ulimit -n "$(ulimit -Hn)"
SERVER=$BUILD/bin/static_bench_server
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
command -v nginx >/dev/null || { echo "nginx is not installed" >&2; exit 1; }

WORK=$(mktemp -d /tmp/ionrelay-static-bench-XXXXXX)
OURS_PID=""
NGINX_PID=""
cleanup() {
  [ -n "$OURS_PID" ] && kill "$OURS_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

chmod 755 "$WORK" # nginx workers run as an unprivileged user
mkdir -p "$WORK/public"
{ echo '<!doctype html><title>ionrelay</title>'; head -c 2000 /dev/zero | tr '\0' 'x'; echo; } \
  > "$WORK/public/index.html"
# (No "| head -c" here: under pipefail, base64 killed by SIGPIPE would end the script.)
head -c 78000 /dev/urandom | base64 -w 100 > "$WORK/public/app.js"
truncate -s $((100 * 1024)) "$WORK/public/app.js"
head -c $((10 * 1024 * 1024)) /dev/urandom > "$WORK/public/big.bin"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

"$SERVER" "$WORK/public" > "$WORK/ours.out" 2> "$WORK/ours.err" &
OURS_PID=$!
for _ in $(seq 100); do grep -q '^port ' "$WORK/ours.out" 2>/dev/null && break; sleep 0.05; done
OURS_PORT=$(awk '/^port /{print $2}' "$WORK/ours.out")
[ -n "$OURS_PORT" ] || { echo "static_bench_server did not start" >&2; cat "$WORK/ours.err" >&2; exit 1; }

NGINX_PORT=$(free_port)
. "$(dirname "$0")/../nginx.sh"
nginx_conf "$WORK" "$NGINX_PORT" 2 on > "$WORK/nginx.conf"
mkdir -p "$WORK/tmp"
nginx -c "$WORK/nginx.conf" -p "$WORK" 2> "$WORK/nginx.err" &
NGINX_PID=$!
for _ in $(seq 100); do curl -fsS -o /dev/null "http://127.0.0.1:$NGINX_PORT/" 2>/dev/null && break; sleep 0.05; done

# wrk's figures in plain units: requests/s, bytes/s, p50 and p99 in microseconds.
measure() { # URL [HEADER]
  local out
  if [ -n "${2:-}" ]; then
    out=$(wrk -t2 -c$CONNS -d${SECS}s --latency -H "$2" "$1")
  else
    out=$(wrk -t2 -c$CONNS -d${SECS}s --latency "$1")
  fi
  echo "$out" | awk '
    function us(v) { if (v ~ /us$/) return v+0; if (v ~ /ms$/) return v*1000; if (v ~ /s$/) return v*1000000; return v }
    function bytes(v) { if (v ~ /GB$/) return v*1073741824; if (v ~ /MB$/) return v*1048576; if (v ~ /KB$/) return v*1024; return v+0 }
    /Requests\/sec/ { rps = $2 }
    /Transfer\/sec/ { bps = bytes($2) }
    /^ +50%/ { p50 = us($2) }
    /^ +99%/ { p99 = us($2) }
    /Non-2xx/ { bad = $NF }
    END { printf "%s %s %s %s %s\n", rps, bps, p50, p99, (bad == "" ? 0 : bad) }'
}

printf '%-22s %-7s %12s %12s %10s %10s %9s %9s\n' case server "req/s" "MiB/s" "p50 ms" "p99 ms" "req ratio" "p99 ratio"
run_case() { # NAME PATH [HEADER]
  local ours theirs
  ours=$(measure "http://127.0.0.1:$OURS_PORT$2" "${3:-}")
  theirs=$(measure "http://127.0.0.1:$NGINX_PORT$2" "${3:-}")
  read -r orps obps op50 op99 obad <<< "$ours"
  read -r nrps nbps np50 np99 nbad <<< "$theirs"
  awk -v n="$1" -v orps="$orps" -v obps="$obps" -v op50="$op50" -v op99="$op99" -v obad="$obad" \
      -v nrps="$nrps" -v nbps="$nbps" -v np50="$np50" -v np99="$np99" -v nbad="$nbad" 'BEGIN {
    printf "%-22s %-7s %12.0f %12.1f %10.3f %10.3f %9.2f %9.2f%s\n", n, "ionrelay", orps, obps/1048576, op50/1000, op99/1000, orps/nrps, op99/np99, (obad > 0 ? "  non-2xx: " obad : "")
    printf "%-22s %-7s %12.0f %12.1f %10.3f %10.3f%s\n", "", "nginx", nrps, nbps/1048576, np50/1000, np99/1000, (nbad > 0 ? "  non-2xx: " nbad : "") }'
}
run_case "GET / (2 KiB index)" /
run_case "GET /app.js (100 KiB)" /app.js
run_case "GET /big.bin (10 MiB)" /big.bin
run_case "Range bytes=1000-1999" /big.bin "Range: bytes=1000-1999"
echo "($CONNS connections, keep-alive, ${SECS} s per case, wrk -t2; ratios are ionrelay/nginx)"
