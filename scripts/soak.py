#!/usr/bin/python3
"""Fault soak of `zud-agent run`: the real agent against mosquitto while a server-side client sends
commands at random and a fault injector breaks the link, the broker and the proxy in turn.

Started by scripts/soak.sh inside a private network namespace (loopback only); see there for the
options. Checks and prints: every started command's final result arrived (by id; duplicates
allowed, losses not), no progress report after a final result, the longest time from a dead
link to the agent's "connection lost", the agent's peak memory and thread count, and no crash.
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

import paho.mqtt.client as mqtt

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
                   "resend": 2 * DEAD_LINK_S + 5}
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

    def commands_acknowledged(self):
        """How many messages on the agent's command topic the agent acknowledged, by the broker's
        log: a command the agent acknowledged has reached it, and must run."""
        sent = {}  # message id -> on the command topic, for the agent's current connection
        count = 0
        with open(os.path.join(self.work, "mosquitto.log"), errors="replace") as f:
            for line in f:
                if "New client connected" in line and f" as {AGENT_ID} (" in line:
                    sent.clear()
                m = re.search(rf"Sending PUBLISH to {AGENT_ID} \(d\d, q1, r\d, m(\d+), '([^']*)'",
                              line)
                if m:
                    sent[m.group(1)] = m.group(2) == BASE + "/cmd"
                m = re.search(rf"Received PUBACK from {AGENT_ID} \(Mid: (\d+)", line)
                if m and sent.pop(m.group(1), False):
                    count += 1
        return count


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
        self.lines = []  # (monotonic time, line)
        self.lost_at = []  # monotonic times of "connection lost"
        self.connected_at = []
        self.started = {}  # id -> monotonic time of "command started"
        self.finished = {}  # id -> monotonic time of "command finished"
        self.idle_since = time.monotonic()  # when the agent last had no command running
        self.received = 0  # commands started and cancels taken, each time it is logged
        self.sanitizer = []
        self.peak_rss_kib = 0
        self.peak_threads = 0
        self.lock = threading.Lock()
        self.proc = subprocess.Popen(
            [os.path.join(repo, "scripts/with-agent-config.sh"),
             os.path.join(work, "agent.json"), binary, "run"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        self.logfile = open(os.path.join(work, "agent.log"), "w")
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        threading.Thread(target=self._sample, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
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
                if 'msg="command started"' in line or 'msg="command aborted' in line:
                    self.received += 1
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

    def _sample(self):
        path = f"/proc/{self.proc.pid}/status"
        while self.proc.poll() is None:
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
        self.lock = threading.Lock()
        self.sent = {}  # id -> (kind, monotonic time sent)
        self.finals = {}  # id -> count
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
                self.finals[cid] = self.finals.get(cid, 0) + 1

    def send(self, payload, kind=None):
        if kind:
            with self.lock:
                self.sent[payload["id"]] = (kind, time.monotonic())
        self.client.publish(BASE + "/cmd", json.dumps(payload), qos=1)

    def final_count(self, cid):
        with self.lock:
            return self.finals.get(cid, 0)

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
# A command that has not started although the agent stood idle this long is not in its queue:
# it was sent while the agent was offline (clean session) and never reached it.
IDLE_PASSED_OVER_S = 5
# A cancel still running this long after the last cancel was sent gets another one (the last
# may have been sent while the agent was offline).
CANCEL_AGAIN_S = 10


def outstanding(server, agent, now):
    """Commands that may still be waiting in the agent's queue or running there."""
    started, finished, idle_since = agent.commands()
    sent = server.sent_commands()
    idle = started.keys() <= finished.keys()
    # The queue is first come, first run: one not started although a later one has was passed over.
    last_started_sent = max((sent[c][1] for c in started if c in sent), default=0.0)
    out = []
    for cid, (_, sent_at) in sent.items():
        if cid in finished:
            continue
        if cid not in started:
            if sent_at < last_started_sent:
                continue
            if idle and now - max(sent_at, idle_since) > IDLE_PASSED_OVER_S:
                continue
        out.append(cid)
    return out


