"""The AWS side end to end: the start-up metadata lookup (STS and Lambda), the CloudWatch
publications, request signing, and that credentials never leak into the output."""

from __future__ import annotations

import json
import re
import unittest

from support import E2ETestCase, Expect
from emulator import (ACCESS_DENIED, HAVE_BOTOCORE, THROTTLING_QUERY, AwsError, Delay, Hold, Invoke,
                      Shutdown, delivered_sets, telemetry)

SETUP = "Failed to setup extension: failed to get function metrics: "
METRICS_KEYS = ["Memoryallocated", "MaxConcurrencyLimit", "Region", "FuncName", "AccountID"]
RUNTIME_DONE_SET = [
    ("lambda.total_memory(mb)", "Megabytes"),
    ("lambda.timeOut", "Count"),
    ("lambda.init_duration(ms)", "Milliseconds"),
    ("lambda.function_invocation_duration(ms)", "Milliseconds"),
    ("lambda.cpu_num_Cores", "Count"),
    ("lambda.cpu_min_utilization(%)", "Percent"),
    ("lambda.cpu_max_utilization(%)", "Percent"),
    ("lambda.cpu_total_utilization(%)", "Percent"),
    ("lambda.cpu_total_usertime(ms)", "Milliseconds"),
    ("lambda.cpu_total_systemtime(ms)", "Milliseconds"),
    ("lambda.cpu_total_time(ms)", "Milliseconds"),
    ("lambda.max_concurrency_limit", "Count"),
]
REPORT_SET = [
    ("lambda.memory_utilization(mb)", "Megabytes"),
    ("lambda.duration(ms)", "Milliseconds"),
    ("lambda.billed_duration(ms)", "Milliseconds"),
]
SERVICES = {
    "GetCallerIdentity": "sts",
    "GetFunctionConfiguration": "lambda",
    "GetFunctionConcurrency": "lambda",
    "GetAccountSettings": "lambda",
    "PutMetricData": "monitoring",
}


def cpu_lines() -> int:
    with open("/proc/stat") as fh:
        return sum(1 for line in fh if line.startswith("cpu") and line[3:4].isdigit())


def invocation(rid: str, runtime_ms: float, report_ms: float, max_mem: int) -> Invoke:
    return Invoke(
        rid,
        timeout_ms=8000,
        telemetry=[
            telemetry.Batch([telemetry.start(rid)]),
            telemetry.Batch([telemetry.runtime_done(rid, duration_ms=runtime_ms)], delay_ms=30),
            telemetry.Batch(
                [telemetry.report(rid, duration_ms=report_ms, billed_duration_ms=int(report_ms) + 1,
                                  max_memory_used_mb=max_mem)],
                after="next",
            ),
        ],
    )


