#!/usr/bin/env bash
# scripts/soak.sh MINUTES: a long run of the gateway under a steady sensor and churning clients
# (not part of CI). sensor-sim writes 1,000 values/s into a pseudo-terminal; 200 WebSocket
# clients connect, 20 of which stay for the whole run and are checked for gaps, while the other
# 180 churn (20 leave and 20 join every 5 s). Every 10 s the gateway's resident memory, thread
# count and open descriptors are sampled. Prints the curves and a verdict: PASS when no stayer
# lost a value or was dropped and memory, threads and descriptors end where they stood after
# the first minute (memory within 10% or 4 MiB, threads and descriptors within one churn step).
# The sensor writes as fast as the gateway takes the values, up to RATE: a gateway that cannot
# keep up slows the sensor down (the pseudo-terminal's buffer fills) and loses nothing.
#
# Knobs (environment): RATE (values/s, 1000), STAY (20), CHURN (180), STEP (20), EVERY (5 s),
# SAMPLE (10 s), SENSOR_ARGS (more sensor-sim options, e.g. "--binary --malformed-every 10"),
# GATEWAY (the gateway binary to run, build/release/bin/ionrelay).
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:?usage: scripts/soak.sh MINUTES}
rate=${RATE:-1000} stay=${STAY:-20} churn=${CHURN:-180} step=${STEP:-20} every=${EVERY:-5}
sample=${SAMPLE:-10}
seconds=$(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 }')
bin=build/release/bin
if [[ -z ${GATEWAY:-} || ! -x $bin/sensor-sim || ! -x $bin/soak_client ]]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j2 --target ionrelay sensor-sim soak_client >/dev/null
fi
gateway=$(realpath "${GATEWAY:-$bin/ionrelay}")

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck disable=SC2086
"$bin/sensor-sim" --rate "$rate" ${SENSOR_ARGS:-} >"$work/sim.out" 2>"$work/sim.err" &
pids+=($!)
for _ in $(seq 100); do [[ -s $work/sim.out ]] && break; sleep 0.1; done
pty=$(head -n 1 "$work/sim.out")
mkdir -p "$work/public"
(cd "$work" && SENSOR_DEVICE_FILE=$pty PORT=0 exec "$gateway" 2>"$work/gateway.err") &
gw=$!
pids+=("$gw")
port=
for _ in $(seq 100); do
  port=$(ss -Hltnp 2>/dev/null | awk -v p="pid=$gw," '$0 ~ p { n = split($4, a, ":"); print a[n]; exit }')
  [[ -n $port ]] && break
  sleep 0.1
done
[[ -n $port ]] || { echo "the gateway did not start listening"; cat "$work/gateway.err"; exit 1; }
malformed=$(grep -o -- '--malformed-every [0-9]*' <<<"${SENSOR_ARGS:-}" | awk '{print $2}' || true)
echo "gateway pid $gw on port $port, sensor on $pty at $rate values/s; $stay clients stay, $churn churn"

"$bin/soak_client" --port "$port" --seconds "$seconds" --stay "$stay" --churn "$churn" \
  --step "$step" --every "$every" --report "$sample" --malformed-every "${malformed:-0}" \
  >"$work/client.out" &
client=$!
pids+=("$client")

printf '%8s %10s %8s %8s\n' seconds rss_kib threads fds >"$work/samples"
start=$SECONDS
while kill -0 "$client" 2>/dev/null; do
  t=$((SECONDS - start))
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$gw/status" 2>/dev/null || echo -)
  threads=$(awk '/^Threads:/ { print $2 }' "/proc/$gw/status" 2>/dev/null || echo -)
  fds=$(ls "/proc/$gw/fd" 2>/dev/null | wc -l)
  printf '%8d %10s %8s %8s\n' "$t" "$rss" "$threads" "$fds" >>"$work/samples"
  for _ in $(seq "$sample"); do kill -0 "$client" 2>/dev/null || break; sleep 1; done
done
clientStatus=0
wait "$client" || clientStatus=$?

echo "--- the gateway every ${sample}s"
cat "$work/samples"
echo "--- the clients every ${sample}s"
cat "$work/client.out"
echo "--- the gateway's log (first lines)"
head -n 20 "$work/gateway.err"

# The reference point: the first sample at or after one minute (or the first, for short runs).
verdict=PASS
ref=$(awk 'NR > 1 && $1 >= 60 { print $2, $3, $4; exit }' "$work/samples")
# A short run compares with the sample at 10 s, when every client has connected.
[[ -n $ref ]] || ref=$(awk 'NR == 3 { print $2, $3, $4 }' "$work/samples")
read -r refRss refThreads refFds <<<"$ref"
read -r endRss endThreads endFds < <(tail -n 1 "$work/samples" | awk '{ print $2, $3, $4 }')
echo "--- reference (first sample after a minute): rss ${refRss} KiB, ${refThreads} threads, ${refFds} fds"
echo "--- end: rss ${endRss} KiB, ${endThreads} threads, ${endFds} fds"
if ! awk -v a="$refRss" -v b="$endRss" 'BEGIN { exit !(b <= a * 1.10 || b - a <= 4096) }'; then
  echo "memory grew from ${refRss} to ${endRss} KiB"; verdict=FAIL
fi
if (( endThreads - refThreads > step || refThreads - endThreads > step )); then
  echo "threads moved from ${refThreads} to ${endThreads}"; verdict=FAIL
fi
if (( endFds - refFds > step || refFds - endFds > step )); then
  echo "descriptors moved from ${refFds} to ${endFds}"; verdict=FAIL
fi
(( clientStatus == 0 )) || verdict=FAIL
kill -0 "$gw" 2>/dev/null || { echo "the gateway ended"; verdict=FAIL; }
echo "verdict: $verdict"
[[ $verdict == PASS ]]
