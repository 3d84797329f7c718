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
    "-rw-r--r-- root/root ./usr/share/brindle/brindle-dashboard.json" \
    "-rw-r--r-- root/root ./usr/share/man/man8/brindle.8.gz" "-rw-r--r-- root/root ./usr/share/man/man1/kelpcast.1.gz" \
    "-rw-r--r-- root/root ./usr/share/man/man5/redudev.conf.5.gz"; do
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

# The manual pages render without a warning and start with their NAME line;
# redudev.conf(5) names every key of the configuration table in docs/configuration.md.
for page in man8/brindle.8 man1/kelpcast.1 man5/redudev.conf.5; do
  name=$(basename "$page" | sed 's/\.[0-9]$//')
  dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/man/$page.gz" | gunzip >"$work/$name.roff"
  LC_ALL=C.UTF-8 MANWIDTH=100 man --warnings -E UTF-8 -l "$work/$name.roff" >"$work/$name.txt" 2>"$work/$name.warn" \
    || fail "man cannot render $page"
  [ ! -s "$work/$name.warn" ] || { cat "$work/$name.warn"; fail "$page renders with warnings"; }
  grep -A1 -x NAME "$work/$name.txt" | grep -qE "^ +$name - " || fail "$page has no NAME line for $name"
done
table_keys=$(sed -n '/^| Key | Default | Meaning |$/,/^$/p' "$src/docs/configuration.md" | grep -oE '^\| `[A-Za-z]+`' | tr -d '|` ')
[ "$(echo "$table_keys" | wc -w)" -gt 20 ] || fail "cannot read the configuration table of docs/configuration.md"
for key in $table_keys; do
  grep -qE "^ +$key( |$)" "$work/redudev.conf.txt" || fail "redudev.conf(5) lacks $key"
done

# The unit is valid and sandboxed: systemd's exposure score at most 3.0 of 10.
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./lib/systemd/system/tvxaws.service >"$work/tvxaws.service"
grep -qxF 'ExecReload=/bin/kill -HUP $MAINPID' "$work/tvxaws.service" || fail "the unit cannot reload"
systemd-analyze security --offline=yes --threshold=30 "$work/tvxaws.service" >"$work/security" 2>&1 \
  || { cat "$work/security"; fail "the unit is too exposed"; }
tail -1 "$work/security"

lintian --tag-display-limit 0 "$deb" 2>&1 | grep -v 'root privileges' | tee "$work/lintian"
if grep -q '^E:' "$work/lintian"; then fail "lintian reports errors"; fi

# A scratch root with account files of its own; dpkg runs the scripts outside a
# chroot, with DPKG_ROOT pointing there.
root="$work/root"
mkdir -p "$work/unit" "$root/etc" "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/log"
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
# Built with Debian's hardening flags: position-independent, full RELRO with
# immediate binding, stack protector; fortified C library calls where the build
# is optimised and not sanitized (a debug or sanitizer build has none to check).
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
sanitize=$(sed -n 's/^BRINDLE_SANITIZE:[A-Z]*=//p' "$build/CMakeCache.txt")
for program in brindle kelpcast; do
  elf="$work/$program.elf"
  readelf -hlW --dynamic --dyn-syms "$root/usr/bin/$program" >"$elf"
  grep -qE 'Type: +DYN' "$elf" || fail "$program is not position-independent"
  grep -q GNU_RELRO "$elf" || fail "$program has no RELRO segment"
  grep -qE 'BIND_NOW|FLAGS_1.*NOW' "$elf" || fail "$program is not bound immediately"
  grep -q ' __stack_chk_fail' "$elf" || fail "$program has no stack protector"
  if [ "$build_type" != Debug ] && [ -z "$sanitize" ]; then
    grep -qE ' __[a-z_]+_chk(@|$)' "$elf" || fail "$program has no fortified calls"
  fi
done

# The unit passes systemd's checks with the installed program in its place.
sed "s#/usr/bin/brindle#$root/usr/bin/brindle#g" "$root/lib/systemd/system/tvxaws.service" >"$work/unit/tvxaws.service"
systemd-analyze verify "$work/unit/tvxaws.service" >"$work/verify" 2>&1 || { cat "$work/verify"; fail "systemd-analyze verify"; }

# An upgrade keeps the owner and mode the administrator gave the configuration
# file and the log directory.
chown 0:0 "$root/etc/tvxa/redudev.conf" "$root/var/log/tvxa"
chmod 0600 "$root/etc/tvxa/redudev.conf"
chmod 0700 "$root/var/log/tvxa"
dpkg_in_root -i "$deb" >>"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i (upgrade)"; }
[ "$(stat -c '%u %a' "$root/etc/tvxa/redudev.conf")" = "0 600" ] || fail "the upgrade reset the configuration's owner or mode"
[ "$(stat -c '%u %a' "$root/var/log/tvxa")" = "0 700" ] || fail "the upgrade reset the log directory's owner or mode"

# Under systemd an upgrade restarts the service if it runs and a removal stops
# it. The maintainer scripts run in a mount namespace whose /run says systemd is
# up and whose /etc and /var/log are the scratch root's, with systemctl
# and deb-systemd-invoke replaced by recorders. Needs root (CAP_SYS_ADMIN).
if unshare --mount true 2>/dev/null; then
  dpkg-deb -e "$deb" "$work/control"
  mkdir -p "$work/stub"
  for cmd in systemctl deb-systemd-invoke; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$cmd" "$work/calls" >"$work/stub/$cmd"
    chmod +x "$work/stub/$cmd"
  done
  cat >"$work/steps.sh" <<EOF
mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system
mount --bind "$root/etc" /etc && mount --bind "$root/var/log" /var/log
export PATH="$work/stub:\$PATH"
step() { echo "== \$*" >>"$work/calls"; s=\$1; shift; sh "$work/control/\$s" "\$@"; }
step prerm upgrade 1.0.1.0-1
step postinst configure 1.0.1.0-1
step prerm remove
EOF
  unshare --mount sh -e "$work/steps.sh" || fail "maintainer scripts under systemd"
  printf '%s\n' "== prerm upgrade 1.0.1.0-1" "== postinst configure 1.0.1.0-1" "systemctl daemon-reload" \
    "deb-systemd-invoke try-restart tvxaws.service" "== prerm remove" "deb-systemd-invoke stop tvxaws.service" \
    >"$work/calls.want"
  diff -u "$work/calls.want" "$work/calls" || fail "service not restarted on upgrade or not stopped on removal"
else
  echo "skipped: the maintainer scripts under systemd need a mount namespace (root)"
fi

dpkg_in_root --purge brindle >>"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg --purge"; }
test ! -e "$root/usr/bin/brindle" || fail "purge left brindle"
test ! -e "$root/var/log/tvxa" || fail "purge left the log directory"
echo "package test passed: $(basename "$deb")"
