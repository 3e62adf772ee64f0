#!/usr/bin/python3
"""Fault soak of `zud-agent run`: the real agent against mosquitto while a server-side client sends
commands at random and a fault injector breaks the link, the broker and the proxy in turn.

Started by scripts/soak.sh inside a private network namespace (loopback only); see there for the
options. Checks and prints: every command the agent acknowledged or started got final results
(by id; duplicates allowed) whose output, exit code and truncated flag are what that command
must produce, no progress report after a final result, the longest time from a dead link to the
agent's "connection lost", that results get through slow and trickling links, the agent's peak
memory and thread count, and no crash.
"""

import argparse
import json
import os
import random
import re
import signal
import subprocess
import sys
import threading
import time

AGENT_ID = "soak-agent"
BASE = f"zud/a/{AGENT_ID}"
# The agent notices a dead link within keep-alive (30 s) + ping timeout (10 s) + one check (5 s).
DETECT_LIMIT_S = 45
# A fault that should be noticed lasts past that limit.
DEAD_LINK_S = 50
# A result not in this long after its command finished (counted from the agent's last connect
# when that came later, and only while it is connected) is lost: attempts come every 35 s.
DELIVERY_LIMIT_S = 80
# In the last this many seconds of the faults only quick commands are sent, so that the wait
# for the last results is short.
QUICK_ONLY_S = 45
# The wait for the last results ends at the latest after this; it normally ends within seconds.
DRAIN_LIMIT_S = 300
# How long a fault of each kind usually lasts: one is started at random only while it fits
# before the end of the run.
FAULT_TYPICAL_S = {"loss": 15, "slow": 15, "stop": 20, "restart": 5, "proxy": 5,
                   "blackhole": DEAD_LINK_S, "stall": DEAD_LINK_S + 5,
                   "resend": 2 * DEAD_LINK_S + 5,
                   "slow_uplink": 180, "trickle": 120, "agent_restart": 10}
# Faults only run when --faults names them: each holds a result for minutes (the full test tier
# runs them).
SELECTABLE_ONLY = {"slow_uplink", "trickle"}
# slow_uplink: the agent's direction limited to this for this long while a 4 MB result goes out.
SLOW_UPLINK_BYTES_S, SLOW_UPLINK_S, SLOW_UPLINK_RESULT = 50_000, 180, 4_000_000
# trickle: the broker's direction limited to this while 2 MiB of standard input comes in.
TRICKLE_BYTES_S, TRICKLE_S, TRICKLE_STDIN = 40_000, 120, 2 * 1048576
OUTPUT_CAP = 4194304
CMD_TOPIC = BASE + "/cmd"
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "runtime error:", "WARNING: ThreadSanitizer",
                   "ERROR: LeakSanitizer")


def log(text):
    print(f"[{time.strftime('%H:%M:%S')}] {text}", flush=True)


