#!/usr/bin/env bash
# Lets the kernel run aarch64 programs through qemu-aarch64 (binfmt_misc), so that tests which
# start the built programs (ion2json, the gateway, sensor-sim) work in a cross build. Mounts
# binfmt_misc when it is not mounted and registers the aarch64 ELF header with the interpreter.
# Needs root. Safe to run again: an existing registration that works is kept.
# Usage: scripts/binfmt-aarch64.sh [--check]   (--check only reports, changes nothing)
# Exit status 0 when aarch64 programs run; 1, with the reason on standard error, otherwise.
set -euo pipefail

fail() {
  echo "binfmt-aarch64: $*" >&2
  echo "binfmt-aarch64: aarch64 programs cannot run here, so the aarch64 tests cannot run." >&2
  exit 1
}

dir=/proc/sys/fs/binfmt_misc
entry=$dir/qemu-aarch64
check_only=false
if [[ ${1:-} == --check ]]; then check_only=true; fi

# qemu-user's dynamically linked qemu-aarch64. Without -L (and without QEMU_LD_PREFIX) it loads
# the program's own loader, the arm64 multiarch /lib/ld-linux-aarch64.so.1, which matches the
# multiarch libc the program links against.
interpreter=$(command -v qemu-aarch64 || true)
[[ -n $interpreter ]] || fail "qemu-aarch64 is not installed (scripts/install-deps.sh cross)"
interpreter=$(readlink -f "$interpreter")

# An aarch64 program run directly proves the whole path: kernel, binfmt entry, qemu, the
# multiarch loader and libc. The arm64 libc.so.6 is such a program: it prints its version.
probe=/usr/lib/aarch64-linux-gnu/libc.so.6
[[ -x $probe ]] || fail "$probe is missing (libc6:arm64; scripts/install-deps.sh cross)"
probe_runs() { "$probe" >/dev/null 2>&1; }

# Any working entry will do, whoever registered it (systemd-binfmt, binfmt-support, us).
if probe_runs; then
  echo "binfmt-aarch64: aarch64 programs run"
  exit 0
fi
if $check_only; then
  fail "no working binfmt_misc entry for aarch64 (run scripts/binfmt-aarch64.sh as root)"
fi

[[ $(id -u) -eq 0 ]] || fail "registering needs root; run: sudo $0"
if [[ ! -f $dir/register ]]; then
  mount -t binfmt_misc binfmt_misc "$dir" 2>/dev/null ||
    fail "cannot mount binfmt_misc on $dir (a container without that privilege?)"
fi
[[ -w $dir/register ]] || fail "$dir/register is not writable"
# An entry that exists but does not work (disabled, or naming another interpreter) goes first.
if [[ -f $entry ]]; then echo -1 >"$entry" || fail "cannot remove the old $entry"; fi

# The aarch64 ELF header: 64-bit, little-endian, version 1, any OS ABI, type EXEC or DYN
# (the mask clears the low bit of e_type's first byte: 2 and 3 both match), machine 183
# (0xb7). Flag F opens the interpreter now, so it is found from any mount namespace;
# flag C is left out (no set-user-ID programs are run).
magic='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
printf ':qemu-aarch64:M::%s:%s:%s:F\n' "$magic" "$mask" "$interpreter" >"$dir/register" 2>/dev/null ||
  fail "the kernel refused the registration in $dir/register"

probe_runs || fail "registered, yet an aarch64 program does not run (see $entry)"
echo "binfmt-aarch64: registered $interpreter for aarch64 programs"
