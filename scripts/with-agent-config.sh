#!/bin/sh
# Runs a command with a given file in place of /etc/zud-agent/agent.json and directories of its
# own in place of /var/lib/zud-agent and /run/zud-agent, without touching the host's /etc,
# /var/lib or /run: the command gets a private mount namespace in which they are overlaid (or,
# where overlayfs is not available, replaced by a tmpfs of links to the real entries).
#
#   scripts/with-agent-config.sh [--state DIR] [--run DIR] CONFIG-FILE COMMAND [ARG...]
#
# --state DIR: /var/lib/zud-agent is DIR (so that it outlives the command, and agents given the
# same DIR share it); without it, an empty directory that goes with the namespace.
# --run DIR: /run/zud-agent (the service's state file) is DIR, so that `zud-agent status` run
# with the same DIR reads it; without it, none that outlives the namespace.
#
# Needs root. The command is exec'd, so its process id is the one this script was started with.
set -eu

usage="usage: $0 [--state DIR] [--run DIR] CONFIG-FILE COMMAND [ARG...]"
state=
run=
while [ "$#" -ge 2 ]; do
  case "$1" in
    --state) state=$(readlink -f "$2"); shift 2 ;;
    --run) run=$(readlink -f "$2"); shift 2 ;;
    *) break ;;
  esac
done
if [ "$#" -lt 2 ]; then
  echo "$usage" >&2
  exit 2
fi
config=$(readlink -f "$1")
shift

if [ -z "${ZUD_PRIVATE_ETC:-}" ]; then
  export ZUD_PRIVATE_ETC=1
  exec unshare -m --propagation private "$0" ${state:+--state "$state"} ${run:+--run "$run"} \
    "$config" "$@"
fi

# Inside the new mount namespace: nothing below reaches the host. The overlays' working space
# is a tmpfs on an empty directory next to the configuration file, which the caller removes
# together with that file.
work=$(mktemp -d "${config%/*}/etc.XXXXXX")
mount -t tmpfs -o mode=0755 zud-etc "$work"

# Makes directory $1 private: an overlay on the real one, or a tmpfs of links to its entries.
private() {
  dir=$1
  name=$2
  mkdir "$work/$name" "$work/$name/upper" "$work/$name/work" "$work/$name/real"
  if ! mount -t overlay "zud-$name" \
    -o "lowerdir=$dir,upperdir=$work/$name/upper,workdir=$work/$name/work" "$dir" 2>/dev/null; then
    mount --bind "$dir" "$work/$name/real"
    mount -t tmpfs -o mode=0755 "zud-$name" "$dir"
    for entry in "$work/$name"/real/* "$work/$name"/real/.[!.]*; do
      [ -e "$entry" ] || [ -L "$entry" ] || continue
      ln -s "$entry" "$dir/${entry##*/}"
    done
  fi
}

private /etc etc
rm -rf /etc/zud-agent
mkdir -m 0700 /etc/zud-agent
cp "$config" /etc/zud-agent/agent.json
chmod 0600 /etc/zud-agent/agent.json

private /var/lib varlib
rm -rf /var/lib/zud-agent
if [ -n "$state" ]; then
  mkdir -m 0700 /var/lib/zud-agent
  mount --bind "$state" /var/lib/zud-agent
fi

private /run run
rm -rf /run/zud-agent
if [ -n "$run" ]; then
  mkdir -m 0700 /run/zud-agent
  mount --bind "$run" /run/zud-agent
fi

unset ZUD_PRIVATE_ETC
exec "$@"
