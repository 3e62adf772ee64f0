"""A fleet of `zud-agent run` processes, each with its own configuration, and what their logs and
/proc tell about them.

The driver runs under scripts/with-agent-config.sh, so its /etc is a private overlay that holds
/etc/zud-agent/agent.json; each agent gets a mount namespace of its own in which its
configuration file is bind-mounted on that path and an empty tmpfs is its /var/lib/zud-agent
(two mounts per agent keep starting a thousand agents cheap; agents sharing one result spool
would refuse to run)."""

import json
import math
import os
import re
import signal
import statistics
import subprocess
import time
from datetime import datetime

from proc import comm, cpu_ticks, pss_rss_kb

CONFIG_PATH = "/etc/zud-agent/agent.json"
STATE_DIR = "/var/lib/zud-agent"
PLACE_CONFIG = (f'mount --bind "$0" {CONFIG_PATH} && mkdir -p {STATE_DIR} && '
                f'mount -t tmpfs -o mode=0700,size=64m zud-state {STATE_DIR} && exec "$1" run')
_LINE = re.compile(r'^time=(\S+) level=(\S+) msg=("(?:[^"\\]|\\.)*"|\S+)(.*)$')
_ATTR = re.compile(r'(\w+)=("(?:[^"\\]|\\.)*"|\S*)')


def _unquote(value):
    return json.loads(value) if value.startswith('"') else value


def parse_log_line(line):
    """(unix time, level, message, attributes) of one key=value log line, or None."""
    m = _LINE.match(line)
    if not m:
        return None
    attrs = {k: _unquote(v) for k, v in _ATTR.findall(m.group(4))}
    return (datetime.fromisoformat(m.group(1)).timestamp(), m.group(2), _unquote(m.group(3)),
            attrs)


class Agent:
    def __init__(self, agent_id, directory):
        self.id = agent_id
        self.config = f"{directory}/{agent_id}.json"
        self.logfile = f"{directory}/{agent_id}.log"
        self.proc = None
        self.records = []  # parsed log lines, read on from `read_to` on each look
        self.read_to = 0

    def read_log(self):
        """Parses what the agent has logged since the last look: the scenarios poll the logs of
        every agent, and reading them whole each time would take the brokers' CPU at N=1,000."""
        try:
            with open(self.logfile, "rb") as f:
                f.seek(self.read_to)
                data = f.read()
        except OSError:
            return self.records
        complete = data.rfind(b"\n") + 1  # a line still being written is read next time
        self.read_to += complete
        for line in data[:complete].decode(errors="replace").splitlines():
            rec = parse_log_line(line)
            if rec:
                self.records.append(rec)
        return self.records


class Fleet:
    def __init__(self, agent_bin, work, name, count, url, fingerprint):
        self.agent_bin = agent_bin
        self.dir = f"{work}/{name}"
        os.makedirs(self.dir, exist_ok=True)
        self.agents = [Agent(f"{name}-{i:04d}", self.dir) for i in range(1, count + 1)]
        self.by_id = {a.id: a for a in self.agents}
        for a in self.agents:
            fp = f',\n  "cert_fingerprint": "{fingerprint}"' if fingerprint else ""
            with open(a.config, "w") as f:
                f.write(f'{{\n  "url": "{url}",\n  "agent_id": "{a.id}",\n'
                        f'  "secret": "{self.secret(a.id)}"{fp}\n}}\n')
            os.chmod(a.config, 0o600)

    @staticmethod
    def secret(agent_id):
        return "s3cret-" + agent_id

    def credentials(self):
        return [(a.id, self.secret(a.id)) for a in self.agents]

    def start(self):
        """Starts every agent as fast as processes can be made; returns the time it took."""
        t0 = time.time()
        for a in self.agents:
            with open(a.logfile, "a") as log:
                a.proc = subprocess.Popen(["unshare", "--mount", "--propagation", "private",
                                           "sh", "-c", PLACE_CONFIG, a.config, self.agent_bin],
                                          stdout=log, stderr=subprocess.STDOUT,
                                          stdin=subprocess.DEVNULL)
        return time.time() - t0

    def stop(self):
        for a in self.agents:
            if a.proc and a.proc.poll() is None:
                a.proc.send_signal(signal.SIGKILL)
        for a in self.agents:
            if a.proc:
                a.proc.wait()

    def running(self):
        """Agents whose process is the agent itself by now (the start-up shell exec's it)."""
        return [a for a in self.agents
                if a.proc and a.proc.poll() is None and comm(a.proc.pid) == "zud-agent"]

    def dead(self):
        return [a.id for a in self.agents if a.proc and a.proc.poll() is not None]

    def memory(self):
        """PSS and RSS of every agent in kB."""
        pss, rss = [], []
        for a in self.running():
            p, r = pss_rss_kb(a.proc.pid)
            pss.append(p)
            rss.append(r)
        return pss, rss

    def cpu_ticks(self):
        return {a.id: cpu_ticks(a.proc.pid) for a in self.running()}

    def events(self, messages):
        """Log records with one of the given messages: (time, agent id, message, attributes)."""
        found = [(rec[0], a.id, rec[2], rec[3])
                 for a in self.agents for rec in a.read_log() if rec[2] in messages]
        found.sort(key=lambda e: (e[0], e[1]))
        return found


def median_max(values):
    if not values:
        return 0, 0
    return statistics.median(values), max(values)


def percentile(values, p):
    if not values:
        return 0.0
    ordered = sorted(values)  # nearest rank
    return ordered[max(0, math.ceil(p / 100 * len(ordered)) - 1)]