class MetadataLookupTest(E2ETestCase):
    def test_lookup_paths(self):
        cases = [
            # reserved, unreserved, limit, warning, account settings asked
            (10, 900, 10, False, False),
            (0, 900, 0, False, False),
            (None, 900, 900, False, True),
            (None, None, 0, True, True),
        ]
        for reserved, unreserved, limit, warning, asked in cases:
            with self.subTest(reserved=reserved, unreserved=unreserved):
                p = self.platform(reserved_concurrency=reserved, unreserved_concurrency=unreserved, memory_size=1024)
                # The reservation answers late: the account settings are not asked meanwhile.
                p.aws.script("GetFunctionConcurrency", Delay(150))
                p.extensions.push(Shutdown())
                proc = self.run_extension(p)
                self.assertEqual(proc.wait_exit(10), 0, proc.transcript())
                self.assertWellFormed(proc)
                expected = {
                    "Memoryallocated": 1024,
                    "MaxConcurrencyLimit": limit,
                    "Region": p.region,
                    "FuncName": p.function_name,
                    "AccountID": p.account_id,
                }
                [line] = self.assertInOrder(
                    proc, [Expect("Fetched function configuration", "info", {"metrics": expected})]
                )
                self.assertEqual([k for k, _ in line.obj["metrics"].pairs], METRICS_KEYS)
                warn = "Could not determine unreserved concurrent execution limit."
                self.assertEqual(
                    [(l.level, l.fields) for l in proc.find(warn)], [("warning", {})] if warning else []
                )
                self.assertEqual(len(p.aws.calls_of("GetCallerIdentity")), 1)
                # The memory size is the platform's variable: the configuration is not asked.
                self.assertEqual(p.aws.calls_of("GetFunctionConfiguration"), [])
                [concurrency] = p.aws.calls_of("GetFunctionConcurrency")
                self.assertEqual(concurrency.params["FunctionName"], p.function_name)
                settings = p.aws.calls_of("GetAccountSettings")
                self.assertEqual(len(settings), 1 if asked else 0)
                for call in settings:
                    self.assertGreaterEqual(call.at - concurrency.at, 0.15, "asked before the reservation's answer")

    def test_the_memory_size_is_asked_for_only_without_a_valid_variable(self):
        # Lambda gives AWS_LAMBDA_FUNCTION_MEMORY_SIZE, a whole number of MB from 128 to 10240;
        # GetFunctionConfiguration (whose answer here is 2048) is asked only without such a value.
        cases = [("128", 128, 0), ("10240", 10240, 0), (None, 2048, 1), ("", 2048, 1), ("127", 2048, 1),
                 ("10241", 2048, 1), ("1024MB", 2048, 1)]
        for value, memory, asked in cases:
            with self.subTest(value=value):
                p = self.platform(memory_size=2048)
                p.extensions.push(Shutdown())
                proc = self.run_extension(p, AWS_LAMBDA_FUNCTION_MEMORY_SIZE=value)
                self.assertEqual(proc.wait_exit(10), 0, proc.transcript())
                [line] = self.assertInOrder(proc, [Expect("Fetched function configuration", "info")])
                self.assertEqual(line.obj["metrics"]["Memoryallocated"], memory, line.raw)
                self.assertEqual(len(p.aws.calls_of("GetFunctionConfiguration")), asked)

    def test_without_the_concurrency_lookup_its_metric_is_left_out_in_every_mode(self):
        for mode in ("sync", "deferred", "emf"):
            with self.subTest(mode=mode):
                p = self.platform()
                p.extensions.push(invocation("req-1", 40.0, 44.25, 84), Shutdown())
                proc = self.run_extension(p, STARTUP_CONCURRENCY_LOOKUP="false", PUBLISH_MODE=mode)
                self.assertEqual(proc.wait_exit(20), 0, proc.transcript())
                [line] = self.assertInOrder(proc, [Expect("Fetched function configuration", "info")])
                self.assertIsNone(line.obj["metrics"]["MaxConcurrencyLimit"], line.raw)
                self.assertEqual([c.operation for c in p.aws.calls if c.operation != "PutMetricData"],
                                 ["GetCallerIdentity"])
                sets = delivered_sets(p.aws.published, proc.snapshot())
                self.assertEqual(sorted([d.name for d in s] for s in sets),
                                 sorted([[n for n, _ in REPORT_SET], [n for n, _ in RUNTIME_DONE_SET[:-1]]]),
                                 proc.transcript())
                if mode == "sync":
                    self.assertEqual(len(proc.find("Successfully pushed 11 metrics to CloudWatch")), 1)
                self.assertEqual(proc.find(predicate=lambda l: l.level in ("error", "fatal", "warning")), [])

    def test_a_transient_failure_leaves_its_value_to_the_background(self):
        # One attempt at start-up: a failure that a later attempt may cure lets the start-up go
        # on, the value unknown (null; "" for the account) and left out of the sets, while the
        # background looks it up; the next window's sets carry it. While the account is unknown
        # no set goes out: the sets wait for it, and then go out once.
        cases = [
            # operation, first answer, platform, environment, start of the cause, field, metric
            ("GetFunctionConfiguration", AwsError(500, "ServiceException", "Internal error"), {},
             {"AWS_LAMBDA_FUNCTION_MEMORY_SIZE": None},
             "unable to get function configuration: operation error Lambda: GetFunctionConfiguration, "
             "exceeded maximum number of attempts, 1, https response error StatusCode: 500, ",
             "Memoryallocated", "lambda.total_memory(mb)"),
            ("GetFunctionConcurrency", AwsError(503, "ServiceUnavailable", "Try later"), {}, {},
             "failed to get concurrency: operation error Lambda: GetFunctionConcurrency, "
             "exceeded maximum number of attempts, 1, https response error StatusCode: 503, ",
             "MaxConcurrencyLimit", "lambda.max_concurrency_limit"),
            ("GetAccountSettings", AwsError(500, "ServiceException", "Internal error"), {}, {},
             "failed to get account settings: operation error Lambda: GetAccountSettings, "
             "exceeded maximum number of attempts, 1, https response error StatusCode: 500, ",
             "MaxConcurrencyLimit", "lambda.max_concurrency_limit"),
            ("GetCallerIdentity", AwsError(500, "InternalFailure", "Internal error"), {}, {},
             "failed to get accountID: operation error STS: GetCallerIdentity, "
             "exceeded maximum number of attempts, 1, https response error StatusCode: 500, ",
             "AccountID", None),
        ]
        for operation, first, platform_args, env, cause, field, metric in cases:
            with self.subTest(operation=operation):
                p = self.platform(memory_size=1024, **platform_args)
                # The background's first attempt is held until req-1's window is over.
                background = Hold(limit_s=20)
                p.aws.script(operation, first, background)
                later = Hold(then=invocation("req-2", 60.0, 65.5, 91), limit_s=20)
                p.extensions.push(invocation("req-1", 40.0, 44.25, 84), later, Shutdown())
                proc = self.run_extension(p, **env)
                proc.wait_for("Finished processing for invocation req-1", timeout=10)
                # The first retry comes within a second.
                self.assertTrue(background.wait_reached(5), proc.transcript())
                before = len(p.aws.published)
                background.release()
                proc.wait_for("Fetched function configuration in the background", timeout=5)
                later.release()
                self.assertEqual(proc.wait_exit(20), 0, proc.transcript())
                self.assertWellFormed(proc)

                known = {"Memoryallocated": 1024, "MaxConcurrencyLimit": 900, "Region": p.region,
                         "FuncName": p.function_name, "AccountID": p.account_id}
                self.assertInOrder(proc, [
                    Expect("Function metadata incomplete, looking up the rest in the background: " + cause,
                           "warning", {}, prefix=True),
                    Expect("Fetched function configuration", "info",
                           {"metrics": {**known, field: "" if field == "AccountID" else None}}),
                    "Waiting for next event...",
                    "Finished processing for invocation req-1",
                    Expect("Fetched function configuration in the background", "info", {"metrics": known}),
                    "Received INVOKE event for request ID: req-2",
                ])
                # One attempt before the start-up ends.
                ready = p.extensions.next_requests[0].at
                self.assertEqual(len([c for c in p.aws.calls_of(operation) if c.at < ready]), 1)
                self.assertEqual(proc.find(predicate=lambda l: l.level in ("error", "fatal")), [])

                # Every set once, each carrying the account; runtime-done sets told apart by run time.
                sets = delivered_sets(p.aws.published, [])
                self.assertEqual(len(sets), 4, proc.transcript())
                done = {}
                for values in ({d.name: d.value for d in s} for s in sets):
                    if "lambda.function_invocation_duration(ms)" in values:
                        done[values["lambda.function_invocation_duration(ms)"]] = values
                self.assertEqual(sorted(done), [40.0, 60.0], proc.transcript())
                for batch in p.aws.published:
                    for datum in batch.data:
                        self.assertIn(("AWS_Account", p.account_id), datum.dimensions)
                if metric is None:
                    # Nothing went out while the account was unknown.
                    self.assertEqual(before, 0)
                    self.assertEqual(len(done[40.0]), 12)
                else:
                    self.assertNotIn(metric, done[40.0])
                    self.assertEqual(len(done[40.0]), 11)
                self.assertEqual(len(done[60.0]), 12)
                self.assertEqual(done[60.0]["lambda.total_memory(mb)"], 1024.0)
                self.assertEqual(done[60.0]["lambda.max_concurrency_limit"], 900.0)

    def test_sets_waiting_for_the_account_are_counted_at_shutdown(self):
        # STS fails for now, and its next attempt hangs: the sets still waiting for the account
        # at shutdown are not published, and one line counts them; the hanging lookup does not
        # hold the shutdown.
        p = self.platform()
        p.aws.script("GetCallerIdentity", AwsError(500, "InternalFailure", "Internal error"), Hold(limit_s=20))
        p.extensions.push(invocation("req-1", 40.0, 44.25, 84), Shutdown())
        proc = self.run_extension(p)
        self.assertEqual(proc.wait_exit(10), 0, proc.transcript())
        [_, _, shutdown, failure, _] = self.assertInOrder(proc, [
            Expect("Fetched function configuration", "info"),
            "Finished processing for invocation req-1",
            "Handling shutdown...",
            Expect("failed to put metric data: the function's account is not known "
                   "(2 metric sets, 15 metrics not published)", "error", {}),
            "Exiting ovra-lambda-extension",
        ])
        self.assertLess(failure.at - shutdown.at, 1.0)
        self.assertEqual(p.aws.calls_of("PutMetricData"), [])

    def test_account_from_the_registration_answer_needs_no_sts(self):
        # STS would refuse: the account the registration answer names is used without it.
        p = self.platform(registration_account=True, account_id="210987654321")
        p.aws.script("GetCallerIdentity", *[ACCESS_DENIED] * 5)
        p.extensions.push(Shutdown())
        proc = self.run_extension(p)
        self.assertEqual(proc.wait_exit(10), 0, proc.transcript())
        [line] = self.assertInOrder(proc, [Expect("Fetched function configuration", "info")])
        self.assertEqual(line.obj["metrics"]["AccountID"], "210987654321")
        self.assertEqual(p.aws.calls_of("GetCallerIdentity"), [])
        self.assertEqual(len(p.aws.calls_of("GetFunctionConcurrency")), 1)
        [reg] = p.extensions.registrations
        self.assertEqual(reg.header_all("Lambda-Extension-Accept-Feature"), ["accountId"])
        self.assertEqual(proc.find(predicate=lambda l: l.level in ("error", "fatal", "warning")), [])

    def test_missing_function_name(self):
        for value in (None, ""):
            with self.subTest(value=value):
                p = self.platform()
                proc = self.run_extension(p, AWS_LAMBDA_FUNCTION_NAME=value)
                self.assertStartupFails(proc, SETUP + "AWS_LAMBDA_FUNCTION_NAME environment variable is not set")
                # STS is asked first, the Lambda API never.
                self.assertEqual([c.operation for c in p.aws.calls], ["GetCallerIdentity"])

    def test_failure_with_a_blocked_telemetry_handler_ends_at_once(self):
        # The init telemetry meets a queue without room, so its handler waits for a drain that
        # never comes; the failed lookup still ends the process at once, fatal line last.
        p = self.platform(init_telemetry=True)
        p.aws.script("GetCallerIdentity", Delay(500))
        proc = self.run_extension(p, AWS_LAMBDA_FUNCTION_NAME=None, TELEMETRY_CHANNEL_BUFFER_SIZE="0", LOG_LEVEL="debug")
        self.assertStartupFails(proc, SETUP + "AWS_LAMBDA_FUNCTION_NAME environment variable is not set")
        received = proc.find(predicate=lambda line: (line.msg or "").startswith("[listener:telemetryHandler] log received: "))
        self.assertEqual(len(received), 1, proc.transcript())

    def test_lookup_failures_stop_startup(self):
        # Refusals that another attempt would not cure. Without AWS_LAMBDA_FUNCTION_MEMORY_SIZE
        # the memory size is the configuration's.
        no_memory = {"AWS_LAMBDA_FUNCTION_MEMORY_SIZE": None}
        cases = [
            ("GetCallerIdentity", ACCESS_DENIED, {}, {}, "failed to get accountID: "),
            ("GetFunctionConfiguration", AwsError(404, "ResourceNotFoundException", "Function not found"), {},
             no_memory, "unable to get function configuration: "),
            ("GetFunctionConcurrency", ACCESS_DENIED, {}, {}, "failed to get concurrency: "),
            ("GetAccountSettings", ACCESS_DENIED, {"reserved_concurrency": None}, {}, "failed to get account settings: "),
            (None, None, {"memory_size": None}, no_memory, "function memory size is not available in the API response"),
        ]
        for operation, error, platform_args, env, cause in cases:
            with self.subTest(operation=operation, cause=cause):
                p = self.platform(**platform_args)
                if operation:
                    p.aws.script(operation, error)
                proc = self.run_extension(p, **env)
                code = proc.wait_exit(20)
                self.assertEqual(code, 1, proc.transcript())
                fatal = proc.find(predicate=lambda line: line.level == "fatal")
                self.assertEqual(len(fatal), 1, proc.transcript())
                if cause.endswith(": "):
                    self.assertTrue(fatal[0].msg.startswith(SETUP + cause), fatal[0].raw)
                    self.assertGreater(len(fatal[0].msg), len(SETUP + cause), fatal[0].raw)
                else:
                    self.assertEqual(fatal[0].msg, SETUP + cause)
                self.assertNoLine(proc, "Fetched function configuration")
                self.assertNoLine(proc, "Exiting ovra-lambda-extension")
                self.assertEqual(p.extensions.next_requests, [])


    def test_lookup_failures_are_warnings_when_the_metadata_is_not_required(self):
        # STARTUP_METADATA_REQUIRED=false: one warning with the cause in place of the fatal line;
        # what was found is kept, what was not is left out of the metrics (null in the line, ""
        # for a name), and the extension goes on. Sets wait for an account that never comes.
        warning = ("Failed to get function metrics, going on without them (startup.metadata_required is false): ")
        held = "failed to put metric data: the function's account is not known (2 metric sets, 14 metrics not published)"
        runtime_done = [n for n, _ in RUNTIME_DONE_SET]
        cases = [
            # operation, answer, environment, cause, what is missing, the runtime-done set's names
            # (held: none published; None: not checked)
            ("GetCallerIdentity", ACCESS_DENIED, {}, "failed to get accountID: ",
             {"MaxConcurrencyLimit": None, "AccountID": ""}, "held"),
            # The concurrency lookup answers late: the memory's failure cancels it first.
            ("GetFunctionConfiguration", AwsError(404, "ResourceNotFoundException", "Function not found"),
             {"AWS_LAMBDA_FUNCTION_MEMORY_SIZE": None}, "unable to get function configuration: ",
             {"Memoryallocated": None, "MaxConcurrencyLimit": None}, runtime_done[1:-1]),
            (None, None, {"AWS_LAMBDA_FUNCTION_NAME": None},
             "AWS_LAMBDA_FUNCTION_NAME environment variable is not set",
             {"MaxConcurrencyLimit": None, "FuncName": ""}, None),
        ]
        for operation, error, env, cause, missing, published in cases:
            with self.subTest(operation=operation, cause=cause):
                p = self.platform(memory_size=1024)
                if operation:
                    p.aws.script(operation, error)
                    p.aws.script("GetFunctionConcurrency", Delay(300))
                p.extensions.push(invocation("req-1", 50.0, 60.0, 64), Shutdown())
                proc = self.run_extension(p, STARTUP_METADATA_REQUIRED="false", **env)
                self.assertEqual(proc.wait_exit(20), 0, proc.transcript())
                self.assertWellFormed(proc)
                expected = {"Memoryallocated": 1024, "MaxConcurrencyLimit": 900, "Region": p.region,
                            "FuncName": p.function_name, "AccountID": p.account_id, **missing}
                [warned, _, _] = self.assertInOrder(proc, [
                    Expect(warning + cause, "warning", {}, prefix=True),
                    Expect("Fetched function configuration", "info", {"metrics": expected}),
                    "Received INVOKE event for request ID: req-1",
                ])
                self.assertEqual(len(proc.find(predicate=lambda line: (line.msg or "").startswith(warning))), 1,
                                 proc.transcript())
                self.assertEqual(proc.find(predicate=lambda line: line.level == "fatal"), [])
                if cause.endswith(": "):
                    self.assertGreater(len(warned.msg), len(warning + cause), warned.raw)
                if published == "held":
                    self.assertEqual([(l.level, l.fields) for l in proc.find(held)], [("error", {})], proc.transcript())
                    self.assertEqual(p.aws.calls_of("PutMetricData"), [])
                elif published is not None:
                    shapes = sorted([d.name for d in b.data] for b in p.aws.published)
                    self.assertEqual(shapes, sorted([published, [n for n, _ in REPORT_SET]]), proc.transcript())
                    self.assertEqual(len(proc.find(f"Successfully pushed {len(published)} metrics to CloudWatch")), 1)

        # Required (the default): the same failure stops the start-up, as it always has.
        p = self.platform()
        p.aws.script("GetCallerIdentity", ACCESS_DENIED)
        proc = self.run_extension(p, STARTUP_METADATA_REQUIRED="true")
        self.assertEqual(proc.wait_exit(20), 1, proc.transcript())
        self.assertTrue(proc.snapshot()[-1].msg.startswith(SETUP + "failed to get accountID: "), proc.transcript())


