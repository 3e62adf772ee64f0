"""The server side: an independent MQTT client that watches the agents' status and results and
sends them commands."""

import json
import re
import threading
import time

import paho.mqtt.client as mqtt

_RESULT_ID = re.compile(rb'^\{"id":"((?:[^"\\]|\\.)*)"')


class Server:
    def __init__(self, name, host, port, username=None, password=None):
        self.cond = threading.Condition()
        self.online = {}  # agent id -> times "online" arrived
        self.offline = {}  # agent id -> times "offline" arrived
        # command id -> [(time, payload size, exit code, DUP flag, subscriptions so far)]; the DUP
        # flag as the broker delivered it: the sender's (a copy it sent before without an
        # acknowledgement) or the broker's own redelivery to this client after its reconnection.
        self.results = {}
        self.progress = 0
        self.sent = {}  # command id -> time sent
        self.connected_at = []  # times a connection was made and the subscription granted
        # A persistent session: results that arrive while the server reconnects wait in its
        # queue at the broker; with a clean session the broker would drop them, although the
        # agent already has its acknowledgement.
        self.client = mqtt.Client(client_id=f"zud-server-{name}", clean_session=False)
        if username:
            self.client.username_pw_set(username, password)
        self.client.max_inflight_messages_set(0)  # no limit: a fan-out goes out at once
        self.client.reconnect_delay_set(min_delay=1, max_delay=1)
        self.client.on_connect = self._on_connect
        self.client.on_message = self._on_message
        self.client.on_subscribe = self._on_subscribe
        self.subscribed = False
        self.client.connect(host, port, keepalive=60)
        self.client.loop_start()
        self.wait(lambda: self.subscribed, 60, "server subscription")

    def _on_connect(self, client, userdata, flags, rc):
        if rc == 0:
            client.subscribe([("zud/a/+/status", 1), ("zud/a/+/res", 1)])

    def _on_subscribe(self, client, userdata, mid, granted):
        with self.cond:
            self.subscribed = True
            self.connected_at.append(time.time())
            self.cond.notify_all()

    def _on_message(self, client, userdata, msg):
        now = time.time()
        parts = msg.topic.split("/")
        if len(parts) != 4:
            return
        agent, kind = parts[2], parts[3]
        with self.cond:
            if kind == "status":
                target = self.online if msg.payload == b"online" else self.offline
                target.setdefault(agent, []).append(now)
            elif kind == "res":
                self._result(now, msg.payload, bool(msg.dup))
            self.cond.notify_all()

    def _result(self, now, payload, dup):
        # Progress reports are small; a final result may carry megabytes of output, so only its
        # head is parsed for the id and its tail for the exit code.
        if len(payload) < 4096:
            r = json.loads(payload)
            if r.get("progress"):
                self.progress += 1
                return
            cmd_id, exit_code = r["id"], r["exit_code"]
        else:
            m = _RESULT_ID.match(payload)
            cmd_id = json.loads(b'"' + m.group(1) + b'"')
            tail = payload[-200:].decode(errors="replace")
            m2 = re.search(r'"exit_code":(-?\d+)', tail)
            exit_code = int(m2.group(1)) if m2 else None
        self.results.setdefault(cmd_id, []).append(
            (now, len(payload), exit_code, dup, len(self.connected_at)))

    def wait(self, predicate, timeout, what=None):
        """Waits until predicate() holds (checked under the lock); False after the timeout,
        or an error naming `what` when given."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    if what:
                        raise RuntimeError(f"{what}: not done after {timeout:.0f} s")
                    return False
                self.cond.wait(min(left, 1.0))
        return True

    def online_since(self, t, agent_ids):
        with self.cond:
            return {a: min(x for x in self.online.get(a, []) if x >= t)
                    for a in agent_ids if any(x >= t for x in self.online.get(a, []))}

    def send(self, agent_id, cmd_id, command, **extra):
        payload = json.dumps(dict(id=cmd_id, cmd=command, **extra), separators=(",", ":"))
        with self.cond:
            self.sent[cmd_id] = time.time()
        self.client.publish(f"zud/a/{agent_id}/cmd", payload, qos=1)

    def repeats(self, cmd_ids):
        """Arrivals of final results after the first of their command: (marked DUP on the same
        connection of the server as the copy before, which only the sender can have sent again;
        marked DUP after the server reconnected, which may be the broker's redelivery; not
        marked DUP)."""
        resent = redelivered = other = 0
        with self.cond:
            for c in cmd_ids:
                arrivals = self.results.get(c, [])
                for before, r in zip(arrivals, arrivals[1:]):
                    if not r[3]:
                        other += 1
                    elif r[4] == before[4]:
                        resent += 1
                    else:
                        redelivered += 1
        return resent, redelivered, other

    def finals(self, cmd_ids):
        """For each command that got a final result: (first arrival, count, exit code, size)."""
        with self.cond:
            return {c: (self.results[c][0][0], len(self.results[c]), self.results[c][0][2],
                        self.results[c][0][1]) for c in cmd_ids if c in self.results}

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()