class Commands:
    """The server's side of the traffic: new commands at random while `sending`, and the cancels
    for the "cancel" ones, sent only once the agent has started them (a cancel for a command that
    is still waiting is ignored by the agent, which then runs it in full)."""

    def __init__(self, server, agent, rng):
        self.server, self.agent, self.rng = server, agent, rng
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
            if len(outstanding(self.server, self.agent, now)) >= MAX_OUTSTANDING:
                continue
            kind = self.rng.choices(kinds, weights)[0]
            if now >= self.quick_from and kind in ("long", "progress", "cancel"):
                kind = "short"
            n += 1
            cid = f"c{n:05d}-{kind}"
            self.server.send({"id": cid, "cmd": texts[kind].format(n=n, s=self.rng.randint(2, 12))},
                             kind)
            if kind == "cancel":
                self.cancels[cid] = None
            next_send = now + self.rng.uniform(0.5, 3.0)

    def _cancel(self, now):
        started, finished, _ = self.agent.commands()
        waiting = set(outstanding(self.server, self.agent, now))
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

    def _nft(self, rule):
        sh("nft", "flush", "ruleset")
        if rule:
            sh("nft", "add", "table", "inet", "soak")
            for hook in ("input", "output"):
                sh("nft", "add", "chain", "inet", "soak", hook,
                   f"{{ type filter hook {hook} priority 0; }}")
                for port_match in ("dport", "sport"):
                    sh("nft", "add", "rule", "inet", "soak", hook, "tcp", port_match,
                       str(self.ws_port), *rule.split())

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
        self.server.send({"id": cid, "cmd": "head -c 5000000 /dev/zero"}, "big")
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

    commands = Commands(server, agent, rng)

    faults = Faults(broker, proxy, agent, server, ws_port, rng)
    # Every kind but the idle black hole once, in a fixed order, whatever the length of the run;
    # then kinds at random (the idle black hole among them) while one still fits in the time.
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

    # Drain: every command the agent started must get its final result (an attempt every ~35 s).
    # It ends as soon as nothing may still be waiting or running in the agent and every started
    # command's result is in, or has been missing for DELIVERY_LIMIT_S since the command finished
    # and the agent was connected: a loss.
    log("faults over; waiting for the outstanding results")
    drain_end = time.monotonic() + DRAIN_LIMIT_S
    next_report = time.monotonic() + 20

    def overdue(finished_at, now):
        # Only time while connected counts: the agent may wait up to 120 s to reconnect.
        return agent.connected() and \
            now - max(finished_at, agent.last_connected() or 0.0) > DELIVERY_LIMIT_S

    while agent.proc.poll() is None and time.monotonic() < drain_end:
        now = time.monotonic()
        started, finished, _ = agent.commands()
        settled = all(server.final_count(c) > 0 or (c in finished and overdue(finished[c], now))
                      for c in started)
        waiting = outstanding(server, agent, now)
        if settled and not waiting:
            break
        if now >= next_report:
            next_report = now + 20
            log("waiting for: " + " ".join(
                f"{c}({'finished' if c in finished else 'running' if c in started else 'queued'})"
                for c in sorted(set(waiting) | {c for c in started if server.final_count(c) == 0})))
        time.sleep(0.5)
    commands.end()
    log(f"waited {time.monotonic() - drain_end + DRAIN_LIMIT_S:.0f} s for the last results")
    time.sleep(2)  # a late progress report would show up now

    crashed = agent.proc.poll() is not None
    now = time.monotonic()
    started, finished, _ = agent.commands()
    missing = [c for c in started if server.final_count(c) == 0]
    # Lost: finished, and its result missing although the agent had time to deliver it. Others
    # without a result (still running, or finished only just now) are not losses, but the drain
    # should never end with one: a command that does not end is a fault of its own.
    lost = sorted(c for c in missing if c in finished and overdue(finished[c], now))
    unsettled = sorted(set(missing) - set(lost))
    unstarted = sorted(set(server.sent_commands()) - set(started))
    dups = sum(max(0, server.final_count(c) - 1) for c in started)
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
    # Commands that reached the agent (it acknowledged them) but were neither run nor taken as
    # a cancel: lost inside the agent.
    acknowledged = broker.commands_acknowledged()
    not_run = max(0, acknowledged - agent.received)
    log(f"{acknowledged} commands and cancels acknowledged by the agent, {agent.received} taken")

    if lost:
        log(f"lost results: {' '.join(lost[:20])}")
    if unsettled:
        log(f"no result yet when the wait ended (still running or just finished): "
            f"{' '.join(unsettled[:20])}")
    if unstarted:
        log(f"{len(unstarted)} commands never reached the agent (sent into a dead link, or "
            f"before it had subscribed again after a reconnect)")
    if crashed:
        log(f"the agent ended during the soak (exit {agent.proc.returncode})")
    for line in agent.sanitizer[:5]:
        log(f"sanitizer: {line}")
    max_detect = max(faults.detect) if faults.detect else 0.0
    extra = "".join(f", {name}={value}" for name, value in
                    (("duplicates", dups), ("missed_dead_links", faults.missed),
                     ("acknowledged_not_run", not_run),
                     ("unsettled", len(unsettled)), ("sanitizer_reports", len(agent.sanitizer)))
                    if value)
    print(f"soak: {faults.count} faults, {len(started)} commands, lost={len(lost)}, "
          f"progress_after_final={len(server.progress_after_final)}, "
          f"max_detect_s={max_detect:.1f}, peak_rss_mib={agent.peak_rss_kib / 1024:.1f}, "
          f"peak_threads={agent.peak_threads}{extra}", flush=True)
    ok = (not lost and not unsettled and not not_run and not server.progress_after_final and not crashed
          and not agent.sanitizer and faults.missed == 0 and max_detect <= DETECT_LIMIT_S)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
