#!/usr/bin/env bash
# Builds and tests everything: the release build (GCC, -Werror), the whole suite under
# AddressSanitizer+UndefinedBehaviorSanitizer and under ThreadSanitizer, a short run of every
# libFuzzer target (a Clang 14 build of every library, which also runs clang's thread-safety
# analysis), and the real-browser test.
# Usage: scripts/test.sh [STAGE...]  with stages release, asan, tsan, fuzz, browser, and
# clang (the whole suite built and run with Clang 14; not in the default set).
# Stage aarch64 (in the default set, last; scripts/test-aarch64.sh): the board's build,
# cross-compiled, its whole suite under qemu-aarch64, ion2json compared with the release
# build's on the conformance corpus, and the arm64 package checked.
# FUZZ_SECONDS (default 60) sets each fuzz target's run.
set -euo pipefail
cd "$(dirname "$0")/.."

stages=("$@")
if ((${#stages[@]} == 0)); then
  stages=(release asan tsan fuzz)
  if [[ -f tests/browser/run.sh ]]; then stages+=(browser); fi
  stages+=(aarch64)
fi
if [[ " ${stages[*]} " == *" browser "* ]]; then
  scripts/install-deps.sh test browser
else
  scripts/install-deps.sh test
fi

jobs=$(nproc)
ctest_suite() {
  local preset=$1
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs" --timeout 600
}

for stage in "${stages[@]}"; do
  echo "=== stage: $stage"
  case "$stage" in
    release) ctest_suite release ;;
    clang) ctest_suite release-clang ;;
    asan)
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest_suite asan ;;
    tsan) TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest_suite tsan ;;
    fuzz) scripts/fuzz.sh "${FUZZ_SECONDS:-60}" ;;
    browser) tests/browser/run.sh ;;
    aarch64) scripts/test-aarch64.sh ;;
    *) echo "unknown stage: $stage" >&2; exit 2 ;;
  esac
done
echo "all stages passed: ${stages[*]}"
