#!/usr/bin/env bash
# Fault soak: the real `zud-agent run` against mosquitto, through tinyproxy, while a server-side
# client sends commands at random (short, long, with progress, big output, cancelled) and a fault
# injector cycles through packet loss, a throttled link, a black-holed link (packets dropped,
# nothing closed), the broker stopped (SIGSTOP/SIGCONT) and restarted, and the proxy killed.
# Everything runs in a private network namespace with a loopback interface only; the agent's
# configuration is put in place in a private mount namespace. The last line reads
#   soak: F faults, C commands, lost=L, progress_after_final=P, max_detect_s=D, peak_rss_mib=R, peak_threads=T
# Results are accounted by command id: every command the agent acknowledged (by the broker's
# log) or started must be answered with final results whose output, exit code and truncated flag
# are what that command produces; each one that is not is named ("lost <id>: <why>") and counted
# in lost=, a result still missing at the end included. The exit status is non-zero when a
# result was lost, a progress report followed a final result, a dead link went unnoticed for
# more than 45 s, a result did not get through a slow or trickling link, a sanitizer reported,
# or the agent died.
#
#   sudo scripts/soak.sh [--minutes N] [--agent BINARY] [--no-proxy] [--seed S] [--faults K,K,...]
#
# Every kind of fault comes once, then faults at random while one fits in --minutes (default 2.5);
# then the wait for the outstanding results, which ends as soon as they are in (the default run
# takes about 3 minutes in all). `--minutes 15` is a long one; `--agent build-asan/zud-agent`
# soaks a sanitizer build. --faults replaces the fixed sequence at the start. agent_restart
# (SIGKILL at a random moment, started again a few seconds later on the same result spool; every
# command it acknowledged must still be answered) is in the default rotation; two kinds come only
# when named there: slow_uplink (the agent's direction at 50 kB/s for up to 3 minutes while a
# 4 MB result is delivered) and trickle (the broker's direction at 40 kB/s while a command with
# 2 MiB of standard input and a small one behind it come in; both must be answered meanwhile). Packet delay and reordering need the kernel's
# netem scheduler, which is not available everywhere; loss and throttling use nftables.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "soak.sh: run as root (network and mount namespaces)" >&2
  exit 1
fi

if [ -z "${ZUD_SOAK_NETNS:-}" ]; then
  agent=build/zud-agent
  args=("$@")
  for ((i = 0; i < ${#args[@]}; i++)); do
    if [ "${args[$i]}" = --agent ]; then agent=${args[$((i + 1))]:-}; fi
  done
  if [ ! -x "$agent" ]; then
    echo "soak.sh: $agent not built" >&2
    exit 1
  fi
  export ZUD_SOAK_NETNS=1 ZUD_SOAK_AGENT
  ZUD_SOAK_AGENT=$(readlink -f "$agent")
  exec unshare -n "$0" "$@"
fi

ip link set lo up
work=$(mktemp -d /tmp/zud-soak.XXXXXX)
# shellcheck disable=SC2317  # called by the trap
finish() {
  local status=$?
  if ((status == 0)); then
    rm -rf "$work"
  else
    echo "soak: logs kept in $work (agent.log, mosquitto.log)" >&2
  fi
}
trap finish EXIT
# The agent binary is taken from the environment; the other options go to the driver.
args=()
while (($#)); do
  case $1 in
  --agent) shift 2 ;;
  *)
    args+=("$1")
    shift
    ;;
  esac
done
PATH=$PATH:/usr/sbin /usr/bin/python3 scripts/soak.py --repo "$repo" --work "$work" \
  --agent "$ZUD_SOAK_AGENT" "${args[@]}"
