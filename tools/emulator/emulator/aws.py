"""AWS service endpoints on one loopback server, reached through AWS_ENDPOINT_URL:

- Amazon CloudWatch PutMetricData, AWS Query protocol (form-encoded POST, XML answer;
  https://docs.aws.amazon.com/AmazonCloudWatch/latest/APIReference/API_PutMetricData.html),
  and the JSON 1.0 form (X-Amz-Target: GraniteServiceVersion20100801.PutMetricData);
- AWS STS GetCallerIdentity, Query protocol
  (https://docs.aws.amazon.com/STS/latest/APIReference/API_GetCallerIdentity.html);
- AWS Lambda GetFunctionConfiguration, GetFunctionConcurrency and GetAccountSettings,
  REST-JSON (https://docs.aws.amazon.com/lambda/latest/api/).

Requests are dispatched by the service name of the SigV4 credential scope and by path. Every
request is recorded with its signature check; answers can be scripted per operation."""

from __future__ import annotations

import collections
import gzip
import json
import math
import re
import time
import urllib.parse
import uuid
from dataclasses import dataclass, field
from datetime import datetime
from typing import Any

from . import sigv4
from .httpbase import Hold, Journal, LoopbackServer, RecordingHandler

CLOUDWATCH_XMLNS = "http://monitoring.amazonaws.com/doc/2010-08-01/"
STS_XMLNS = "https://sts.amazonaws.com/doc/2011-06-15/"
CLOUDWATCH_JSON_TARGET = "GraniteServiceVersion20100801"
STS_JSON_TARGET = "AWSSecurityTokenServiceV20110615"

LAMBDA_ROUTES = [
    (re.compile(r"^/2015-03-31/functions/([^/]+)/configuration/?$"), "GetFunctionConfiguration"),
    (re.compile(r"^/2019-09-30/functions/([^/]+)/concurrency/?$"), "GetFunctionConcurrency"),
    (re.compile(r"^/2016-08-19/account-settings/?$"), "GetAccountSettings"),
]


@dataclass
class AwsError:
    """A scripted error answer, written in the protocol of the operation it answers."""

    status: int = 500
    code: str = "InternalFailure"
    message: str = "We encountered an internal error. Please try again."
    retry_after: int | None = None
    # Lambda's throttling answers say why (ThrottleReason): "Reason" in the body.
    reason: str | None = None


@dataclass
class Delay:
    """Answer normally after a pause."""

    ms: int


THROTTLING_QUERY = AwsError(400, "Throttling", "Rate exceeded")
# A Lambda call over its rate quota, as Lambda answers it: 429 with the error type header and
# the body of its TooManyRequestsException (Reason, Type, message); the wait before a retry in
# Retry-After (https://docs.aws.amazon.com/lambda/latest/api/API_GetFunctionConcurrency.html#API_GetFunctionConcurrency_Errors).
THROTTLING_LAMBDA = AwsError(429, "TooManyRequestsException", "Rate exceeded", retry_after=1,
                             reason="CallerRateLimitExceeded")
# Lambda errors whose body names the message "message"; the others name it "Message".
LAMBDA_LOWERCASE_MESSAGE = frozenset({
    "TooManyRequestsException", "InvalidParameterValueException", "InvalidRequestContentException",
    "ResourceConflictException", "PreconditionFailedException", "RequestTooLargeException",
    "UnsupportedMediaTypeException", "ResourceNotReadyException",
})
ACCESS_DENIED = AwsError(403, "AccessDenied", "User is not authorized to perform this action")


@dataclass
class AwsCall:
    """One AWS request as received, decoded as far as the emulator understands it."""

    method: str
    target: str
    headers: list[tuple[str, str]]
    body: bytes
    service: str
    operation: str
    protocol: str
    params: dict[str, Any]
    signature: sigv4.SignatureCheck
    at: float = field(default_factory=time.time)
    status: int | None = None
    # Refused by a quota of the shared account (emulator.account).
    throttled: bool = False

    def header(self, name: str) -> str | None:
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None


