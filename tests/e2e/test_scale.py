"""Many execution environments of one function against one AWS account whose quotas hold
(emulator.account): the account's throttling answers as an AWS SDK reads them, then the real
binary in a burst of cold starts that congests Lambda's control-plane pool, under a throttling
PutMetricData, and against a concurrency lookup that is refused for good. A throttled call is
transient: it may slow an environment down, never end it or lose a set; a refusal still ends
the start-up."""

from __future__ import annotations

import unittest

import support  # noqa: F401  (puts the emulator on the path)
import burst
from support import E2ETestCase
from emulator import HAVE_BOTOCORE, THROTTLING_QUERY, Account, AwsError, Platform, Shutdown
from emulator.account import CONTROL_PLANE, PUT_METRIC_DATA

if HAVE_BOTOCORE:
    import botocore.session
    from botocore.config import Config
    from botocore.exceptions import ClientError

SETUP = "Failed to setup extension: failed to get function metrics: "


class FrozenClock:
    def __init__(self) -> None:
        self.now = 100.0

    def __call__(self) -> float:
        return self.now


class AccountTest(unittest.TestCase):
    def test_one_pool_for_every_lambda_read_of_every_environment(self):
        clock = FrozenClock()
        account = Account(lambda_rps=3, put_metric_data_tps=2, clock=clock)
        first, second = account.attach(), account.attach()
        # (environment, service, operation, throttled?) in order, the clock standing still.
        calls = [
            (first, "lambda", "GetFunctionConfiguration", False),
            (second, "lambda", "GetFunctionConcurrency", False),
            (second, "lambda", "GetAccountSettings", False),
            (first, "lambda", "GetFunctionConcurrency", True),
            (first, "sts", "GetCallerIdentity", False),
            (first, "monitoring", "PutMetricData", False),
            (second, "monitoring", "PutMetricData", False),
            (second, "monitoring", "PutMetricData", True),
        ]
        for environment, service, operation, throttled in calls:
            refusal = account.admit(environment, service, operation)
            self.assertEqual(refusal is not None, throttled, (environment, operation))
        self.assertEqual(account.admit(second, "lambda", "GetAccountSettings").status, 429)
        self.assertEqual(account.admit(second, "monitoring", "PutMetricData").status, 400)
        # A third of a second gives one more Lambda read, not two.
        clock.now += 0.34
        self.assertIsNone(account.admit(second, "lambda", "GetFunctionConcurrency"))
        self.assertIsNotNone(account.admit(first, "lambda", "GetFunctionConcurrency"))
        # Refills up to one second's worth, however long the pool was idle.
        clock.now += 60
        refused = [account.admit(first, "lambda", "GetAccountSettings") is not None for _ in range(4)]
        self.assertEqual(refused, [False, False, False, True])

        self.assertEqual(account.calls(pool=CONTROL_PLANE), 11)
        self.assertEqual(account.throttled(pool=CONTROL_PLANE), 4)
        self.assertEqual((account.calls(environment=first, pool=CONTROL_PLANE),
                          account.throttled(environment=first, pool=CONTROL_PLANE)), (7, 3))
        self.assertEqual((account.calls(pool=PUT_METRIC_DATA), account.throttled(pool=PUT_METRIC_DATA)), (4, 2))
        self.assertEqual((account.calls("GetCallerIdentity"), account.throttled("GetCallerIdentity")), (1, 0))

    @unittest.skipUnless(HAVE_BOTOCORE, "botocore not installed")
    def test_throttling_answers_read_as_aws_sends_them(self):
        account = Account(lambda_rps=1, put_metric_data_tps=1, clock=FrozenClock())
        platforms = [Platform(account=account).start() for _ in range(2)]
        for p in platforms:
            self.addCleanup(p.close)
        session = botocore.session.Session()

        def client(service, p):
            c = session.create_client(
                service, region_name=p.region, endpoint_url=p.aws_endpoint_url,
                aws_access_key_id=p.credentials.access_key, aws_secret_access_key=p.credentials.secret_key,
                aws_session_token=p.credentials.session_token,
                config=Config(retries={"total_max_attempts": 1, "mode": "standard"}))
            self.addCleanup(c.close)
            return c

        first, second = platforms
        client("lambda", first).get_function_concurrency(FunctionName=first.function_name)
        put = dict(Namespace="n", MetricData=[{"MetricName": "m", "Value": 1.0}])
        client("cloudwatch", first).put_metric_data(**put)
        cases = [
            (lambda: client("lambda", second).get_account_settings(), 429, "TooManyRequestsException"),
            (lambda: client("cloudwatch", second).put_metric_data(**put), 400, "Throttling"),
        ]
        for call, status, code in cases:
            with self.subTest(code=code), self.assertRaises(ClientError) as err:
                call()
            response = err.exception.response
            self.assertEqual((response["ResponseMetadata"]["HTTPStatusCode"], response["Error"]["Code"],
                              response["Error"]["Message"]), (status, code, "Rate exceeded"))
            if code == "TooManyRequestsException":
                self.assertEqual(response["Reason"], "CallerRateLimitExceeded")
                self.assertEqual(response["Type"], "User")
                self.assertEqual(response["retryAfterSeconds"], "1")
        # STS draws from neither pool; a refused call takes no scripted answer.
        self.assertEqual(client("sts", second).get_caller_identity()["Account"], account.account_id)
        self.assertEqual([(c.operation, c.status, c.throttled) for c in second.aws.calls],
                         [("GetAccountSettings", 429, True), ("PutMetricData", 400, True),
                          ("GetCallerIdentity", 200, False)])
        self.assertEqual(len(first.aws.published) + len(second.aws.published), 1)