class HttpsTest(E2ETestCase):
    def test_lookup_over_https_with_the_system_bundle(self):
        # STS and Lambda on two HTTPS endpoints whose root CA is found among the system's roots.
        p = self.platform(aws_tls=True, separate_sts=True)
        p.extensions.push(invocation("req-1", 40.0, 45.5, 70), Shutdown())
        proc = self.run_extension(p)
        self.assertEqual(proc.wait_exit(20), 0, proc.transcript())
        [line] = self.assertInOrder(proc, [Expect("Fetched function configuration", "info")])
        self.assertEqual(line.obj["metrics"]["AccountID"], p.account_id)
        self.assertEqual(line.obj["metrics"]["MaxConcurrencyLimit"], 900)
        self.assertTrue(all(c.signature.ok for c in p.aws.calls), [c.signature.reason for c in p.aws.calls])

    def test_a_server_outside_the_bundle_stops_startup(self):
        from emulator.tls import SYSTEM_BUNDLE

        p = self.platform(aws_tls=True)
        proc = self.run_extension(p, SSL_CERT_FILE=SYSTEM_BUNDLE)
        self.assertEqual(proc.wait_exit(30), 1, proc.transcript())
        [fatal] = proc.find(predicate=lambda line: line.level == "fatal")
        self.assertTrue(fatal.msg.startswith(SETUP + "failed to get accountID: "), fatal.raw)
        self.assertTrue(
            fatal.msg.endswith(
                f'Post "{p.aws_endpoint_url}/": tls: failed to verify certificate: '
                "unable to get local issuer certificate"
            ),
            fatal.raw,
        )
        self.assertEqual(p.aws.calls, [])


