"""Bounded time end to end: the start-up ends within its budget whatever the platform and the AWS
endpoints do (an AWS call that fails for now leaves its value to the background instead of ending
it), and a publication holds the lifecycle loop no longer than the publishing budget.

The start-up budget is 9 s; every test but one shortens it through OVRA_TEST_STARTUP_BUDGET_MS,
a variable that only tests set, so that the suite does not wait 9 s per case."""

from __future__ import annotations

import re
import signal
import time
import unittest

from support import E2ETestCase, Expect
from emulator import THROTTLING_LAMBDA, THROTTLING_QUERY, Answer, Delay, Hold, Invoke, Shutdown, telemetry

SETUP = "Failed to setup extension: "
DEADLINE = "https response error StatusCode: 0, RequestID: , canceled, context deadline exceeded"
STS_DEADLINE = "failed to get accountID: operation error STS: GetCallerIdentity, " + DEADLINE
PUT_FAILED = "failed to put metric data: "
INCOMPLETE = "Function metadata incomplete, looking up the rest in the background: "
SHORT_BUDGET = "1500"


def invocation(rid: str) -> Invoke:
    return Invoke(
        rid,
        timeout_ms=8000,
        telemetry=[
            telemetry.Batch([telemetry.start(rid)]),
            telemetry.Batch([telemetry.runtime_done(rid, duration_ms=40.0)], delay_ms=30),
            telemetry.Batch([telemetry.report(rid, duration_ms=44.5, billed_duration_ms=45)], after="next"),
        ],
    )


class StartupBudgetTest(E2ETestCase):
    def test_a_hanging_sts_holds_the_start_up_for_one_attempt_only(self):
        # The real budget: the one attempt ends at its own 5-second limit, well within the 9 s,
        # and the start-up goes on without the account, which the background looks up.
        p = self.platform()
        p.aws.script("GetCallerIdentity", Hold())
        p.extensions.push(Shutdown())
        started = time.time()
        proc = self.run_extension(p)
        self.assertEqual(proc.wait_exit(12), 0, proc.transcript())
        [ready] = p.extensions.next_requests
        self.assertGreater(ready.at - started, 4.5)
        self.assertLess(ready.at - started, 7.0)
        self.assertEqual(len([c for c in p.aws.calls_of("GetCallerIdentity") if c.at < ready.at]), 1)
        [_, fetched, _] = self.assertInOrder(proc, [
            Expect(INCOMPLETE + "failed to get accountID: operation error STS: GetCallerIdentity, exceeded maximum "
                   f'number of attempts, 1, https response error StatusCode: 0, RequestID: , request send failed, '
                   f'Post "{p.aws_endpoint_url}/": context deadline exceeded', "warning", {}),
            Expect("Fetched function configuration", "info"),
            "Waiting for next event...",
        ])
        self.assertEqual(fetched.obj["metrics"]["AccountID"], "")
        self.assertEqual(proc.find(predicate=lambda line: line.level in ("error", "fatal")), [])

    def test_a_termination_signal_does_not_cancel_sts_but_sts_cannot_outlive_the_budget(self):
        p = self.platform()
        hold = Hold()
        p.aws.script("GetCallerIdentity", hold)
        proc = self.run_extension(p, OVRA_TEST_STARTUP_BUDGET_MS=SHORT_BUDGET)
        self.assertTrue(hold.wait_reached(10), proc.transcript())
        # The lookup starts with the process: STS may be held before the subscription is done.
        # The signal comes once only STS is left, so that it is STS that it does not cancel.
        proc.wait_for("CloudWatch client initialized", timeout=10)
        # And once the Lambda calls have their answers (GetAccountSettings follows
        # GetFunctionConcurrency): a signal that cancels one of those ends the start-up.
        p.wait_until(lambda: any(c.status for c in p.aws.calls_of("GetAccountSettings")), 10,
                     "the Lambda calls answered")
        time.sleep(0.1)
        proc.send_signal(signal.SIGTERM)
        # The deadline is a failure for now: the start-up goes on without the account, and
        # then stops as the signal asked, without asking for an event.
        self.assertEqual(proc.wait_exit(8), 0, proc.transcript())
        self.assertInOrder(proc, [
            Expect("Received signal: terminated, cancelling context", "info", {}),
            Expect(INCOMPLETE + STS_DEADLINE, "warning", {}),
            Expect("Fetched function configuration", "info"),
            "Handling shutdown...",
        ])
        self.assertEqual(proc.snapshot()[-1].msg, "Exiting ovra-lambda-extension")
        self.assertEqual(proc.find(predicate=lambda line: line.level == "fatal"), [])
        self.assertEqual(p.extensions.next_requests, [])
        # STS ended by the deadline, not by the signal: it was asked once, and not again.
        self.assertEqual(len(p.aws.calls_of("GetCallerIdentity")), 1)

    def test_a_slow_platform_ends_startup_by_the_budget(self):
        cases = [
            ("register", SETUP + "failed to register extension: Post \"{url}/2020-01-01/extension/register\": "
             "context deadline exceeded"),
            ("subscribe", SETUP + "failed to subscribe to telemetry API: Put \"{url}/2022-07-01/telemetry\": "
             "context deadline exceeded"),
        ]
        for stage, fatal in cases:
            with self.subTest(stage=stage):
                p = self.platform()
                slow = Answer(200, {}, delay_ms=6000)
                if stage == "register":
                    p.extensions.register_answer = slow
                else:
                    p.telemetry.subscribe_answer = slow
                proc = self.run_extension(p, OVRA_TEST_STARTUP_BUDGET_MS=SHORT_BUDGET)
                self.assertStartupFails(proc, fatal.format(url=f"http://{p.runtime_api}"), timeout=8)

    def test_slow_or_throttling_aws_endpoints_hold_the_start_up_within_the_budget(self):
        # One attempt per call, ended by the budget at the latest; the start-up goes on with the
        # value unknown, whatever startup.metadata_required says.
        cases = [
            # Answers after the budget: the attempt is abandoned at the deadline.
            ("GetFunctionConfiguration", Delay(6000), {"AWS_LAMBDA_FUNCTION_MEMORY_SIZE": None},
             "unable to get function configuration: operation error Lambda: GetFunctionConfiguration, " + DEADLINE,
             "Memoryallocated"),
            # Throttled: not retried at start-up.
            ("GetFunctionConcurrency", THROTTLING_LAMBDA, {},
             "failed to get concurrency: operation error Lambda: GetFunctionConcurrency, exceeded maximum number "
             "of attempts, 1, https response error StatusCode: 429, ", "MaxConcurrencyLimit"),
        ]
        for operation, answer, env, cause, field in cases:
            with self.subTest(operation=operation):
                p = self.platform()
                p.aws.script(operation, answer)
                p.extensions.push(Shutdown())
                started = time.time()
                proc = self.run_extension(p, OVRA_TEST_STARTUP_BUDGET_MS=SHORT_BUDGET, STARTUP_METADATA_REQUIRED="true",
                                          **env)
                self.assertEqual(proc.wait_exit(8), 0, proc.transcript())
                [ready] = p.extensions.next_requests
                self.assertLess(ready.at - started, int(SHORT_BUDGET) / 1000 + 1.0)
                self.assertEqual(len([c for c in p.aws.calls_of(operation) if c.at < ready.at]), 1)
                [_, fetched] = self.assertInOrder(proc, [
                    Expect(INCOMPLETE + cause, "warning", {}, prefix=True),
                    Expect("Fetched function configuration", "info"),
                ])
                self.assertIsNone(fetched.obj["metrics"][field], fetched.raw)
                self.assertEqual(proc.find(predicate=lambda line: line.level == "fatal"), [])


