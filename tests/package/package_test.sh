#!/usr/bin/env bash
# Builds the Debian package from this build's install rules, checks its contents
# and lintian's verdict, then installs it into a scratch root with dpkg (the
# maintainer scripts run against that root) and removes it again.
# Usage: package_test.sh <build dir>
set -euo pipefail
build=$1
work=$(mktemp -d /tmp/brindle-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail cpack; }
deb=$(ls "$work"/out/brindle_*.deb)

dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' >"$work/contents"
cat "$work/contents"
for want in "-rwxr-xr-x root/root ./usr/bin/brindle" "-rwxr-xr-x root/root ./usr/bin/kelpcast" \
    "-rw-r----- root/root ./etc/tvxa/redudev.conf" "-rw-r--r-- root/root ./lib/systemd/system/tvxaws.service" \
    "-rw-r--r-- root/root ./usr/share/doc/brindle/copyright" \
    "-rw-r--r-- root/root ./usr/share/doc/brindle/changelog.Debian.gz" \
    "-rw-r--r-- root/root ./usr/share/brindle/brindle-alerts.yml" \
    "-rw-r--r-- root/root ./usr/share/brindle/brindle-dashboard.json"; do
  grep -qxF -- "$want" "$work/contents" || fail "missing: $want"
done
dpkg-deb -I "$deb" conffiles | grep -qx /etc/tvxa/redudev.conf || fail "redudev.conf is no conffile"

# The sample configuration names every key the server knows, each with its meaning.
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./etc/tvxa/redudev.conf >"$work/redudev.conf"
src=${BRINDLE_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
keys=$(sed -n '/KnownKeys() {/,/};/p' "$src/brindle/internal/execution/configCheck.cpp" | grep -oE '"[A-Za-z]+"' | tr -d '"')
[ "$(echo "$keys" | wc -w)" -gt 20 ] || fail "cannot read the known keys"
for key in $keys; do
  grep -qE "^#?$key=" "$work/redudev.conf" || fail "the sample configuration lacks $key"
done

lintian --tag-display-limit 0 "$deb" 2>&1 | grep -v 'root privileges' | tee "$work/lintian"
if grep -q '^E:' "$work/lintian"; then fail "lintian reports errors"; fi

# A scratch root with account files of its own; dpkg runs the scripts outside a
# chroot, with DPKG_ROOT pointing there.
root="$work/root"
mkdir -p "$root/etc" "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/log"
: >"$root/var/lib/dpkg/status"
printf 'root:x:0:0:root:/root:/bin/sh\n' >"$root/etc/passwd"
printf 'root:x:0:\n' >"$root/etc/group"
printf 'root:*:19000:0:99999:7:::\n' >"$root/etc/shadow"
printf 'root:*::\n' >"$root/etc/gshadow"
dpkg_in_root() {
  dpkg --root="$root" --force-script-chrootless --force-not-root --force-depends --log=/dev/null "$@"
}
dpkg_in_root -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
test -x "$root/usr/bin/brindle" || fail "brindle not installed"
test -x "$root/usr/bin/kelpcast" || fail "kelpcast not installed"
grep -q '^tvxa:' "$root/etc/passwd" || fail "postinst created no account"
uid=$(grep '^tvxa:' "$root/etc/passwd" | cut -d: -f3)
[ "$(stat -c %u "$root/var/log/tvxa")" = "$uid" ] || fail "log directory not owned by tvxa"
[ "$(stat -c '%u %a' "$root/etc/tvxa/redudev.conf")" = "$uid 640" ] || fail "configuration not tvxa's, 0640"
"$root/usr/bin/brindle" -v | grep -qx 'Version: 1.0.1.0' || fail "installed brindle does not run"
dpkg_in_root --purge brindle >>"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg --purge"; }
test ! -e "$root/usr/bin/brindle" || fail "purge left brindle"
test ! -e "$root/var/log/tvxa" || fail "purge left the log directory"
echo "package test passed: $(basename "$deb")"
