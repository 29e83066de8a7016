#!/usr/bin/env bash
# Builds the libFuzzer targets with Clang 14 and runs each for SECONDS (default 60) from its
# corpus in fuzz/corpus/NAME. New crash inputs are left in build/fuzz/crashes/; copy each into
# the target's corpus once it is fixed, so the replay test keeps checking it.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
mkdir -p build/fuzz/crashes
status=0
for target in $(ls fuzz/corpus); do
  bin=build/fuzz/bin/$target
  [[ -x $bin ]] || continue
  work=$(mktemp -d)
  echo "--- fuzzing $target for ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -artifact_prefix=build/fuzz/crashes/"$target"- -print_final_stats=1 \
      "$work" "fuzz/corpus/$target" 2>&1 | tail -n 15; then
    status=1
  fi
  rm -rf "$work"
done
exit $status
