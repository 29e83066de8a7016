#!/usr/bin/env bash
# Installs the Debian packages that one or more purposes need, when they are missing. Safe to
# run again; it only calls apt-get when something is absent.
# Usage: scripts/install-deps.sh [PURPOSE...]   (default: test)
#   demo     the compiler, CMake, Ninja and the OpenSSL and GMP headers: enough to build and
#            run the gateway and the simulated sensor
#   test     demo's, plus Clang 14 (fuzzing, thread-safety analysis), GoogleTest, Google
#            Benchmark and Python's websockets (an independent client for the tests)
#   browser  Chromium and Node.js for the real-browser test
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
                 clang-14 libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
                 python3 python3-websockets) ;;
    browser) packages+=(chromium nodejs npm) ;;
    proxy) packages+=(nginx openssl python3 python3-websockets) ;;
    package) packages+=(lintian dpkg-dev systemd man-db adduser python3 python3-websockets) ;;
    --browser) packages+=(chromium nodejs npm) ;; # the older spelling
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
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
