#!/bin/bash
# What many connections cost the real gateway, and whether a new user is still served: 10,000
# idle keep-alive connections; 5,000 half-sent request heads (and when the gateway lets go of
# them); 10,000 HTTP connections with 1,000 WebSocket clients. Prints the gateway's thread
# count and resident memory and a new user's GET / and WebSocket 101 latency for each.
# Takes about 90 s (the half-sent heads are watched for up to 75 s).
# Usage: bench/http/conns.sh BUILD_DIR
set -euo pipefail
build=$(realpath "${1:?usage: conns.sh BUILD_DIR}")
work=$(mktemp -d)
gw=""
cleanup() {
  [ -n "$gw" ] && kill "$gw" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)"
mkfifo "$work/sensor"
mkdir "$work/public"
echo '<!DOCTYPE html><title>ionrelay</title>' > "$work/public/index.html"

start() {
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  (cd "$work" && SENSOR_DEVICE_FILE="$work/sensor" PORT=$port exec "$build/bin/ionrelay") \
    2> "$work/gateway.log" &
  gw=$!
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/" > /dev/null && break; sleep 0.05; done
}
stop() { kill "$gw"; wait "$gw" 2>/dev/null || true; gw=""; }

echo "== 10,000 idle keep-alive connections"
start; "$build/bin/conns_load" "$gw" "$port" idle 10000; stop
echo "== 5,000 half-sent request heads"
start; "$build/bin/conns_load" "$gw" "$port" half 5000 75; stop
echo "== 10,000 HTTP connections and 1,000 WebSocket clients"
start; "$build/bin/conns_load" "$gw" "$port" mixed 10000 1000; stop
