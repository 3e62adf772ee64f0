#!/usr/bin/env bash
# Installs a package into a scratch root, checks its files, their modes and what its scripts
# did, then removes it again (removal and purge for the .deb, erase for the .rpm) and checks that
# nothing of it is left, the configuration /etc/zud-agent and the spool /var/lib/zud-agent
# included. The package's scripts run inside the scratch root (rpm and dpkg chroot into it):
# busybox is their shell, a recording systemctl stands in for systemd, which /run/systemd/system
# says is running, and a made-up /proc shows the service's main process and the scripts' own
# control group and ancestors. Installed over itself, the package is checked as an upgrade too:
# of a service that takes SIGHUP or not, and of a host enrolled before the package came.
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

mkdir -p "$root/bin" "$root/usr/bin" "$root/run/systemd/system" "$root/tmp" "$root/dev" \
  "$root/proc/self" "$root/usr/local/bin" "$root/etc/systemd/system"
# The scripts send systemctl's output to /dev/null.
mknod -m 0666 "$root/dev/null" c 1 3
cp /bin/busybox "$root/bin/busybox"
for applet in sh rm cat mkdir sed ln readlink grep; do ln -s busybox "$root/bin/$applet"; done
# `is-active` answers whether /service-active exists, `is-enabled` whether /service-enabled
# does; `show -p MainPID` prints /main-pid. systemd-run records its call in the same log.
cat >"$root/usr/bin/systemctl" <<'SH'
#!/bin/sh
echo "systemctl $*" >>/systemctl.log
case "$*" in
  *is-active*) [ -e /service-active ] ;;
  *is-enabled*) [ -e /service-enabled ] ;;
  *MainPID*) cat /main-pid ;;
esac
SH
cat >"$root/usr/bin/systemd-run" <<'SH'
#!/bin/sh
echo "systemd-run $*" >>/systemctl.log
SH
chmod 0755 "$root/usr/bin/systemctl" "$root/usr/bin/systemd-run"
# /proc in the scratch root is made up: the service's main process 4242 and this script's
# control group and ancestors (its own status, then 701, then the command's shell 700, which
# the main process started).
echo 4242 >"$root/main-pid"
proc_status() { # pid, parent, blocked, caught
  mkdir -p "$root/proc/$1"
  printf 'Name:\tx\nPPid:\t%s\nSigBlk:\t%s\nSigCgt:\t%s\n' "$2" "$3" "$4" >"$root/proc/$1/status"
}
proc_status self 701 0000000000000000 0000000000000000
proc_status 701 700 0000000000000000 0000000000000000
proc_status 700 4242 0000000000000000 0000000000010002
echo "0::/user.slice/session-1.scope" >"$root/proc/self/cgroup"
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
  # Erasing is purging: it takes the configuration too.
  purge=()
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
  remove=(dpkg "${dpkg_args[@]}" -r zud-agent)
  purge=(dpkg "${dpkg_args[@]}" --purge zud-agent)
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
for entry in /usr/bin/zud-agent:755 "$unit_path:644" /usr/share/man/man1/zud-agent.1.gz:644 \
  /usr/lib/zud-agent/package-scripts.sh:644; do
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

# An upgrade signals a running service once, to restart into the new executable when idle, if
# its main process takes SIGHUP (blocked or caught, as its status shows); otherwise it says when
# the new version runs. One that is not running gets nothing.
upgraded() { # what, want calls, want output
  : >"$root/systemctl.log"
  if ! out=$("${upgrade[@]}" 2>&1); then
    echo "$out" >&2
    fail "upgrade $1"
  fi
  expect_eq "scripts' calls on upgrade $1" "$(cat "$root/systemctl.log")" "$2"
  expect_eq "scripts' zud-agent lines on upgrade $1" "$(grep '^zud-agent' <<<"$out" || true)" "$3"
}
asked="systemctl --system daemon-reload
systemctl --system is-active --quiet zud-agent.service
systemctl --system show -p MainPID --value zud-agent.service"
signalled="$asked
systemctl --system kill --kill-who=main --signal=HUP zud-agent.service"
not_now="zud-agent: the running service (process 4242) cannot restart itself; the new version runs from its next restart (systemctl restart zud-agent)."
# blocked, caught, signalled?
while read -r blocked caught takes; do
  proc_status 4242 1 "$blocked" "$caught"
  if [[ $takes == yes ]]; then
    upgraded "of a running service (SigBlk $blocked, SigCgt $caught)" "$signalled" ""
  else
    upgraded "of a running service (SigBlk $blocked, SigCgt $caught)" "$asked" "$not_now"
  fi
done <<'TABLE'
0000000000000001 0000000000000000 yes
0000000000000000 000000018000000b yes
0000000000000000 0000000000004002 no
fffffffffffefffe 0000000000000000 no
TABLE
proc_status 4242 1 0000000000000001 0000000000000000
rm "$root/service-active"
upgraded "of a stopped service" "systemctl --system daemon-reload
systemctl --system is-active --quiet zud-agent.service" ""
: >"$root/service-active"

