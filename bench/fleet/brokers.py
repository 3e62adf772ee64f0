"""The brokers of the fleet benchmark: a RabbitMQ cluster behind HAProxy, and a single mosquitto.

Every broker runs as a child of this process, on fixed loopback ports of the private network
namespace the benchmark runs in, with its data and logs below the work directory.
"""

import base64
import hashlib
import json
import os
import resource
import signal
import socket
import subprocess

from proc import alive, children_of, comm, poll, rss_kb

RABBIT_BIN = "/usr/lib/rabbitmq/bin"
# Keeps idle Erlang schedulers from spinning: the benchmark shares two cores with the agents.
RABBIT_ERL_ARGS = "+sbwt none +sbwtdcpu none +sbwtdio none"
# Large enough for a 4 MiB command output escaped as JSON.
MAX_MESSAGE_SIZE = 128 * 1024 * 1024


def port_open(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


def wait_for(predicate, timeout, what, logfile=None):
    """Polls until predicate() holds; the error names `what` and quotes the end of its log."""
    if not poll(predicate, timeout, 0.2):
        tail = ""
        if logfile and os.path.exists(logfile):
            with open(logfile, errors="replace") as f:
                tail = "".join("\n  | " + line.rstrip() for line in f.readlines()[-15:])
        raise RuntimeError(f"{what}: not ready after {timeout:.0f} s{tail}")


def stop_process(proc, sig=signal.SIGTERM, timeout=30):
    """Signals a child we started and reaps it; SIGKILL when it outstays the timeout."""
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(sig)
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def make_certificate(work):
    """A self-signed certificate for 127.0.0.1; the agents pin its SHA-256 fingerprint."""
    key, cert = f"{work}/server.key", f"{work}/server.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert],
        check=True, capture_output=True)
    der = subprocess.run(["openssl", "x509", "-in", cert, "-outform", "DER"], check=True,
                         capture_output=True).stdout
    with open(f"{work}/server-combined.pem", "w") as out:
        out.write(open(cert).read() + open(key).read())
    return {"key": key, "cert": cert, "combined": f"{work}/server-combined.pem",
            "fingerprint": hashlib.sha256(der).hexdigest()}


def rabbit_password_hash(password):
    # rabbit_password_hashing_sha256: base64(salt + sha256(salt + password)).
    salt = os.urandom(4)
    return base64.b64encode(salt + hashlib.sha256(salt + password.encode()).digest()).decode()


