"""The three publishing modes against the emulator: every set arrives once by the process's exit
(through PutMetricData or, for EMF, through the log group's stand-in), deferred publishing makes
few requests and none after a runtime's end, and a request waiting through a freeze is neither
lost nor sent twice."""

from __future__ import annotations

import os
import signal
import time
import unittest

from support import E2ETestCase
from emulator import AwsError, Hold, Invoke, Shutdown, delivered_sets, extract_emf, is_emf

RUNTIME_DONE_FIRST = "lambda.total_memory(mb)"
INVOCATIONS = 40


def kinds(sets):
    done = [s for s in sets if s[0].name == RUNTIME_DONE_FIRST]
    return done, [s for s in sets if s[0].name != RUNTIME_DONE_FIRST]


def identity(s):
    return tuple((d.name, d.value, d.timestamp) for d in s)


class PublishModesTest(E2ETestCase):
    def run_mode(self, mode: str, **env: str):
        p = self.platform()
        p.extensions.push(*[Invoke(f"req-{i}", timeout_ms=5000, runtime_ms=5.0) for i in range(INVOCATIONS)],
                          Shutdown("spindown"))
        proc = self.run_extension(p, PUBLISH_MODE=mode, **env)
        self.assertEqual(proc.wait_exit(60), 0, proc.transcript())
        return p, proc

    def assertEverySetOnce(self, p, proc, invocations=INVOCATIONS):
        sets = delivered_sets(p.aws.published, proc.snapshot())
        done, reports = kinds(sets)
        self.assertEqual(len(done), invocations, proc.transcript())
        self.assertEqual(len(reports), invocations, proc.transcript())
        self.assertEqual(len({identity(s) for s in sets}), len(sets), "a set arrived twice")
        for s in done:
            self.assertEqual(len(s), 12)
        for s in reports:
            self.assertEqual(len(s), 3)

    def test_every_set_arrives_once_in_every_mode(self):
        for mode in ("sync", "deferred", "emf"):
            with self.subTest(mode=mode):
                p, proc = self.run_mode(mode, LOG_LEVEL="error" if mode == "emf" else "info")
                self.assertEverySetOnce(p, proc)
                requests = len(p.aws.calls_of("PutMetricData"))
                lines = proc.snapshot()
                if mode == "sync":
                    self.assertEqual(requests, 2 * INVOCATIONS)
                elif mode == "deferred":
                    # At most 0.1 requests per invocation; here the one at shutdown.
                    self.assertLessEqual(requests, INVOCATIONS // 10, proc.transcript())
                    pushed = proc.find(predicate=lambda l: (l.msg or "").startswith("Successfully pushed"))
                    self.assertEqual(len(pushed), requests)
                    self.assertRegex(pushed[-1].msg, r"^Successfully pushed \d+ metric sets \(\d+ metrics\) to CloudWatch$")
                else:
                    self.assertEqual(requests, 0)
                    # One object per line, beside the log lines (which the level still filters).
                    emf = [l for l in lines if is_emf(l)]
                    self.assertEqual(len(emf), 2 * INVOCATIONS)
                    self.assertEqual(len(extract_emf(lines)), 2 * INVOCATIONS)
                    self.assertEqual([l for l in lines if not is_emf(l) and l.level not in ("error", "fatal")], [])

    def test_a_failing_cloudwatch_loses_no_set(self):
        # sync with every second answer a 500; deferred with a 500 on the first request of the
        # shutdown, whose retry has to fit the time that is left.
        n = 15
        for mode in ("sync", "deferred"):
            with self.subTest(mode=mode):
                p = self.platform()
                p.extensions.push(*[Invoke(f"req-{i}", timeout_ms=5000, runtime_ms=5.0) for i in range(n)])
                if mode == "sync":
                    p.aws.script("PutMetricData", *[AwsError(500), None] * (2 * n))
                proc = self.run_extension(p, PUBLISH_MODE=mode)
                # The last invocation is over once the extension asks for the event after it.
                p.wait_until(lambda: len(p.extensions.next_requests) > n, 30, "the invocations")
                if mode == "deferred":
                    p.aws.script("PutMetricData", AwsError(500))
                p.extensions.push(Shutdown("spindown"))
                self.assertEqual(proc.wait_exit(30), 0, proc.transcript())
                self.assertEverySetOnce(p, proc, n)

    def test_deferred_sends_nothing_between_a_runtimes_end_and_the_next_event_request(self):
        p = self.platform()
        p.extensions.push(*[Invoke(f"req-{i}", timeout_ms=5000, runtime_ms=60.0) for i in range(6)], Shutdown("spindown"))
        proc = self.run_extension(p, PUBLISH_MODE="deferred", PUBLISH_FLUSH_INTERVAL_MS="0")
        self.assertEqual(proc.wait_exit(30), 0, proc.transcript())
        self.assertEverySetOnceFor(p, proc, 6)
        # Every request started inside a window, while a runtime ran: after an INVOKE line and
        # before that window's "Runtime done signal received." (the shutdown's come after
        # "Handling shutdown...").
        calls = p.aws.calls_of("PutMetricData")
        self.assertGreaterEqual(len(calls), 2, proc.transcript())
        marks = [(l.at, l.msg) for l in proc.snapshot() if l.msg and (
            l.msg.startswith("Received INVOKE event") or l.msg == "Runtime done signal received."
            or l.msg == "Handling shutdown...")]
        for call in calls:
            before = [m for at, m in marks if at <= call.at]
            self.assertTrue(before, call)
            self.assertNotEqual(before[-1], "Runtime done signal received.", (call.at, marks))

    def assertEverySetOnceFor(self, p, proc, n):
        sets = delivered_sets(p.aws.published, proc.snapshot())
        done, reports = kinds(sets)
        self.assertEqual((len(done), len(reports)), (n, n), proc.transcript())
        self.assertEqual(len({identity(s) for s in sets}), len(sets), "a set arrived twice")

    def test_a_request_waiting_through_a_freeze_is_sent_once(self):
        # The first request waits for its answer; the process is frozen (as Lambda freezes the
        # environment after the next-event request) for longer than the publishing budget, the
        # answer is given meanwhile, and after the thaw the extension takes it: no second send.
        p = self.platform()
        hold = Hold()
        p.aws.script("PutMetricData", hold)
        # req-1's window sends req-0's runtime-done set; the platform idles before req-2.
        invokes = [Invoke(f"req-{i}", timeout_ms=5000, runtime_ms=40.0, idle_ms=3000 if i == 2 else 0)
                   for i in range(4)]
        p.extensions.push(*invokes, Shutdown("spindown"))
        proc = self.run_extension(p, PUBLISH_MODE="deferred", PUBLISH_FLUSH_INTERVAL_MS="0", PUBLISH_BUDGET_MS="300")
        self.assertTrue(hold.wait_reached(20), proc.transcript())
        # Frozen where Lambda freezes: once the extension has asked for its next event.
        asked = len(p.extensions.next_requests)
        p.wait_until(lambda: len(p.extensions.next_requests) > asked, 10)
        os.kill(proc.proc.pid, signal.SIGSTOP)
        try:
            hold.release()
            time.sleep(1.0)
        finally:
            os.kill(proc.proc.pid, signal.SIGCONT)
        self.assertEqual(proc.wait_exit(30), 0, proc.transcript())
        self.assertEverySetOnceFor(p, proc, 4)
        self.assertEqual(proc.find(predicate=lambda l: (l.msg or "").startswith("failed to put metric data")), [])


if __name__ == "__main__":
    unittest.main()