def sh(*args, check=True):
    return subprocess.run(args, check=check, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def wait_for_port(port, timeout=10.0):
    import socket
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return True
        time.sleep(0.05)
    return False


class AckLog:
    """Which commands the agent acknowledged, by id, read from the broker's log line by line.

    The broker names the server's packet id of each message it receives and the agent's packet
    id of each copy it sends on; `resolve` maps the server's packet id to what was sent (a command
    id, or ("cancel", id)). A message reaches the agent only while it is subscribed on its current
    connection; the broker sends each connection's messages in the order it routed them (a queue
    when too many are in flight), and a clean session drops what is left when the connection
    ends. A PUBACK from the agent for a copy marks its command as acknowledged."""

    def __init__(self, resolve):
        self.resolve = resolve
        self.subscribed = False
        self.queue = []  # routed to the agent's session, not sent yet
        self.inflight = {}  # the agent's packet id -> what was sent
        self.acked = set()
        self.seen = set()  # everything the broker received from the server
        self.errors = []

    def feed(self, line):
        """Takes one line; False when it names a packet of the server not known yet (the
        caller offers it again later)."""
        m = re.search(r"Received PUBLISH from soak-server \(d\d, q\d, r\d, m(\d+), '([^']*)'", line)
        if m and m.group(2) == CMD_TOPIC:
            what = self.resolve(int(m.group(1)))
            if what is None:
                return False
            self.seen.add(what)
            if self.subscribed:
                self.queue.append(what)
            return True
        if re.search(rf"New client connected from .* as {AGENT_ID} \(", line) or re.search(
                rf"(Client {AGENT_ID} (disconnected|closed its connection|has exceeded timeout"
                rf"|already connected)|Socket error on client {AGENT_ID}\b)", line):
            # A new connection, or the end of one: the clean session's messages are gone.
            self.subscribed = False
            self.queue.clear()
            self.inflight.clear()
            return True
        if f"Received SUBSCRIBE from {AGENT_ID}" in line:
            self.subscribed = True
            return True
        m = re.search(rf"Sending PUBLISH to {AGENT_ID} \(d(\d), q1, r\d, m(\d+), '([^']*)'", line)
        if m and m.group(3) == CMD_TOPIC:
            mid = int(m.group(2))
            if m.group(1) == "0":
                if self.queue:
                    self.inflight[mid] = self.queue.pop(0)
                else:
                    self.errors.append(f"message m{mid} to the agent was never routed: {line.strip()}")
            return True
        m = re.search(rf"Received PUBACK from {AGENT_ID} \(Mid: (\d+)", line)
        if m and int(m.group(1)) in self.inflight:
            self.acked.add(self.inflight.pop(int(m.group(1))))
        return True

    def pending(self):
        """Routed to the agent's current connection and not acknowledged yet."""
        return set(self.queue) | set(self.inflight.values())

    def acked_commands(self):
        return {w for w in self.acked if isinstance(w, str)}


class BrokerLog:
    """Feeds the broker's log to an AckLog as it grows."""

    def __init__(self, path, resolve):
        self.path = path
        self.acks = AckLog(resolve)
        self.offset = 0
        self.retries = 0
        self.lock = threading.Lock()

    def snapshot(self):
        """After reading what is new: (pending, acknowledged commands, seen), copies."""
        with self.lock:
            a = self.update()
            return a.pending(), a.acked_commands(), set(a.seen)

    def update(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except OSError:
            return self.acks
        for raw in data.splitlines(keepends=True):
            if not raw.endswith(b"\n"):
                break  # the rest of the line is still being written
            line = raw.decode(errors="replace")
            if not self.acks.feed(line):
                # Sent just now, its packet id not recorded yet; given up on after a few rounds.
                self.retries += 1
                if self.retries < 10:
                    break
                self.acks.errors.append(f"unknown packet of the server: {line.strip()}")
            self.retries = 0
            self.offset += len(raw)
        return self.acks


def expected_result(kind, n=0, stdin_size=0):
    """What a command of this kind must produce: a list of acceptable (output, exit code,
    truncated) triples."""
    if kind == "short":
        return [(f"short-{n}\n", 0, False)]
    if kind == "long":
        return [(f"long-{n}\n", 0, False)]
    if kind == "progress":
        return [("".join(f"tick {i}\n" for i in range(35)), 0, False)]
    if kind == "big":  # 5,000,000 bytes offered
        return [("\0" * OUTPUT_CAP, 0, True)]
    if kind == "cancel":  # killed by its cancel, or run in full when no cancel reached it
        return [("", -1, False), ("", 0, False)]
    if kind == "slow_uplink":
        return [("a" * SLOW_UPLINK_RESULT, 0, False)]
    if kind == "trickle":
        return [(f"{stdin_size}\n", 0, False)]
    if kind == "after":
        return [(f"after-{n}\n", 0, False)]
    raise ValueError(kind)


def mismatch(expected, result, interrupted=False):
    """Why a final result is not one its command may produce; None when it is. A command the
    agent was killed in may also end with exit code -1, an error and a part of its output."""
    out, code, trunc = result.get("output", ""), result.get("exit_code"), \
        bool(result.get("truncated", False))
    if (out, code, trunc) in expected:
        return None
    if interrupted and code == -1 and result.get("error") and any(
            e[0].startswith(out) for e in expected):
        return None
    want = expected[0]
    return (f"output {len(out)} bytes {out[:24]!r}, exit {code}, truncated {trunc}; "
            f"expected {len(want[0])} bytes {want[0][:24]!r}, exit {want[1]}, truncated {want[2]}")


def account(ids, expected, finals, interrupted=frozenset()):
    """Every command in `ids` (acknowledged or started by the agent) needs final results, each of
    them one its command may produce. Returns [(id, why)] for each that has not, in id order."""
    problems = []
    for cid in sorted(ids):
        want = expected.get(cid)
        if want is None:
            problems.append((cid, "not a command the server sent"))
            continue
        results = finals.get(cid, [])
        if not results:
            problems.append((cid, "no final result"))
            continue
        why = next((w for w in (mismatch(want, r, cid in interrupted) for r in results) if w), None)
        if why:
            problems.append((cid, why))
    return problems


class Verdict:
    """The soak's accounting at its end: every command the agent acknowledged (by the broker's
    log) or started (by its own log) is answered with results its command may produce, or named
    as lost. Lost counts every one of them: no result (unsettled included) or a wrong one."""

    def __init__(self, acked, started, expected, finals, interrupted=frozenset()):
        ids = set(acked) | set(started)
        self.problems = account(ids, expected, finals, interrupted)
        self.lost = [cid for cid, _ in self.problems]
        self.unsettled = [cid for cid, why in self.problems if why == "no final result"]
        self.wrong = [cid for cid, why in self.problems if why != "no final result"]
        self.not_run = sorted(set(acked) - set(started))
        self.duplicates = sum(max(0, len(finals.get(c, [])) - 1) for c in ids)

    def lines(self):
        out = [f"lost {cid}: {why}" for cid, why in self.problems[:30]]
        if len(self.problems) > 30:
            out.append(f"... and {len(self.problems) - 30} more lost")
        if self.not_run:
            out.append(f"acknowledged by the agent, never started: {' '.join(self.not_run[:20])}")
        return out

    def ok(self):
        return not self.problems


class Broker:
    """mosquitto with persistence, so the server client's queued messages survive a restart."""

    def __init__(self, work, mqtt_port, ws_port):
        self.work, self.mqtt_port, self.ws_port = work, mqtt_port, ws_port
        self.conf = os.path.join(work, "mosquitto.conf")
        with open(self.conf, "w") as f:
            f.write(f"per_listener_settings false\npersistence true\n"
                    f"persistence_location {work}/\nautosave_interval 5\n"
                    f"allow_anonymous true\nlog_dest file {work}/mosquitto.log\nuser root\n"
                    f"log_type all\n"
                    f"max_queued_messages 100000\n"
                    f"listener {mqtt_port} 127.0.0.1\nprotocol mqtt\n"
                    f"listener {ws_port}\nprotocol websockets\n")
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(["/usr/sbin/mosquitto", "-c", self.conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for_port(self.mqtt_port) or not wait_for_port(self.ws_port):
            sys.exit("soak: mosquitto did not start")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()  # SIGTERM: mosquitto saves its persistence file
            self.proc.wait(10)


class Proxy:
    """tinyproxy (HTTP CONNECT) between the agent and the broker."""

    def __init__(self, work, port):
        self.port = port
        self.conf = os.path.join(work, "tinyproxy.conf")
        with open(self.conf, "w") as f:
            f.write(f"Port {port}\nListen 127.0.0.1\nTimeout 600\nMaxClients 50\n"
                    f"LogLevel Error\nLogFile \"{work}/tinyproxy.log\"\nUser root\nGroup root\n")
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(["tinyproxy", "-d", "-c", self.conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for_port(self.port):
            sys.exit("soak: tinyproxy did not start")

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)


class Agent:
    """`zud-agent run` in its own mount namespace; its log lines are read as they come."""

    def __init__(self, repo, work, binary, env):
        # The result spool lives on across the agent's restarts, as on a host.
        state = os.path.join(work, "state")
        os.makedirs(state, mode=0o700, exist_ok=True)
        self.argv = [os.path.join(repo, "scripts/with-agent-config.sh"), "--state", state,
                     os.path.join(work, "agent.json"), binary, "run"]
        self.env = env
        self.lines = []  # (monotonic time, line)
        self.lost_at = []  # monotonic times of "connection lost"
        self.connected_at = []
        self.started = {}  # id -> monotonic time of "command started"
        self.finished = {}  # id -> monotonic time of "command finished"
        self.idle_since = time.monotonic()  # when the agent last had no command running
        self.sanitizer = []
        self.peak_rss_kib = 0
        self.peak_threads = 0
        self.lock = threading.Lock()
        self.logfile = open(os.path.join(work, "agent.log"), "w")
        self.start()

    def start(self):
        self.proc = subprocess.Popen(self.argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     env=self.env)
        self.reader = threading.Thread(target=self._read, args=(self.proc,), daemon=True)
        self.reader.start()
        threading.Thread(target=self._sample, args=(self.proc,), daemon=True).start()

    def kill(self):
        """SIGKILL (the script execs the agent): returns the commands it was running."""
        self.proc.kill()
        self.proc.wait(10)
        self.reader.join(5)
        with self.lock:
            self.lost_at.append(time.monotonic())
            return set(self.started) - set(self.finished)

    def _read(self, proc):
        for raw in proc.stdout:
            line = raw.decode(errors="replace")
            now = time.monotonic()
            self.logfile.write(line)
            self.logfile.flush()
            with self.lock:
                self.lines.append((now, line))
                if 'msg="connection lost' in line:
                    self.lost_at.append(now)
                elif 'msg="connected to zud server"' in line:
                    self.connected_at.append(now)
                if 'msg="command started"' in line:
                    m = re.search(r"\bid=(\S+)", line)
                    if m:
                        self.started.setdefault(m.group(1).strip('"'), now)
                elif 'msg="command finished"' in line:
                    m = re.search(r"\bid=(\S+)", line)
                    if m:
                        self.finished.setdefault(m.group(1).strip('"'), now)
                        if self.started.keys() <= self.finished.keys():
                            self.idle_since = now
                if any(mark in line for mark in SANITIZER_MARKS):
                    self.sanitizer.append(line.strip())

    def _sample(self, proc):
        path = f"/proc/{proc.pid}/status"
        while proc.poll() is None:
            try:
                with open(path) as f:
                    status = f.read()
            except OSError:
                break
            hwm = re.search(r"^VmHWM:\s+(\d+)", status, re.M)
            threads = re.search(r"^Threads:\s+(\d+)", status, re.M)
            with self.lock:
                if hwm:
                    self.peak_rss_kib = max(self.peak_rss_kib, int(hwm.group(1)))
                if threads:
                    self.peak_threads = max(self.peak_threads, int(threads.group(1)))
            time.sleep(0.1)

    def commands(self):
        """Copies of (started, finished, idle_since)."""
        with self.lock:
            return dict(self.started), dict(self.finished), self.idle_since

    def last_connected(self):
        with self.lock:
            return self.connected_at[-1] if self.connected_at else None

    def connected(self):
        with self.lock:
            return bool(self.connected_at) and (
                not self.lost_at or self.connected_at[-1] > self.lost_at[-1])

    def lost_since(self, t):
        with self.lock:
            return next((x for x in self.lost_at if x >= t), None)


class Server:
    """The server side: sends commands, records every progress report and final result."""

    def __init__(self, port):
        import paho.mqtt.client as mqtt
        self.lock = threading.Lock()
        self.sent = {}  # id -> (kind, monotonic time sent)
        self.expected = {}  # id -> acceptable (output, exit code, truncated) triples
        self.mids = {}  # the server's packet id -> command id, or ("cancel", id)
        self.finals = {}  # id -> [final result]
        self.final_at = {}  # id -> monotonic time of the first final result
        self.progress_after_final = []
        self.client = mqtt.Client(client_id="soak-server", clean_session=False,
                                  protocol=mqtt.MQTTv311)
        self.client.on_message = self._on_message
        self.client.on_connect = lambda c, u, f, rc: c.subscribe(BASE + "/res", qos=1)
        self.client.reconnect_delay_set(1, 2)
        self.client.connect("127.0.0.1", port, keepalive=20)
        self.client.loop_start()

    def _on_message(self, client, userdata, msg):
        try:
            r = json.loads(msg.payload)
        except ValueError:
            return
        with self.lock:
            cid = r.get("id", "")
            if r.get("progress"):
                if cid in self.finals:
                    self.progress_after_final.append(cid)
            else:
                self.finals.setdefault(cid, []).append(r)
                self.final_at.setdefault(cid, time.monotonic())

    def send(self, payload, kind=None, expected=None):
        cid = payload["id"]
        if kind:
            with self.lock:
                self.sent[cid] = (kind, time.monotonic())
                self.expected[cid] = expected
        info = self.client.publish(CMD_TOPIC, json.dumps(payload), qos=1)
        with self.lock:
            self.mids[info.mid] = ("cancel", cid) if payload.get("cancel") else cid

    def resolve(self, mid):
        with self.lock:
            return self.mids.get(mid)

    def final_count(self, cid):
        with self.lock:
            return len(self.finals.get(cid, []))

    def results(self):
        """Copies of (expected, finals, first final's time)."""
        with self.lock:
            return dict(self.expected), {c: list(r) for c, r in self.finals.items()}, \
                dict(self.final_at)

    def sent_commands(self):
        with self.lock:
            return dict(self.sent)


COMMANDS = [
    # kind, weight, command text ("cancel": a long one, cancelled once it has been seen running)
    ("short", 50, "echo short-{n}"),
    ("long", 15, "sleep {s}; echo long-{n}"),
    ("progress", 5, "i=0; while [ $i -lt 35 ]; do echo tick $i; i=$((i+1)); sleep 1; done"),
    ("big", 10, "head -c 5000000 /dev/zero"),
    ("cancel", 20, "sleep 60"),
]
# The agent runs one command at a time; no new command is sent while this many may still be
# waiting or running there, so the queue, and the wait for the last results, stay short.
MAX_OUTSTANDING = 3
# A command the broker's log does not show yet this long after it was sent went nowhere.
UNSEEN_S = 10
# A cancel still running this long after the last cancel was sent gets another one (the last
# may have been sent while the agent was offline).
CANCEL_AGAIN_S = 10


def outstanding(server, agent, acks, now):
    """Commands that may still be waiting in the agent's queue or running there: started and not
    finished, acknowledged and not finished, or on their way to the agent's current connection
    (or not in the broker's log yet). Nothing here assumes an order."""
    started, finished, _ = agent.commands()
    pending, acked, seen = acks.snapshot()
    out = []
    for cid, (_, sent_at) in server.sent_commands().items():
        if cid in finished:
            continue
        if cid in started or cid in acked or cid in pending or (
                cid not in seen and now - sent_at < UNSEEN_S):
            out.append(cid)
    return out


class Commands:
    """The server's side of the traffic: new commands at random while `sending`, and the cancels
    for the "cancel" ones, sent only once the agent has started them (a cancel for a command that
    is still waiting is ignored by the agent, which then runs it in full)."""

    def __init__(self, server, agent, acks, rng):
        self.server, self.agent, self.acks, self.rng = server, agent, acks, rng
        self.sending = threading.Event()
        self.sending.set()
        self.quick_from = float("inf")  # from then on, no command that takes long
        self.stop = threading.Event()
        self.cancels = {}  # id -> time the next cancel is due, None until seen running
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        n = 0
        next_send = time.monotonic()
        kinds = [c[0] for c in COMMANDS]
        weights = [c[1] for c in COMMANDS]
        texts = {c[0]: c[2] for c in COMMANDS}
        while not self.stop.wait(0.2):
            now = time.monotonic()
            self._cancel(now)
            # Nothing is sent while the agent is offline: with its clean session it would never
            # see the command.
            if not self.sending.is_set() or now < next_send or not self.agent.connected():
                continue
            if len(outstanding(self.server, self.agent, self.acks, now)) >= MAX_OUTSTANDING:
                continue
            kind = self.rng.choices(kinds, weights)[0]
            if now >= self.quick_from and kind in ("long", "progress", "cancel"):
                kind = "short"
            n += 1
            cid = f"c{n:05d}-{kind}"
            self.server.send({"id": cid, "cmd": texts[kind].format(n=n, s=self.rng.randint(2, 12))},
                             kind, expected_result(kind, n))
            if kind == "cancel":
                self.cancels[cid] = None
            next_send = now + self.rng.uniform(0.5, 3.0)

    def _cancel(self, now):
        started, finished, _ = self.agent.commands()
        waiting = set(outstanding(self.server, self.agent, self.acks, now))
        for cid, due in list(self.cancels.items()):
            if cid in finished or (cid not in started and cid not in waiting):
                del self.cancels[cid]
            elif due is None:
                if cid in started:
                    self.cancels[cid] = started[cid] + self.rng.uniform(1, 3)
            elif now >= due:
                self.server.send({"id": cid, "cancel": True})
                self.cancels[cid] = now + CANCEL_AGAIN_S

    def end(self):
        self.stop.set()
        self.thread.join()


class Faults:
    def __init__(self, broker, proxy, agent, server, ws_port, rng):
        self.broker, self.proxy, self.agent, self.server = broker, proxy, agent, server
        self.ws_port, self.rng = ws_port, rng
        self.count = 0
        self.detect = []  # seconds from a dead link to "connection lost"
        self.missed = 0  # dead links the agent did not notice in time
        self.link_failures = []  # results that did not get through a slow or trickling link
        self.interrupted = set()  # commands running when the agent was killed

    def _nft(self, rule, direction=None):
        """The rule on the link to the broker, both ways; with a direction ("up": from the agent
        towards the broker, "down": back) on that one only, and each packet met once."""
        sh("nft", "flush", "ruleset")
        if rule:
            sh("nft", "add", "table", "inet", "soak")
            hooks = ("output",) if direction else ("input", "output")
            matches = {"up": ("dport",), "down": ("sport",), None: ("dport", "sport")}[direction]
            for hook in hooks:
                sh("nft", "add", "chain", "inet", "soak", hook,
                   f"{{ type filter hook {hook} priority 0; }}")
                for port_match in matches:
                    sh("nft", "add", "rule", "inet", "soak", hook, "tcp", port_match,
                       str(self.ws_port), *rule.split())

    def _wait_results(self, ids, limit_s):
        """Waits until every id has a final result or the limit passes; returns the missing."""
        end = time.monotonic() + limit_s
        while time.monotonic() < end and any(self.server.final_count(c) == 0 for c in ids):
            time.sleep(0.5)
        return [c for c in ids if self.server.final_count(c) == 0]

    def _slow_uplink(self):
        """A 4 MB result over an uplink of 50 kB/s (about 80 s for one write): it must arrive
        while the link is that slow."""
        self._wait_connected()
        self._nft(f"limit rate over {SLOW_UPLINK_BYTES_S // 1000} kbytes/second "
                  f"burst {SLOW_UPLINK_BYTES_S // 1000} kbytes drop", "up")
        cid = f"slow-uplink-{self.count}"
        start = time.monotonic()
        self.server.send({"id": cid, "cmd": f"head -c {SLOW_UPLINK_RESULT} /dev/zero | tr '\\0' a"},
                         "slow_uplink", expected_result("slow_uplink"))
        missing = self._wait_results([cid], SLOW_UPLINK_S)
        self._nft(None)
        self._link_result("slow_uplink", missing, start)

    def _trickle(self):
        """The broker's direction trickles while a command with 2 MiB of standard input comes
        in, then a small command: both must run and be answered while the link is that slow."""
        self._wait_connected()
        self._nft(f"limit rate over {TRICKLE_BYTES_S // 1000} kbytes/second "
                  f"burst {TRICKLE_BYTES_S // 1000} kbytes drop", "down")
        big, after = f"trickle-{self.count}", f"trickle-{self.count}-after"
        start = time.monotonic()
        self.server.send({"id": big, "cmd": "wc -c", "stdin": "x" * TRICKLE_STDIN}, "trickle",
                         expected_result("trickle", stdin_size=TRICKLE_STDIN))
        self.server.send({"id": after, "cmd": f"echo after-{self.count}"}, "after",
                         expected_result("after", self.count))
        missing = self._wait_results([big, after], TRICKLE_S)
        self._nft(None)
        self._link_result("trickle", missing, start)

    def _link_result(self, what, missing, start):
        if missing:
            self.link_failures.append(f"{what}: no result within the fault for {' '.join(missing)}")
            log(f"{what}: no result for {' '.join(missing)} while the link was slow")
        else:
            log(f"{what}: answered after {time.monotonic() - start:.0f} s")

    def _agent_restart(self):
        """SIGKILL at a random moment, started again a few seconds later."""
        time.sleep(self.rng.uniform(0, 10))
        running = self.agent.kill()
        # Commands running then, and those waiting for their turn, are answered by the next
        # process with exit code -1 and an error.
        _, finals, _ = self.server.results()
        self.interrupted |= running | (set(self.server.sent_commands()) - set(finals))
        log(f"agent killed while running {' '.join(sorted(running)) or 'nothing'}")
        time.sleep(self.rng.uniform(2, 5))
        self.agent.start()

    def _wait_connected(self, timeout=30):
        end = time.monotonic() + timeout
        while not self.agent.connected() and time.monotonic() < end:
            time.sleep(0.2)

    def _dead(self, what, start, end_fault):
        """A fault after which the agent must notice a dead link: measure when it does."""
        was_connected = self.agent.connected()
        start_t = time.monotonic()
        start()
        # Held until the agent notices (and a little longer, so that it meets the dead link
        # when it tries to reconnect), or for DEAD_LINK_S.
        deadline = start_t + DEAD_LINK_S
        while time.monotonic() < deadline:
            noticed = self.agent.lost_since(start_t)
            if noticed is not None:
                deadline = min(deadline, noticed + 3)
            time.sleep(0.2)
        lost = self.agent.lost_since(start_t)
        end_fault()
        if was_connected:
            if lost is not None:
                self.detect.append(lost - start_t)
                log(f"{what}: connection lost noticed after {lost - start_t:.1f} s")
            else:
                self.missed += 1
                log(f"{what}: not noticed within {DEAD_LINK_S} s")

    def _stall(self):
        """The link dies while the agent is writing a big result (~24 MiB of JSON): throttled
        first so that the write is still under way when every packet starts to be dropped."""
        self._wait_connected()
        self._nft("limit rate over 256 kbytes/second drop")
        cid = f"stall-{self.count}"
        self.server.send({"id": cid, "cmd": "head -c 5000000 /dev/zero"}, "big",
                         expected_result("big"))
        end = time.monotonic() + 60
        while cid not in self.agent.finished and time.monotonic() < end:
            time.sleep(0.1)
        time.sleep(1)
        self._dead("link dead during a write", lambda: self._nft("drop"), lambda: self._nft(None))

    def run_one(self, kind):
        self.count += 1
        if kind == "loss":
            pct = self.rng.choice([10, 25, 40])
            secs = self.rng.randint(8, 15)
            log(f"fault {self.count}: {pct}% packet loss for {secs} s")
            self._nft(f"numgen random mod 100 < {pct} drop")
            time.sleep(secs)
            self._nft(None)
        elif kind == "slow":
            secs = self.rng.randint(8, 15)
            log(f"fault {self.count}: link limited to 64 KiB/s for {secs} s")
            self._nft("limit rate over 64 kbytes/second drop")
            time.sleep(secs)
            self._nft(None)
        elif kind == "blackhole":
            log(f"fault {self.count}: black-holed link (packets dropped, nothing closed)")
            self._wait_connected()
            self._dead("black hole", lambda: self._nft("drop"), lambda: self._nft(None))
        elif kind == "stall":
            log(f"fault {self.count}: link dies in the middle of a big result")
            self._stall()
        elif kind == "resend":
            # As "stall", then the link dies again once the broker has the big result again and
            # the agent's subscription (the broker's answers are on their way back).
            log(f"fault {self.count}: link dies again right after the reconnect that resends "
                f"a big result")
            log_path = os.path.join(self.broker.work, "mosquitto.log")
            offset = os.path.getsize(log_path)
            self._stall()
            end = time.monotonic() + 30
            while time.monotonic() < end:
                with open(log_path, errors="replace") as f:
                    f.seek(offset)
                    if f"Received SUBSCRIBE from {AGENT_ID}" in f.read():
                        break
                time.sleep(0.05)
            self._dead("link dead right after a reconnect", lambda: self._nft("drop"),
                       lambda: self._nft(None))
        elif kind == "stop":
            # Shorter than the keep-alive: the connection may survive the pause.
            secs = self.rng.randint(10, 20)
            log(f"fault {self.count}: broker stopped (SIGSTOP) for {secs} s")
            pid = self.broker.proc.pid
            os.kill(pid, signal.SIGSTOP)
            time.sleep(secs)
            os.kill(pid, signal.SIGCONT)
        elif kind == "restart":
            log(f"fault {self.count}: broker restarted")
            self.broker.stop()
            time.sleep(self.rng.uniform(1, 5))
            self.broker.start()
        elif kind == "slow_uplink":
            log(f"fault {self.count}: uplink limited to {SLOW_UPLINK_BYTES_S // 1000} kB/s while a "
                f"{SLOW_UPLINK_RESULT // 1000000} MB result is delivered")
            self._slow_uplink()
        elif kind == "trickle":
            log(f"fault {self.count}: broker's direction limited to {TRICKLE_BYTES_S // 1000} kB/s "
                f"while {TRICKLE_STDIN // 1048576} MiB of standard input and a small command come")
            self._trickle()
        elif kind == "agent_restart":
            log(f"fault {self.count}: agent killed (SIGKILL) and started again")
            self._agent_restart()
        elif kind == "proxy":
            log(f"fault {self.count}: proxy killed")
            self.proxy.kill()
            time.sleep(self.rng.uniform(1, 5))
            self.proxy.start()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repo", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--agent", required=True)
    ap.add_argument("--minutes", type=float, default=2.5)
    ap.add_argument("--no-proxy", action="store_true")
    ap.add_argument("--seed", type=int, default=None)
    # The fixed faults at the start, e.g. "stall,blackhole,stall,blackhole" to replay one sequence.
    ap.add_argument("--faults", default=None)
    a = ap.parse_args()
    if a.faults and not set(a.faults.split(",")) <= set(FAULT_TYPICAL_S):
        sys.exit(f"soak: --faults takes {','.join(FAULT_TYPICAL_S)}")

    seed = a.seed if a.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    log(f"seed {seed}")
    import socket

    def free_port():
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            return s.getsockname()[1]

    mqtt_port, ws_port, proxy_port = free_port(), free_port(), free_port()
    # The broker gets an address of its own: the agent never takes a proxy to the local host.
    sh("ip", "addr", "add", "10.77.0.1/32", "dev", "lo")
    broker = Broker(a.work, mqtt_port, ws_port)
    broker.start()
    proxy = Proxy(a.work, proxy_port)
    env = dict(os.environ)
    if not a.no_proxy:
        proxy.start()
        env["HTTP_PROXY"] = f"http://127.0.0.1:{proxy_port}"
    with open(os.path.join(a.work, "agent.json"), "w") as f:
        json.dump({"url": f"http://10.77.0.1:{ws_port}", "agent_id": AGENT_ID,
                   "secret": "soak-secret"}, f)
    os.chmod(os.path.join(a.work, "agent.json"), 0o600)

    server = Server(mqtt_port)
    agent = Agent(a.repo, a.work, a.agent, env)
    end = time.monotonic() + 60
    while not agent.connected() and time.monotonic() < end:
        time.sleep(0.1)
    if not agent.connected():
        sys.exit("soak: the agent did not connect")

    acks = BrokerLog(os.path.join(a.work, "mosquitto.log"), server.resolve)
    commands = Commands(server, agent, acks, rng)

    faults = Faults(broker, proxy, agent, server, ws_port, rng)
    # Every kind but the idle black hole once, in a fixed order, whatever the length of the run;
    # then kinds at random (the idle black hole among them) while one still fits in the time.
    # The kinds in SELECTABLE_ONLY come only when --faults names them.
    first = ["loss", "stall", "slow", "restart", "stop"] + ([] if a.no_proxy else ["proxy"])
    kinds = first + ["blackhole"]
    if a.faults:
        first = a.faults.split(",")
    soak_end = time.monotonic() + a.minutes * 60
    commands.quick_from = soak_end - QUICK_ONLY_S
    i = 0
    while agent.proc.poll() is None:
        if i < len(first):
            kind = first[i]
        else:
            fitting = [k for k in kinds if time.monotonic() + FAULT_TYPICAL_S[k] <= soak_end]
            if not fitting:
                break
            kind = rng.choice(fitting)
        i += 1
        faults.run_one(kind)
        time.sleep(rng.uniform(3, 8))
    commands.sending.clear()

    # Drain: every command the agent acknowledged or started must get its final result (an
    # attempt every ~35 s). It ends as soon as each has one and nothing may still be waiting or
    # running in the agent, or after DRAIN_LIMIT_S: whatever is missing then is lost.
    log("faults over; waiting for the outstanding results")
    drain_end = time.monotonic() + DRAIN_LIMIT_S
    next_report = time.monotonic() + 20
    while agent.proc.poll() is None and time.monotonic() < drain_end:
        now = time.monotonic()
        started, _, _ = agent.commands()
        _, acked, _ = acks.snapshot()
        waiting = set(outstanding(server, agent, acks, now)) | {
            c for c in acked | set(started) if server.final_count(c) == 0}
        if not waiting:
            break
        if now >= next_report:
            next_report = now + 20
            log("waiting for: " + " ".join(sorted(waiting)[:20]))
        time.sleep(0.5)
    commands.end()
    log(f"waited {time.monotonic() - drain_end + DRAIN_LIMIT_S:.0f} s for the last results")
    time.sleep(2)  # a late progress report would show up now

    crashed = agent.proc.poll() is not None
    agent.proc.send_signal(signal.SIGTERM)
    try:
        agent.proc.wait(5)
    except subprocess.TimeoutExpired:
        agent.proc.kill()
        agent.proc.wait(5)
    agent.reader.join(5)  # the agent's last lines, a sanitizer's report at exit among them
    server.client.loop_stop()
    broker.stop()
    proxy.kill()

    started, finished, _ = agent.commands()
    _, acked, seen = acks.snapshot()
    expected, finals, _ = server.results()
    verdict = Verdict(acked, set(started), expected, finals, faults.interrupted)
    for line in verdict.lines():
        log(line)
    for line in acks.acks.errors[:10]:
        log(f"broker log: {line}")
    unreached = sorted(set(server.sent_commands()) - set(started) - acked)
    if unreached:
        log(f"{len(unreached)} commands never reached the agent (sent into a dead link, or "
            f"before it had subscribed again after a reconnect)")
    for line in faults.link_failures:
        log(line)
    if crashed:
        log(f"the agent ended during the soak (exit {agent.proc.returncode})")
    for line in agent.sanitizer[:5]:
        log(f"sanitizer: {line}")
    max_detect = max(faults.detect) if faults.detect else 0.0
    extra = "".join(f", {name}={value}" for name, value in
                    (("duplicates", verdict.duplicates), ("missed_dead_links", faults.missed),
                     ("unsettled", len(verdict.unsettled)),
                     ("wrong_results", len(verdict.wrong)),
                     ("link_fault_failures", len(faults.link_failures)),
                     ("accounting_errors", len(acks.acks.errors)),
                     ("sanitizer_reports", len(agent.sanitizer)))
                    if value)
    print(f"soak: {faults.count} faults, {len(started)} commands, lost={len(verdict.lost)}, "
          f"progress_after_final={len(server.progress_after_final)}, "
          f"max_detect_s={max_detect:.1f}, peak_rss_mib={agent.peak_rss_kib / 1024:.1f}, "
          f"peak_threads={agent.peak_threads}{extra}", flush=True)
    ok = (verdict.ok() and not server.progress_after_final and not crashed
          and not agent.sanitizer and faults.missed == 0 and max_detect <= DETECT_LIMIT_S
          and not faults.link_failures and not acks.acks.errors)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