class SigningTest(E2ETestCase):
    def test_requests_are_signed_and_credentials_stay_out_of_the_output(self):
        # Without the memory size variable, so that every lookup call is made.
        p = self.platform()
        p.extensions.push(invocation("req-1", 40.0, 44.25, 84), Shutdown())
        proc = self.run_extension(p, LOG_LEVEL="trace", AWS_LAMBDA_FUNCTION_MEMORY_SIZE=None)
        self.assertEqual(proc.wait_exit(20), 0, proc.transcript())
        self.assertEqual(
            sorted({c.operation for c in p.aws.calls} - {"PutMetricData"}),
            ["GetAccountSettings", "GetCallerIdentity", "GetFunctionConcurrency", "GetFunctionConfiguration"],
        )
        PublishingTest.assertCallsSigned(self, p)
        PublishingTest.assertNoSecrets(self, p, proc)

    def test_error_answer_echoing_credentials_is_not_logged(self):
        p = self.platform()
        echo = (
            f"The security token included in the request is invalid: {p.credentials.session_token} "
            f"(secret {p.credentials.secret_key})"
        )
        p.aws.script("GetCallerIdentity", *[AwsError(403, "InvalidClientTokenId", echo)] * 5)
        proc = self.run_extension(p, LOG_LEVEL="trace")
        self.assertEqual(proc.wait_exit(20), 1, proc.transcript())
        [fatal] = proc.find(predicate=lambda line: line.level == "fatal")
        self.assertTrue(fatal.msg.startswith(SETUP + "failed to get accountID: "), fatal.raw)
        PublishingTest.assertNoSecrets(self, p, proc)