@dataclass
class Datum:
    name: str | None
    unit: str | None
    value: float | None
    timestamp: str | None
    dimensions: list[tuple[str, str]]
    # Any other MetricDatum member that was set (StorageResolution, Values, Counts, ...).
    extra: dict[str, Any] = field(default_factory=dict)

    def time(self) -> datetime | None:
        if self.timestamp is None:
            return None
        try:
            if re.fullmatch(r"\d+(\.\d+)?", self.timestamp):
                return datetime.fromtimestamp(float(self.timestamp)).astimezone()
            return datetime.fromisoformat(self.timestamp.replace("Z", "+00:00"))
        except ValueError:
            return None


@dataclass
class MetricBatch:
    namespace: str | None
    data: list[Datum]
    call: AwsCall
    # Request fields other than Namespace and MetricData.
    extra: dict[str, Any] = field(default_factory=dict)

    @property
    def names(self) -> list[str | None]:
        return [d.name for d in self.data]

    def by_name(self) -> dict[str | None, Datum]:
        return {d.name: d for d in self.data}


def _query_params(body: bytes) -> dict[str, str]:
    return dict(urllib.parse.parse_qsl(body.decode("utf-8", "replace"), keep_blank_values=True))


def _decode_query_metric_data(params: dict[str, str]) -> tuple[list[Datum], dict[str, Any]]:
    members: dict[int, dict[str, str]] = collections.defaultdict(dict)
    extra: dict[str, Any] = {}
    for key, value in params.items():
        m = re.fullmatch(r"MetricData\.member\.(\d+)\.(.+)", key)
        if m:
            members[int(m.group(1))][m.group(2)] = value
        elif key not in ("Action", "Version", "Namespace"):
            extra[key] = value
    data = []
    for index in sorted(members):
        fields = members[index]
        dims: dict[int, dict[str, str]] = collections.defaultdict(dict)
        other = {}
        for key, value in fields.items():
            m = re.fullmatch(r"Dimensions\.member\.(\d+)\.(Name|Value)", key)
            if m:
                dims[int(m.group(1))][m.group(2)] = value
            elif key not in ("MetricName", "Unit", "Value", "Timestamp"):
                other[key] = value
        value = fields.get("Value")
        data.append(
            Datum(
                name=fields.get("MetricName"),
                unit=fields.get("Unit"),
                value=float(value) if value is not None else None,
                timestamp=fields.get("Timestamp"),
                dimensions=[(dims[i].get("Name", ""), dims[i].get("Value", "")) for i in sorted(dims)],
                extra=other,
            )
        )
    return data, extra


def _decode_json_metric_data(params: dict[str, Any]) -> tuple[list[Datum], dict[str, Any]]:
    data = []
    for item in params.get("MetricData") or []:
        other = {k: v for k, v in item.items() if k not in ("MetricName", "Unit", "Value", "Timestamp", "Dimensions")}
        ts = item.get("Timestamp")
        data.append(
            Datum(
                name=item.get("MetricName"),
                unit=item.get("Unit"),
                value=float(item["Value"]) if item.get("Value") is not None else None,
                timestamp=str(ts) if ts is not None else None,
                dimensions=[(d.get("Name", ""), d.get("Value", "")) for d in item.get("Dimensions") or []],
                extra=other,
            )
        )
    extra = {k: v for k, v in params.items() if k not in ("Namespace", "MetricData")}
    return data, extra


