#!/usr/bin/env bash
# Installs the Debian packages that one or more purposes need, when they are missing. Safe to
# run again; it only calls apt-get when something is absent.
# Usage: scripts/install-deps.sh [PURPOSE...]   (default: test)
#   demo     the compiler, CMake, Ninja and the OpenSSL and GMP headers: enough to build and
#            run the gateway and the simulated sensor
#   test     demo's, plus Clang 14 (fuzzing, thread-safety analysis), GoogleTest and Python's
#            websockets (an independent client for the tests); the benchmarks are plain
#            programs that print their figures and need nothing more
#   browser  Chromium and Node.js for the real-browser test
#   bench    Node.js, npm and jq for the conversion benchmark's peers (bench/convert/peers.sh)
#   cross    the aarch64 cross compiler, arm64 multiarch libraries and qemu-user, and a
#            binfmt_misc entry so the kernel runs aarch64 programs (needs root; fails when
#            the entry cannot be made)
#   proxy    Debian's nginx, openssl and Python's websockets for the TLS proxy test (nginx is
#            started by the test on loopback; where the machine runs services, installing it
#            also starts the distribution's own nginx on port 80)
#   package  lintian, dpkg-dev (cpack's dpkg-shlibdeps), systemd (systemd-analyze) and man-db
#            for building, checking and installing the Debian package
set -euo pipefail

packages=()
for purpose in "${@:-test}"; do
  case "$purpose" in
    demo) packages+=(build-essential g++ cmake ninja-build pkg-config libssl-dev libgmp-dev) ;;
    test)
      packages+=(build-essential g++ cmake ninja-build pkg-config git libssl-dev libgmp-dev
                 clang-14 libclang-rt-14-dev libgtest-dev libgmock-dev
                 python3 python3-websockets) ;;
    browser) packages+=(chromium nodejs npm) ;;
    bench) packages+=(nodejs npm jq bc time) ;;
    proxy) packages+=(nginx openssl python3 python3-websockets) ;;
    package) packages+=(lintian dpkg-dev systemd man-db adduser python3 python3-websockets) ;;
    --browser) packages+=(chromium nodejs npm) ;; # the older spelling
    cross)
      # qemu-user, not qemu-user-static: its qemu-aarch64 is registered with binfmt_misc by
      # scripts/binfmt-aarch64.sh, which works without systemd-binfmt or binfmt-support and
      # tells plainly when the kernel refuses. The arm64 libraries come from Debian's
      # multiarch, which may upgrade their amd64 twins to the same version. The programs run
      # against them under qemu, and dpkg-shlibdeps reads their packages' symbols files for
      # the arm64 package's Depends (hence libstdc++6:arm64 by name, too).
      if ! dpkg --print-foreign-architectures | grep -qx arm64; then
        if [[ $(id -u) -ne 0 ]]; then sudo dpkg --add-architecture arm64; else dpkg --add-architecture arm64; fi
      fi
      packages+=(build-essential cmake ninja-build pkg-config file g++-aarch64-linux-gnu qemu-user
                 libssl-dev:arm64 libgmp-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64
                 libstdc++6:arm64)
      cross=true ;;
    *) echo "install-deps: unknown purpose: $purpose" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# npm may come from outside Debian's packages on some machines; a working npm is enough.
if [[ " ${missing[*]} " == *" npm "* ]] && command -v npm >/dev/null; then
  missing=("${missing[@]/npm/}")
fi
if [[ " ${missing[*]} " == *" nodejs "* ]] && command -v node >/dev/null; then
  missing=("${missing[@]/nodejs/}")
fi
read -ra missing <<<"${missing[*]}"

if ((${#missing[@]} > 0)); then
  echo "installing: ${missing[*]}"
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
fi

# The cross tests start aarch64 programs directly: the kernel must hand them to qemu.
if [[ ${cross:-} == true ]]; then "$(dirname "$0")/binfmt-aarch64.sh"; fi
