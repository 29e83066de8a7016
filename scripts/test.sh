#!/usr/bin/env bash
# Builds and tests everything: the release build (GCC, -Werror), the whole suite under
# AddressSanitizer+UndefinedBehaviorSanitizer and under ThreadSanitizer, a short run of every
# libFuzzer target (a Clang 14 build of every library, which also runs clang's thread-safety
# analysis), the real-browser test, a plain -O3 build without presets (o3), the Debian package
# built, checked with lintian, installed, run and purged (package), and the board's build
# (aarch64, scripts/test-aarch64.sh): cross-compiled, its whole suite under qemu-aarch64,
# ion2json compared with the release build's on the conformance corpus, the arm64 package
# checked.
# Usage: scripts/test.sh [STAGE...]  with stages release, asan, tsan, fuzz, browser, o3,
# package, aarch64, and clang (the whole suite built and run with Clang 14; not in the
# default set).
# FUZZ_SECONDS (default 30) sets each fuzz target's run; scripts/fuzz.sh takes longer campaigns.
set -euo pipefail
cd "$(dirname "$0")/.."

stages=("$@")
if ((${#stages[@]} == 0)); then
  stages=(release asan tsan fuzz)
  if [[ -f tests/browser/run.sh ]]; then stages+=(browser); fi
  stages+=(o3 package aarch64)
fi
# Every suite runs the nginx proxy test and the unit's checks (purposes proxy and package).
if [[ " ${stages[*]} " == *" browser "* ]]; then
  scripts/install-deps.sh test proxy package browser
else
  scripts/install-deps.sh test proxy package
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
    fuzz) scripts/fuzz.sh "${FUZZ_SECONDS:-30}" ;;
    browser) tests/browser/run.sh ;;
    aarch64) scripts/test-aarch64.sh ;;
    o3)
      # The way distributions and many users build: CMake's own Release flags (-O3), no
      # preset, warnings shown but not fatal. Built, not run: the suites above run the code.
      launcher=()
      if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
      cmake -S . -B build/o3 -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >/dev/null
      cmake --build build/o3 -j "$jobs" 2>&1 | tee build/o3/build.log
      echo "o3: $(grep -c 'warning:' build/o3/build.log || true) compiler warnings" ;;
    package)
      cmake --preset release >/dev/null
      cmake --build --preset release -j "$jobs"
      tests/package/run.sh ;;
    *) echo "unknown stage: $stage" >&2; exit 2 ;;
  esac
done
echo "all stages passed: ${stages[*]}"