class PublishingBudgetTest(E2ETestCase):
    def run_two_invocations(self, p, **env):
        p.extensions.push(invocation("req-1"), invocation("req-2"), Shutdown())
        proc = self.run_extension(p, **env)
        self.assertEqual(proc.wait_exit(20), 0, proc.transcript())
        return proc

    def test_a_hanging_cloudwatch_holds_the_invocation_for_the_budget_only(self):
        # The first publication (req-1's runtime-done set) meets a CloudWatch that never answers;
        # the window finishes after the budget and the next invocation goes on as usual.
        for budget, low, high in [(None, 1.5, 5.0), ("300", 0.3, 1.2)]:
            with self.subTest(budget=budget):
                p = self.platform()
                hold = Hold()
                p.aws.script("PutMetricData", hold)
                proc = self.run_two_invocations(p, LOG_LEVEL="debug", PUBLISH_BUDGET_MS=budget)
                failures = proc.find(predicate=lambda l: (l.msg or "").startswith(PUT_FAILED))
                self.assertEqual(len(failures), 1, proc.transcript())
                [failure] = failures
                self.assertLine(
                    failure,
                    Expect(PUT_FAILED + "operation error CloudWatch: PutMetricData, " + DEADLINE, "error", {}),
                )
                [asked] = proc.find(predicate=lambda l: (l.msg or "").startswith("company : "))[:1]
                self.assertGreaterEqual(failure.at - asked.at, low - 0.05)
                self.assertLess(failure.at - asked.at, high)
                self.assertInOrder(
                    proc,
                    [
                        "Received INVOKE event for request ID: req-1",
                        Expect(failure.msg),
                        "Finished processing for invocation req-1",
                        "Received INVOKE event for request ID: req-2",
                        "Finished processing for invocation req-2",
                        "Shutdown complete.",
                    ],
                )
                # Everything after the held request went out.
                self.assertGreaterEqual(len(p.aws.published), 2)

    def test_a_throttling_cloudwatch_is_retried_within_the_budget_only(self):
        # Every request is throttled: a publication in a window ends with one error line, after
        # at most the standard mode's three attempts and within the budget, and what it held is
        # kept; the invocations go on. At shutdown the kept sets are tried again within the
        # budget, and one line counts those that never went out: none is lost without a word.
        p = self.platform()
        p.aws.script("PutMetricData", *[THROTTLING_QUERY] * 200)
        proc = self.run_two_invocations(p, PUBLISH_BUDGET_MS="200")
        # The lines of a window's publication; those of kept sets name their counts.
        failures = proc.find(predicate=lambda l: (l.msg or "").startswith(PUT_FAILED) and " metric sets, " not in l.msg)
        kept = proc.find(predicate=lambda l: re.fullmatch(r"kept \d+ metric sets \(\d+ metrics\) to send again", l.msg or ""))
        self.assertGreaterEqual(len(failures), 1, proc.transcript())
        self.assertEqual(len(kept), len(failures), proc.transcript())
        for failure in failures:
            self.assertEqual((failure.level, failure.fields), ("error", {}))
            self.assertTrue(failure.msg.startswith(PUT_FAILED + "operation error CloudWatch: PutMetricData, "), failure.raw)
            # Ended by a back-off that would pass the deadline, by the deadline during an attempt,
            # or, with back-offs short enough, by the third attempt.
            self.assertTrue(
                failure.msg.endswith(("api error Throttling: Rate exceeded", "context deadline exceeded")), failure.raw
            )
        self.assertEqual(p.aws.published, [])
        [invoked_1, done_1, invoked_2, done_2, shutdown, complete] = self.assertInOrder(proc, [
            "Received INVOKE event for request ID: req-1", "Finished processing for invocation req-1",
            "Received INVOKE event for request ID: req-2", "Finished processing for invocation req-2",
            "Handling shutdown...", "Shutdown complete.",
        ])
        for start, end in ((invoked_1, done_1), (invoked_2, done_2), (shutdown, complete)):
            self.assertLess(end.at - start.at, 1.0, proc.transcript())
        # Two invocations: two runtime-done sets of 12 metrics, two report sets of 3.
        lost = proc.find(predicate=lambda l: (l.msg or "").startswith(PUT_FAILED) and
                         (l.msg or "").endswith(" metrics not published)"))
        self.assertEqual(len(lost), 1, proc.transcript())
        self.assertTrue(lost[0].msg.endswith("(4 metric sets, 30 metrics not published)"), lost[0].raw)
        self.assertEqual(lost[0].level, "error")

    def test_a_budget_outside_its_range_stops_before_start(self):
        p = self.platform()
        proc = self.run_extension(p, PUBLISH_BUDGET_MS="50")
        self.assertEqual(proc.wait_exit(10), 1, proc.transcript())
        [line] = proc.snapshot()
        self.assertLine(
            line,
            Expect(
                "Failed to load configuration: decoding failed due to the following error(s):\n\n"
                "publish.budget_ms must be between 100 and 30000, got 50 (from the environment variable "
                "PUBLISH_BUDGET_MS)",
                "fatal",
                {},
            ),
        )


