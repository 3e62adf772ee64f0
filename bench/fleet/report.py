"""The table of figures and the closing summary line."""

import os


def _num(v, fmt="{:.2f}"):
    if v is None:
        return "n/a"
    if isinstance(v, tuple):
        return " / ".join(_num(x, fmt) for x in v)
    return fmt.format(v)


def _get(d, *path):
    for key in path:
        if not isinstance(d, dict) or key not in d:
            return None
        d = d[key]
    return d


def _kib(v):
    return _num(v, "{:.0f}")


def _pair(kind, figure, cluster, single, fmt=_num):
    return (kind, figure, fmt(cluster), fmt(single) if single is not None else "")


def _rows(r):
    c, m = r["cluster"], r["mosquitto"]
    has_m = bool(m)

    def both(path, fmt=_num):
        return _get(c, *path), (_get(m, *path) if has_m else None), fmt

    def per_conn(d, before, after, n):
        if d.get(before) is None or d.get(after) is None:
            return None
        return (d[after] - d[before]) / n

    n = r["agents"]
    rows = []

    def add(kind, figure, values):
        cv, mv, fmt = values
        rows.append((kind, figure, fmt(cv), fmt(mv) if has_m else ""))

    add("1 cold start", "all online after starting all agents (s)", both(("cold", "all_online_s")))
    add("", "half online after (s)", both(("cold", "median_online_s")))
    add("", "agents online / started", (
        f"{_get(c, 'cold', 'online')}/{n}" if c.get("cold") else None,
        f"{_get(m, 'cold', 'online')}/{n}" if m.get("cold") else None, lambda v: v or "n/a"))
    add("", "time to start the agent processes (s)", both(("cold", "spawn_s")))
    add("", f"agent PSS median / max (KiB), after {_num(_get(c, 'idle', 'seconds'), '{:.0f}')} s "
        "idle", both(("idle", "pss_kb"), _kib))
    add("", "agent RSS median / max (KiB)", both(("idle", "rss_kb"), _kib))
    add("", "agent CPU while idle, median / max (ms)", both(("idle", "cpu_ms"), _kib))
    add("", "all agents' CPU while idle (% of one core)", both(("idle", "fleet_cpu_pct")))
    add("", "broker CPU while idle (% of one core)", both(("idle", "broker_cpu_pct")))
    add("", "broker memory per connection (KiB; cluster: all nodes)", (
        per_conn(c, "broker_rss_before_kb", "broker_rss_after_kb", n),
        per_conn(m, "broker_rss_before_kb", "broker_rss_after_kb", n) if has_m else None, _kib))
    add("", "  and HAProxy's, which ends TLS (KiB)", (
        per_conn(c, "proxy_rss_before_kb", "proxy_rss_after_kb", n), None, _kib))
    add("", "idle traffic per agent per hour, TCP payload (KiB)", (
        _get(c, "idle", "payload_per_hour"), _get(m, "idle", "payload_per_hour"),
        lambda v: _num(v / 1024 if v is not None else None, "{:.1f}")))
    add("", "  with IP and TCP headers (KiB)", (
        _get(c, "idle", "wire_per_hour"), _get(m, "idle", "wire_per_hour"),
        lambda v: _num(v / 1024 if v is not None else None, "{:.1f}")))
    add("", "  TCP segments per agent per hour", both(("idle", "segments_per_hour"), _kib))
    add("", "a frozen agent (SIGSTOP) announced \"offline\" after (s)",
        both(("idle", "frozen_offline_s"), lambda v: _num(v, "{:.1f}")))
    for tag, title in (("fanout", "2 fan-out (hostname)"),):
        add(title, "final results received / sent", (
            _get(c, tag) and f"{c[tag]['received']}/{c[tag]['sent']}",
            _get(m, tag) and f"{m[tag]['received']}/{m[tag]['sent']}", lambda v: v or "n/a"))
        add("", "results lost / duplicates / not exit 0", both(
            (tag,), lambda d: f"{d['lost']} / {d['duplicates']} / {d['failed']}" if d else "n/a"))
        add("", "time until the last result (s)", both((tag, "total_s")))
        add("", "per agent p50 / p99 (s)", both((tag,), lambda d: _num(
            (d["p50_s"], d["p99_s"])) if d else "n/a"))
    f = c.get("node_failure") or {}
    one = lambda kind, figure, v: rows.append((kind, figure, v, ""))  # noqa: E731
    if f:
        one("3 node failure", f"node killed (SIGKILL): {f['victim']}, down for "
            f"{_num(f['down_s'], '{:.0f}')} s, then back in {_num(f['restart_s'], '{:.0f}')} s",
            "")
        one("", "connections per node before / while down",
            f"{f['per_node_before']} / {f['per_node_down']}")
        one("", "agents that lost the connection / reconnected",
            f"{f['agents_lost']} / {f['agents_back']}")
        one("", "\"connection lost\" lines", str(f["lost_lines"]))
        one("", "time until every agent connected again, median / max (s)",
            _num((f["reconnect_p50_s"], f["reconnect_max_s"])))
        one("", "  until its last reconnection (the one that stayed), max (s)",
            _num(f["stayed_max_s"]))
        one("", "agents not answering commands while the node was down",
            str(f["unreachable_while_down"]))
        one("", "time until every agent answered commands again (s)",
            _num(f["answering_all_s"]))
        one("", "  agents that never did / the last of the others after (s)",
            f"{f['never_answered']} / {_num(f['answering_max_s'])}")
        one("", f"results of {f['output_bytes'] // 1024} KiB received / sent",
            f"{f['received']}/{f['sent']}")
        one("", "results lost (not received in time) / duplicates / not exit 0",
            f"{f['lost']} / {f['duplicates']} / {f['failed']}")
        one("", "  duplicates marked DUP: sent again by the agent / after a reconnection of the "
            "server (the broker's redelivery, or the agent's)",
            f"{f['dup_resent']} / {f['dup_redelivered']}")
        one("", "  duplicates not marked DUP", str(f["dup_other"]))
        one("", "  reconnections of the server meanwhile", str(f["server_reconnects"]))
        one("", "last result after the kill (s)", _num(f["last_result_after_kill_s"]))
        one("", "\"offline\" wills seen by the server", str(f["offline_seen"]))
    s = c.get("storm") or {}
    if s:
        one("4 restart storm", f"all nodes stopped (took {_num(s['stop_s'], '{:.1f}')} s), "
            f"started {_num(s['outage_s'], '{:.0f}')} s later", "")
        one("", "first / all nodes accepting after start (s)",
            _num((s["first_node_up_s"], s["all_nodes_up_s"])))
        one("", "server side (plain MQTT to the first node) subscribed again after (s)",
            _num(s["server_back_s"]))
        one("", "agents online again", f"{s['back']}/{s['agents']}")
        one("", "first / all agents online after start (s)",
            _num((s["first_online_s"], s["all_online_s"])))
        one("", "peak reconnections per second", str(s["peak_per_s"]))
        one("", "attempts refused while all nodes down", str(s["attempts_while_down"]))
        one("", "refused / dropped after the nodes were up",
            f"{s['refused_after_up']} / {s['dropped']}")
        one("", "\"offline\" wills seen by the server", str(s["offline_seen"]))
    return rows


