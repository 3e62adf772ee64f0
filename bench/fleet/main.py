"""Fleet benchmark driver: runs inside the private network, mount and process namespaces that
bench/fleet.sh makes, starts the brokers, the agents and the server side, runs the scenarios and
prints the table and the summary line."""

import argparse
import secrets
import signal
import subprocess
import sys
import time
import traceback

from agents import Fleet
from brokers import HAProxy, Mosquitto, RabbitCluster, make_certificate
from proc import load_average, rss_kb
from report import print_report
from scenarios import cold_start, fanout, idle, node_failure, restart_storm
from server import Server

MiB = 1024 * 1024


T0 = time.time()


def say(text):
    print(f"[{time.time() - T0:6.1f} s] {text}", flush=True)


class Deadline(Exception):
    pass


def parse_args():
    p = argparse.ArgumentParser(prog="fleet.sh")
    p.add_argument("--agents", type=int, default=200)
    p.add_argument("--smoke", action="store_true",
                   help="20 agents, short idle, no frozen agent and no restart storm")
    p.add_argument("--ws", action="store_true", help="agents use ws:// instead of wss://")
    # 45 s hold at least one keep-alive (30 s) of every agent; the frozen agent's "offline" is
    # awaited beyond them.
    p.add_argument("--idle", type=float, default=45, help="idle period in seconds")
    p.add_argument("--outage", type=float, default=20, help="restart storm: seconds all down")
    p.add_argument("--output-bytes", type=int, default=MiB, help="node failure: output size")
    p.add_argument("--kill-delay", type=float, default=0.5,
                   help="node failure: seconds between releasing the outputs and the kill")
    p.add_argument("--node-down", type=float, default=45,
                   help="node failure: seconds the killed node stays down")
    p.add_argument("--admit-rate", type=int, default=0,
                   help="new agent connections HAProxy admits per second (0: no limit)")
    p.add_argument("--no-storm", action="store_true", help="skip the restart storm")
    p.add_argument("--no-mosquitto", action="store_true", help="skip the comparison")
    p.add_argument("--deadline", type=float, default=0, help="give up after this many seconds")
    p.add_argument("--work", required=True)
    p.add_argument("agent_bin")
    args = p.parse_args()
    if args.smoke:
        # The restart storm is left out: a full restart keeps RabbitMQ's MQTT listeners closed
        # for about 100 s, which alone would take the smoke run over its time.
        args.agents, args.idle, args.node_down, args.no_storm = 20, 10, 20, True
    if not args.deadline:
        args.deadline = 1200 + 1.5 * args.agents
    return args


def main():
    args = parse_args()
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    def over_time(*_):
        raise Deadline(f"deadline of {args.deadline:.0f} s reached")

    signal.signal(signal.SIGALRM, over_time)
    signal.alarm(int(args.deadline))

    r = {"agents": args.agents, "scheme": "ws" if args.ws else "wss",
         "admit_rate": args.admit_rate,
         "load_start": load_average(), "started": time.time(), "cluster": {}, "mosquitto": {},
         "errors": []}
    cert = make_certificate(args.work)
    running = []  # how to stop what runs, last started first
    try:
        run_cluster(args, cert, r["cluster"], running)
        stop_all(running)
        if not args.no_mosquitto:
            run_single(args, cert, r["mosquitto"], running)
    except (Deadline, RuntimeError, OSError, subprocess.SubprocessError) as e:
        r["errors"].append(f"{type(e).__name__}: {e}")
        traceback.print_exc()
    finally:
        signal.alarm(0)
        stop_all(running)
    r["finished"] = time.time()
    return 0 if print_report(r) else 1


def agent_url(args, ws_port, wss_port):
    return f"http://127.0.0.1:{ws_port}" if args.ws else f"https://127.0.0.1:{wss_port}"


def wait_limit(args):
    return 120 + 0.2 * args.agents


