#!/usr/bin/env bash
# One-command demo: installs the demo's build packages when missing (the compiler, CMake, Ninja,
# the OpenSSL and GMP headers; none of the test toolchain), builds the gateway and the
# simulated sensor (the demo preset: no tests, no benchmarks, warnings not fatal), starts
# sensor-sim on a new pseudo-terminal and ionrelay reading from it, and stops both on Ctrl-C.
# Usage: scripts/demo.sh [SENSOR-SIM OPTIONS...]   e.g. scripts/demo.sh --binary --malformed-every 50
# PORT sets the HTTP port (default 8000).
set -euo pipefail
cd "$(dirname "$0")/.."
port=${PORT:-8000}

scripts/install-deps.sh demo
cmake --preset demo
cmake --build --preset demo --target ionrelay sensor-sim

work=$(mktemp -d)
sim_pid=""
gw_pid=""
stop() {
  trap - INT TERM EXIT
  for pid in $gw_pid $sim_pid; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap 'stop; exit 130' INT
trap 'stop; exit 143' TERM
trap stop EXIT

# sensor-sim prints its pty's path as the first line, then writes values until stopped.
build/demo/bin/sensor-sim "$@" >"$work/sim.out" &
sim_pid=$!
device=""
for _ in $(seq 100); do
  if [[ -s "$work/sim.out" ]]; then
    device=$(head -n 1 "$work/sim.out")
    break
  fi
  if ! kill -0 "$sim_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [[ "$device" != /* ]]; then
  echo "demo: sensor-sim did not report its device" >&2
  exit 1
fi

SENSOR_DEVICE_FILE=$device PORT=$port build/demo/bin/ionrelay &
gw_pid=$!
echo "Open http://localhost:$port/ in your browser"
echo "(sensor on $device; press Ctrl-C to stop)"
# Ends when either process ends (the gateway cannot listen, say); Ctrl-C ends both.
wait -n "$sim_pid" "$gw_pid" || true