def _summary(r):
    c, m = r["cluster"], r["mosquitto"]
    n = r["agents"]
    lost = sum(_get(d, k, "lost") or 0 for d in (c, m) for k in ("fanout", "node_failure"))
    dup = sum(_get(d, k, "duplicates") or 0 for d in (c, m) for k in ("fanout", "node_failure"))
    parts = [f"fleet N={n} {r['scheme']} lost={lost} dup={dup}"]

    def cold(d):
        return (f"online={_get(d, 'cold', 'online')}/{n}"
                f" cold={_num(_get(d, 'cold', 'all_online_s'))}s"
                f" fanout_lost={_get(d, 'fanout', 'lost')}"
                f" fanout_p99={_num(_get(d, 'fanout', 'p99_s'))}s")

    f, s = c.get("node_failure") or {}, c.get("storm") or {}
    cluster = f"cluster: {cold(c)}"
    if f:
        cluster += (f" failure_lost={f['lost']} failure_dup={f['duplicates']}"
                    f" (resent={f['dup_resent']} after_server_reconnect={f['dup_redelivered']}"
                    f" other={f['dup_other']}"
                    f" server_reconnects={f['server_reconnects']})"
                    f" reconnect={_num(f['reconnect_max_s'])}s lost_lines={f['lost_lines']}"
                    f" unreachable={f['unreachable_while_down']}"
                    f" answering={_num(f['answering_all_s'])}s")
    if s:
        cluster += (f" storm_online={_num(s['all_online_s'])}s storm_peak={s['peak_per_s']}/s"
                    f" refused={s['refused_after_up']} dropped={s['dropped']}")
    parts.append(cluster)
    if m:
        parts.append(f"| mosquitto: {cold(m)}")
    if r["errors"]:
        parts.append("| incomplete")
    ok = (not r["errors"] and lost == 0 and _get(c, "cold", "online") == n
          and (not f or f["never_answered"] == 0) and (not s or s["back"] == n)
          and (not m or _get(m, "cold", "online") == n))
    return " ".join(parts), ok


def print_report(r):
    load_end = os.getloadavg()[0]
    print()
    admit = (f" (admitting {r['admit_rate']} new connections per second)" if r["admit_rate"]
             else "")
    print(f"zud-agent fleet benchmark: {r['agents']} agents over {r['scheme']}; cluster = 3 "
          f"RabbitMQ nodes behind HAProxy{admit}, single = one mosquitto")
    print(f"machine: {os.cpu_count()} cores, load average {r['load_start']:.1f} at the start and "
          f"{load_end:.1f} at the end, run took {r['finished'] - r['started']:.0f} s")
    for e in r["errors"]:
        print(f"error: {e}")
    rows = _rows(r)
    w0 = max(len(x[0]) for x in rows)
    w1 = max(len(x[1]) for x in rows)
    w2 = max(max(len(x[2]) for x in rows), len("cluster"))
    print(f"{'scenario':<{w0}}  {'figure':<{w1}}  {'cluster':>{w2}}  mosquitto")
    for kind, figure, cv, mv in rows:
        print(f"{kind:<{w0}}  {figure:<{w1}}  {cv:>{w2}}  {mv}".rstrip())
    storm = _get(r, "cluster", "storm", "per_second")
    if storm:
        print("restart storm, agents connected per second after the start of the nodes: "
              + " ".join(f"{sec}s:{count}" for sec, count in storm))
    logs = _get(r, "cluster", "broker_log")
    if logs:
        print(f"RabbitMQ logs: {logs['login_failed']} failed MQTT logins, {logs['errors']} "
              "[error] entries (abrupt closes and shutdowns log errors too)")
    line, ok = _summary(r)
    print(line)
    return ok