class AwsEndpoints:
    def __init__(
        self,
        journal: Journal,
        platform: Any,
        credentials: sigv4.Credentials,
        reject_bad_signatures: bool = False,
    ) -> None:
        self._journal = journal
        self._platform = platform
        self.credentials = credentials
        self.reject_bad_signatures = reject_bad_signatures
        # Every answer waits this long first, as a slow network would make it (scripted delays
        # come on top).
        self.answer_delay_ms = 0
        self.calls: list[AwsCall] = []
        self.published: list[MetricBatch] = []
        self._scripts: dict[str, collections.deque[Any]] = collections.defaultdict(collections.deque)

    # -- script and queries -----------------------------------------------------------------
    def script(self, operation: str, *answers: Any) -> None:
        """Queue answers for the next requests of an operation: AwsError, Delay, Hold; None
        means answer normally. When the queue is empty the operation answers normally."""
        with self._journal.cond:
            self._scripts[operation].extend(answers)

    def calls_of(self, operation: str) -> list[AwsCall]:
        with self._journal.cond:
            return [c for c in self.calls if c.operation == operation]

    def _next_scripted(self, operation: str) -> Any:
        with self._journal.cond:
            queue = self._scripts.get(operation)
            return queue.popleft() if queue else None

    # -- request handling -------------------------------------------------------------------
    def handle(self, handler: RecordingHandler) -> None:
        raw_body = handler.read_body()
        headers = list(handler.headers.items())
        body = raw_body
        if (handler.headers.get("Content-Encoding") or "").lower() == "gzip":
            try:
                body = gzip.decompress(raw_body)
            except OSError:
                pass
        check = sigv4.verify(handler.command, handler.path, headers, raw_body, self.credentials)
        service, operation, protocol, params = self._identify(handler, check, body)
        call = AwsCall(
            method=handler.command,
            target=handler.path,
            headers=headers,
            body=body,
            service=service,
            operation=operation,
            protocol=protocol,
            params=params,
            signature=check,
        )
        # A quota of the shared account is drawn from as the request arrives; a refused call
        # never reaches the service, so it takes no scripted answer.
        account = getattr(self._platform, "account", None)
        refusal = account.admit(self._platform.environment, service, operation) if account is not None else None
        call.throttled = refusal is not None
        with self._journal.cond:
            self.calls.append(call)
            self._journal.cond.notify_all()

        if self.answer_delay_ms:
            time.sleep(self.answer_delay_ms / 1000.0)
        scripted = refusal if refusal is not None else self._next_scripted(operation)
        while isinstance(scripted, (Hold, Delay)):
            if isinstance(scripted, Hold):
                scripted.hold(self._platform.closing)
                scripted = scripted.then
            else:
                time.sleep(scripted.ms / 1000.0)
                scripted = None
        if isinstance(scripted, AwsError):
            status, out_headers, out_body = self._error(protocol, scripted, service)
        elif self.reject_bad_signatures and check.ok is False:
            code = "IncompleteSignature" if not check.present else "SignatureDoesNotMatch"
            status, out_headers, out_body = self._error(
                protocol,
                AwsError(403, code, "The request signature we calculated does not match the signature you provided."),
                service,
            )
        else:
            status, out_headers, out_body = self._serve(call)
        call.status = status
        handler.send_answer(status, out_body, out_headers)
        self._journal.notify()

    def _identify(
        self, handler: RecordingHandler, check: sigv4.SignatureCheck, body: bytes
    ) -> tuple[str, str, str, dict[str, Any]]:
        service = check.service
        path = urllib.parse.urlsplit(handler.path).path
        target = handler.headers.get("X-Amz-Target")
        content_type = (handler.headers.get("Content-Type") or "").lower()
        if target:
            prefix, _, op = target.partition(".")
            try:
                params = json.loads(body or b"{}")
            except ValueError:
                params = {}
            if not service:
                service = "monitoring" if prefix == CLOUDWATCH_JSON_TARGET else "sts" if prefix == STS_JSON_TARGET else ""
            return service, op, "json", params if isinstance(params, dict) else {}
        if handler.command == "POST" and "x-www-form-urlencoded" in content_type:
            params = _query_params(body)
            action = params.get("Action", "")
            if not service:
                service = "monitoring" if action == "PutMetricData" else "sts" if action == "GetCallerIdentity" else ""
            return service, action, "query", params
        for pattern, op in LAMBDA_ROUTES:
            m = pattern.match(path)
            if m:
                params = {"FunctionName": urllib.parse.unquote(m.group(1))} if m.groups() else {}
                params.update(dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(handler.path).query)))
                return service or "lambda", op, "rest-json", params
        return service, "", "unknown", {}

    # -- answers ----------------------------------------------------------------------------
    def _request_id(self) -> str:
        return str(uuid.uuid4())

    def _error(
        self, protocol: str, err: AwsError, service: str = ""
    ) -> tuple[int, list[tuple[str, str]], bytes]:
        rid = self._request_id()
        headers = [("x-amzn-RequestId", rid)]
        if err.retry_after is not None:
            headers.append(("Retry-After", str(err.retry_after)))
        if protocol == "rest-json":
            headers += [("Content-Type", "application/json"), ("X-Amzn-ErrorType", err.code)]
            body: dict[str, Any] = {}
            if err.reason is not None:
                body["Reason"] = err.reason
            body["Type"] = "User" if err.status < 500 else "Service"
            body["message" if err.code in LAMBDA_LOWERCASE_MESSAGE else "Message"] = err.message
            return err.status, headers, json.dumps(body).encode()
        if protocol == "json":
            headers += [
                ("Content-Type", "application/x-amz-json-1.0"),
                ("x-amzn-query-error", f"{err.code};{'Sender' if err.status < 500 else 'Receiver'}"),
            ]
            return err.status, headers, json.dumps({"__type": err.code, "message": err.message}).encode()
        xmlns = STS_XMLNS if service == "sts" else CLOUDWATCH_XMLNS
        kind = "Sender" if err.status < 500 else "Receiver"
        body = (
            f'<ErrorResponse xmlns="{xmlns}">\n  <Error>\n    <Type>{kind}</Type>\n'
            f"    <Code>{_xml(err.code)}</Code>\n    <Message>{_xml(err.message)}</Message>\n"
            f"  </Error>\n  <RequestId>{rid}</RequestId>\n</ErrorResponse>\n"
        )
        return err.status, headers + [("Content-Type", "text/xml")], body.encode()

    def _serve(self, call: AwsCall) -> tuple[int, list[tuple[str, str]], bytes]:
        op = call.operation
        if op == "PutMetricData" and call.service in ("monitoring", ""):
            return self._put_metric_data(call)
        if op == "GetCallerIdentity" and call.service in ("sts", ""):
            return self._get_caller_identity(call)
        if call.protocol == "rest-json" and call.service in ("lambda", ""):
            return self._lambda(call)
        return self._error(
            call.protocol,
            AwsError(400, "InvalidAction", f"Unknown operation {op!r} for service {call.service!r}"),
            call.service,
        )

    def _put_metric_data(self, call: AwsCall) -> tuple[int, list[tuple[str, str]], bytes]:
        if call.protocol == "json":
            data, extra = _decode_json_metric_data(call.params)
        else:
            data, extra = _decode_query_metric_data(call.params)
        namespace = call.params.get("Namespace")
        problem = None
        if not namespace:
            problem = AwsError(400, "MissingParameter", "The parameter Namespace is required.")
        elif namespace.startswith("AWS/"):
            # Namespaces that begin with AWS/ are AWS's own; PutMetricData refuses them.
            problem = AwsError(400, "InvalidParameterValue", f"The value {namespace} for parameter Namespace is invalid.")
        elif not data:
            problem = AwsError(400, "MissingParameter", "The parameter MetricData is required.")
        else:
            for i, d in enumerate(data, 1):
                if not d.name:
                    problem = AwsError(400, "MissingParameter", f"The parameter MetricData.member.{i}.MetricName is required.")
                elif d.value is not None and (math.isnan(d.value) or math.isinf(d.value)):
                    problem = AwsError(400, "InvalidParameterValue", f"The value {d.value} for parameter MetricData.member.{i}.Value is invalid.")
                # A dimension value needs a character that is not white space:
                # https://docs.aws.amazon.com/AmazonCloudWatch/latest/APIReference/API_Dimension.html
                for k, (dim, value) in enumerate(d.dimensions, 1):
                    if not value.strip():
                        problem = AwsError(400, "InvalidParameterValue", f"The value for parameter "
                                           f"MetricData.member.{i}.Dimensions.member.{k}.Value ({dim}) is invalid.")
        if problem:
            return self._error(call.protocol, problem)
        with self._journal.cond:
            self.published.append(MetricBatch(namespace=namespace, data=data, call=call, extra=extra))
            self._journal.cond.notify_all()
        rid = self._request_id()
        if call.protocol == "json":
            return 200, [("x-amzn-RequestId", rid), ("Content-Type", "application/x-amz-json-1.0")], b"{}"
        body = (
            f'<PutMetricDataResponse xmlns="{CLOUDWATCH_XMLNS}">\n  <ResponseMetadata>\n'
            f"    <RequestId>{rid}</RequestId>\n  </ResponseMetadata>\n</PutMetricDataResponse>\n"
        )
        return 200, [("x-amzn-RequestId", rid), ("Content-Type", "text/xml")], body.encode()

    def _get_caller_identity(self, call: AwsCall) -> tuple[int, list[tuple[str, str]], bytes]:
        p = self._platform
        rid = self._request_id()
        arn = f"arn:aws:sts::{p.account_id}:assumed-role/{p.function_name}-role/{p.function_name}"
        user_id = f"AROAOVRAEMULATOR0001:{p.function_name}"
        if call.protocol == "json":
            body = json.dumps({"UserId": user_id, "Account": p.account_id, "Arn": arn}).encode()
            return 200, [("x-amzn-RequestId", rid), ("Content-Type", "application/x-amz-json-1.1")], body
        body = (
            f'<GetCallerIdentityResponse xmlns="{STS_XMLNS}">\n  <GetCallerIdentityResult>\n'
            f"    <Arn>{_xml(arn)}</Arn>\n    <UserId>{_xml(user_id)}</UserId>\n"
            f"    <Account>{_xml(p.account_id)}</Account>\n  </GetCallerIdentityResult>\n"
            f"  <ResponseMetadata>\n    <RequestId>{rid}</RequestId>\n  </ResponseMetadata>\n"
            f"</GetCallerIdentityResponse>\n"
        )
        return 200, [("x-amzn-RequestId", rid), ("Content-Type", "text/xml")], body.encode()

    def _lambda(self, call: AwsCall) -> tuple[int, list[tuple[str, str]], bytes]:
        p = self._platform
        rid = self._request_id()
        headers = [("x-amzn-RequestId", rid), ("Content-Type", "application/json")]
        if call.method != "GET":
            return self._error("rest-json", AwsError(405, "MethodNotAllowed", "Method not allowed"))
        if call.operation in ("GetFunctionConfiguration", "GetFunctionConcurrency"):
            if not p.matches_function(call.params.get("FunctionName", "")):
                return self._error(
                    "rest-json",
                    AwsError(404, "ResourceNotFoundException", f"Function not found: {p.function_arn}"),
                )
        if call.operation == "GetFunctionConfiguration":
            config: dict[str, Any] = {
                "FunctionName": p.function_name,
                "FunctionArn": p.function_arn,
                "Runtime": "python3.12",
                "Role": f"arn:aws:iam::{p.account_id}:role/{p.function_name}-role",
                "Handler": "index.handler",
                "CodeSize": 1234,
                "Description": "",
                "Timeout": 3,
            }
            if p.memory_size is not None:
                config["MemorySize"] = p.memory_size
            config.update(
                {
                    "LastModified": "2024-05-01T12:00:00.000+0000",
                    "CodeSha256": "cZKZmb0vYWDXw0u9Qs1bYZ6Qv4A1cZ5Qn0nC3m5f0oE=",
                    "Version": "$LATEST",
                    "TracingConfig": {"Mode": "PassThrough"},
                    "RevisionId": str(uuid.uuid4()),
                    "State": "Active",
                    "LastUpdateStatus": "Successful",
                    "PackageType": "Zip",
                    "Architectures": ["x86_64"],
                    "EphemeralStorage": {"Size": 512},
                }
            )
            return 200, headers, json.dumps(config).encode()
        if call.operation == "GetFunctionConcurrency":
            body = {}
            if p.reserved_concurrency is not None:
                body["ReservedConcurrentExecutions"] = p.reserved_concurrency
            return 200, headers, json.dumps(body).encode()
        if call.operation == "GetAccountSettings":
            limit: dict[str, Any] = {
                "TotalCodeSize": 80530636800,
                "CodeSizeUnzipped": 262144000,
                "CodeSizeZipped": 52428800,
                "ConcurrentExecutions": 1000,
            }
            if p.unreserved_concurrency is not None:
                limit["UnreservedConcurrentExecutions"] = p.unreserved_concurrency
            body = {"AccountLimit": limit, "AccountUsage": {"TotalCodeSize": 1234, "FunctionCount": 1}}
            return 200, headers, json.dumps(body).encode()
        return self._error("rest-json", AwsError(404, "UnknownOperationException", "Unknown operation"))


def _xml(text: str) -> str:
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


class AwsHandler(RecordingHandler):
    def _dispatch(self) -> None:
        self.server.owner.aws.handle(self)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _dispatch


def make_aws_server(platform: Any, tls: Any = None) -> LoopbackServer:
    return LoopbackServer(AwsHandler, platform, tls)
