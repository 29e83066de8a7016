#!/usr/bin/env bash
# Real-browser test of the front end: runs test.mjs, which starts sensor-sim and the gateway
# from the release build with the repo root as working directory, drives the page in headless
# Chromium (values, plots, CSV download, dark scheme), stops the gateway and restarts it on the
# same port reading a FIFO that the test floods while the page is paused, so that the gateway
# drops the page, and writes screenshots to build/release/browser-screenshot.png (light, with
# the page's notice that it was dropped) and browser-screenshot-dark.png. Exits non-zero with a
# message on any failure.
# Usage: tests/browser/run.sh [--measure SECONDS]   (--measure streams 1,000 values/s and prints
# frame pacing and main-thread load for that long before the screenshot)
# Needs /usr/bin/chromium and node/npm (scripts/install-deps.sh browser); never downloads a
# browser. IONRELAY_BIN overrides the directory of the ionrelay and sensor-sim binaries.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=${IONRELAY_BIN:-$root/build/release/bin}
measure=0
if [[ "${1:-}" == "--measure" ]]; then
  measure=${2:?--measure needs a number of seconds}
elif (($# > 0)); then
  echo "usage: $0 [--measure SECONDS]" >&2
  exit 2
fi

die() {
  echo "browser test FAILED: $*" >&2
  exit 1
}
for program in ionrelay sensor-sim; do
  [[ -x "$bin/$program" ]] || die "$bin/$program is missing; build the release preset first"
done
[[ -x /usr/bin/chromium ]] || die "/usr/bin/chromium is missing; run scripts/install-deps.sh browser"
command -v node >/dev/null || die "node is missing; run scripts/install-deps.sh browser"

if [[ ! -d "$here/node_modules" ]]; then
  (cd "$here" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund) ||
    die "npm ci in tests/browser failed"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/ionrelay-browser.XXXXXX")
group=""
# The test runs in a process group of its own, with the browser, the gateway and sensor-sim
# inside it, so one signal to the group ends everything it started, whichever way we leave.
cleanup() {
  if [[ -n "$group" ]]; then
    kill -KILL -- "-$group" 2>/dev/null || true
    # The browser may still be writing its profile for a moment while it dies.
    for _ in {1..50}; do
      [[ -z $(ps -o stat= -g "$group" 2>/dev/null | grep -v '^Z') ]] && break
      sleep 0.1
    done
  fi
  rm -rf "$work" 2>/dev/null || { sleep 0.5; rm -rf "$work"; }
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir -p "$root/build/release"
IONRELAY_ROOT=$root IONRELAY_BIN=$bin IONRELAY_WORK=$work IONRELAY_MEASURE=$measure \
  IONRELAY_SCREENSHOT=$root/build/release/browser-screenshot.png \
  setsid node "$here/test.mjs" &
group=$!
status=0
wait "$group" || status=$?
exit "$status"
