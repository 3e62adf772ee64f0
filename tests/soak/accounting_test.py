#!/usr/bin/python3
"""The fault soak's accounting: acknowledgements by id from the broker's log, and results judged
by their content. Usage: accounting_test.py <directory of soak.py>"""

import sys
import unittest

sys.path.insert(0, sys.argv.pop(1) if len(sys.argv) > 1 else "scripts")
import soak  # noqa: E402

CMD = "'zud/a/soak-agent/cmd'"


def received(mid, dup=0):
    return f"1: Received PUBLISH from soak-server (d{dup}, q1, r0, m{mid}, {CMD}, ... (40 bytes))"


def sending(mid, dup=0):
    return f"1: Sending PUBLISH to soak-agent (d{dup}, q1, r0, m{mid}, {CMD}, ... (40 bytes))"


def puback(mid):
    return f"1: Received PUBACK from soak-agent (Mid: {mid}, RC:0)"


CONNECT = "1: New client connected from 127.0.0.1:40000 as soak-agent (p2, c1, k30)."
SUBSCRIBE = "1: Received SUBSCRIBE from soak-agent"


def feed(lines, mids):
    acks = soak.AckLog(mids.get)
    for line in lines:
        assert acks.feed(line + "\n"), line
    return acks


def short(n):
    return {"id": f"c{n}", "output": f"short-{n}\n", "exit_code": 0}


class AckLogTest(unittest.TestCase):
    MIDS = {1: "c1", 2: "c2", 3: "c3", 4: "c4", 5: ("cancel", "c3"), 6: "c5", 7: "c6"}

    def test_acknowledged_by_id_across_connections(self):
        acks = feed([
            CONNECT,
            received(1),  # before the subscription: never reaches the agent
            SUBSCRIBE,
            received(2), received(3), received(4),
            sending(11), sending(12),  # c2, c3; c4 waits for room in flight
            puback(12), puback(11),  # acknowledged in any order
            sending(13),  # c4
            sending(11, dup=1),
            "1: Client soak-agent closed its connection.",  # c4's PUBACK died with the link
            puback(13),  # a stale id on no connection
            CONNECT, SUBSCRIBE,
            received(5), sending(11), puback(11),  # the cancel for c3
            received(6), sending(12),  # c5, in flight at the end
        ], self.MIDS)
        self.assertEqual(acks.acked_commands(), {"c2", "c3"})
        self.assertIn(("cancel", "c3"), acks.acked)
        self.assertEqual(acks.pending(), {"c5"})
        self.assertEqual(acks.seen, {"c1", "c2", "c3", "c4", "c5", ("cancel", "c3")})
        self.assertEqual(acks.errors, [])

    def test_a_packet_not_known_yet_is_offered_again(self):
        acks = soak.AckLog({}.get)
        self.assertFalse(acks.feed(received(9) + "\n"))

    def test_a_copy_never_routed_is_an_error(self):
        acks = feed([CONNECT, SUBSCRIBE, sending(1)], {})
        self.assertEqual(len(acks.errors), 1)


class VerdictTest(unittest.TestCase):
    EXPECTED = {"c1": soak.expected_result("short", 1), "c2": soak.expected_result("short", 2),
                "c3": soak.expected_result("big"), "c4": soak.expected_result("cancel"),
                "c5": soak.expected_result("progress")}
    BIG = {"id": "c3", "output": "\0" * soak.OUTPUT_CAP, "exit_code": 0, "truncated": True}
    GOOD = {"c1": [short(1)], "c2": [short(2), short(2)], "c3": [BIG],
            "c4": [{"id": "c4", "output": "", "exit_code": -1}]}

    def test_every_result_right_passes(self):
        v = soak.Verdict({"c1", "c2", "c3"}, {"c1", "c2", "c3", "c4"}, self.EXPECTED, self.GOOD)
        self.assertTrue(v.ok(), v.lines())
        self.assertEqual(v.lost, [])
        self.assertEqual(v.duplicates, 1)

    def test_dropped_or_wrong_results_are_named_by_id_and_fail(self):
        cases = [
            ("dropped", "c2", []),
            ("emptied", "c1", [{"id": "c1", "output": "", "exit_code": 0}]),
            ("an emptied copy beside a right one", "c2", [short(2), {"id": "c2", "exit_code": 0}]),
            ("wrong exit code", "c1", [dict(short(1), exit_code=1)]),
            ("truncated flag lost", "c3", [dict(self.BIG, truncated=False)]),
            ("output cut short", "c3", [dict(self.BIG, output="\0" * 1000)]),
        ]
        for name, cid, results in cases:
            with self.subTest(name):
                finals = dict(self.GOOD, **{cid: results})
                v = soak.Verdict({"c1", "c2", "c3"}, {"c1", "c2", "c3"}, self.EXPECTED, finals)
                self.assertFalse(v.ok())
                self.assertEqual(v.lost, [cid])
                self.assertTrue(any(line.startswith(f"lost {cid}:") for line in v.lines()))

    def test_a_lost_puback_does_not_hide_a_lost_command(self):
        # c1's PUBACK died with the link (it ran: started), c2 was acknowledged and never
        # answered. Counted by totals the two cancel out; by id c2 is lost.
        finals = {"c1": [short(1)]}
        v = soak.Verdict({"c2"}, {"c1"}, self.EXPECTED, finals)
        self.assertEqual(v.lost, ["c2"])
        self.assertEqual(v.not_run, ["c2"])

    def test_a_result_still_missing_at_the_end_counts_as_lost(self):
        v = soak.Verdict(set(), {"c5"}, self.EXPECTED, {})
        self.assertEqual((v.lost, v.unsettled), (["c5"], ["c5"]))
        self.assertFalse(v.ok())

    def test_a_command_cut_short_by_an_agent_restart(self):
        partial = {"id": "c5", "output": "tick 0\ntick 1\n", "exit_code": -1,
                   "error": "agent neu gestartet"}
        for interrupted, lost in ((set(), ["c5"]), ({"c5"}, [])):
            with self.subTest(interrupted=interrupted):
                v = soak.Verdict({"c5"}, {"c5"}, self.EXPECTED, {"c5": [partial]}, interrupted)
                self.assertEqual(v.lost, lost)
        # Not a part of what it must produce: wrong even then.
        other = dict(partial, output="tock")
        v = soak.Verdict({"c5"}, {"c5"}, self.EXPECTED, {"c5": [other]}, {"c5"})
        self.assertEqual(v.lost, ["c5"])


if __name__ == "__main__":
    unittest.main()