def run_cluster(args, cert, c, running):
    """Scenarios 1 to 4: three RabbitMQ nodes behind HAProxy."""
    n, wait = args.agents, wait_limit(args)
    port = HAProxy.WS_PORT if args.ws else HAProxy.WSS_PORT
    fleet = Fleet(args.agent_bin, args.work, "fleet", n,
                  agent_url(args, HAProxy.WS_PORT, HAProxy.WSS_PORT),
                  "" if args.ws else cert["fingerprint"])
    server_password = secrets.token_hex(8)
    cluster = RabbitCluster(args.work, 3, fleet.credentials() + [("zud-server", server_password)])
    say("starting 3 RabbitMQ nodes")
    t = time.time()
    running.append(cluster.shutdown)
    cluster.start()
    c["cluster_start_s"] = time.time() - t
    haproxy = HAProxy(args.work, cert, cluster.nodes, args.admit_rate)
    haproxy.start()
    running.append(haproxy.stop)
    server = start_server(running, "cluster", cluster.nodes[0].mqtt_port, "zud-server",
                          server_password)
    say(f"cluster up after {c['cluster_start_s']:.1f} s; scenario 1: starting {n} agents")
    c["broker_rss_before_kb"] = cluster.rss_kb()
    c["proxy_rss_before_kb"] = rss_kb(haproxy.proc.pid)
    running.append(fleet.stop)
    c["cold"] = cold_start(fleet, server, wait)
    say(f"{c['cold']['online']}/{n} online; idle for {args.idle:.0f} s")
    c["idle"] = idle(fleet, server, cluster.pids() + [haproxy.proc.pid], port, args.idle, wait,
                     not args.smoke)
    c["broker_rss_after_kb"] = cluster.rss_kb()
    c["proxy_rss_after_kb"] = rss_kb(haproxy.proc.pid)
    say("scenario 2: fan-out")
    c["fanout"] = fanout(fleet, server, "fanout", wait)
    say(f"scenario 3: node failure ({args.node_down:.0f} s down)")
    c["node_failure"] = node_failure(cluster, fleet, server, args.work, args.output_bytes,
                                     args.kill_delay, args.node_down, wait)
    if not args.no_storm:
        say(f"scenario 4: restart storm ({args.outage:.0f} s outage)")
        c["storm"] = restart_storm(cluster, haproxy, fleet, server, args.outage, 400)
    c["broker_log"] = broker_log_counts(cluster)


def run_single(args, cert, m, running):
    """Scenario 5: scenarios 1 and 2 against one mosquitto."""
    n, wait = args.agents, wait_limit(args)
    say("scenario 5: single mosquitto")
    mosquitto = Mosquitto(args.work, cert)
    mosquitto.start()
    running.append(mosquitto.stop)
    port = Mosquitto.WS_PORT if args.ws else Mosquitto.WSS_PORT
    fleet = Fleet(args.agent_bin, args.work, "single", n,
                  agent_url(args, Mosquitto.WS_PORT, Mosquitto.WSS_PORT),
                  "" if args.ws else cert["fingerprint"])
    server = start_server(running, "single", Mosquitto.MQTT_PORT)
    m["broker_rss_before_kb"] = mosquitto.rss_kb()
    running.append(fleet.stop)
    m["cold"] = cold_start(fleet, server, wait)
    say(f"{m['cold']['online']}/{n} online; idle for {args.idle:.0f} s")
    m["idle"] = idle(fleet, server, mosquitto.pids(), port, args.idle, wait, not args.smoke)
    m["broker_rss_after_kb"] = mosquitto.rss_kb()
    m["fanout"] = fanout(fleet, server, "fanout", wait)


def start_server(running, name, port, username=None, password=None):
    server = Server(name, "127.0.0.1", port, username, password)
    running.append(server.close)
    return server


def stop_all(running):
    while running:
        stop = running.pop()
        try:
            stop()
        except Exception:  # cleanup goes on whatever one step does
            traceback.print_exc()


def broker_log_counts(cluster):
    text = "".join(node.log_text() for node in cluster.nodes)
    # An entry may span lines that all carry its time stamp and level.
    errors = {line.split(" [error] ")[0] for line in text.splitlines() if " [error] " in line}
    return {"login_failed": text.count("MQTT login failed"), "errors": len(errors)}


if __name__ == "__main__":
    sys.exit(main())
