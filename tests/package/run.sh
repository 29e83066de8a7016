#!/usr/bin/env bash
# The Debian package as a board gets it: builds the .deb in build/release (cpack, as the README
# says), checks it with lintian (no errors; no warnings but the ones listed in
# packaging/lintian-accepted-tags, explained in the README's packaging notes), installs it,
# verifies the installed unit, runs the installed gateway as its unit says against a FIFO
# (tests/package/installed_check.py), then purges the package and checks that nothing it made
# is left on the system but the system user ionrelay.
# Needs root (it installs and removes a package) and the release build (scripts/test.sh
# package builds it; PACKAGE_BUILD_DIR names another build directory). It refuses to run where
# ionrelay is installed already.
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$PWD
build=${PACKAGE_BUILD_DIR:-build/release}

if [[ $(id -u) -ne 0 ]]; then
  echo "package: must run as root (it installs and purges the package)" >&2
  exit 2
fi
if dpkg-query -W -f='${Status}' ionrelay 2>/dev/null | grep -q "installed"; then
  echo "package: ionrelay is installed on this machine; this check would purge it" >&2
  exit 2
fi

echo "--- building the package"
rm -f "$build"/ionrelay_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/ionrelay_*.deb)
dpkg-deb --info "$deb" | sed -n '/Package:/,$p'
dpkg-deb --contents "$deb" | awk '{print $1, $6}'

echo "--- lintian"
status=0
lintian --fail-on error,warning --suppress-tags-from-file packaging/lintian-accepted-tags \
  --tag-display-limit 0 "$deb" >"$build/lintian.txt" 2>&1 || status=$?
# Root gets a notice from lintian; the tags are what counts.
grep -v "running with root privileges" "$build/lintian.txt" || true
if ((status != 0)); then
  echo "package: lintian reports errors or warnings not in packaging/lintian-accepted-tags" >&2
  exit 1
fi

# What the system holds before the install: every path under the directories a package may
# touch, and the contents of /etc.
snapshot() {
  find /etc /usr /var/lib /opt /srv -xdev \
    -path /var/lib/dpkg -prune -o -path /var/lib/apt -prune -o -path /var/lib/systemd -prune \
    -o -path /var/lib/man-db -prune -o -print 2>/dev/null | sort
}
user_existed=no
if getent passwd ionrelay >/dev/null; then user_existed=yes; fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
snapshot >"$work/before"
tar -C / -cf "$work/etc-before.tar" etc 2>/dev/null || true

echo "--- installing"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$src/$deb" >/dev/null
getent passwd ionrelay
id -nG ionrelay | tr ' ' '\n' | grep -qx dialout || { echo "ionrelay is not in dialout" >&2; exit 1; }
test -f /etc/default/ionrelay
for page in man8/ionrelay.8.gz man1/ion2json.1.gz man1/sensor-sim.1.gz; do
  test -f "/usr/share/man/$page"
  # man reports roff it cannot typeset; the page must render without a warning.
  out=$(MANWIDTH=80 man --warnings -l "/usr/share/man/$page" 2>&1 >/dev/null)
  if [[ -n "$out" ]]; then echo "$page: $out" >&2; exit 1; fi
done
test -f /usr/share/doc/ionrelay/copyright
test -f /usr/share/doc/ionrelay/changelog.gz
systemd-analyze verify /usr/lib/systemd/system/ionrelay.service

echo "--- running the installed gateway"
/usr/bin/python3 tests/package/installed_check.py "$src"

echo "--- purging"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq ionrelay >/dev/null
snapshot >"$work/after"
if ! diff "$work/before" "$work/after" >"$work/diff"; then
  echo "package: the purge left these paths changed (> left behind, < gone):" >&2
  cat "$work/diff" >&2
  exit 1
fi
# Within /etc only the user and group databases may differ: the system user stays, as Debian
# leaves system users in place (files elsewhere may still belong to it).
mkdir "$work/etc-before"
tar -C "$work/etc-before" -xf "$work/etc-before.tar"
changed=$(diff -rq "$work/etc-before/etc" /etc 2>/dev/null |
  grep -vE '^Files .*/etc/(passwd|group|shadow|gshadow)-? and /etc/(passwd|group|shadow|gshadow)-? differ$' || true)
if [[ -n "$changed" ]]; then
  echo "package: the purge left changes in /etc:" >&2
  echo "$changed" >&2
  exit 1
fi
if [[ $user_existed == no ]]; then
  getent passwd ionrelay >/dev/null || { echo "the system user should stay" >&2; exit 1; }
fi
echo "package: installed, ran, purged; only the system user ionrelay is left"
