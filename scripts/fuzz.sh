#!/usr/bin/env bash
# Builds the libFuzzer targets with Clang 14 and runs each for SECONDS (default 60) from its
# corpus in fuzz/corpus/NAME, with JOBS fuzzing processes per target (default 1; more make a
# longer campaign on a machine with cores to spare). TARGET names limit the run to those
# targets. Each run ends with libFuzzer's final statistics, whose stat::number_of_executed_units
# is the count of inputs the target survived. New crash inputs are left in
# build/fuzz/crashes/; copy each into the target's corpus once it is fixed, so the replay test
# keeps checking it.
#
# Usage: scripts/fuzz.sh [SECONDS [JOBS [TARGET...]]]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
jobs=${2:-1}
shift $(($# > 2 ? 2 : $#))
targets=("$@")
if ((${#targets[@]} == 0)); then
  mapfile -t targets < <(ls fuzz/corpus)
fi
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target "${targets[@]}"
mkdir -p build/fuzz/crashes
status=0
for target in "${targets[@]}"; do
  bin=build/fuzz/bin/$target
  [[ -x $bin ]] || continue
  work=$(mktemp -d)
  mkdir -p "$work/corpus"
  echo "--- fuzzing $target for ${seconds}s with $jobs job(s)"
  parallel=()
  if ((jobs > 1)); then
    # Each job writes its log to fuzz-N.log in the working directory; the merged statistics
    # are summed below.
    parallel=(-jobs="$jobs" -workers="$jobs")
  fi
  if ! (cd "$work" && "$OLDPWD/$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=65536 -artifact_prefix="$OLDPWD/build/fuzz/crashes/$target-" -print_final_stats=1 \
      "${parallel[@]}" corpus "$OLDPWD/fuzz/corpus/$target" >"$work/out.log" 2>&1); then
    status=1
  fi
  if ((jobs > 1)); then
    tail -n 5 "$work"/fuzz-*.log
    awk -F': *' '/stat::number_of_executed_units/ { n += $NF } END { print "executions, all jobs:", n }' \
      "$work"/fuzz-*.log
  else
    tail -n 15 "$work/out.log"
  fi
  rm -rf "$work"
done
exit $status
