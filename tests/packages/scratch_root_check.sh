#!/usr/bin/env bash
# Installs a package into a scratch root, checks its files, their modes and what its scripts
# did, then removes it again (purge for the .deb, erase for the .rpm) and checks that nothing of
# it is left, the agent's spool /var/lib/zud-agent included. The package's scripts run inside
# the scratch root (rpm and dpkg chroot into it): busybox is their shell, and a recording
# systemctl stands in for systemd, which /run/systemd/system says is running. Installed over
# itself, the package is checked as an upgrade too.
#
#   scratch_root_check.sh deb|rpm PACKAGE ARCH UNIT MANPAGE
#
# ARCH is the package's architecture (amd64/arm64 or x86_64/aarch64), UNIT the generated unit
# and MANPAGE the manual page source the package must carry. Needs root; exits 77 without.
set -euo pipefail
format=$1 package=$2 arch=$3 unit=$4 manpage=$5

if [[ $(id -u) -ne 0 ]]; then
  echo "needs root (rpm and dpkg chroot into the scratch root)" >&2
  exit 77
fi
[[ -f $package ]] || {
  echo "package $package not built" >&2
  exit 1
}

root=$(mktemp -d /tmp/zud-scratch-root.XXXXXX)
trap 'rm -rf "$root"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
expect_eq() { # what, got, want
  if [[ $2 != "$3" ]]; then fail "$1: got '$2', want '$3'"; fi
}

mkdir -p "$root/bin" "$root/usr/bin" "$root/run/systemd/system" "$root/tmp" "$root/dev"
# The scripts send systemctl's output to /dev/null.
mknod -m 0666 "$root/dev/null" c 1 3
cp /bin/busybox "$root/bin/busybox"
for applet in sh rm cat mkdir; do ln -s busybox "$root/bin/$applet"; done
# `is-active` answers whether /service-active exists.
cat >"$root/usr/bin/systemctl" <<'SH'
#!/bin/sh
echo "systemctl $*" >>/systemctl.log
case "$*" in
  *is-active*) [ -e /service-active ] ;;
esac
SH
chmod 0755 "$root/usr/bin/systemctl"
: >"$root/systemctl.log"

# The ELF machine of an executable: 62 x86_64, 183 aarch64.
elf_machine() { od -An -tu2 -j18 -N2 "$1" | tr -d ' '; }
case $arch in
  amd64 | x86_64) machine=62 ;;
  arm64 | aarch64) machine=183 ;;
  *) echo "unknown architecture $arch" >&2 && exit 2 ;;
esac

if [[ $format == rpm ]]; then
  unit_path=/usr/lib/systemd/system/zud-agent.service
  db=(--root "$root" --dbpath /var/lib/rpm)
  rpm "${db[@]}" --initdb
  expect_eq "package name" "$(rpm -qp --qf '%{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}' "$package")" \
    "$(basename "$package" .rpm)"
  expect_eq "package architecture" "$(rpm -qp --qf '%{ARCH}' "$package")" "$arch"
  # --ignorearch: the aarch64 package is checked on an x86_64 machine too.
  install=(rpm "${db[@]}" --nodeps --ignorearch -i "$package")
  # The package over an installed one of the same name: an upgrade to its scripts ($1 = 2).
  upgrade=(rpm "${db[@]}" --nodeps --ignorearch -U --replacepkgs "$package")
  remove=(rpm "${db[@]}" -e zud-agent)
  installed() { rpm "${db[@]}" -q zud-agent >/dev/null 2>&1; }
else
  unit_path=/lib/systemd/system/zud-agent.service
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
  : >"$root/var/lib/dpkg/status"
  : >"$root/var/lib/dpkg/available"
  expect_eq "package architecture" "$(dpkg-deb -f "$package" Architecture)" "$arch"
  # ldconfig and start-stop-daemon, which dpkg wants on the PATH, are not in the scratch root;
  # the foreign architecture is what the arm64 package is checked for here.
  dpkg_args=(--root="$root" --force-bad-path --force-architecture --force-depends)
  install=(dpkg "${dpkg_args[@]}" -i "$package")
  # Installed over itself: the scripts see an upgrade from the version installed before.
  upgrade=(dpkg "${dpkg_args[@]}" -i "$package")
  remove=(dpkg "${dpkg_args[@]}" --purge zud-agent)
  installed() { dpkg --root="$root" -s zud-agent 2>/dev/null | grep -q '^Status: install ok installed'; }
