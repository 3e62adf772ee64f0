#!/bin/sh
# Runs a command with a given file in place of /etc/zud-agent/agent.json, without touching the
# host's /etc: the command gets a private mount namespace in which /etc is overlaid (or, where
# overlayfs is not available, replaced by a tmpfs of links to the real entries).
#
#   scripts/with-agent-config.sh CONFIG-FILE COMMAND [ARG...]
#
# Needs root. The command is exec'd, so its process id is the one this script was started with.
set -eu

if [ "$#" -lt 2 ]; then
  echo "usage: $0 CONFIG-FILE COMMAND [ARG...]" >&2
  exit 2
fi
config=$(readlink -f "$1")
shift

if [ -z "${ZUD_PRIVATE_ETC:-}" ]; then
  export ZUD_PRIVATE_ETC=1
  exec unshare -m --propagation private "$0" "$config" "$@"
fi

# Inside the new mount namespace: nothing below reaches the host. The overlay's working space
# is a tmpfs on an empty directory next to the configuration file, which the caller removes
# together with that file.
work=$(mktemp -d "${config%/*}/etc.XXXXXX")
mount -t tmpfs -o mode=0755 zud-etc "$work"
mkdir "$work/upper" "$work/work" "$work/real"
if ! mount -t overlay zud-etc -o "lowerdir=/etc,upperdir=$work/upper,workdir=$work/work" /etc \
  2>/dev/null; then
  mount --bind /etc "$work/real"
  mount -t tmpfs -o mode=0755 zud-etc /etc
  for entry in "$work"/real/* "$work"/real/.[!.]*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    ln -s "$entry" "/etc/${entry##*/}"
  done
fi
rm -rf /etc/zud-agent
mkdir -m 0700 /etc/zud-agent
cp "$config" /etc/zud-agent/agent.json
chmod 0600 /etc/zud-agent/agent.json
unset ZUD_PRIVATE_ETC
exec "$@"
