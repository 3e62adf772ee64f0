#!/usr/bin/env bash
# Shows zud-agent's main job on one machine, without a ZUD server and without changing the host:
# a local mosquitto (WebSocket listener on loopback) stands in for the server's broker, the agent
# runs `zud-agent run` with its own configuration in a private mount namespace (nothing under
# /etc changes), and a small MQTT client plays the server: it sees the agent come online, reads
# the inventory, sends commands (one with standard input, one that gets cancelled), prints the
# results, then kills the agent and sees the broker announce "offline".
#
#   sudo scripts/demo.sh        (Debian 12; installs the build dependencies and builds if needed)
#
# ZUD_BUILD_DIR names another build directory than build/.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "demo.sh: run as root (the agent gets a private mount namespace for its configuration)" >&2
  exit 1
fi

# Broker, agent and server client run in a network namespace of their own that has nothing but
# a loopback interface: mosquitto's WebSocket listener binds every interface whatever address it
# is given, and this way it can only be reached from inside the namespace.
if [ -z "${ZUD_DEMO_NETNS:-}" ]; then
  build=${ZUD_BUILD_DIR:-build}
  scripts/install-deps.sh
  if [ ! -x "$build/zud-agent" ]; then
    echo "== building zud-agent"
    cmake -S . -B "$build" -G Ninja >/dev/null
    cmake --build "$build" --target zud-agent
  fi
  export ZUD_DEMO_NETNS=1 ZUD_DEMO_AGENT
  ZUD_DEMO_AGENT=$(readlink -f "$build/zud-agent")
  exec unshare -n "$0" "$@"
fi
agent_bin=$ZUD_DEMO_AGENT
ip link set lo up

