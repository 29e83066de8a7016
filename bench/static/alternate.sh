#!/bin/bash
# Alternates wrk runs against the static file handler (through the real HTTP server) and nginx
# (2 workers) on one path, so that a slow spell of the machine hits both alike, and prints each
# pair's requests/s and ratio, and each server's CPU time per request (user + system of all its
# threads and processes, from /proc), then the medians. With PIN=1 both servers run on CPU 1
# and wrk on CPU 0, so that the load tool does not take turns with the servers on the same
# core. With AGAINST=OTHER_BUILD_DIR the other side is that build's server instead of nginx
# (before and after a change); the first of a pair alternates between the two.
# Usage: [CONNS=1000] [SECS=4] [PIN=1] [AGAINST=DIR] bench/static/alternate.sh BUILD_DIR [PATH] [RUNS]
#   PATH: / (2 KiB index, the default), /two.html (the same page by name) or /app.js (100 KiB)
#   (needs wrk, and nginx unless AGAINST is given)
set -euo pipefail
BUILD=${1:?usage: alternate.sh BUILD_DIR [PATH] [RUNS]}
URLPATH=${2:-/}
RUNS=${3:-5}
CONNS=${CONNS:-1000}
SECS=${SECS:-4}
SERVERS=() LOAD=()
if [ "${PIN:-0}" = 1 ]; then
  SERVERS=(taskset -c 1) LOAD=(taskset -c 0)
fi
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
[ -n "${AGAINST:-}" ] || command -v nginx >/dev/null || { echo "nginx is not installed" >&2; exit 1; }
SERVER="$BUILD/bin/static_bench_server"
[ -x "$SERVER" ] || { echo "$SERVER not built" >&2; exit 1; }
[ -z "${AGAINST:-}" ] || [ -x "$AGAINST/bin/static_bench_server" ] ||
  { echo "$AGAINST/bin/static_bench_server not built" >&2; exit 1; }

WORK=$(mktemp -d /tmp/ionrelay-alternate-XXXXXX)
OURS_PID="" NGINX_PID="" OTHER_PID=""
cleanup() {
  [ -n "$OURS_PID" ] && kill "$OURS_PID" 2>/dev/null
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null
  [ -n "$OTHER_PID" ] && kill "$OTHER_PID" 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/public" "$WORK/tmp"
chmod 755 "$WORK" # nginx workers run as an unprivileged user
{ echo '<!doctype html><title>ionrelay</title>'; head -c 2000 /dev/zero | tr '\0' 'x'; echo; } \
  > "$WORK/public/index.html"
cp "$WORK/public/index.html" "$WORK/public/two.html"
truncate -s $((100 * 1024)) "$WORK/public/app.js"
chmod -R a+rX "$WORK/public"

start_ours() { # SERVER NAME: starts it, prints its pid and port
  "${SERVERS[@]}" "$1" "$WORK/public" > "$WORK/$2.out" 2> "$WORK/$2.err" &
  local pid=$!
  for _ in $(seq 100); do grep -q '^port ' "$WORK/$2.out" 2>/dev/null && break; sleep 0.05; done
  local port
  port=$(awk '/^port /{print $2}' "$WORK/$2.out")
  [ -n "$port" ] || { echo "$1 did not start" >&2; kill "$pid"; exit 1; }
  echo "$pid $port"
}
read -r OURS_PID OURS_PORT <<<"$(start_ours "$SERVER" ours)"
if [ -n "${AGAINST:-}" ]; then
  OTHER="before"
  read -r OTHER_PID THEIR_PORT <<<"$(start_ours "$AGAINST/bin/static_bench_server" other)"
  THEIR_PIDS=$OTHER_PID
else
  OTHER="nginx"
  THEIR_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  . "$(dirname "$0")/../nginx.sh"
  nginx_conf "$WORK" "$THEIR_PORT" 2 on > "$WORK/nginx.conf"
  "${SERVERS[@]}" nginx -c "$WORK/nginx.conf" -p "$WORK" 2> "$WORK/nginx.err" &
  NGINX_PID=$!
  for _ in $(seq 100); do curl -fsS -m 2 -o /dev/null "http://127.0.0.1:$THEIR_PORT/" 2>/dev/null && break; sleep 0.05; done
  THEIR_PIDS="$NGINX_PID $(pgrep -P "$NGINX_PID" | tr '\n' ' ')"
fi

ticks() { # PID...: clock ticks of user + system time of all their threads so far
  local t=0 f
  for p in "$@"; do
    for f in /proc/"$p"/task/*/stat; do t=$((t + $(awk '{print $14 + $15}' "$f"))); done
  done
  echo "$t"
}
HZ=$(getconf CLK_TCK)
one() { # PORT PID...: prints "req/s cpu-us-per-request"
  local port=$1 before after
  shift
  before=$(ticks "$@")
  "${LOAD[@]}" wrk -t2 -c"$CONNS" -d"${SECS}s" "http://127.0.0.1:$port$URLPATH" > "$WORK/wrk"
  after=$(ticks "$@")
  awk -v t=$((after - before)) -v hz="$HZ" \
    '/requests in/ { n = $1 } /Requests\/sec/ { r = $2 } END { printf "%.0f %.1f\n", r, t * 1e6 / hz / n }' "$WORK/wrk"
}
: > "$WORK/runs"
for i in $(seq "$RUNS"); do
  if ((i % 2)); then
    read -r ours ocpu <<<"$(one "$OURS_PORT" "$OURS_PID")"
    read -r theirs tcpu <<<"$(one "$THEIR_PORT" $THEIR_PIDS)"
  else
    read -r theirs tcpu <<<"$(one "$THEIR_PORT" $THEIR_PIDS)"
    read -r ours ocpu <<<"$(one "$OURS_PORT" "$OURS_PID")"
  fi
  echo "$ours $theirs $ocpu $tcpu" >> "$WORK/runs"
  awk -v i="$i" -v o="$ours" -v n="$theirs" -v oc="$ocpu" -v nc="$tcpu" -v other="$OTHER" \
    'BEGIN { printf "run %d: ionrelay %8.0f req/s %6.1f us/req  %s %8.0f req/s %6.1f us/req  ratio %.2f\n", i, o, oc, other, n, nc, o / n }'
done
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo "medians: ratio $(awk '{ printf "%.3f\n", $1 / $2 }' "$WORK/runs" | median)," \
  "ionrelay $(awk '{ print $3 }' "$WORK/runs" | median) us/req, $OTHER $(awk '{ print $4 }' "$WORK/runs" | median) us/req"
echo "($URLPATH, $CONNS connections, keep-alive, $SECS s per run, wrk -t2$([ "${PIN:-0}" = 1 ] && echo ', servers on CPU 1, wrk on CPU 0'))"