# A host enrolled before the package came: enrollment's unit in /etc (the package's without its
# reload line, naming the copy in /usr/local/bin) gives way to the package's, with its boot
# links, and the copy becomes a link to the package's executable, which the running service
# restarts into. Another unit there is left alone, and the output says what runs.
grep -v '^ExecReload=' "$unit" | sed 's|^ExecStart=/usr/bin/zud-agent run$|ExecStart=/usr/local/bin/zud-agent run|;s|^Documentation=.*|Documentation=https://docs.example/older|' \
  >"$root/etc/systemd/system/zud-agent.service"
echo "an enrolled copy" >"$root/usr/local/bin/zud-agent"
: >"$root/service-enabled"
upgraded "of a host enrolled by hand" "systemctl --system is-enabled --quiet zud-agent.service
systemctl --system disable --quiet zud-agent.service
systemctl --system daemon-reload
systemctl --system enable --quiet zud-agent.service
$signalled" "zud-agent: the service now runs /usr/bin/zud-agent from the package's unit; the unit of zud-agent enroll is removed and /usr/local/bin/zud-agent links to /usr/bin/zud-agent."
[[ -e $root/etc/systemd/system/zud-agent.service ]] && fail "enrollment's unit left beside the package's"
expect_eq "/usr/local/bin/zud-agent after the package took over" \
  "$(readlink "$root/usr/local/bin/zud-agent")" /usr/bin/zud-agent
rm "$root/service-enabled" "$root/usr/local/bin/zud-agent"
sed 's|^ExecStart=.*|ExecStart=/opt/zud/zud-agent run --debug|' "$unit" \
  >"$root/etc/systemd/system/zud-agent.service"
upgraded "of a host with a unit of its own" "$signalled" \
  "zud-agent: /etc/systemd/system/zud-agent.service overrides the package's unit and runs \"/opt/zud/zud-agent run --debug\"; to run /usr/bin/zud-agent, remove that file, then: systemctl daemon-reload; systemctl reenable zud-agent; systemctl restart zud-agent"
[[ -e $root/etc/systemd/system/zud-agent.service ]] || fail "the host's own unit was removed"
rm "$root/etc/systemd/system/zud-agent.service"

# The configuration that enrollment wrote and the spool the agent keeps: purging the .deb (after
# a removal that keeps the configuration) or erasing the .rpm removes both.
mkdir -p "$root/etc/zud-agent" "$root/var/lib/zud-agent/spool"
echo '{"secret":"s"}' >"$root/etc/zud-agent/agent.json"
echo '{"id":"waiting"}' >"$root/var/lib/zud-agent/spool/1.json"
# The removal comes as one of the agent's commands: the service leaves the boot at once and a
# unit outside it stops it once the command's shell (700) has ended.
echo "0::/system.slice/zud-agent.service" >"$root/proc/self/cgroup"
: >"$root/systemctl.log"
if ! out=$("${remove[@]}" 2>&1); then
  echo "$out" >&2
  fail "remove"
fi
expect_eq "scripts' calls on removal as a command" "$(cat "$root/systemctl.log")" \
  "systemctl --system disable --quiet zud-agent.service
systemctl --system show -p MainPID --value zud-agent.service
systemd-run --system --quiet --collect --description=zud-agent: stop after its removal /bin/sh -c tail --pid=700 -f /dev/null; sleep 2; systemctl --system stop zud-agent.service
systemctl --system daemon-reload"
if ((${#purge[@]})); then
  [[ -f $root/etc/zud-agent/agent.json ]] || fail "removal without purge took the configuration"
  : >"$root/systemctl.log"
  if ! out=$("${purge[@]}" 2>&1); then
    echo "$out" >&2
    fail "purge"
  fi
  expect_eq "scripts' calls on purge" "$(cat "$root/systemctl.log")" ""
fi
installed && fail "still registered as installed after removal"
for path in /usr/bin/zud-agent "$unit_path" /usr/share/man/man1/zud-agent.1.gz \
  /usr/lib/zud-agent /var/lib/zud-agent /etc/zud-agent; do
  [[ -e $root$path ]] && fail "$path left after removal"
done

# Installed again and removed from outside the service: stopped at once, before anything goes.
echo "0::/user.slice/session-1.scope" >"$root/proc/self/cgroup"
if ! out=$("${install[@]}" 2>&1); then
  echo "$out" >&2
  fail "install again"
fi
: >"$root/systemctl.log"
if ! out=$("${remove[@]}" 2>&1); then
  echo "$out" >&2
  fail "remove from outside the service"
fi
expect_eq "scripts' calls on removal" "$(cat "$root/systemctl.log")" \
  "systemctl --system disable --now zud-agent.service
systemctl --system daemon-reload"
installed && fail "still registered as installed after the second removal"

if ((failures)); then
  echo "$failures check(s) failed for $package" >&2
  exit 1
fi
echo "$package: installed into a scratch root, checked and removed"