work=$(mktemp -d /tmp/zud-demo.XXXXXX)
broker_pid=
# shellcheck disable=SC2317  # called by the trap
cleanup() {
  local pid
  for f in "$work/agent.pid" "$work/server.pid"; do
    if [ -s "$f" ]; then
      pid=$(cat "$f")
      kill -9 "$pid" 2>/dev/null || true
    fi
  done
  if [ -n "$broker_pid" ]; then
    kill "$broker_pid" 2>/dev/null || true
    wait "$broker_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
mqtt_port=$(free_port)
ws_port=$(free_port)

cat >"$work/mosquitto.conf" <<EOF
per_listener_settings false
persistence false
allow_anonymous true
log_dest stderr
listener $mqtt_port 127.0.0.1
protocol mqtt
listener $ws_port
protocol websockets
EOF
echo "== starting mosquitto: mqtt on 127.0.0.1:$mqtt_port (server side), ws on 127.0.0.1:$ws_port (agent side)"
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

cat >"$work/agent.json" <<EOF
{
  "url": "http://127.0.0.1:$ws_port",
  "agent_id": "demo-agent",
  "secret": "demo-secret"
}
EOF
chmod 0600 "$work/agent.json"

status=0
/usr/bin/python3 - "$repo" "$work" "$mqtt_port" "$agent_bin" <<'PYTHON' || status=$?
import json, os, signal, subprocess, sys, threading, time
import paho.mqtt.client as mqtt

repo, work, port, agent_bin = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
agent_id = "demo-agent"
base = f"zud/a/{agent_id}"
with open(os.path.join(work, "server.pid"), "w") as f:
    f.write(str(os.getpid()))

cond = threading.Condition()
status, inventory, results = [], [], {}

def on_message(client, userdata, msg):
    with cond:
        if msg.topic == base + "/status":
            status.append(msg.payload.decode())
        elif msg.topic == base + "/inv":
            inventory.append(json.loads(msg.payload))
        elif msg.topic == base + "/res":
            r = json.loads(msg.payload)
            if r.get("progress"):
                print(f"   progress of {r['id']}: {r.get('output_bytes', 0)} bytes so far")
            else:
                results[r["id"]] = r
        cond.notify_all()

def wait(pred, what, timeout=30):
    with cond:
        if not cond.wait_for(pred, timeout):
            sys.exit(f"demo: timed out waiting for {what}")

subscribed = threading.Event()
server = mqtt.Client(client_id="demo-server", protocol=mqtt.MQTTv311)
server.on_message = on_message
server.on_subscribe = lambda *a: subscribed.set()
server.connect("127.0.0.1", port)
server.subscribe(base + "/#", qos=1)
server.loop_start()
subscribed.wait(10)

def retained_status():
    got = threading.Event()
    seen = {}
    def on_msg(c, u, m):
        seen["payload"], seen["retain"] = m.payload.decode(), bool(m.retain)
        got.set()
    c = mqtt.Client(client_id="demo-viewer", protocol=mqtt.MQTTv311)
    c.on_message = on_msg
    c.connect("127.0.0.1", port)
    c.subscribe(base + "/status", qos=1)
    c.loop_start()
    got.wait(10)
    c.loop_stop()
    c.disconnect()
    return seen

print("== starting the agent: zud-agent run, /etc/zud-agent/agent.json only in its own mount namespace")
log = open(os.path.join(work, "agent.log"), "w")
agent = subprocess.Popen(
    [os.path.join(repo, "scripts/with-agent-config.sh"), os.path.join(work, "agent.json"),
     agent_bin, "run"],
    stdout=log, stderr=subprocess.STDOUT)
with open(os.path.join(work, "agent.pid"), "w") as f:
    f.write(str(agent.pid))

wait(lambda: status and inventory, "the agent's announcement")
print(f"== the agent announced itself on {base}/status: {status[-1]!r}")
seen = retained_status()
print(f"   a server connecting later still reads: {seen.get('payload')!r} (retained={seen.get('retain')})")
print(f"== inventory on {base}/inv:")
for k, v in inventory[-1].items():
    print(f"   {k:14} {v}")

def show(cmd_id, title):
    wait(lambda: cmd_id in results, f"the result of {cmd_id}")
    r = results[cmd_id]
    extra = f", error: {r['error']}" if r.get("error") else ""
    extra += ", output truncated" if r.get("truncated") else ""
    print(f"== result of {cmd_id} ({title}): exit code {r['exit_code']}{extra}")
    for line in r["output"].splitlines() or ["(no output)"]:
        print(f"   | {line}")

def send(payload):
    print(f"-> {base}/cmd: {json.dumps(payload)}")
    server.publish(base + "/cmd", json.dumps(payload), qos=1).wait_for_publish()

send({"id": "demo-1", "cmd": "uname -a"})
show("demo-1", "uname -a")
send({"id": "demo-2", "cmd": "tr a-z A-Z", "stdin": "hello from the server\nsecond line\n"})
show("demo-2", "a command reading standard input")
send({"id": "demo-3", "cmd": "for i in 1 2 3 4 5 6 7 8 9 10; do echo tick $i; sleep 1; done"})
time.sleep(3.5)
send({"id": "demo-3", "cancel": True})
show("demo-3", "a long command, cancelled after 3.5 s")

print("== killing the agent with SIGKILL (no goodbye; the broker publishes its last will)")
agent.kill()
agent.wait()
os.remove(os.path.join(work, "agent.pid"))
wait(lambda: status[-1] == "offline", "the broker's offline message")
print(f"== the broker published on {base}/status: {status[-1]!r}")
seen = retained_status()
print(f"   a server connecting later reads: {seen.get('payload')!r} (retained={seen.get('retain')})")
server.loop_stop()
server.disconnect()
PYTHON
rm -f "$work/server.pid"

echo "== the agent's log (standard output of zud-agent run)"
sed 's/^/   /' "$work/agent.log" 2>/dev/null || true
if [ "$status" -ne 0 ]; then
  echo "== demo failed; broker log:" >&2
  cat "$work/mosquitto.log" >&2
fi
exit "$status"
