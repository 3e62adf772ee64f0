#!/usr/bin/env bash
# A fleet of zud-agent processes against a clustered broker, measured. Three RabbitMQ nodes
# (web-MQTT) joined into one cluster sit behind HAProxy, which offers one ws:// and one wss://
# address (TLS ends at HAProxy, with a self-signed certificate the agents pin); for comparison a
# single mosquitto. N agents (`zud-agent run`, each with its own configuration in its own
# private mount namespace) connect to the one address, and an independent MQTT client plays the
# server. Scenarios:
#   1. cold start: all agents started at once; time until all are online; memory, CPU and
#      traffic while idle; broker memory per connection;
#   2. fan-out: `hostname` to every agent, every final result awaited;
#   3. node failure: one node SIGKILLed while every agent delivers a 1 MiB result;
#   4. restart storm: every node stopped for 20 s, then started; the agents' reconnections;
#   5. scenarios 1 and 2 against the single mosquitto.
# It prints a table and, last, a summary line (lost=0 ...); the exit status is 1 when a result
# was lost or an agent did not come (back) online.
#
#   sudo bench/fleet.sh [--agents N] [--smoke] [--ws] [--idle S] [--outage S] [AGENT-BINARY]
#
# --agents N   fleet size (default 200: 11 to 11.5 minutes on 2 busy cores, most of it waiting
#              for RabbitMQ and for the agents' reconnection waits; see the README for 1000)
# --smoke      20 agents, 10 s idle, node down 20 s, no frozen agent, no restart storm:
#              about 3 minutes
# --ws         agents connect over ws:// instead of wss://
# --keep       keep the work directory (logs of every agent and broker) under /tmp
# More options: bench/fleet.sh --help. The default agent binary is build/zud-agent (built with
# the build dependencies when missing). Missing packages (rabbitmq-server, haproxy, mosquitto,
# python3-paho-mqtt) are installed with apt; no system service is started or used.
#
# Everything runs in private network, mount and process namespaces: only loopback, no mount
# reaches the host, and when the run ends (or is killed) every process it started ends with it.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "fleet.sh: run as root (namespaces, and the agents' configuration in /etc)" >&2
  exit 1
fi

args=() agent='' keep=''
while (($#)); do
  case $1 in
  --keep) keep=1 ;;
  -h | --help)
    sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'
    exec /usr/bin/python3 bench/fleet/main.py --help
    ;;
  --smoke | --ws | --no-mosquitto | --no-storm) args+=("$1") ;;
  --*=*) args+=("$1") ;;
  --*)
    args+=("$1" "$2")
    shift
    ;;
  *) agent=$1 ;;
  esac
  shift
done

scripts/install-deps.sh rabbitmq-server haproxy mosquitto mosquitto-clients python3 \
  python3-paho-mqtt openssl iproute2 util-linux procps

if [ -z "$agent" ]; then
  agent=build/zud-agent
  if [ ! -x "$agent" ]; then
    scripts/install-deps.sh
    cmake -S . -B build -G Ninja >/dev/null
    cmake --build build --target zud-agent
  fi
fi
agent=$(readlink -f "$agent")
if [ ! -x "$agent" ]; then
  echo "fleet.sh: $agent is not an executable" >&2
  exit 1
fi

work=$(mktemp -d /tmp/zud-fleet.XXXXXX)
chmod 0755 "$work"
# Makes /etc/zud-agent/agent.json exist in the driver's private /etc; every agent mounts its own
# configuration on it.
: >"$work/placeholder.json"
if [ -n "$keep" ]; then
  trap 'echo "fleet.sh: logs and data kept in $work"' EXIT
else
  trap 'rm -rf "$work"' EXIT
fi
ulimit -n "$(ulimit -Hn)"
ulimit -u "$(ulimit -Hu)"
status=0
# The driver is process 1 of the new process namespace: when it ends, the kernel ends every
# process left in it. The driver keeps its own deadline; the outer timeout is a backstop.
timeout -s KILL 7200 \
  unshare --net --mount --propagation private --pid --fork --kill-child --mount-proc \
  scripts/with-agent-config.sh "$work/placeholder.json" \
  /usr/bin/python3 bench/fleet/main.py --work "$work" "${args[@]}" "$agent" ||
  status=$?
exit "$status"
