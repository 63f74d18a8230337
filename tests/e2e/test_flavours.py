"""The Lambda flavours end to end: Lambda Managed Instances (SHUTDOWN-only registration,
overlapping requests, a request set per report, the environment's CPU set per period) and a
SnapStart restore (dead kept-alive connections, restore events, lambda.restore_duration(ms))."""

from __future__ import annotations

import json
import time
import unittest

from support import E2ETestCase
from emulator import Invoke, Shutdown, telemetry
from test_invocations import RUNTIME_DONE_NAMES

NAMESPACE = "Halvorix/AwsCustomMetric/lambda"
REQUEST_NAMES = ["lambda.duration(ms)", "lambda.timeOut"]
# The runtime-done set's seven CPU metrics, in its order.
CPU_NAMES = RUNTIME_DONE_NAMES[4:11]


class ManagedInstancesTest(E2ETestCase):
    def test_overlapping_requests_each_publish_their_own_duration_and_shutdown_ends_in_time(self):
        p = self.platform(managed_instances=True)
        proc = self.run_extension(p, OVRA_TEST_CPU_PERIOD_MS="300")
        p.wait_until(lambda: p.telemetry.stream is not None, 10, "subscription")
        # The registration INVOKE would have been refused with 403; the subscription under a
        # schema other than 2025-01-29 with 400.
        self.assertEqual(p.extensions.registrations[0].body, b'{"events":["SHUTDOWN"]}')
        self.assertEqual(json.loads(p.telemetry.subscriptions[0].body)["schemaVersion"], "2025-01-29")

        # (request id, start in ms from now, duration in ms, status): they overlap.
        requests = [
            ("mi-1", 0, 420.25, "success"),
            ("mi-2", 30, 95.5, "success"),
            ("mi-3", 60, 610.0, "timeout"),
            ("mi-4", 90, 40.75, "success"),
            ("mi-5", 120, 250.0, "success"),
            ("mi-6", 150, 12.5, "success"),
        ]
        for rid, start_ms, duration_ms, status in requests:
            p.managed_request(rid, start_ms, duration_ms, status)
        p.wait_until(lambda: not p.telemetry.stream.pending(), 10, "the reports emitted")
        # The last request's report comes only after SHUTDOWN: the shutdown waits for it.
        p.managed_request("mi-last", 0, 260.0)
        time.sleep(0.12)
        shutdown = Shutdown("spindown", after_idle=False)
        p.extensions.push(shutdown)
        self.assertTrue(proc.wait_ended(5), proc.transcript())
        ended = time.time()
        self.assertEqual(proc.wait_exit(5), 0, proc.transcript())
        self.assertWellFormed(proc)
        self.assertIsNotNone(shutdown.answered_at)
        self.assertLess(ended - shutdown.answered_at, 2.0, proc.transcript())

        for batch in p.aws.published:
            self.assertEqual(batch.namespace, NAMESPACE)
            for datum in batch.data:
                self.assertEqual([name for name, _ in datum.dimensions], ["AWS_FunctionName", "AWS_Region", "AWS_Account"])
        request_sets = [b for b in p.aws.published if b.names == REQUEST_NAMES]
        published = sorted((b.by_name()["lambda.duration(ms)"].value, b.by_name()["lambda.timeOut"].value) for b in request_sets)
        expected = sorted((duration, 1.0 if status == "timeout" else 0.0) for _, _, duration, status in requests)
        expected = sorted(expected + [(260.0, 0.0)])
        self.assertEqual(published, expected, proc.transcript())
        # The environment's CPU figures, every 300 ms here, under the runtime-done set's names.
        cpu_sets = [b for b in p.aws.published if b.names == CPU_NAMES]
        self.assertGreaterEqual(len(cpu_sets), 1, proc.transcript())
        for batch in cpu_sets:
            named = {d.name: d.value for d in batch.data}
            self.assertGreater(named["lambda.cpu_num_Cores"], 0)
            self.assertAlmostEqual(
                named["lambda.cpu_total_time(ms)"],
                named["lambda.cpu_total_usertime(ms)"] + named["lambda.cpu_total_systemtime(ms)"],
            )
        self.assertEqual(len(p.aws.published), len(request_sets) + len(cpu_sets))
        self.assertEqual(proc.find(predicate=lambda l: l.level in ("error", "fatal")), [], proc.transcript())
        self.assertInOrder(proc, ["Received SHUTDOWN event, reason: spindown", "Handling shutdown...",
                                  "Shutdown complete.", "Exiting ovra-lambda-extension"])

    def test_deferred_sets_go_out_while_the_environment_runs(self):
        # The environment is never frozen and has no invocation windows: deferred sets go out at
        # the flush interval, not all at the shutdown (nor dropped from a full outbox).
        p = self.platform(managed_instances=True)
        proc = self.run_extension(p, PUBLISH_MODE="deferred", PUBLISH_FLUSH_INTERVAL_MS="200")
        p.wait_until(lambda: p.telemetry.stream is not None, 10, "subscription")
        for k in range(5):
            p.managed_request(f"mi-d{k}", 10 * k, 20.0 + k)
        p.wait_until(lambda: len(p.aws.published) >= 1, 10, "a deferred request before SHUTDOWN")
        shutdown = Shutdown("spindown", after_idle=False)
        p.extensions.push(shutdown)
        self.assertEqual(proc.wait_exit(10), 0, proc.transcript())
        durations = sorted(d.value for b in p.aws.published for d in b.data if d.name == "lambda.duration(ms)")
        self.assertEqual(durations, [20.0, 21.0, 22.0, 23.0, 24.0], proc.transcript())

    def test_default_registration_is_refused_there(self):
        # What a function on Managed Instances met before: the platform refuses INVOKE.
        p = self.platform(managed_instances=True)
        proc = self.run_extension(p, AWS_LAMBDA_INITIALIZATION_TYPE="on-demand")
        self.assertEqual(proc.wait_exit(10), 1, proc.transcript())
        self.assertEqual(p.extensions.registrations[0].answer_status, 403)


