#!/usr/bin/python3
"""The agent under a real service manager: Debian 12 booted with systemd as its init in a
container (systemd-nspawn), driven from outside.

The container's root is a Debian 12 made once per machine with debootstrap and kept under
/var/cache/zud-agent-tests (keyed by its package list; made afresh when missing). Each run boots
it through an overlay whose changes live in the run's own directory, inside a network namespace
of the run's own, where mosquitto stands in for the server's broker and this script for the
server, and a private mount namespace (a tmpfs over /run/systemd, where systemd-nspawn keeps its
state). Commands inside the container run through nsenter; a hard cut is SIGKILL to the
container's PID 1.

The cases follow one host through its life: enrollment by hand; restart, stop, start and a
killed main process; a new enrollment sent as a command and made to take effect with SIGHUP;
the output of a command cut short by a stop; `check` with the service stopped; `zud-agent
uninstall` sent as a command; the package installed as a command on a host enrolled by hand; an
upgrade sent as a command and `systemctl reload`; a hard cut with a result waiting; removal and
purge of the package sent as commands.

Exits 77 (skipped) when the machine cannot boot a container: no systemd-nspawn or debootstrap,
no Debian mirror, or a root that cannot be made.

Usage: systemd_test.py; ZUD_AGENT names the executable, ZUD_DEB the package and ZUD_DEB_NEXT the
same package with a newer version.
"""

import base64
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
SUITE = "bookworm"
PACKAGES = "systemd,systemd-sysv,dbus,ca-certificates,procps"
# Where the container's root is kept between runs (ZUD_TIER_CACHE chooses another place).
CACHE = os.environ.get("ZUD_TIER_CACHE", "/var/cache/zud-agent-tests")
UNIT = "/etc/systemd/system/zud-agent.service"
PACKAGED_UNIT = "/lib/systemd/system/zud-agent.service"


def skip(why):
    print(f"SKIPPED: the systemd tier cannot run here: {why}", flush=True)
    sys.exit(SKIP)


def mirror():
    """The Debian mirror this machine's apt uses, or None."""
    uris = []
    for path in ["/etc/apt/sources.list.d/debian.sources", "/etc/apt/sources.list"]:
        try:
            text = open(path).read()
        except OSError:
            continue
        uris += re.findall(r"^URIs:\s*(\S+)", text, re.M)
        uris += re.findall(r"^deb\s+(?:\[[^]]*\]\s+)?(\S+)\s+" + SUITE + r"\s", text, re.M)
    for uri in uris:
        if "security" not in uri:
            return uri
    return None


def cached_root():
    """The container's root, made with debootstrap when missing."""
    key = hashlib.sha256(f"{SUITE} minbase {PACKAGES}".encode()).hexdigest()[:12]
    root = os.path.join(CACHE, f"debian12-{key}")
    if os.path.exists(os.path.join(root, "sbin/init")):
        return root, 0.0
    uri = mirror()
    if uri is None:
        skip("no Debian mirror in /etc/apt")
    started = time.monotonic()
    tmp = f"{root}.tmp-{os.getpid()}"
    os.makedirs(CACHE, exist_ok=True)
    print(f"making the container's root {root} from {uri} (a few minutes, once)", flush=True)
    r = subprocess.run(["debootstrap", "--variant=minbase", f"--include={PACKAGES}", SUITE, tmp,
                        uri], capture_output=True, text=True)
    if r.returncode != 0:
        shutil.rmtree(tmp, ignore_errors=True)
        print(r.stdout[-3000:] + r.stderr[-3000:])
        skip(f"debootstrap from {uri} failed")
    os.rename(tmp, root)
    return root, time.monotonic() - started


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def token(agent_id, secret):
    raw = json.dumps({"u": agent_id, "k": secret}).encode()
    return "zuda1." + base64.urlsafe_b64encode(raw).decode().rstrip("=")