class StopBoundTest(E2ETestCase):
    """Whatever is left when the process stops ends within Lambda's Shutdown phase (2 s, then
    SIGKILL): after SHUTDOWN before its deadline, after a termination signal within 2 s."""

    def test_a_termination_signal_during_a_hanging_publication_exits_within_two_seconds(self):
        p = self.platform()
        hold = Hold()
        p.aws.script("PutMetricData", hold, Hold(), Hold())
        # The previous invocation's report is published first, while req-1 runs and never ends.
        p.extensions.push(
            Invoke("req-1", timeout_ms=60000, telemetry=[
                telemetry.Batch([telemetry.report("req-0", duration_ms=44.5, billed_duration_ms=45)]),
            ]),
            Shutdown(),
        )
        proc = self.run_extension(p, LOG_LEVEL="debug")
        self.assertTrue(hold.wait_reached(10), proc.transcript())
        signalled = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait_exit(5), 0, proc.transcript())
        self.assertLess(time.monotonic() - signalled, 2.0, proc.transcript())
        self.assertEqual(proc.snapshot()[-1].msg, "Exiting ovra-lambda-extension")

    def test_shutdown_with_a_hanging_cloudwatch_and_an_owed_report_ends_before_its_deadline(self):
        p = self.platform()
        p.aws.script("PutMetricData", Hold(), Hold(), Hold())
        p.extensions.push(
            Invoke("req-1", timeout_ms=8000, telemetry=[
                telemetry.Batch([telemetry.runtime_done("req-1", duration_ms=40.0)], delay_ms=30),
            ]),
            Shutdown("spindown", after_idle=False),
        )
        proc = self.run_extension(p, LOG_LEVEL="debug", PUBLISH_BUDGET_MS="5000", SHUTDOWN_REPORT_WAIT_MS="1500")
        self.assertEqual(proc.wait_exit(10), 0, proc.transcript())
        [received] = proc.find("Received SHUTDOWN event, reason: spindown")
        [exiting] = proc.find("Exiting ovra-lambda-extension")
        # The emulator's SHUTDOWN deadline is 2 s after it is handed out.
        self.assertLess(exiting.at - received.at, 2.0, proc.transcript())
        self.assertGreater(exiting.at - received.at, 1.0, "the hanging publication ran until near the deadline")


if __name__ == "__main__":
    unittest.main()
