#!/usr/bin/env bash
# CI's aarch64 stage: the board's build, cross-compiled with the aarch64 preset (everything but
# the benchmarks), its whole test suite run under qemu-aarch64, ion2json's output compared
# with the x86-64 release build's on every file of the Ion conformance corpus, and the arm64
# Debian package built and checked. Fails on any difference, and fails (never skips) when
# this machine cannot run aarch64 programs.
# Usage: scripts/test-aarch64.sh   (run by scripts/test.sh; needs root once for binfmt_misc)
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
started=$SECONDS
phase() { echo "--- aarch64: $1 (at $((SECONDS - started)) s)"; }

# The cross packages, and the binfmt_misc entry that the tests starting the built programs
# (ion2json, the gateway, sensor-sim) need; this fails, saying why, when it cannot be made.
scripts/install-deps.sh cross

# The cross build is the stage's longest part. ccache, when present, keeps a second run
# short, also from another clone: CCACHE_BASEDIR makes the paths it hashes relative.
if [[ -z ${CMAKE_CXX_COMPILER_LAUNCHER:-} ]] && command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR=$PWD
fi
phase build
cmake --preset aarch64 >/dev/null
cmake --build --preset aarch64 -j "$jobs"

phase "tests under qemu"
ctest --preset aarch64 -j "$jobs" --timeout 600

phase "ion2json on the conformance corpus"
if [[ ! -x build/release/bin/ion2json ]]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$jobs" --target ion2json
fi
scripts/compare-ion2json.sh build/release/bin/ion2json build/aarch64/bin/ion2json

phase "arm64 package"
rm -f build/aarch64/ionrelay_*.deb
(cd build/aarch64 && cpack -G DEB >/dev/null)
debs=(build/aarch64/ionrelay_*_arm64.deb)
[[ -f ${debs[0]} ]] || { echo "aarch64: cpack made no ionrelay_*_arm64.deb" >&2; exit 1; }
arch=$(dpkg-deb -f "${debs[0]}" Architecture)
depends=$(dpkg-deb -f "${debs[0]}" Depends)
echo "${debs[0]}: Architecture: $arch; Depends: $depends"
# Depends must come from the arm64 multiarch libraries (libc6, libssl3, libgmp10, libstdc++6),
# never from the cross toolchain's own copies (libc6-arm64-cross and the like).
for lib in libc6 libssl3 libgmp10 libstdc++6; do
  [[ " $depends," == *" $lib "* || " $depends," == *" $lib,"* ]] ||
    { echo "aarch64: the package's Depends lacks $lib" >&2; exit 1; }
done
if [[ $arch != arm64 || $depends == *-cross* ]]; then
  echo "aarch64: the package is labelled $arch or depends on the cross toolchain" >&2
  exit 1
fi
phase "passed"