fi

# A running service is left alone by a first installation: nothing is asked of it.
: >"$root/service-active"
if ! out=$("${install[@]}" 2>&1); then
  echo "$out" >&2
  echo "FAIL: install" >&2
  exit 1
fi
installed || fail "not registered as installed"

# Files and modes, owned by root.
for entry in /usr/bin/zud-agent:755 "$unit_path:644" /usr/share/man/man1/zud-agent.1.gz:644; do
  path=${entry%%:*} mode=${entry##*:}
  if [[ ! -f $root$path ]]; then
    fail "$path missing"
    continue
  fi
  expect_eq "mode and owner of $path" "$(stat -c '%a %u:%g' "$root$path")" "$mode 0:0"
done
if [[ -f $root/usr/bin/zud-agent ]]; then
  expect_eq "ELF machine of /usr/bin/zud-agent" "$(elf_machine "$root/usr/bin/zud-agent")" "$machine"
  # Stripped: no symbol table is left.
  if readelf -S --wide "$root/usr/bin/zud-agent" | grep -q ' \.symtab '; then
    fail "/usr/bin/zud-agent not stripped"
  fi
fi
[[ -f $root$unit_path ]] && ! cmp -s "$root$unit_path" "$unit" && fail "$unit_path differs from $unit"
if [[ -f $root/usr/share/man/man1/zud-agent.1.gz ]] &&
  ! gzip -dc "$root/usr/share/man/man1/zud-agent.1.gz" | cmp -s - "$manpage"; then
  fail "manual page differs from $manpage"
fi
expect_eq "scripts' calls on install" "$(cat "$root/systemctl.log")" "systemctl --system daemon-reload"
# systemd's $MAINPID, not the shell's.
# shellcheck disable=SC2016
reload_line='ExecReload=/bin/kill -HUP $MAINPID'
[[ -f $root$unit_path ]] && expect_eq "reload line of $unit_path" \
  "$(grep -c -x -F "$reload_line" "$root$unit_path")" 1

# An upgrade signals a running service once, to restart into the new executable when idle; one
# that is not running gets nothing.
upgraded() { # what, want
  : >"$root/systemctl.log"
  if ! out=$("${upgrade[@]}" 2>&1); then
    echo "$out" >&2
    fail "upgrade $1"
  fi
  expect_eq "scripts' calls on upgrade $1" "$(cat "$root/systemctl.log")" "$2"
}
upgraded "of a running service" "systemctl --system daemon-reload
systemctl --system is-active --quiet zud-agent.service
systemctl --system kill --kill-who=main --signal=HUP zud-agent.service"
rm "$root/service-active"
upgraded "of a stopped service" "systemctl --system daemon-reload
systemctl --system is-active --quiet zud-agent.service"
: >"$root/service-active"

# The spool the agent keeps; removing the package removes it.
mkdir -p "$root/var/lib/zud-agent/spool"
echo '{"id":"waiting"}' >"$root/var/lib/zud-agent/spool/1.json"
: >"$root/systemctl.log"
if ! out=$("${remove[@]}" 2>&1); then
  echo "$out" >&2
  fail "remove"
fi
expect_eq "scripts' calls on removal" "$(cat "$root/systemctl.log")" \
  "systemctl --system disable --now zud-agent.service
systemctl --system daemon-reload"
installed && fail "still registered as installed after removal"
for path in /usr/bin/zud-agent "$unit_path" /usr/share/man/man1/zud-agent.1.gz /var/lib/zud-agent; do
  [[ -e $root$path ]] && fail "$path left after removal"
done

if ((failures)); then
  echo "$failures check(s) failed for $package" >&2
  exit 1
fi
echo "$package: installed into a scratch root, checked and removed"
