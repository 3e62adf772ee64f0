#!/usr/bin/env bash
# Idle memory and CPU of `zud-agent run` connected over wss, next to mosquitto_sub connected over
# TLS to the same broker. A local mosquitto gets a self-signed certificate made here with openssl,
# a wss listener for the agent (whose configuration pins the certificate's SHA-256 fingerprint),
# a TLS MQTT listener for mosquitto_sub (--cafile) and a plain listener. Once both clients are
# connected they are left alone for a while (60 s); then VmRSS and VmHWM are read from /proc and
# the CPU time both used while idle (utime+stime) is reported.
#
#   sudo bench/idle_memory.sh [AGENT-BINARY]      (default: build/zud-agent)
#
# IDLE_SECONDS shortens the idle period for a quick look. Needs root: the agent's configuration
# is put in place in a private mount namespace (scripts/with-agent-config.sh), and everything
# runs in a private network namespace with only a loopback interface, because mosquitto's
# WebSocket listeners bind every interface.
#
# Goals: agent VmRSS <= 6 MiB and within 2x of mosquitto_sub's; idle CPU about zero.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "idle_memory.sh: run as root" >&2
  exit 1
fi

if [ -z "${ZUD_IDLE_NETNS:-}" ]; then
  agent=$(readlink -f "${1:-build/zud-agent}")
  if [ ! -x "$agent" ]; then
    echo "idle_memory.sh: $agent not built" >&2
    exit 1
  fi
  export ZUD_IDLE_NETNS=1
  exec unshare -n "$0" "$agent"
fi
agent_bin=$1
idle=${IDLE_SECONDS:-60}
ip link set lo up

work=$(mktemp -d /tmp/zud-idle.XXXXXX)
broker_pid='' agent_pid='' sub_pid=''
# shellcheck disable=SC2317  # called by the trap
cleanup() {
  local pid
  for pid in "$agent_pid" "$sub_pid" "$broker_pid"; do
    [ -n "$pid" ] || continue
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
mqtt_port=$(free_port)
mqtts_port=$(free_port)
wss_port=$(free_port)

# A self-signed server certificate for 127.0.0.1; mosquitto_sub trusts it as its CA file, the
# agent by its pinned fingerprint.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1" \
  -keyout "$work/server.key" -out "$work/server.pem" 2>/dev/null
chmod 0644 "$work/server.key"
fingerprint=$(openssl x509 -in "$work/server.pem" -noout -fingerprint -sha256 |
  sed 's/.*=//; s/://g' | tr 'A-F' 'a-f')

cat >"$work/mosquitto.conf" <<EOF
user root
per_listener_settings false
persistence false
allow_anonymous true
log_dest stderr
connection_messages true
listener $mqtt_port 127.0.0.1
protocol mqtt
listener $mqtts_port 127.0.0.1
protocol mqtt
certfile $work/server.pem
keyfile $work/server.key
listener $wss_port
protocol websockets
certfile $work/server.pem
keyfile $work/server.key
EOF
/usr/sbin/mosquitto -c "$work/mosquitto.conf" 2>"$work/mosquitto.log" &
broker_pid=$!
for _ in $(seq 100); do
  if grep -q " running" "$work/mosquitto.log" 2>/dev/null; then break; fi
  sleep 0.1
done
grep -q " running" "$work/mosquitto.log" || {
  cat "$work/mosquitto.log" >&2
  exit 1
}

# The reference client: TLS to the MQTT listener, subscribed to the agents' status topics, so
# that its output also tells when the agent is online.
mosquitto_sub -h 127.0.0.1 -p "$mqtts_port" --cafile "$work/server.pem" -i idle-sub -q 1 \
  -v -t 'zud/a/+/status' >"$work/sub.out" 2>"$work/sub.err" &
sub_pid=$!

cat >"$work/agent.json" <<EOF
{
  "url": "https://127.0.0.1:$wss_port",
  "agent_id": "idle-bench",
  "secret": "idle-secret",
  "cert_fingerprint": "$fingerprint"
}
EOF
chmod 0600 "$work/agent.json"
"$repo/scripts/with-agent-config.sh" "$work/agent.json" "$agent_bin" run >"$work/agent.log" 2>&1 &
agent_pid=$!

for _ in $(seq 300); do
  if grep -q "^zud/a/idle-bench/status online" "$work/sub.out" 2>/dev/null; then break; fi
  kill -0 "$agent_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q "^zud/a/idle-bench/status online" "$work/sub.out"; then
  echo "idle_memory.sh: the agent did not come online over wss" >&2
  sed 's/^/  agent: /' "$work/agent.log" >&2
  sed 's/^/  sub: /' "$work/sub.err" >&2
  tail -n 20 "$work/mosquitto.log" | sed 's/^/  broker: /' >&2
  exit 1
fi

# utime + stime in clock ticks (fields 14 and 15; the command name in field 2 has no spaces here).
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
status_kb() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"; }

agent_cpu0=$(cpu_ticks "$agent_pid")
sub_cpu0=$(cpu_ticks "$sub_pid")
echo "both clients connected; idle for ${idle} s ..."
sleep "$idle"
for pid in "$agent_pid" "$sub_pid"; do
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "idle_memory.sh: process $pid ended while idle" >&2
    sed 's/^/  agent: /' "$work/agent.log" >&2
    exit 1
  fi
done

hz=$(getconf CLK_TCK)
row() { # name pid cpu-at-start
  local ticks=$(($(cpu_ticks "$2") - $3))
  printf "  %-24s %8s %8s %8s %8s %8s %10s\n" "$1" "$(status_kb "$2" VmRSS)" \
    "$(status_kb "$2" VmHWM)" "$(status_kb "$2" RssAnon)" "$(status_kb "$2" RssFile)" \
    "$(status_kb "$2" Threads)" "$(awk -v t="$ticks" -v hz="$hz" 'BEGIN { printf "%.0f", t * 1000 / hz }')"
}
echo "idle clients after ${idle} s, connected to a local mosquitto (kB; CPU in ms while idle)"
printf "  %-24s %8s %8s %8s %8s %8s %10s\n" "" VmRSS VmHWM RssAnon RssFile Threads "CPU ms"
row "zud-agent run (wss)" "$agent_pid" "$agent_cpu0"
row "mosquitto_sub (mqtts)" "$sub_pid" "$sub_cpu0"

agent_rss=$(status_kb "$agent_pid" VmRSS)
sub_rss=$(status_kb "$sub_pid" VmRSS)
awk -v a="$agent_rss" -v s="$sub_rss" 'BEGIN {
  printf "  agent VmRSS %.2f MiB (goal <= 6), %.2fx mosquitto_sub (goal <= 2)\n", a / 1024, a / s
  exit !(a <= 6144 && a <= 2 * s)
}' || {
  echo "  goal missed"
  exit 1
}
