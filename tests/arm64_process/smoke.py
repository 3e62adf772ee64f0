#!/usr/bin/python3
"""The arm64 agent at work under qemu-user: `qemu-aarch64-static zud-agent run` against a real
mosquitto, with a paho client in the server's place. It checks the version line, "online" and the
inventory, a command with standard input, a cancel, a full 4 MiB result with characters to
escape (the JSON writer's portable path) and a result that finishes while the broker is down
and arrives after its restart. Every result is compared to the byte.

    smoke.py AGENT EMULATOR VERSION-LINE

Runs as root: the broker, the agent and the client get a network namespace of their own with
only a loopback interface, and the agent its configuration in a private mount namespace
(scripts/with-agent-config.sh); nothing of the host changes. Exits 77 when not root.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import paho.mqtt.client as mqtt

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
AGENT_ID = "arm64-agent"
BASE = f"zud/a/{AGENT_ID}"
CAP = 4 * 1024 * 1024


def fail(text):
    print(f"FAIL: {text}", file=sys.stderr)
    sys.exit(1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def json_text(s):
    """A JSON string body as the agent writes it: <, > and & escaped too."""
    body = json.dumps(s, ensure_ascii=False)[1:-1]
    return body.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


class Broker:
    def __init__(self, work):
        self.mqtt_port, self.ws_port = free_port(), free_port()
        self.conf = os.path.join(work, "mosquitto.conf")
        self.log = os.path.join(work, "mosquitto.log")
        store = os.path.join(work, "store")
        os.makedirs(store)
        # Persistence keeps the server's session (and its queued results) across the restart.
        with open(self.conf, "w") as f:
            f.write(f"user root\nper_listener_settings false\nallow_anonymous true\n"
                    f"persistence true\npersistence_location {store}/\nautosave_interval 1\n"
                    f"log_dest stderr\nlistener {self.mqtt_port} 127.0.0.1\nprotocol mqtt\n"
                    f"listener {self.ws_port}\nprotocol websockets\n")
        self.process = None

    def start(self):
        before = os.path.getsize(self.log) if os.path.exists(self.log) else 0
        self.process = subprocess.Popen(["/usr/sbin/mosquitto", "-c", self.conf],
                                        stdout=subprocess.DEVNULL,
                                        stderr=open(self.log, "a"))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with open(self.log) as f:
                f.seek(before)
                if " running" in f.read():
                    return
            time.sleep(0.05)
        fail("mosquitto did not start")

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


class Server:
    """The server side: a persistent session (clean session off, QoS 1), so nothing published
    while the broker is away is lost for it."""

    def __init__(self, broker):
        self.cond = threading.Condition()
        self.status, self.inventory, self.results = [], [], {}
        self.client = mqtt.Client(client_id="arm64-smoke-server", clean_session=False,
                                  protocol=mqtt.MQTTv311)
        self.client.reconnect_delay_set(min_delay=1, max_delay=1)
        self.client.on_message = self.on_message
        subscribed = threading.Event()
        self.client.on_connect = lambda c, *a: c.subscribe(BASE + "/#", qos=1)
        self.client.on_subscribe = lambda *a: subscribed.set()
        self.client.connect("127.0.0.1", broker.mqtt_port)
        self.client.loop_start()
        if not subscribed.wait(10):
            fail("server subscription")

    def on_message(self, client, userdata, msg):
        with self.cond:
            if msg.topic == BASE + "/status":
                self.status.append(msg.payload.decode())
            elif msg.topic == BASE + "/inv":
                self.inventory.append(msg.payload.decode())
            elif msg.topic == BASE + "/res":
                payload = msg.payload.decode()
                r = json.loads(payload)
                if not r.get("progress"):
                    self.results.setdefault(r["id"], payload)
            self.cond.notify_all()

    def wait(self, pred, what, timeout):
        with self.cond:
            if not self.cond.wait_for(pred, timeout):
                fail(f"timed out waiting for {what}")

    def send(self, payload):
        self.client.publish(BASE + "/cmd", json.dumps(payload), qos=1).wait_for_publish(10)

    def result(self, cmd_id, timeout=60):
        self.wait(lambda: cmd_id in self.results, f"the result of {cmd_id}", timeout)
        return self.results[cmd_id]


def expect(what, got, want):
    if got != want:
        shown = (lambda s: s if len(s) < 300 else f"{s[:200]}... ({len(s)} bytes)")
        fail(f"{what}:\n got  {shown(got)}\n want {shown(want)}")


def main():
    agent, emulator, version_line = sys.argv[1:4]
    started = time.monotonic()
    r = subprocess.run([emulator, agent, "version"], capture_output=True, text=True, timeout=60)
    expect("version line", r.stdout, version_line + "\n")
    version = version_line.removeprefix("zud-agent ")

    work = tempfile.mkdtemp(prefix="zud-arm64-smoke-")
    broker = Broker(work)
    agent_process = None
    agent_log = os.path.join(work, "agent.log")
    try:
        broker.start()
        server = Server(broker)
        config = os.path.join(work, "agent.json")
        with open(config, "w") as f:
            json.dump({"url": f"http://127.0.0.1:{broker.ws_port}", "agent_id": AGENT_ID,
                       "secret": "s3cret"}, f)
        os.chmod(config, 0o600)
        agent_process = subprocess.Popen(
            [os.path.join(REPO, "scripts/with-agent-config.sh"), config, emulator, agent, "run"],
            stdout=open(agent_log, "w"), stderr=subprocess.STDOUT)

        # Online and inventory.
        server.wait(lambda: server.status and server.inventory, "online and inventory", 60)
        expect("status", server.status, ["online"])
        inventory = json.dumps({"agent_version": version, "hostname": socket.gethostname(),
                                "kernel": os.uname().release}, separators=(",", ":"))
        expect("inventory", server.inventory, [inventory])

        # A command with standard input; its round trip as the server sees it.
        t = time.monotonic()
        server.send({"id": "stdin", "cmd": "cat; echo", "stdin": "zwei Zeilen\nü€"})
        expect("stdin result", server.result("stdin"),
               '{"id":"stdin","output":"zwei Zeilen\\nü€\\n","exit_code":0}')
        round_trip = time.monotonic() - t

        # A cancel of a running command.
        marker = os.path.join(work, "started")
        server.send({"id": "long", "cmd": f"echo begun; touch {marker}; exec sleep 120"})
        deadline = time.monotonic() + 30
        while not os.path.exists(marker) and time.monotonic() < deadline:
            time.sleep(0.05)
        server.send({"id": "long", "cancel": True})
        expect("cancelled result", server.result("long"),
               '{"id":"long","output":"begun\\n","exit_code":-1}')

        # 4 MiB of output, cut at the cap, full of characters the JSON writer escapes.
        line = '<a href="x">R&D</a>\t\\ ü\n'
        t = time.monotonic()
        server.send({"id": "big", "cmd": f"yes '{line[:-1]}' | head -c 5000000"})
        # A character cut at the cap becomes U+FFFD, as decode's replacement does.
        raw = (line * (CAP // len(line.encode()) + 1)).encode()[:CAP].decode(errors="replace")
        expect("4 MiB result", server.result("big", 180),
               '{"id":"big","output":"' + json_text(raw) + '","exit_code":0,"truncated":true}')
        big_time = time.monotonic() - t

        # A command that finishes while the broker is down: its result arrives after the restart.
        marker = os.path.join(work, "across")
        server.send({"id": "across", "cmd": f"touch {marker}; sleep 4; echo done"})
        deadline = time.monotonic() + 30
        while not os.path.exists(marker) and time.monotonic() < deadline:
            time.sleep(0.05)
        broker.stop()
        finished = 'msg="command finished" id=across exit=0'
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with open(agent_log) as f:
                if finished in f.read():
                    break
            time.sleep(0.1)
        else:
            fail("the command did not finish while the broker was down")
        time.sleep(2)
        t = time.monotonic()
        broker.start()
        expect("result across the restart", server.result("across", 150),
               '{"id":"across","output":"done\\n","exit_code":0}')
        restart_time = time.monotonic() - t

        print(f"arm64 smoke under {os.path.basename(emulator)}: round trip {round_trip * 1000:.0f} ms "
              f"(command with standard input), 4 MiB result in {big_time:.1f} s, "
              f"result {restart_time:.1f} s after the broker's restart, "
              f"{time.monotonic() - started:.1f} s in all")
    except SystemExit:
        if os.path.exists(agent_log):
            with open(agent_log) as f:
                sys.stderr.write("agent log:\n" + f.read()[-4000:])
        raise
    finally:
        if agent_process:
            agent_process.kill()
            agent_process.wait()
        if broker.process and broker.process.poll() is None:
            broker.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("needs root (network and mount namespaces)", file=sys.stderr)
        sys.exit(77)
    if not os.environ.get("ZUD_SMOKE_NETNS"):
        os.environ["ZUD_SMOKE_NETNS"] = "1"
        os.execvp("unshare", ["unshare", "-n", sys.executable, os.path.abspath(__file__)]
                  + sys.argv[1:])
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    main()