class Broker:
    """mosquitto: a WebSocket listener for the agent, a plain one for the server."""

    def __init__(self, directory):
        self.ws_port, self.mqtt_port = free_port(), free_port()
        conf = os.path.join(directory, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("user root\nper_listener_settings false\nallow_anonymous true\n"
                    "persistence false\n"
                    f"listener {self.mqtt_port} 127.0.0.1\nprotocol mqtt\n"
                    f"listener {self.ws_port}\nprotocol websockets\n")
        self.log = open(os.path.join(directory, "mosquitto.log"), "w")
        self.proc = subprocess.Popen(["mosquitto", "-c", conf], stdout=self.log,
                                     stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.mqtt_port), timeout=0.2).close()
                break
            except OSError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise RuntimeError("mosquitto did not start")
                time.sleep(0.05)
        self.url = f"http://127.0.0.1:{self.ws_port}"

    def cut_off_agents(self, cut):
        """Drops (or lets through again) every packet sent to the agents' listener."""
        if cut:
            rules = ("table inet zud_tier {\n chain out {\n  type filter hook output priority 0;"
                     f"\n  tcp dport {self.ws_port} drop\n }}\n}}\n")
            subprocess.run(["nft", "-f", "-"], input=rules, text=True, check=True)
        else:
            subprocess.run(["nft", "delete", "table", "inet", "zud_tier"], check=True)

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class Server:
    """The server's side: every message of every agent, in order, with the time it came."""

    def __init__(self, port):
        import paho.mqtt.client as mqtt
        self.cond = threading.Condition()
        self.events = []  # (monotonic time, agent id, kind, payload)
        self.client = mqtt.Client(client_id="systemd-tier-server", protocol=mqtt.MQTTv311)
        self.client.on_message = self._on_message
        subscribed = threading.Event()
        self.client.on_subscribe = lambda *a: subscribed.set()
        self.client.connect("127.0.0.1", port)
        self.client.subscribe("zud/a/+/#", qos=1)
        self.client.loop_start()
        if not subscribed.wait(10):
            raise RuntimeError("server client not subscribed")

    def _on_message(self, client, userdata, msg):
        parts = msg.topic.split("/")
        if len(parts) != 4:
            return
        payload = msg.payload.decode(errors="replace")
        if parts[3] in ("inv", "res"):
            payload = json.loads(payload)
        with self.cond:
            self.events.append((time.monotonic(), parts[2], parts[3], payload))
            self.cond.notify_all()

    def mark(self):
        with self.cond:
            return len(self.events)

    def wait_for(self, pred, since=0, timeout=30, after=0.0):
        """The first event from `since` on, and later than the time `after`, for which
        pred(agent, kind, payload) holds."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for e in self.events[since:]:
                    if e[0] > after and pred(e[1], e[2], e[3]):
                        return e
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def status(self, agent, value, since=0, timeout=30, after=0.0):
        return self.wait_for(lambda a, k, p: a == agent and k == "status" and p == value,
                             since, timeout, after)

    def inventory(self, agent, since=0, timeout=30):
        return self.wait_for(lambda a, k, p: a == agent and k == "inv", since, timeout)

    def result(self, agent, command_id, since=0, timeout=60):
        e = self.wait_for(lambda a, k, p: a == agent and k == "res" and p.get("id") == command_id
                          and not p.get("progress"), since, timeout)
        return e[3] if e else None

    def send(self, agent, command_id, cmd):
        self.client.publish(f"zud/a/{agent}/cmd", json.dumps({"id": command_id, "cmd": cmd}),
                            qos=1).wait_for_publish(10)


class Container:
    """The booted Debian 12 in the overlay `root`."""

    def __init__(self, root, directory):
        self.root, self.dir = root, directory
        self.proc, self.pid1, self.boots = None, None, 0

    def boot(self):
        self.boots += 1
        log = open(os.path.join(self.dir, f"boot-{self.boots}.log"), "w")
        started = time.monotonic()
        self.proc = subprocess.Popen(
            ["systemd-nspawn", "-b", "-D", self.root, "--register=no", "--keep-unit",
             "--resolv-conf=off", "--timezone=off", "--link-journal=no",
             "--console=read-only"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        deadline = started + 60
        # nspawn's first child is passing; the container's PID 1 is the one that runs systemd.
        while self.pid1 is None and time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"systemd-nspawn ended; see boot-{self.boots}.log")
            child = child_of(self.proc.pid)
            if child is not None and command_name(child) == "systemd":
                self.pid1 = child
            time.sleep(0.02)
        if self.pid1 is None:
            raise RuntimeError("no container PID 1")
        while time.monotonic() < deadline:
            r = self.sh("systemctl is-system-running", timeout=10)
            if r.stdout.strip() in ("running", "degraded"):
                return time.monotonic() - started
            time.sleep(0.1)
        raise RuntimeError("the container did not finish booting")

    def sh(self, cmd, timeout=180):
        return subprocess.run(["nsenter", "-t", str(self.pid1), "-a", "/bin/sh", "-c", cmd],
                              capture_output=True, text=True, timeout=timeout,
                              env={"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:"
                                           "/sbin:/bin", "LANG": "C.UTF-8"})

    def out(self, cmd):
        return self.sh(cmd).stdout.strip()

    def main_pid(self):
        return self.out("systemctl show -p MainPID --value zud-agent.service")

    def cut(self):
        """A hard cut: everything in the container ends at once."""
        if self.pid1 is not None:
            try:
                os.kill(self.pid1, signal.SIGKILL)
            except ProcessLookupError:
                pass
        else:
            self.proc.kill()
        self.proc.wait(30)
        self.proc, self.pid1 = None, None

    def poweroff(self):
        if self.proc is None:
            return
        self.sh("systemctl poweroff --no-block", timeout=10)
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.cut()
        self.proc, self.pid1 = None, None

    def put(self, source, path):
        target = os.path.join(self.root, path.lstrip("/"))
        shutil.copy(source, target)
        return path


def command_name(pid):
    try:
        return open(f"/proc/{pid}/comm").read().strip()
    except OSError:
        return None


def child_of(pid):
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = open(f"/proc/{entry}/stat").read()
            except OSError:
                continue
            if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
                return int(entry)
    return None


class Run:
    """The cases in order, their failures and figures."""

    def __init__(self, box, server, broker, files):
        self.box, self.server, self.broker, self.files = box, server, broker, files
        self.failures, self.figures = [], []
        self.serial = 0

    def check(self, ok, what):
        print(("ok    " if ok else "FAIL  ") + what, flush=True)
        if not ok:
            self.failures.append(what)
        return ok

    def figure(self, what, seconds):
        self.figures.append((what, seconds))
        print(f"      {what}: {seconds:.2f} s", flush=True)

    def command(self, agent, cmd, timeout=120):
        """Sends cmd as a command; its final result or None."""
        self.serial += 1
        command_id = f"c{self.serial}"
        since = self.server.mark()
        self.server.send(agent, command_id, cmd)
        return self.server.result(agent, command_id, since, timeout)

    def nothing_of_the_agent_runs(self, what):
        self.check(self.box.out("systemctl is-active zud-agent.service") != "active",
                   f"{what}: the service is not active")
        self.check(self.box.out("systemctl is-enabled zud-agent.service 2>/dev/null") not in
                   ("enabled", "enabled-runtime"), f"{what}: the service is not enabled")
        self.check(self.box.out("pgrep -c -x zud-agent || true") == "0",
                   f"{what}: no zud-agent process left")

    def serving(self, agent):
        """Whether the service answers a command within 30 s. The connection test of
        enrollment announces the host too; the service may not listen yet when it returns."""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.command(agent, "true", timeout=2) is not None:
                return True
        return False

    def enroll_by_hand(self, agent, secret):
        r = self.box.sh(f"/root/zud-agent enroll {self.broker.url} {token(agent, secret)}")
        return r

    # -- the cases ---------------------------------------------------------------------------

    def hand_enrollment(self, agent):
        since = self.server.mark()
        r = self.enroll_by_hand(agent, "secret-1")
        if not self.check(r.returncode == 0, "enrollment by hand succeeds"):
            print(r.stdout + r.stderr)
            return False
        self.check(self.box.out(f"grep '^ExecStart=' {UNIT}") ==
                   "ExecStart=/usr/local/bin/zud-agent run", "enrollment wrote its unit")
        self.check(self.box.out("systemctl is-enabled zud-agent.service") == "enabled",
                   "the service is enabled")
        self.check(self.server.status(agent, "online", since) is not None, "the host is online")
        self.serving(agent)
        result = self.command(agent, "echo hello from $(hostname)")
        return self.check(result is not None and result["output"].startswith("hello from")
                          and result["exit_code"] == 0, "a command is answered")

    def online_again(self, agent, action, since):
        started = time.monotonic()
        e = self.server.status(agent, "online", since, timeout=40)
        if self.check(e is not None, f"online again after {action}"):
            self.figure(f"{action} to online", e[0] - started)

    def service_control(self, agent):
        for action in ["systemctl restart zud-agent", "systemctl stop zud-agent",
                       "systemctl start zud-agent"]:
            since = self.server.mark()
            started = time.monotonic()
            r = self.box.sh(action)
            self.check(r.returncode == 0, f"{action} succeeds")
            if action.endswith("stop zud-agent"):
                self.check(self.server.status(agent, "offline", since) is not None,
                           "offline after the stop")
                continue
            e = self.server.status(agent, "online", since, timeout=40)
            if self.check(e is not None, f"online after {action}"):
                self.figure(f"{action} to online", e[0] - started)
        pid = self.box.main_pid()
        since = self.server.mark()
        started = time.monotonic()
        self.box.sh(f"kill -9 {pid}")
        e = self.server.status(agent, "online", since, timeout=40)
        if self.check(e is not None, "online again after the main process was killed"):
            self.figure("killed main process to online (RestartSec=10)", e[0] - started)
        self.check(self.box.main_pid() not in ("0", pid), "systemd started a new main process")

    def reenrollment(self, agent, new_agent):
        since = self.server.mark()
        self.serial += 1
        command_id = f"c{self.serial}"
        self.server.send(agent, command_id, f"zud-agent enroll {self.broker.url} "
                         f"{token(new_agent, 'secret-2')} && kill -HUP $PPID")
        e = self.server.wait_for(lambda a, k, p: a == agent and k == "res" and
                                 p.get("id") == command_id and not p.get("progress"), since, 60)
        self.check(e is not None and e[3]["exit_code"] == 0,
                   "a new enrollment sent as a command is answered")
        answered = e[0] if e else time.monotonic()
        # The enrollment's connection test announced the new id before the answer; the service
        # does so after it.
        self.check(self.server.status(agent, "offline", since, timeout=10, after=answered)
                   is not None, "the old enrollment goes offline")
        e = self.server.status(new_agent, "online", since, timeout=10, after=answered)
        if self.check(e is not None and e[0] - answered <= 5,
                      "the new enrollment is online within 5 s of the answer (SIGHUP)"):
            self.figure("answer of the new enrollment to the new agent id online", e[0] - answered)
        self.check(self.box.out("grep -c secret-2 /etc/zud-agent/agent.json") == "1",
                   "the configuration holds the new enrollment")

    def output_after_stop(self, agent):
        self.serial += 1
        command_id = f"c{self.serial}"
        since = self.server.mark()
        self.server.send(agent, command_id, "echo before the stop; sleep 60; echo after")
        time.sleep(1.5)
        self.box.sh("systemctl restart zud-agent")
        result = self.server.result(agent, command_id, since, timeout=40)
        self.check(result is not None and result["exit_code"] == -1 and
                   "before the stop" in result["output"],
                   "a command cut short by a stop is answered with its output up to the stop")

    def check_with_service_stopped(self, agent):
        self.box.sh("systemctl stop zud-agent")
        r = self.box.sh("zud-agent check")
        self.check(r.returncode != 0, "check fails while the service is stopped")
        since = self.server.mark()
        self.box.sh("systemctl start zud-agent")
        self.server.status(agent, "online", since)

    def uninstall_as_command(self, agent):
        since = self.server.mark()
        result = self.command(agent, "zud-agent uninstall", timeout=30)
        self.check(result is not None and result["exit_code"] == 0,
                   "zud-agent uninstall sent as a command is answered")
        self.check(self.server.status(agent, "offline", since, timeout=30) is not None,
                   "offline after the removal")
        time.sleep(1)
        self.nothing_of_the_agent_runs("uninstall as a command")
        for path in ["/etc/zud-agent", UNIT, "/usr/local/bin/zud-agent", "/var/lib/zud-agent"]:
            self.check(self.box.sh(f"test -e {path}").returncode != 0,
                       f"uninstall as a command removed {path}")

    def package_after_hand_enrollment(self, agent):
        self.check(self.hand_enrollment(agent), "enrolled by hand again")
        pid = self.box.main_pid()
        since = self.server.mark()
        result = self.command(agent, f"dpkg -i {self.files['deb']} 2>&1")
        self.check(result is not None and result["exit_code"] == 0,
                   "the package installed as a command is answered")
        if result:
            print(result["output"])
        self.check(self.server.inventory(agent, since) is not None,
                   "the service announces itself again")
        self.check(self.box.main_pid() == pid, "same main process")
        self.check(self.box.out(f"readlink /proc/{pid}/exe") == "/usr/bin/zud-agent",
                   "the service runs the package's executable")
        self.check(self.box.sh(f"test -e {UNIT}").returncode != 0,
                   "enrollment's unit gave way to the package's")
        self.check(self.box.out("systemctl show -p FragmentPath --value zud-agent") ==
                   PACKAGED_UNIT, "systemd uses the package's unit")
        self.check(self.box.out("systemctl is-enabled zud-agent.service") == "enabled",
                   "the service is still enabled")
        self.package_database_clean("package after hand enrollment")

    def package_database_clean(self, what):
        r = self.box.sh("dpkg --audit")
        self.check(r.returncode == 0 and r.stdout.strip() == "", f"{what}: dpkg --audit is clean")
        failed = self.box.out("systemctl list-units --failed --plain --no-legend "
                              "'zud-agent*' 'run-*'")
        self.check(failed == "", f"{what}: no failed unit ({failed})")

    def upgrade_and_reload(self, agent):
        pid = self.box.main_pid()
        next_version = self.files["next_version"]
        since = self.server.mark()
        self.serial += 1
        command_id = f"c{self.serial}"
        sent = time.monotonic()
        self.server.send(agent, command_id, f"dpkg -i {self.files['deb_next']} 2>&1")
        result = self.server.result(agent, command_id, since, timeout=120)
        self.check(result is not None and result["exit_code"] == 0,
                   "the upgrade sent as a command is answered")
        e = self.server.wait_for(lambda a, k, p: a == agent and k == "inv" and
                                 p.get("agent_version", "").startswith(next_version), since, 30)
        if self.check(e is not None, "the new version's inventory"):
            self.figure("command dpkg -i sent to the new version's inventory", e[0] - sent)
        self.check(self.box.main_pid() == pid, "the upgrade keeps the main process")
        self.package_database_clean("upgrade")
        since = self.server.mark()
        r = self.box.sh("systemctl reload zud-agent")
        self.check(r.returncode == 0, "systemctl reload succeeds")
        self.check(self.server.inventory(agent, since) is not None,
                   "the service announces itself after the reload")
        self.check(self.box.main_pid() == pid, "the reload keeps the main process")

    def hard_cut_with_waiting_result(self, agent):
        self.serial += 1
        command_id = f"c{self.serial}"
        since = self.server.mark()
        self.server.send(agent, command_id, "sleep 1; echo made before the cut")
        # The agent's packets to the broker are dropped before the result is made: it waits in
        # the spool, on the disk once it has waited a second. Then the cut.
        time.sleep(0.5)
        self.broker.cut_off_agents(True)
        time.sleep(3)
        self.box.cut()
        self.broker.cut_off_agents(False)
        boot_mark = self.server.mark()
        early = self.server.result(agent, command_id, since, timeout=0)
        self.check(early is None, "no result got through before the cut")
        boot = self.box.boot()
        self.figure("boot of the container", boot)
        started = time.monotonic() - boot
        e = self.server.wait_for(lambda a, k, p: a == agent and k == "res" and
                                 p.get("id") == command_id and not p.get("progress"),
                                 boot_mark, 60)
        if self.check(e is not None and "made before the cut" in e[3]["output"],
                      "a result waiting at a hard cut is delivered after the boot"):
            self.figure("boot to the waiting result delivered", e[0] - started)
        # Spooled results go out before the subscription is in place: a command sent at once
        # could be dropped by the broker.
        self.check(self.serving(agent), "the service answers after the boot")

    def removal_as_command(self, agent, how, purge):
        since = self.server.mark()
        result = self.command(agent, f"{how} 2>&1", timeout=120)
        self.check(result is not None and result["exit_code"] == 0,
                   f"{how} sent as a command is answered")
        self.check(self.server.status(agent, "offline", since, timeout=30) is not None,
                   f"offline after {how}")
        time.sleep(1)
        self.nothing_of_the_agent_runs(how)
        self.package_database_clean(how)
        state = self.out_status()
        self.check(state in ("", "un", "rc"), f"{how}: the package is gone ({state})")
        if purge:
            for path in ["/etc/zud-agent", "/var/lib/zud-agent"]:
                self.check(self.box.sh(f"test -e {path}").returncode != 0,
                           f"{how} removed {path}")

    def out_status(self):
        return self.box.out("dpkg-query -W -f='${db:Status-Abbrev}' zud-agent 2>/dev/null; true")

    def install_and_enroll_package(self, agent):
        since = self.server.mark()
        r = self.box.sh(f"dpkg -i {self.files['deb']} && zud-agent enroll {self.broker.url} "
                        f"{token(agent, 'secret-3')}")
        return (self.check(r.returncode == 0, "the package installed and enrolled by hand") and
                self.check(self.server.status(agent, "online", since) is not None and
                           self.serving(agent), "the package's service answers"))


def inside(args):
    """In the run's own network and mount namespaces."""
    started = time.monotonic()
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    os.makedirs("/run/systemd", exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run/systemd"], check=True)
    work = tempfile.mkdtemp(prefix="zud-systemd-tier.")
    lower = os.environ["ZUD_TIER_ROOT"]
    for d in ["upper", "work", "root"]:
        os.makedirs(os.path.join(work, d))
    subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                    f"lowerdir={lower},upperdir={work}/upper,workdir={work}/work",
                    f"{work}/root"], check=True)
    broker = Broker(work)
    server = Server(broker.mqtt_port)
    box = Container(f"{work}/root", work)
    files = {
        "deb": box.put(os.environ["ZUD_DEB"], "/root/zud-agent.deb"),
        "deb_next": box.put(os.environ["ZUD_DEB_NEXT"], "/root/zud-agent-next.deb"),
        "next_version": subprocess.run(["dpkg-deb", "-f", os.environ["ZUD_DEB_NEXT"],
                                        "Version"], capture_output=True, text=True,
                                       check=True).stdout.strip(),
    }
    box.put(os.environ["ZUD_AGENT"], "/root/zud-agent")
    run = Run(box, server, broker, files)
    kept = False
    try:
        try:
            run.figure("boot of the container", box.boot())
        except RuntimeError as e:
            # The machine cannot boot a container (no cgroup support for it, a kernel without
            # the namespaces nspawn needs): nothing of the agent was tried.
            print(open(os.path.join(work, "boot-1.log")).read()[-3000:])
            box.cut()
            broker.stop()
            subprocess.run(["umount", f"{work}/root"])
            skip(f"the container does not boot ({e})")
        if run.hand_enrollment("tier-1"):
            run.service_control("tier-1")
            run.reenrollment("tier-1", "tier-2")
            run.output_after_stop("tier-2")
            run.check_with_service_stopped("tier-2")
            run.uninstall_as_command("tier-2")
            run.package_after_hand_enrollment("tier-3")
            run.upgrade_and_reload("tier-3")
            run.hard_cut_with_waiting_result("tier-3")
            run.removal_as_command("tier-3", "apt-get remove -y zud-agent", purge=False)
            if run.install_and_enroll_package("tier-4"):
                run.removal_as_command("tier-4", "dpkg -P zud-agent", purge=True)
    except Exception as e:  # a broken step ends the run; it counts as a failure
        run.check(False, f"the run went on ({type(e).__name__}: {e})")
    finally:
        box.poweroff()
        broker.stop()
        if run.failures:
            kept = True
            subprocess.run(["umount", f"{work}/root"])
    print(f"\nfigures (tier wall time {time.monotonic() - started + float(args[0]):.0f} s):")
    for what, seconds in run.figures:
        print(f"  {what}: {seconds:.2f} s")
    if run.failures:
        print(f"\n{len(run.failures)} check(s) failed; logs kept in {work}:")
        for f in run.failures:
            print(f"  {f}")
        return 1
    if not kept:
        subprocess.run(["umount", f"{work}/root"])
        shutil.rmtree(work, ignore_errors=True)
    print("all checks passed")
    return 0


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--inside":
        sys.exit(inside(sys.argv[2:]))
    if os.geteuid() != 0:
        skip("needs root")
    for tool in ["systemd-nspawn", "debootstrap", "nsenter", "unshare", "mosquitto", "nft"]:
        if shutil.which(tool) is None:
            skip(f"{tool} is not installed (scripts/install-deps.sh --full installs it)")
    for var in ["ZUD_AGENT", "ZUD_DEB", "ZUD_DEB_NEXT"]:
        if not os.path.exists(os.environ.get(var, "")):
            print(f"{var}={os.environ.get(var)!r} names no file (build the packages)")
            sys.exit(1)
    started = time.monotonic()
    root, made = cached_root()
    if made:
        print(f"the container's root was made in {made:.0f} s")
    os.environ["ZUD_TIER_ROOT"] = root
    r = subprocess.run(["unshare", "--net", "--mount", "--propagation", "private",
                        sys.executable, __file__, "--inside", str(time.monotonic() - started)])
    sys.exit(r.returncode)


if __name__ == "__main__":
    main()
