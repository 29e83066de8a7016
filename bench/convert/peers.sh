#!/usr/bin/env bash
# ion2json against its peers over the same 200,000 sensor values, in one run: ion-js (npm,
# pinned in package-lock.json) over the Ion text and binary files, and `jq -c .` over the same
# values as JSON. Each command runs RUNS times (default 3); the figures are medians of the
# process's CPU time (user + system, steadier than wall-clock time on a shared machine) and of
# its wall-clock time, as values per second.
# Usage: bench/convert/peers.sh BUILD_DIR [RUNS]   (needs sensor-sim and ion2json built, node,
#        npm and jq: scripts/install-deps.sh bench). With BEFORE=path/to/an/older/ion2json, that
#        binary runs too, in the same run, for a before-and-after comparison.
set -euo pipefail

build=${1:?usage: peers.sh BUILD_DIR [RUNS]}
runs=${2:-3}
count=200000
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$here" && npm ci --silent --no-audit --no-fund >/dev/null)
"$build/bin/sensor-sim" --out "$work/s.ion" --rate 0 --count $count 2>/dev/null
"$build/bin/sensor-sim" --out "$work/s.10n" --binary --rate 0 --count $count 2>/dev/null
"$build/bin/ion2json" "$work/s.ion" >"$work/s.json"
echo "$count values: text $(stat -c %s "$work/s.ion") bytes, binary $(stat -c %s "$work/s.10n")" \
     "bytes, JSON $(stat -c %s "$work/s.json") bytes"

# Prints "cpu wall" medians in seconds for the command's runs.
measure() {
  local cpu=() wall=()
  for ((r = 0; r < runs; r++)); do
    /usr/bin/time -o "$work/time" -f "%U %S %e" "$@" >/dev/null 2>/dev/null
    read -r u s e <"$work/time"
    cpu+=("$(echo "$u + $s" | bc)")
    wall+=("$e")
  done
  local mc mw
  mc=$(printf '%s\n' "${cpu[@]}" | sort -g | sed -n "$(((runs + 1) / 2))p")
  mw=$(printf '%s\n' "${wall[@]}" | sort -g | sed -n "$(((runs + 1) / 2))p")
  echo "$mc $mw"
}

declare -A cpu
row() {
  local name=$1
  shift
  read -r c w <<<"$(measure "$@")"
  cpu[$name]=$c
  printf '%-22s cpu %7.2f s %10.0f values/s | wall %7.2f s %10.0f values/s\n' "$name" "$c" \
         "$(echo "$count / $c" | bc -l)" "$w" "$(echo "$count / $w" | bc -l)"
}

row "ion2json text" "$build/bin/ion2json" "$work/s.ion"
row "ion2json binary" "$build/bin/ion2json" "$work/s.10n"
if [[ -n ${BEFORE:-} ]]; then
  row "before: ion2json text" "$BEFORE" "$work/s.ion"
  row "before: ion2json bin" "$BEFORE" "$work/s.10n"
fi
row "ion-js text" node "$here/ionjs_peer.js" "$work/s.ion"
row "ion-js binary" node "$here/ionjs_peer.js" "$work/s.10n"
row "jq -c . (JSON)" jq -c . "$work/s.json"

ratio() { printf '%-40s %6.1fx\n' "$1" "$(echo "${cpu[$3]} / ${cpu[$2]}" | bc -l)"; }
ratio "ion2json text vs ion-js text" "ion2json text" "ion-js text"
ratio "ion2json binary vs ion-js binary" "ion2json binary" "ion-js binary"
ratio "ion2json text vs jq -c ." "ion2json text" "jq -c . (JSON)"
ratio "ion2json binary vs jq -c ." "ion2json binary" "jq -c . (JSON)"
if [[ -n ${BEFORE:-} ]]; then
  ratio "ion2json text vs before" "ion2json text" "before: ion2json text"
  ratio "ion2json binary vs before" "ion2json binary" "before: ion2json bin"
fi
