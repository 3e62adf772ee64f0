"""Readings from /proc and from the kernel's socket table, for processes and connections."""

import os
import re
import subprocess
import time

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def children_of(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def status_kb(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def rss_kb(pid):
    return status_kb(pid, "VmRSS")


def pss_rss_kb(pid):
    """Proportional and resident set size; PSS shares the pages the fleet has in common."""
    pss = rss = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
                elif line.startswith("Rss:"):
                    rss = int(line.split()[1])
    except OSError:
        pass
    return pss, rss


def cpu_ticks(pid):
    """utime + stime of all threads; the name in field 2 may contain blanks, so split after it."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except (OSError, IndexError):
        return 0


def alive(pid):
    """Running, not a zombie (the driver is process 1 of its namespace and orphans stay
    unreaped)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except (OSError, IndexError):
        return False


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


_SS_FIELDS = re.compile(r"\b(bytes_sent|bytes_received|segs_out|segs_in):(\d+)")


def tcp_counters(dport):
    """Per established TCP connection to dport (keyed by the local address): bytes and segments
    sent and received, as the kernel counts them."""
    out = subprocess.run(["ss", "-Htin", "state", "established", f"( dport = :{dport} )"],
                         capture_output=True, text=True, check=True).stdout
    conns, key = {}, None
    for line in out.splitlines():
        if not line.startswith((" ", "\t")):
            parts = line.split()
            key = parts[2] if len(parts) >= 4 else None
            if key:
                conns[key] = {}
        elif key:
            for name, value in _SS_FIELDS.findall(line):
                conns[key][name] = int(value)
    return conns


def established_to(port):
    """Number of established connections to a local port (read from /proc/net/tcp)."""
    hexport = f"{port:04X}"
    count = 0
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[2].endswith(":" + hexport) and fields[3] == "01":
                count += 1
    return count


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def poll(predicate, timeout, interval=0.5):
    """Polls a predicate that reads logs, ports or /proc; whether it held in time."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()