class BurstTest(E2ETestCase):
    def test_a_burst_against_a_congested_account_starts_every_environment(self):
        # 12 environments asking for at least two Lambda reads each, at one moment, from a pool
        # of 3 a second: most first attempts are throttled.
        settings = burst.Settings(invocations=2, memory_size=1024, limit_s=45)
        account = Account(lambda_rps=3)
        f = burst.run_burst(self.binary, 12, None, account, settings)
        summary = (f"{f.started} started, {f.exit_status_1} exits with 1 (first fatal line: {f.first_fatal}), "
                   f"{f.killed} killed, sets missing {f.missing_by_set}, {f.sets_duplicated} duplicated, "
                   f"{f.sets_unmatched} unmatched, {f.total_memory_wrong} with a wrong memory size, "
                   f"{f.max_concurrency_wrong} with a wrong concurrency limit, "
                   f"{f.control_plane_calls:.2f} control-plane calls per environment")
        self.assertEqual((f.started, f.exit_status_1, f.killed), (12, 0, 0), summary)
        self.assertEqual((f.sets_expected, f.sets_missing, f.sets_duplicated, f.sets_unmatched), (48, 0, 0, 0), summary)
        self.assertEqual(f.total_memory_wrong, 0, summary)
        # Left out while unknown is fine; a made-up value (0) is not.
        self.assertEqual(f.max_concurrency_wrong, 0, summary)
        self.assertLessEqual(f.control_plane_calls, 3.0, summary)

    def test_a_throttled_set_arrives_later_once(self):
        cases = [
            ("every attempt of the first set", [THROTTLING_QUERY] * 3),
            ("the first attempt of each set", [THROTTLING_QUERY, None] * 6),
        ]
        for name, script in cases:
            with self.subTest(throttled=name):
                p = self.platform(freeze=True, memory_size=1024)
                p.aws.script("PutMetricData", *script)
                p.extensions.push(*burst.invocations(3), Shutdown("spindown"))
                proc = self.run_extension(p, PUBLISH_MODE="sync")
                self.assertEqual(proc.wait_exit(40), 0, proc.transcript())
                self.assertTrue(any(c.status == 400 for c in p.aws.calls_of("PutMetricData")), "nothing throttled")
                f = burst.Figures(n=1, mode="sync")
                burst.count_sets(f, p, proc, burst.Settings(invocations=3, memory_size=1024))
                self.assertEqual((f.sets_missing, f.sets_duplicated, f.sets_unmatched), (0, 0, 0),
                                 f"missing {f.missing_by_set}:\n{proc.transcript()}")

    def test_a_refused_concurrency_lookup_still_ends_the_start_up(self):
        denied = AwsError(403, "AccessDeniedException",
                          "User: arn:aws:sts::123456789012:assumed-role/ovra-e2e-fn-role/ovra-e2e-fn is not "
                          "authorized to perform: lambda:GetFunctionConcurrency on resource: "
                          "arn:aws:lambda:eu-west-1:123456789012:function:ovra-e2e-fn")
        p = self.platform()
        p.aws.script("GetFunctionConcurrency", *[denied] * 5)
        p.extensions.push(*burst.invocations(1), Shutdown("spindown"))
        proc = self.run_extension(p)
        self.assertEqual(proc.wait_exit(30), 1, proc.transcript())
        fatal = proc.find(predicate=lambda line: line.level == "fatal")
        self.assertEqual(len(fatal), 1, proc.transcript())
        self.assertIs(proc.snapshot()[-1], fatal[0], "the fatal line must be the last line")
        self.assertTrue(fatal[0].msg.startswith(SETUP + "failed to get concurrency: "), fatal[0].raw)
        self.assertIn("AccessDeniedException", fatal[0].msg)
        self.assertEqual(p.extensions.next_requests, [])


if __name__ == "__main__":
    unittest.main()