class SnapStartTest(E2ETestCase):
    def test_first_invocation_after_a_restore_publishes_at_once_with_its_restore_duration(self):
        p = self.platform(init_telemetry=True)
        proc = self.run_extension(p)
        p.extensions.push(Invoke("before-snapshot", runtime_ms=30))
        # The invocation is over and reported, the extension waits for its next event.
        p.wait_until(lambda: len(p.extensions.next_requests) >= 2 and p.telemetry.idle(), 10, "first invocation over")
        p.wait_until(lambda: len(p.aws.published) >= 1, 10, "first runtime-done set")

        p.snapshot_and_restore(proc, restore_ms=183.5)
        after = Invoke("after-restore", runtime_ms=30)
        p.extensions.push(after, Shutdown("spindown"))
        self.assertEqual(proc.wait_exit(20), 0, proc.transcript())
        self.assertWellFormed(proc)

        # The runtime-done set is published and the next event asked for at once, not after a
        # wait on a connection of the snapshot's time.
        asked = [r.at for r in p.extensions.next_requests if r.at > after.answered_at]
        self.assertTrue(asked, proc.transcript())
        self.assertLess(asked[0] - after.runtime_done_at, 0.5, proc.transcript())

        restore = [d for b in p.aws.published for d in b.data if d.name == "lambda.restore_duration(ms)"]
        self.assertEqual([(d.value, d.unit) for d in restore], [(183.5, "Milliseconds")], proc.transcript())
        runtime_done = [b for b in p.aws.published if "lambda.function_invocation_duration(ms)" in b.names]
        self.assertEqual(len(runtime_done), 2, proc.transcript())
        # The restored environment's set: its restore duration, not the snapshot's init duration.
        self.assertEqual(runtime_done[1].names[-1], "lambda.restore_duration(ms)")
        self.assertEqual(runtime_done[1].by_name()["lambda.init_duration(ms)"].value, 0.0)
        self.assertGreater(runtime_done[0].by_name()["lambda.init_duration(ms)"].value, 0.0)
        self.assertEqual(len([b for b in p.aws.published if "lambda.billed_duration(ms)" in b.names]), 2)
        self.assertEqual(len(proc.find("Restored from a snapshot: connections, TLS sessions and credentials renewed")), 1)
        self.assertEqual(proc.find(predicate=lambda l: l.level in ("error", "warning")), [], proc.transcript())


if __name__ == "__main__":
    unittest.main()
