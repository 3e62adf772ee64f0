"""The measured scenarios. Each returns a dict of figures; times are in seconds."""

import os
import re
import signal
import time
from datetime import datetime

from agents import median_max, percentile
from proc import CLOCK_TICKS, cpu_ticks, established_to, poll, tcp_counters

CONNECTED = "connected to zud server"
LOST = "connection lost - reconnecting"
# IPv4 and TCP headers with the timestamp option, per segment.
IP_TCP_HEADER = 52
# The agent's longest wait between reconnection attempts: an agent that has not answered this
# long (plus a connection's set-up) after the broker is back is stuck, not waiting.
RECONNECT_WAIT_MAX = 120


def all_online_since(server, t, ids):
    return lambda: len(server.online_since(t, ids)) == len(ids)


def cold_start(fleet, server, timeout):
    """All agents started at once; time until the server has seen every one "online"."""
    ids = [a.id for a in fleet.agents]
    t0 = time.time()
    spawn = fleet.start()
    server.wait(all_online_since(server, t0, ids), timeout)
    online = server.online_since(t0, ids)
    return {"agents": len(ids), "spawn_s": spawn, "online": len(online),
            "all_online_s": (max(online.values()) - t0) if len(online) == len(ids) else None,
            "median_online_s": (sorted(online.values())[len(online) // 2] - t0) if online else None}


def idle(fleet, server, broker_pids, dport, seconds, timeout, freeze=True):
    """Memory, CPU and traffic of the fleet left alone (only keep-alives flow). Meanwhile one
    agent is frozen (SIGSTOP: its connection stays open but silent, like a host that died
    without closing it): how long until the broker publishes its "offline"."""
    frozen = fleet.agents[0]
    t_freeze = time.time()
    if freeze:
        os.kill(frozen.proc.pid, signal.SIGSTOP)
    cpu0 = fleet.cpu_ticks()
    bcpu0 = {pid: cpu_ticks(pid) for pid in broker_pids}
    tcp0 = tcp_counters(dport)
    time.sleep(seconds)
    cpu1 = fleet.cpu_ticks()
    bcpu1 = {pid: cpu_ticks(pid) for pid in broker_pids}
    tcp1 = tcp_counters(dport)
    pss, rss = fleet.memory()
    agent_ms = [(cpu1[a] - cpu0[a]) * 1000 / CLOCK_TICKS for a in cpu1 if a in cpu0]
    payload = segments = conns = 0
    for key, c1 in tcp1.items():
        c0 = tcp0.get(key)
        # A connection made again on the same ports starts its counters at zero.
        if not c0 or any(c1.get(k, 0) < v for k, v in c0.items()):
            continue
        conns += 1
        payload += (c1.get("bytes_sent", 0) - c0.get("bytes_sent", 0)
                    + c1.get("bytes_received", 0) - c0.get("bytes_received", 0))
        segments += (c1.get("segs_out", 0) - c0.get("segs_out", 0)
                     + c1.get("segs_in", 0) - c0.get("segs_in", 0))
    per_hour = 3600 / seconds / max(conns, 1)
    broker_ms = sum(bcpu1.get(p, 0) - bcpu0.get(p, 0) for p in bcpu0) * 1000 / CLOCK_TICKS
    offline_after = None
    if freeze:
        went_offline = lambda: any(t >= t_freeze for t in server.offline.get(frozen.id, []))  # noqa
        server.wait(went_offline, timeout)
        offline_after = min((t for t in server.offline.get(frozen.id, []) if t >= t_freeze),
                            default=None)
        t_thaw = time.time()
        os.kill(frozen.proc.pid, signal.SIGCONT)
        server.wait(all_online_since(server, t_thaw, [frozen.id]), timeout)
    return {
        "frozen_offline_s": (offline_after - t_freeze) if offline_after else None,
        "seconds": seconds, "agents_measured": len(pss),
        "pss_kb": median_max(pss), "rss_kb": median_max(rss),
        "cpu_ms": median_max(agent_ms), "fleet_cpu_pct": sum(agent_ms) / 10 / seconds,
        "broker_cpu_pct": broker_ms / 10 / seconds,
        "conns": conns, "payload_per_hour": payload * per_hour,
        "wire_per_hour": (payload + segments * IP_TCP_HEADER) * per_hour,
        "segments_per_hour": segments * per_hour,
    }


def fanout(fleet, server, tag, timeout, command="hostname"):
    """One command to every agent at once; every final result awaited."""
    cmd_ids = {a.id: f"{tag}-{a.id}" for a in fleet.agents}
    t0 = time.time()
    for agent_id, cmd_id in cmd_ids.items():
        server.send(agent_id, cmd_id, command)
    server.wait(lambda: len(server.finals(cmd_ids.values())) == len(cmd_ids), timeout)
    return result_figures(server, cmd_ids.values(), t0)


def result_figures(server, cmd_ids, t0):
    cmd_ids = list(cmd_ids)
    finals = server.finals(cmd_ids)
    latency = [finals[c][0] - server.sent[c] for c in finals]
    resent, redelivered, repeated = server.repeats(cmd_ids)
    return {
        "sent": len(cmd_ids), "received": len(finals), "lost": len(cmd_ids) - len(finals),
        "duplicates": sum(f[1] - 1 for f in finals.values()),
        "dup_resent": resent, "dup_redelivered": redelivered, "dup_other": repeated,
        "failed": sum(1 for f in finals.values() if f[2] != 0),
        "total_s": (max(f[0] for f in finals.values()) - t0) if finals else None,
        "p50_s": percentile(latency, 50), "p99_s": percentile(latency, 99),
        "max_s": max(latency) if latency else None,
    }


def reconnections(fleet, since):
    """Per agent that lost its connection after `since`: the first loss, the next connection,
    and the last connection (the one that stayed, when the broker drops the first ones)."""
    lost, back, stayed, lines = {}, {}, {}, 0
    for t, agent, msg, _ in fleet.events({CONNECTED, LOST}):
        if t < since:
            continue
        if msg == LOST:
            lines += 1
            lost.setdefault(agent, t)
        elif agent in lost:
            back.setdefault(agent, t)
            stayed[agent] = t
    return lost, back, stayed, lines


def waiting_on(fifo):
    """Processes that are waiting to read the FIFO (blocked in opening it)."""
    count = 0
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if f.read().split(b"\0") == [b"cat", fifo.encode(), b""]:
                        count += 1
            except OSError:
                pass
    return count


def probe_until(server, agents, since, deadline, tag, interval=3):
    """Sends a no-op command every few seconds to each agent that has not yet answered one sent
    after `since` (a command sent while an agent is not subscribed is dropped by the broker),
    until all have answered or the deadline passes. Returns agent id -> first answer time."""
    answered, rounds = {}, 0
    while len(answered) < len(agents) and time.time() < deadline:
        rounds += 1
        for a in agents:
            if a not in answered:
                server.send(a, f"{tag}-{rounds}-{a}", "true")
        server.wait(lambda: False, min(interval, max(0, deadline - time.time())))
        for cmd_id, (t, *_rest) in server.finals(
                [c for c in server.sent if c.startswith(tag + "-")]).items():
            agent = cmd_id.split("-", 2)[2]
            if server.sent[cmd_id] >= since and agent not in answered:
                answered[agent] = t
    return answered


def node_failure(cluster, fleet, server, work, output_bytes, kill_delay, down, timeout):
    """Commands with large outputs run on every agent; one node is killed while the results are
    on their way, and stays down for `down` seconds. Measures the reconnection of the agents it
    carried, when every agent answers commands again, and result delivery."""
    victim = cluster.nodes[-1]
    ids = [a.id for a in fleet.agents]
    per_node_before = [established_to(n.ws_port) for n in cluster.nodes]
    release = f"{work}/release-node-failure"
    os.mkfifo(release)
    half = output_bytes // 2
    # Half of the output at once, the rest when released, so that every command is running with
    # output pending when the node dies. Each command blocks on opening the FIFO until it is
    # opened for writing and then reads its end (bounded, should a command come too late).
    command = (f"head -c {half} /dev/zero | tr '\\0' a; timeout 120 cat {release} >/dev/null; "
               f"head -c {output_bytes - half} /dev/zero | tr '\\0' b")
    cmd_ids = {a: f"kill-{a}" for a in ids}
    t0 = time.time()
    for agent_id, cmd_id in cmd_ids.items():
        server.send(agent_id, cmd_id, command)
    wanted = set(cmd_ids.values())
    started = poll(
        lambda: wanted <= {e[3].get("id") for e in fleet.events({"command started"})},
        timeout)
    poll(lambda: waiting_on(release) >= len(wanted), 30)
    os.close(os.open(release, os.O_WRONLY | os.O_NONBLOCK))  # every waiting reader goes on
    time.sleep(kill_delay)
    t_kill = time.time()
    victim.kill()
    answered = probe_until(server, ids, t_kill, t_kill + down, "probe")
    unreachable_while_down = len(ids) - len(answered)
    per_node_down = [established_to(n.ws_port) for n in cluster.nodes]
    t_restart = time.time()
    victim.start()
    victim.wait_up(timeout)
    t_back = time.time()
    answered.update(probe_until(server, [a for a in ids if a not in answered], t_kill,
                                time.time() + min(timeout, RECONNECT_WAIT_MAX + 15), "reprobe"))
    server.wait(lambda: len(server.finals(wanted)) == len(wanted), timeout)
    lost, back, stayed, lines = reconnections(fleet, t_kill)
    figures = result_figures(server, wanted, t0)
    finals = server.finals(wanted)
    figures.update({
        "all_started": started, "victim": victim.name, "output_bytes": output_bytes,
        "down_s": t_restart - t_kill,
        "restart_s": t_back - t_restart, "per_node_before": per_node_before,
        "per_node_down": per_node_down, "agents_lost": len(lost), "lost_lines": lines,
        "agents_back": len(back),
        "reconnect_max_s": max((back[a] - t_kill for a in back), default=None),
        "reconnect_p50_s": percentile([back[a] - t_kill for a in back], 50),
        "stayed_max_s": max((stayed[a] - t_kill for a in stayed), default=None),
        "unreachable_while_down": unreachable_while_down,
        "answering_all_s": (max(answered.values()) - t_kill) if len(answered) == len(ids)
        else None,
        "never_answered": len(ids) - len(answered),
        "answering_max_s": max((t - t_kill for t in answered.values()), default=None),
        "offline_seen": sum(1 for a in ids if any(x >= t_kill for x in server.offline.get(a, []))),
        # The broker redelivers what it had not had acknowledged by the server, marked DUP, when
        # the server's own connection was cut (see the README): such repeats are not the agents'.
        "server_reconnects": sum(1 for t in server.connected_at if t >= t_kill),
        "last_result_after_kill_s": (max(f[0] for f in finals.values()) - t_kill)
        if finals else None,
    })
    return figures


_HAPROXY = re.compile(r"\[(\d+/\w+/\d+:\d+:\d+:\d+\.\d+)\] \S+ \S+/(\S+) \S+ \d+ (\S\S)")


def haproxy_sessions(lines):
    """(accept time, server, termination state) of every session HAProxy has logged."""
    out = []
    for line in lines:
        m = _HAPROXY.search(line)
        if m:
            t = datetime.strptime(m.group(1), "%d/%b/%Y:%H:%M:%S.%f").timestamp()
            out.append((t, m.group(2), m.group(3)))
    return out


def restart_storm(cluster, haproxy, fleet, server, outage, timeout):
    """Every node stopped for `outage` seconds, then all started again."""
    ids = [a.id for a in fleet.agents]
    t_stop = time.time()
    cluster.stop_all()
    t_down = time.time()
    time.sleep(outage)
    t_start = time.time()
    for node in cluster.nodes:
        node.start()
    t_first_up = t_all_up = None
    deadline = time.monotonic() + timeout
    while t_all_up is None and time.monotonic() < deadline:
        up = [n.up() for n in cluster.nodes]
        if any(up) and t_first_up is None:
            t_first_up = time.time()
        if all(up):
            t_all_up = time.time()
        time.sleep(0.2)
    back = {}

    def all_back():
        nonlocal back
        back = {}
        for t, agent, msg, _ in fleet.events({CONNECTED}):
            if t >= t_stop:
                back.setdefault(agent, t)
        return len(back) == len(ids)

    poll(all_back, timeout)
    time.sleep(2)  # a connection the brokers drop right after accepting it shows up here
    all_back()
    firsts = sorted(back.values())
    per_second = {}
    for t in firsts:
        per_second[int(t - t_start)] = per_second.get(int(t - t_start), 0) + 1
    drops = 0
    for t, agent, msg, _ in fleet.events({LOST}):
        if agent in back and t > back[agent]:
            drops += 1
    sessions = [s for s in haproxy_sessions(haproxy.log_lines()) if s[0] >= t_stop]
    up_at = t_first_up or float("inf")
    refused_down = sum(1 for s in sessions if s[0] < up_at and s[2][0] == "S")
    refused_up = sum(1 for s in sessions if s[0] >= up_at and s[2][0] == "S")
    return {
        "outage_s": outage, "stop_s": t_down - t_stop,
        "first_node_up_s": (t_first_up - t_start) if t_first_up else None,
        "all_nodes_up_s": (t_all_up - t_start) if t_all_up else None,
        "back": len(back), "agents": len(ids),
        "all_online_s": (firsts[-1] - t_start) if len(back) == len(ids) else None,
        "first_online_s": (firsts[0] - t_start) if firsts else None,
        "peak_per_s": max(per_second.values(), default=0),
        "per_second": sorted(per_second.items()),
        "server_back_s": min((t - t_start for t in server.connected_at if t >= t_start),
                             default=None),
        "attempts_while_down": refused_down, "refused_after_up": refused_up, "dropped": drops,
        "offline_seen": sum(1 for a in ids if any(x >= t_stop for x in server.offline.get(a, []))),
    }
