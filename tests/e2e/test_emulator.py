"""The emulator itself, driven by Python clients: botocore's own clients against the AWS
endpoints (so the answers parse as AWS's), AWS's SigV4 test suite against the signature check,
and a scripted extension conversation against the runtime interfaces."""

from __future__ import annotations

import calendar
import http.client
import http.server
import json
import os
import threading
import time
import unittest

import support  # noqa: F401  (puts the emulator on the path)
from emulator import (
    ACCESS_DENIED,
    HAVE_BOTOCORE,
    Answer,
    AwsError,
    Batch,
    Credentials,
    Hold,
    Invoke,
    Platform,
    Shutdown,
    sigv4,
    telemetry,
)

SIGV4_SUITE = os.path.join(support.ROOT, "tests", "testdata", "sigv4")

if HAVE_BOTOCORE:
    import botocore.session
    from botocore.config import Config
    from botocore.exceptions import ClientError


def _http(port: int, method: str, path: str, body: bytes | None = None, headers: dict | None = None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, dict(resp.getheaders()), resp.read()
    finally:
        conn.close()


class SignatureSuiteTest(unittest.TestCase):
    """The signature check agrees with AWS's own SigV4 test suite (normalized-path cases)."""

    @unittest.skipUnless(HAVE_BOTOCORE, "botocore not installed")
    @unittest.skipUnless(os.path.isdir(SIGV4_SUITE), "SigV4 test suite not found")
    def test_suite_cases_verify_and_tampering_fails(self):
        checked = 0
        for case in sorted(os.listdir(SIGV4_SUITE)):
            folder = os.path.join(SIGV4_SUITE, case)
            if not os.path.isdir(folder) or "unnormalized" in case or "utf8-query" in case:
                continue
            with open(os.path.join(folder, "context.json")) as fh:
                ctx = json.load(fh)
            with open(os.path.join(folder, "header-signed-request.txt"), "rb") as fh:
                head, _, body = fh.read().decode().partition("\n\n")
            first, *rest = head.split("\n")
            method, target = first.split(" ")[0], first.split(" ", 1)[1].rsplit(" ", 1)[0]
            headers: list[tuple[str, str]] = []
            for text in rest:
                if text[:1] in (" ", "\t") and headers:
                    headers[-1] = (headers[-1][0], headers[-1][1] + "\n" + text)
                else:
                    name, _, value = text.partition(":")
                    headers.append((name, value))
            cred = ctx["credentials"]
            creds = Credentials(cred["access_key_id"], cred["secret_access_key"], cred.get("token"))
            now = calendar.timegm(time.strptime(ctx["timestamp"], "%Y-%m-%dT%H:%M:%SZ"))
            with self.subTest(case=case):
                self.assertTrue(sigv4.verify(method, target, headers, body.encode(), creds, now).ok)
                wrong = Credentials(creds.access_key, creds.secret_key + "x", creds.session_token)
                self.assertFalse(sigv4.verify(method, target, headers, body.encode(), wrong, now).ok)
                self.assertFalse(sigv4.verify(method, target, headers, body.encode() + b"x", creds, now).ok)
            checked += 1
        self.assertGreater(checked, 20)


@unittest.skipUnless(HAVE_BOTOCORE, "botocore not installed")
class AwsEndpointsTest(unittest.TestCase):
    def setUp(self):
        self.platform = Platform(reserved_concurrency=None, unreserved_concurrency=900).start()
        self.addCleanup(self.platform.close)
        self.session = botocore.session.Session()

    def client(self, service, creds=None):
        creds = creds or self.platform.credentials
        client = self.session.create_client(
            service,
            region_name=self.platform.region,
            endpoint_url=self.platform.aws_endpoint_url,
            aws_access_key_id=creds.access_key,
            aws_secret_access_key=creds.secret_key,
            aws_session_token=creds.session_token,
            config=Config(retries={"total_max_attempts": 1, "mode": "standard"}),
        )
        self.addCleanup(client.close)
        return client

    def test_botocore_clients_parse_the_answers(self):
        p = self.platform
        ident = self.client("sts").get_caller_identity()
        self.assertEqual(ident["Account"], p.account_id)
        lam = self.client("lambda")
        self.assertEqual(lam.get_function_configuration(FunctionName=p.function_name)["MemorySize"], 512)
        self.assertNotIn("ReservedConcurrentExecutions", lam.get_function_concurrency(FunctionName=p.function_name))
        limit = lam.get_account_settings()["AccountLimit"]
        self.assertEqual(limit["UnreservedConcurrentExecutions"], 900)
        with self.assertRaises(ClientError) as err:
            lam.get_function_configuration(FunctionName="someone-else")
        self.assertEqual(err.exception.response["Error"]["Code"], "ResourceNotFoundException")

        dims = [{"Name": "AWS_FunctionName", "Value": p.function_name}, {"Name": "AWS_Region", "Value": p.region}]
        self.client("cloudwatch").put_metric_data(
            Namespace="Halvorix/AwsCustomMetric/lambda",
            MetricData=[
                {"MetricName": "lambda.duration(ms)", "Dimensions": dims, "Unit": "Milliseconds", "Value": 12.5},
                {"MetricName": "lambda.timeOut", "Dimensions": dims, "Unit": "Count", "Value": 0},
            ],
        )
        [batch] = p.aws.published
        self.assertEqual(batch.namespace, "Halvorix/AwsCustomMetric/lambda")
        self.assertEqual(batch.names, ["lambda.duration(ms)", "lambda.timeOut"])
        self.assertEqual([d.unit for d in batch.data], ["Milliseconds", "Count"])
        self.assertEqual([d.value for d in batch.data], [12.5, 0.0])
        self.assertEqual(batch.data[0].dimensions, [("AWS_FunctionName", p.function_name), ("AWS_Region", p.region)])
        self.assertEqual(
            [c.operation for c in p.aws.calls],
            ["GetCallerIdentity", "GetFunctionConfiguration", "GetFunctionConcurrency",
             "GetAccountSettings", "GetFunctionConfiguration", "PutMetricData"],
        )
        self.assertEqual([c.service for c in p.aws.calls], ["sts", "lambda", "lambda", "lambda", "lambda", "monitoring"])
        for call in p.aws.calls:
            self.assertTrue(call.signature.ok, (call.operation, call.signature.reason))

    def test_bad_signature_is_recorded_and_can_be_rejected(self):
        p = self.platform
        wrong = Credentials(p.credentials.access_key, "not-the-secret", p.credentials.session_token)
        self.client("sts", wrong).get_caller_identity()
        self.assertFalse(p.aws.calls[-1].signature.ok)
        p.aws.reject_bad_signatures = True
        with self.assertRaises(ClientError) as err:
            self.client("sts", wrong).get_caller_identity()
        self.assertEqual(err.exception.response["Error"]["Code"], "SignatureDoesNotMatch")

    def test_scripted_errors_in_each_protocol(self):
        p = self.platform
        p.aws.script("PutMetricData", AwsError(400, "Throttling", "Rate exceeded"))
        p.aws.script("GetCallerIdentity", ACCESS_DENIED)
        p.aws.script("GetFunctionConcurrency", AwsError(429, "TooManyRequestsException", "Rate exceeded"))
        cases = [
            (lambda: self.client("cloudwatch").put_metric_data(
                Namespace="n", MetricData=[{"MetricName": "m", "Value": 1.0}]), "Throttling"),
            (lambda: self.client("sts").get_caller_identity(), "AccessDenied"),
            (lambda: self.client("lambda").get_function_concurrency(FunctionName=p.function_name),
             "TooManyRequestsException"),
        ]
        for call, code in cases:
            with self.subTest(code=code), self.assertRaises(ClientError) as err:
                call()
            self.assertEqual(err.exception.response["Error"]["Code"], code)
        self.assertEqual(p.aws.published, [])
        # The script is used up: the next call succeeds.
        self.assertEqual(self.client("sts").get_caller_identity()["Account"], p.account_id)

    def test_held_request_answers_after_release(self):
        hold = Hold()
        self.platform.aws.script("GetCallerIdentity", hold)
        result = {}
        worker = threading.Thread(target=lambda: result.update(self.client("sts").get_caller_identity()))
        worker.start()
        self.assertTrue(hold.wait_reached(5))
        time.sleep(0.1)
        self.assertEqual(result, {})
        hold.release()
        worker.join(5)
        self.assertEqual(result.get("Account"), self.platform.account_id)


class _Listener(http.server.ThreadingHTTPServer):
    daemon_threads = True


class RuntimeInterfacesTest(unittest.TestCase):
    """A scripted conversation as an extension would hold it, with a Python listener."""

    def setUp(self):
        self.platform = Platform().start()
        self.addCleanup(self.platform.close)
        self.received: list[bytes] = []
        received = self.received

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                received.append(self.rfile.read(int(self.headers["Content-Length"])))
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.listener = _Listener(("127.0.0.1", self.platform.listener_port), Handler)
        threading.Thread(target=self.listener.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
        self.addCleanup(self.listener.server_close)
        self.addCleanup(self.listener.shutdown)
        self.port = int(self.platform.runtime_api.split(":")[1])

    def next_event(self, ext_id):
        return _http(self.port, "GET", "/2020-01-01/extension/event/next", headers={"Lambda-Extension-Identifier": ext_id})

    def test_register_subscribe_invoke_and_shutdown(self):
        p = self.platform
        status, headers, body = _http(self.port, "POST", "/2020-01-01/extension/register",
                                      b'{"events":["INVOKE","SHUTDOWN"]}', {"Lambda-Extension-Name": "x"})
        self.assertEqual(status, 200)
        ext_id = headers["Lambda-Extension-Identifier"]
        self.assertEqual(ext_id, p.extensions.extension_id)
        self.assertEqual(json.loads(body)["functionName"], p.function_name)

        sub = {"schemaVersion": "2022-07-01", "types": ["platform"],
               "destination": {"protocol": "HTTP", "URI": f"http://:{p.listener_port}/"}}
        status, _, body = _http(self.port, "PUT", "/2022-07-01/telemetry", json.dumps(sub).encode(),
                                {"Content-Type": "application/json", "Lambda-Extension-Identifier": ext_id})
        self.assertEqual((status, body), (200, b"OK"))
        self.assertEqual(p.telemetry.destination.port, p.listener_port)

        invoke = Invoke(request_id="req-1", timeout_ms=5000, runtime_ms=30)
        malformed = Invoke(request_id="req-2", telemetry=[Batch(raw=b"[{\"type\":")])
        p.extensions.push(invoke, malformed, {"eventType": "RESTART"}, Answer(500, b"boom"), Shutdown())
        status, _, body = self.next_event(ext_id)
        event = json.loads(body)
        self.assertEqual(event["eventType"], "INVOKE")
        self.assertEqual(event["requestId"], "req-1")
        self.assertAlmostEqual(event["deadlineMs"] / 1000, time.time() + 5, delta=1)
        self.assertEqual(event["tracing"]["type"], "X-Amzn-Trace-Id")
        p.wait_until(lambda: len(p.telemetry.posts) >= 2, 5, "start and runtimeDone")
        types = [json.loads(b)[0]["type"] for b in self.received]
        self.assertEqual(types, ["platform.start", "platform.runtimeDone"])
        # The report goes out when the extension asks for its next event, before the answer.
        status, _, body = self.next_event(ext_id)
        self.assertEqual(json.loads(self.received[2])[0]["type"], "platform.report")
        self.assertEqual(json.loads(body)["requestId"], "req-2")
        p.wait_until(lambda: len(p.telemetry.posts) >= 4, 5, "malformed batch")
        self.assertEqual(self.received[3], b"[{\"type\":")
        self.assertEqual(json.loads(self.next_event(ext_id)[2]), {"eventType": "RESTART"})
        self.assertEqual(self.next_event(ext_id)[:1], (500,))
        event = json.loads(self.next_event(ext_id)[2])
        self.assertEqual((event["eventType"], event["shutdownReason"]), ("SHUTDOWN", "spindown"))
        self.assertTrue(all(post.status == 200 for post in p.telemetry.posts))
        self.assertEqual([r.header("Lambda-Extension-Identifier") for r in p.extensions.next_requests], [ext_id] * 5)

    def test_hold_keeps_the_request_open_until_released(self):
        hold = Hold()
        self.platform.extensions.push(hold)
        result = {}

        def ask():
            try:
                result["answer"] = self.next_event("id")
            except (OSError, http.client.HTTPException) as exc:
                result["error"] = exc

        worker = threading.Thread(target=ask)
        worker.start()
        self.assertTrue(hold.wait_reached(5))
        time.sleep(0.1)
        self.assertEqual(result, {})
        hold.release()
        worker.join(5)
        self.assertIn("error", result)

    def test_destination_forms(self):
        for uri, port, path in [("http://sandbox.localdomain:4323/", 4323, "/"), ("http://:1234/", 1234, "/"),
                                ("http://sandbox.localdomain:8080", 8080, "/")]:
            dest = telemetry.parse_destination(uri)
            self.assertEqual((dest.host, dest.port, dest.path), ("127.0.0.1", port, path))
        self.assertIsNone(telemetry.parse_destination("http://sandbox.localdomain/"))


if __name__ == "__main__":
    unittest.main()
