#!/bin/bash
# Alternates wrk runs against the static file handler (through the real HTTP server) and nginx
# (2 workers) on one path, so that a slow spell of the machine hits both alike, and prints each
# pair's requests/s and ratio. With PIN=1 both servers run on CPU 1 and wrk on CPU 0, so that
# the load tool does not take turns with the servers on the same core.
# Usage: [CONNS=1000] [SECS=4] [PIN=1] bench/static/alternate.sh BUILD_DIR [PATH] [RUNS]
#   PATH: / (2 KiB index, the default) or /app.js (100 KiB)   (needs wrk and nginx installed)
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
command -v nginx >/dev/null || { echo "nginx is not installed" >&2; exit 1; }
SERVER="$BUILD/bin/static_bench_server"
[ -x "$SERVER" ] || { echo "$SERVER not built" >&2; exit 1; }

WORK=$(mktemp -d /tmp/ionrelay-alternate-XXXXXX)
OURS_PID="" NGINX_PID=""
cleanup() {
  [ -n "$OURS_PID" ] && kill "$OURS_PID" 2>/dev/null
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/public" "$WORK/tmp"
chmod 755 "$WORK" # nginx workers run as an unprivileged user
{ echo '<!doctype html><title>ionrelay</title>'; head -c 2000 /dev/zero | tr '\0' 'x'; echo; } \
  > "$WORK/public/index.html"
truncate -s $((100 * 1024)) "$WORK/public/app.js"
chmod -R a+rX "$WORK/public"

"${SERVERS[@]}" "$SERVER" "$WORK/public" > "$WORK/ours.out" 2> "$WORK/ours.err" &
OURS_PID=$!
for _ in $(seq 100); do grep -q '^port ' "$WORK/ours.out" 2>/dev/null && break; sleep 0.05; done
OURS_PORT=$(awk '/^port /{print $2}' "$WORK/ours.out")
[ -n "$OURS_PORT" ] || { echo "static_bench_server did not start" >&2; exit 1; }

NGINX_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
. "$(dirname "$0")/../nginx.sh"
nginx_conf "$WORK" "$NGINX_PORT" 2 on > "$WORK/nginx.conf"
"${SERVERS[@]}" nginx -c "$WORK/nginx.conf" -p "$WORK" 2> "$WORK/nginx.err" &
NGINX_PID=$!
for _ in $(seq 100); do curl -fsS -m 2 -o /dev/null "http://127.0.0.1:$NGINX_PORT/" 2>/dev/null && break; sleep 0.05; done

rate() { # PORT
  "${LOAD[@]}" wrk -t2 -c"$CONNS" -d"${SECS}s" "http://127.0.0.1:$1$URLPATH" | awk '/Requests\/sec/{print $2}'
}
for i in $(seq "$RUNS"); do
  ours=$(rate "$OURS_PORT")
  theirs=$(rate "$NGINX_PORT")
  awk -v i="$i" -v o="$ours" -v n="$theirs" \
    'BEGIN { printf "run %d: ionrelay %10.0f req/s  nginx %10.0f req/s  ratio %.2f\n", i, o, n, o / n }'
done
echo "($URLPATH, $CONNS connections, keep-alive, $SECS s per run, wrk -t2$([ "${PIN:-0}" = 1 ] && echo ', servers on CPU 1, wrk on CPU 0'))"