class PublishingTest(E2ETestCase):
    def test_published_metrics_signed_requests_and_no_secrets(self):
        p = self.platform(reserved_concurrency=25)
        p.extensions.push(invocation("req-1", 40.0, 44.25, 84), invocation("req-2", 60.0, 65.5, 91), Shutdown())
        proc = self.run_extension(p, LOG_LEVEL="trace", NAMESPACE_COMPANY="", NAMESPACE_NAME="prod")
        self.assertEqual(proc.wait_exit(20), 0, proc.transcript())
        self.assertWellFormed(proc)

        dims = [("AWS_FunctionName", p.function_name), ("AWS_Region", p.region), ("AWS_Account", p.account_id)]
        reports, runtime_done = [], []
        for batch in p.aws.published:
            self.assertEqual(batch.namespace, "Halvorix/AwsCustomMetric/prod")
            self.assertEqual(batch.extra, {})
            if batch.call.protocol == "query":
                self.assertEqual(batch.call.params.get("Version"), "2010-08-01")
            for datum in batch.data:
                self.assertEqual(datum.dimensions, dims, datum)
                self.assertEqual(datum.extra, {}, datum)
                self.assertIsNotNone(datum.time(), datum)
            shape = [(d.name, d.unit) for d in batch.data]
            self.assertIn(shape, (REPORT_SET, RUNTIME_DONE_SET))
            (reports if shape == REPORT_SET else runtime_done).append([d.value for d in batch.data])
        # Each report is published by the drain after its invocation: the next window's first
        # drain, and the shutdown's final drain.
        self.assertEqual(reports, [[84.0, 44.25, 45.0], [91.0, 65.5, 66.0]])
        # A runtimeDone that the window's drain just missed goes out with the next report,
        # which then wins; at least one of the two makes its own set.
        self.assertIn(len(runtime_done), (1, 2))
        for values in runtime_done:
            named = dict(zip([n for n, _ in RUNTIME_DONE_SET], values))
            self.assertEqual(named["lambda.total_memory(mb)"], 512.0)
            self.assertEqual(named["lambda.max_concurrency_limit"], 25.0)
            self.assertEqual(named["lambda.timeOut"], 0.0)
            self.assertIn(named["lambda.function_invocation_duration(ms)"], (40.0, 60.0))
            self.assertEqual(named["lambda.cpu_num_Cores"], float(cpu_lines()))
            self.assertAlmostEqual(
                named["lambda.cpu_total_time(ms)"],
                named["lambda.cpu_total_usertime(ms)"] + named["lambda.cpu_total_systemtime(ms)"],
            )
        pushed = [line.msg for line in proc.find(predicate=lambda l: (l.msg or "").startswith("Successfully pushed"))]
        self.assertEqual(sorted(pushed), sorted(f"Successfully pushed {len(b.data)} metrics to CloudWatch" for b in p.aws.published))

        self.assertCallsSigned(p)
        self.assertNoSecrets(p, proc)

    def test_failed_publication_is_logged_and_dropped(self):
        p = self.platform()
        p.aws.script("PutMetricData", *[AwsError(400, "InvalidParameterValue", "The value is invalid.")] * 10)
        p.extensions.push(invocation("req-1", 40.0, 44.25, 84), Shutdown())
        proc = self.run_extension(p, LOG_LEVEL="trace")
        self.assertEqual(proc.wait_exit(20), 0, proc.transcript())
        failures = proc.find(predicate=lambda l: (l.msg or "").startswith("failed to put metric data: "))
        calls = p.aws.calls_of("PutMetricData")
        self.assertGreaterEqual(len(failures), 1, proc.transcript())
        # A client error is not retried: one request and one line per publication.
        self.assertEqual(len(failures), len(calls))
        for line in failures:
            self.assertEqual((line.level, line.fields), ("error", {}))
        self.assertEqual(proc.find(predicate=lambda l: (l.msg or "").startswith("Successfully pushed")), [])
        self.assertEqual(p.aws.published, [])
        self.assertCallsSigned(p)
        self.assertNoSecrets(p, proc)

    def test_server_error_and_throttling_are_retried(self):
        # A budget that any back-off of the standard retry mode fits in.
        for error in (AwsError(500, "InternalServiceError", "Internal error"), THROTTLING_QUERY):
            with self.subTest(code=error.code):
                p = self.platform()
                p.aws.script("PutMetricData", error)
                p.extensions.push(invocation("req-1", 40.0, 44.25, 84), Shutdown())
                proc = self.run_extension(p, PUBLISH_BUDGET_MS="30000")
                self.assertEqual(proc.wait_exit(20), 0, proc.transcript())
                self.assertEqual(
                    proc.find(predicate=lambda l: (l.msg or "").startswith("failed to put metric data")), []
                )
                self.assertEqual(len(p.aws.calls_of("PutMetricData")), len(p.aws.published) + 1)
                self.assertEqual([d.value for d in p.aws.published[-1].data], [84.0, 44.25, 45.0])

    def test_throttling_beyond_the_retries_keeps_the_set_for_later(self):
        # The runtime-done set meets three throttled attempts (the standard retry mode's limit,
        # within a budget that fits every back-off): one error line, and the set is kept, not
        # dropped; it goes out at shutdown with the report set (in one request or two).
        p = self.platform()
        p.aws.script("PutMetricData", THROTTLING_QUERY, THROTTLING_QUERY, THROTTLING_QUERY)
        p.extensions.push(invocation("req-1", 40.0, 44.25, 84), Shutdown())
        proc = self.run_extension(p, PUBLISH_BUDGET_MS="30000")
        self.assertEqual(proc.wait_exit(30), 0, proc.transcript())
        [failure] = proc.find(predicate=lambda l: (l.msg or "").startswith("failed to put metric data: "))
        self.assertEqual((failure.level, failure.fields), ("error", {}))
        prefix = (
            "failed to put metric data: operation error CloudWatch: PutMetricData, exceeded maximum "
            "number of attempts, 3, https response error StatusCode: 400, RequestID: "
        )
        self.assertTrue(failure.msg.startswith(prefix), failure.raw)
        self.assertTrue(failure.msg.endswith(", api error Throttling: Rate exceeded"), failure.raw)
        self.assertEqual(len(p.aws.calls_of("PutMetricData")), 3 + len(p.aws.published))
        sets = sorted([d.value for d in s] for s in delivered_sets(p.aws.published, []))
        self.assertEqual(len(sets), 2, proc.transcript())
        self.assertIn([84.0, 44.25, 45.0], sets)
        [kept] = [values for values in sets if len(values) == 12]
        self.assertEqual(dict(zip([n for n, _ in RUNTIME_DONE_SET], kept))["lambda.function_invocation_duration(ms)"],
                         40.0)
        [_, _, _, shutdown, complete] = self.assertInOrder(
            proc,
            [
                Expect(failure.msg, "error", {}),
                Expect("kept 1 metric sets (12 metrics) to send again", "warning", {}),
                "Finished processing for invocation req-1",
                "Handling shutdown...",
                "Shutdown complete.",
            ],
        )
        pushed = [l for l in proc.snapshot()[shutdown.index:complete.index] if (l.msg or "").startswith("Successfully")]
        self.assertEqual(len(pushed), len(p.aws.published), proc.transcript())
        counted = [re.fullmatch(r"Successfully pushed (?:\d+ metric sets \()?(\d+) metrics\)? to CloudWatch", l.msg)
                   for l in pushed]
        self.assertTrue(all(counted), proc.transcript())
        self.assertEqual(sum(int(m[1]) for m in counted), 15)

    # -- helpers ---------------------------------------------------------------------------
    def assertCallsSigned(self, p):
        self.assertTrue(p.aws.calls)
        for call in p.aws.calls:
            with self.subTest(call=call.operation):
                self.assertEqual(call.service, SERVICES.get(call.operation), call.target)
                sig = call.signature
                self.assertTrue(sig.present, "unsigned request")
                self.assertEqual((sig.access_key, sig.region), (p.credentials.access_key, p.region))
                self.assertEqual(call.header("X-Amz-Security-Token"), p.credentials.session_token)
                if HAVE_BOTOCORE:
                    self.assertTrue(sig.ok, sig.reason)
                else:
                    self.assertIsNot(sig.ok, False, sig.reason)

    def assertNoSecrets(self, p, proc):
        text = proc.output_text()
        secrets = [p.credentials.secret_key, p.credentials.session_token]
        for secret in secrets:
            for form in {secret, json.dumps(secret)[1:-1], secret.replace("/", "\\/"), secret.replace("+", "\\u002b")}:
                self.assertNotIn(form, text)

        def strings(value):
            if isinstance(value, str):
                yield value
            elif isinstance(value, dict):
                for v in value.values():
                    yield from strings(v)
            elif isinstance(value, list):
                for v in value:
                    yield from strings(v)

        for line in proc.snapshot():
            for s in strings(line.obj):
                for secret in secrets:
                    self.assertNotIn(secret, s, line.raw)


if __name__ == "__main__":
    unittest.main()