class RabbitNode:
    def __init__(self, cluster, index):
        self.index = index
        self.name = f"rabbit{index}@localhost"
        self.mqtt_port = 18830 + index  # plain MQTT, for the server side
        self.ws_port = 15670 + index  # web-MQTT, behind HAProxy
        self.dist_port = 25670 + index
        self.dir = f"{cluster.work}/rabbit{index}"
        self.cluster = cluster
        self.proc = None
        self.log = None
        os.makedirs(self.dir, exist_ok=True)
        peers = "".join(f"cluster_formation.classic_config.nodes.{i} = rabbit{i}@localhost\n"
                        for i in range(1, cluster.size + 1))
        with open(f"{self.dir}/rabbitmq.conf", "w") as conf:
            conf.write(f"""listeners.tcp = none
mqtt.listeners.tcp.default = 127.0.0.1:{self.mqtt_port}
mqtt.allow_anonymous = false
web_mqtt.tcp.ip = 127.0.0.1
web_mqtt.tcp.port = {self.ws_port}
web_mqtt.ws_path = /mqtt
max_message_size = {MAX_MESSAGE_SIZE}
load_definitions = {cluster.definitions}
cluster_formation.peer_discovery_backend = classic_config
{peers}log.console = false
log.file.level = info
""")
        with open(f"{self.dir}/enabled_plugins", "w") as plugins:
            plugins.write("[rabbitmq_web_mqtt].\n")

    def start(self):
        env = dict(os.environ, HOME=self.cluster.home, RABBITMQ_NODENAME=self.name,
                   RABBITMQ_NODE_PORT=str(5670 + self.index),
                   RABBITMQ_DIST_PORT=str(self.dist_port),
                   RABBITMQ_MNESIA_BASE=f"{self.dir}/mnesia", RABBITMQ_LOG_BASE=f"{self.dir}/log",
                   RABBITMQ_CONFIG_FILE=f"{self.dir}/rabbitmq.conf",
                   RABBITMQ_ENABLED_PLUGINS_FILE=f"{self.dir}/enabled_plugins",
                   RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS=RABBIT_ERL_ARGS,
                   ERL_CRASH_DUMP=f"{self.dir}/erl_crash.dump")
        self.log = open(f"{self.dir}/stdout.log", "a")
        self.proc = subprocess.Popen([f"{RABBIT_BIN}/rabbitmq-server"], env=env, stdout=self.log,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     cwd=self.dir)

    def up(self):
        return (self.proc is not None and self.proc.poll() is None
                and port_open(self.ws_port) and port_open(self.mqtt_port))

    def wait_up(self, timeout):
        wait_for(self.up, timeout, self.name, f"{self.dir}/log/{self.name}.log")

    def beam_pid(self):
        """The Erlang VM under the start script (the script itself only forwards signals)."""
        if self.proc is None or self.proc.poll() is not None:
            return None
        for pid in children_of(self.proc.pid):
            if comm(pid) == "beam.smp" and alive(pid):
                return pid
        return None

    def kill(self):
        """The node dies: SIGKILL to its VM, no orderly shutdown."""
        pid = self.beam_pid()
        if pid:
            os.kill(pid, signal.SIGKILL)
        self.proc.wait(30)
        self.log.close()

    def stop(self):
        """Orderly stop (the start script turns SIGTERM into a clean shutdown); a VM that has
        not stopped after a minute is killed, or its node name and ports stay taken."""
        beam = self.beam_pid()
        stop_process(self.proc, signal.SIGTERM, timeout=60)
        if beam and alive(beam):
            os.kill(beam, signal.SIGKILL)
            wait_for(lambda: not alive(beam), 30, f"{self.name} VM")
        if self.log:
            self.log.close()

    def log_text(self):
        text = ""
        logdir = f"{self.dir}/log"
        for name in sorted(os.listdir(logdir)) if os.path.isdir(logdir) else []:
            with open(f"{logdir}/{name}", errors="replace") as f:
                text += f.read()
        return text


class RabbitCluster:
    """Nodes joined into one cluster at their first start by classic peer discovery."""

    def __init__(self, work, size, users):
        self.work = f"{work}/rabbitmq"
        self.size = size
        self.home = f"{self.work}/home"
        self.definitions = f"{self.work}/definitions.json"
        os.makedirs(self.home, exist_ok=True)
        cookie = f"{self.home}/.erlang.cookie"
        with open(cookie, "w") as f:
            f.write("ZUDFLEETBENCHCOOKIE")
        os.chmod(cookie, 0o400)
        self.write_definitions(users)
        self.epmd = None
        self.nodes = [RabbitNode(self, i) for i in range(1, size + 1)]

    def write_definitions(self, users):
        """Users (name, password) with full rights on the default virtual host, loaded at boot."""
        defs = {
            "vhosts": [{"name": "/"}],
            "users": [{"name": name, "password_hash": rabbit_password_hash(password),
                       "hashing_algorithm": "rabbit_password_hashing_sha256", "tags": []}
                      for name, password in users],
            "permissions": [{"user": name, "vhost": "/", "configure": ".*", "write": ".*",
                             "read": ".*"} for name, _ in users],
        }
        with open(self.definitions, "w") as f:
            json.dump(defs, f)

    def start(self, timeout=240):
        """First start: the first node alone, then the others, which join it."""
        if self.epmd is None:
            self.epmd_log = open(f"{self.work}/epmd.log", "a")
            self.epmd = subprocess.Popen(["epmd"], stdout=self.epmd_log,
                                         stderr=subprocess.STDOUT)
        self.nodes[0].start()
        self.nodes[0].wait_up(timeout)
        for node in self.nodes[1:]:
            node.start()
        for node in self.nodes[1:]:
            node.wait_up(timeout)

    def start_all(self, timeout=240):
        """Restart of a stopped cluster: every node at once, as each waits for its peers."""
        for node in self.nodes:
            node.start()
        for node in self.nodes:
            node.wait_up(timeout)

    def stop_all(self):
        for node in self.nodes:
            if node.proc and node.proc.poll() is None:
                node.proc.send_signal(signal.SIGTERM)
        for node in self.nodes:
            node.stop()

    def shutdown(self):
        self.stop_all()
        stop_process(self.epmd)

    def pids(self):
        return [pid for pid in (node.beam_pid() for node in self.nodes) if pid]

    def rss_kb(self):
        return sum(rss_kb(pid) for pid in self.pids())


