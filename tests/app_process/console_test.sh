#!/usr/bin/env bash
# End-to-end checks of the zud-agent executable's console behaviour.
# Usage: console_test.sh BINARY STATIC VERSION BUILD COMMIT
set -uo pipefail

bin=$1 static=$2 version=${3:-0.0.0-dev} build=${4:-0} commit=${5:-}
[[ -x $bin ]] || { echo "no executable at $bin"; exit 1; }

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

work=$(mktemp -d /tmp/zud-app-process.XXXXXX)
trap 'rm -rf "$work"' EXIT

# The version text as the build values make it: the commit id cut to 12 characters, keeping
# a "-dirty" mark; without an id the short form.
short=$commit dirty=""
if ((${#short} >= 6)) && [[ $short == *-dirty ]]; then
  short=${short%-dirty} dirty=-dirty
fi
short=${short:0:12}
if [[ -n $short ]]; then
  version_line="zud-agent $version (Build $build, $short$dirty)"
else
  version_line="zud-agent $version (Build $build)"
fi
if [[ $version == 1.42.3 && $build == 1933 && $commit == 1244a6eae1a5d5170a9042c7ecd1d92dcff65ee0 ]]; then
  [[ $version_line == "zud-agent 1.42.3 (Build 1933, 1244a6eae1a5)" ]] || fail "version line $version_line"
fi

usage_en='zud-agent - ZUD Remote Agent

Usage:
  zud-agent enroll <zud-server-url> <token>   Set up the agent and start it as a service
  zud-agent run                               Service loop (used by systemd)
  zud-agent uninstall                         Remove the agent from this system
  zud-agent version                           Show version'
usage_de='zud-agent - ZUD Remote Agent

Verwendung:
  zud-agent enroll <zud-server-url> <token>   Agent einrichten und als Dienst starten
  zud-agent run                               Dienst-Schleife (nutzt systemd)
  zud-agent uninstall                         Agent von diesem System entfernen
  zud-agent version                           Version anzeigen'
enroll_usage='verwendung: zud-agent enroll <zud-server-url> <token>'
# shellcheck disable=SC2016 # the backticks are part of the text
no_config='keine gültige konfiguration - zuerst `zud-agent enroll <url> <token>` ausführen'

# check NAME STATUS STDOUT STDERR LANG COMMAND... : runs the command with a clean environment
# holding only LANG (empty: unset) and compares the exit status and both streams byte for byte.
# Expected texts are given without their final line feed; an empty text means no output.
check() {
  local name=$1 want_status=$2 want_out=$3 want_err=$4 lang=$5
  shift 5
  local env=(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin)
  [[ -n $lang ]] && env+=("LANG=$lang")
  "${env[@]}" "$@" >"$work/out" 2>"$work/err"
  local status=$?
  [[ $status == "$want_status" ]] || fail "$name: exit status $status, want $want_status"
  if [[ -n $want_out ]]; then printf '%s\n' "$want_out" >"$work/want_out"; else : >"$work/want_out"; fi
  if [[ -n $want_err ]]; then printf '%s\n' "$want_err" >"$work/want_err"; else : >"$work/want_err"; fi
  cmp -s "$work/out" "$work/want_out" || { fail "$name: stdout"; diff "$work/want_out" "$work/out" | head -20; }
  cmp -s "$work/err" "$work/want_err" || { fail "$name: stderr"; diff "$work/want_err" "$work/err" | head -20; }
}

en=en_US.UTF-8 de=de_DE.UTF-8

# --- linked statically -------------------------------------------------------------------------
if [[ $static == ON ]]; then
  ldd_out=$(ldd "$bin" 2>&1)
  [[ $ldd_out == *"not a dynamic executable"* ]] || fail "ldd: $ldd_out"
  if readelf -l "$bin" | grep -q INTERP; then fail "program interpreter present"; fi
  if readelf -d "$bin" 2>/dev/null | grep -q NEEDED; then fail "shared libraries needed"; fi
else
  echo "note: built without ZUD_STATIC, static link not checked"
fi

# --- console texts -----------------------------------------------------------------------------
check "no command" 1 "$usage_en" "Error: no command given" "$en" "$bin"
check "no command, German" 1 "$usage_de" "Fehler: kein Kommando angegeben" "$de" "$bin"
check "no locale at all" 1 "$usage_en" "Error: no command given" "" "$bin"
check "LC_ALL beats LANG" 1 "$usage_en" "Error: no command given" "$de" env LC_ALL=C "$bin"
for arg in help -h --help; do
  check "$arg" 0 "$usage_en" "" "$en" "$bin" "$arg" ignored
  check "$arg, German" 0 "$usage_de" "" "$de" "$bin" "$arg"
done
for arg in version -v --version; do
  check "$arg" 0 "$version_line" "" "$en" "$bin" "$arg" ignored
  check "$arg, German" 0 "$version_line" "" "$de" "$bin" "$arg"
done
check "HELP" 1 "$usage_en" 'Error: unknown command "HELP"' "$en" "$bin" HELP
check "Run, German" 1 "$usage_de" 'Fehler: unbekanntes Kommando "Run"' "$de" "$bin" Run
check "--Version" 1 "$usage_en" 'Error: unknown command "--Version"' "$en" "$bin" --Version
check "empty argument" 1 "$usage_en" 'Error: unknown command ""' "$en" "$bin" ""
check "control bytes" 1 "$usage_en" 'Error: unknown command "a\x01\n\t\x1b[1m\x7f\"\\"' \
  "$en" "$bin" $'a\x01\n\t\x1b[1m\x7f"\\'
check "invalid UTF-8" 1 "$usage_en" 'Error: unknown command "\xff\xc3("' "$en" "$bin" $'\xff\xc3('
check "umlauts kept, German" 1 "$usage_de" 'Fehler: unbekanntes Kommando "Grüß"' "$de" "$bin" "Grüß"
check "enroll without arguments" 1 "" "Error: $enroll_usage" "$en" "$bin" enroll
check "enroll, one argument" 1 "" "Fehler: $enroll_usage" "$de" "$bin" enroll https://h
check "enroll, three arguments" 1 "" "Error: $enroll_usage" "$en" "$bin" enroll https://h t x

# --- inside an empty root: nothing but the executable and a static shell -----------------------
if [[ $(id -u) != 0 ]]; then
  echo "not root: chroot checks skipped"
  ((failures == 0)) || exit 1
  exit 77
fi
root=$work/root
mkdir -p "$root/bin"
cp "$bin" "$root/zud-agent"
cp /bin/busybox "$root/bin/sh"

check "chroot version" 0 "$version_line" "" "$en" chroot "$root" /zud-agent version
check "chroot version via shell" 0 "$version_line" "" "$de" chroot "$root" /bin/sh -c '/zud-agent version'
check "chroot help" 0 "$usage_en" "" "$en" chroot "$root" /bin/sh -c '/zud-agent help'
check "chroot help, German" 0 "$usage_de" "" "$de" chroot "$root" /zud-agent help

# run without a configuration file: the German wrap in every locale, the cause inside.
env -i PATH="$PATH" LANG=$de chroot "$root" /zud-agent run >"$work/out" 2>"$work/err"
status=$?
[[ $status == 1 ]] || fail "run without configuration: exit status $status"
[[ ! -s $work/out ]] || fail "run without configuration: stdout not empty"
err_text=$(<"$work/err")
[[ $err_text == "Fehler: $no_config ("*"/etc/zud-agent/agent.json"*")" ]] ||
  fail "run without configuration: stderr $err_text"
[[ $(wc -l <"$work/err") == 1 ]] || fail "run without configuration: more than one line"

# run with an incomplete configuration file.
mkdir -p "$root/etc/zud-agent"
printf '{"url": "http://127.0.0.1:1"}\n' >"$root/etc/zud-agent/agent.json"
check "run with incomplete configuration" 1 "" \
  "Error: $no_config (/etc/zud-agent/agent.json unvollständig (url/agent_id/secret))" \
  "$en" chroot "$root" /zud-agent run

# run with a valid configuration: the first line is the start record, the password hidden.
# Nothing listens on port 1, so the service keeps retrying until it is stopped.
printf '{"url": "http://admin:s3cret@127.0.0.1:1", "agent_id": "a1", "secret": "s"}\n' \
  >"$root/etc/zud-agent/agent.json"
# timeout's status 124: `run` was still running when it was stopped.
status=0
env -i PATH="$PATH" LANG=$en timeout -k 2 3 chroot "$root" /zud-agent run >"$work/out" 2>"$work/err" ||
  status=$?
[[ $status == 124 ]] || fail "run with a valid configuration ended by itself (status $status)"
first=$(head -n 1 "$work/out")
pattern='^time=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}(Z|[+-][0-9]{2}:[0-9]{2}) level=INFO msg="zud-agent starting" (.*)$'
if [[ $first =~ $pattern ]]; then
  want_attrs="version=\"${version_line#zud-agent }\" server=http://admin:xxxxx@127.0.0.1:1"
  [[ ${BASH_REMATCH[2]} == "$want_attrs" ]] || fail "start record attributes: ${BASH_REMATCH[2]}"
else
  fail "start record: $first"
fi
if grep -q s3cret "$work/out" "$work/err"; then fail "password shown"; fi
[[ ! -s $work/err ]] || fail "run wrote to stderr: $(head -c 300 "$work/err")"

if ((failures > 0)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "all console checks passed"