class HAProxy:
    """One ws:// and one wss:// address (TLS ends here) balanced over the cluster's nodes."""

    WS_PORT = 8080
    WSS_PORT = 8443

    def __init__(self, work, cert, nodes, admit_rate=0):
        self.dir = f"{work}/haproxy"
        os.makedirs(self.dir, exist_ok=True)
        self.config = f"{self.dir}/haproxy.cfg"
        self.logfile = f"{self.dir}/haproxy.log"
        # Two descriptors per agent (client and node side) within the descriptor limit.
        maxconn = (resource.getrlimit(resource.RLIMIT_NOFILE)[0] - 100) // 2
        # New agent connections admitted per second (0: no limit); the others wait in the listen
        # queue. For trying whether a slower admission lets RabbitMQ keep up with a fleet's
        # subscriptions (see the README: at 1,000 agents here, 10 per second did not).
        limit = f"  rate-limit sessions {admit_rate}\n" if admit_rate else ""
        servers = "".join(f"  server {n.name.split('@')[0]} 127.0.0.1:{n.ws_port} "
                          "check inter 1s fall 2 rise 2\n" for n in nodes)
        # leastconn suits long-lived connections; a refused connection is tried again on
        # another node (redispatch), so a dead node costs the agents one reconnection.
        with open(self.config, "w") as f:
            f.write(f"""global
  maxconn {maxconn}
  log stdout format raw local0 info
  ssl-default-bind-options ssl-min-ver TLSv1.2

defaults
  mode tcp
  log global
  option tcplog
  timeout connect 2s
  timeout client 3m
  timeout server 3m
  retries 3
  option redispatch 1

frontend agents_ws
  bind 127.0.0.1:{self.WS_PORT} backlog 4096
{limit}  default_backend rabbitmq

frontend agents_wss
  bind 127.0.0.1:{self.WSS_PORT} backlog 4096 ssl crt {cert['combined']}
{limit}  default_backend rabbitmq

backend rabbitmq
  balance leastconn
{servers}""")
        self.proc = None

    def start(self):
        self.log = open(self.logfile, "a")
        self.proc = subprocess.Popen(["haproxy", "-f", self.config, "-db"], stdout=self.log,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        wait_for(lambda: port_open(self.WSS_PORT) and port_open(self.WS_PORT), 30, "haproxy",
                 self.logfile)

    def stop(self):
        stop_process(self.proc)
        self.log.close()

    def log_lines(self):
        with open(self.logfile, errors="replace") as f:
            return f.read().splitlines()


class Mosquitto:
    MQTT_PORT = 1883
    WS_PORT = 9080
    WSS_PORT = 9443

    def __init__(self, work, cert):
        self.dir = f"{work}/mosquitto"
        os.makedirs(self.dir, exist_ok=True)
        self.config = f"{self.dir}/mosquitto.conf"
        with open(self.config, "w") as f:
            f.write(f"""user root
per_listener_settings false
persistence false
allow_anonymous true
log_dest stderr
connection_messages false
listener {self.MQTT_PORT} 127.0.0.1
protocol mqtt
listener {self.WS_PORT}
protocol websockets
listener {self.WSS_PORT}
protocol websockets
certfile {cert['cert']}
keyfile {cert['key']}
""")
        self.proc = None

    def start(self):
        self.log = open(f"{self.dir}/mosquitto.log", "a")
        self.proc = subprocess.Popen(["mosquitto", "-c", self.config], stdout=self.log,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        wait_for(lambda: port_open(self.MQTT_PORT) and port_open(self.WSS_PORT), 30, "mosquitto",
                 f"{self.dir}/mosquitto.log")

    def stop(self):
        stop_process(self.proc)
        self.log.close()

    def pids(self):
        return [self.proc.pid] if self.proc and self.proc.poll() is None else []

    def rss_kb(self):
        return sum(rss_kb(pid) for pid in self.pids())
