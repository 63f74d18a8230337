"""The Lambda runtime interfaces that an external extension talks to, served at the host and
port of AWS_LAMBDA_RUNTIME_API:

- Extensions API (https://docs.aws.amazon.com/lambda/latest/dg/runtimes-extensions-api.html):
  POST /2020-01-01/extension/register, GET /2020-01-01/extension/event/next;
- Telemetry API (https://docs.aws.amazon.com/lambda/latest/dg/telemetry-api-reference.html):
  PUT /2022-07-01/telemetry, after which batches of platform events are posted to the
  subscribed destination.
"""

from __future__ import annotations

import collections
import json
import time
import uuid
from dataclasses import dataclass, field
from typing import Any

from . import telemetry as tm
from .httpbase import Answer, Hold, Journal, LoopbackServer, RecordedRequest, RecordingHandler

API_EXTENSION = "/2020-01-01/extension"
API_TELEMETRY = "/2022-07-01/telemetry"


@dataclass
class Invoke:
    """An INVOKE event. Its deadline is timeout_ms after the moment it is handed out, unless
    deadline_ms (epoch milliseconds) is given. telemetry=None gives the platform's usual
    start / runtimeDone / report sequence; [] sends nothing."""

    request_id: str = field(default_factory=lambda: str(uuid.uuid4()))
    timeout_ms: int = 3000
    deadline_ms: int | None = None
    function_arn: str | None = None
    trace_value: str = tm.TRACE_VALUE
    telemetry: list[tm.Batch] | None = None
    runtime_ms: float = 40.0
    extra: dict[str, Any] = field(default_factory=dict)
    # Filled when handed out.
    answered_at: float | None = None
    event: dict[str, Any] | None = None
    posts: list[tm.Post] = field(default_factory=list)


@dataclass
class Shutdown:
    """A SHUTDOWN event; reason None leaves "shutdownReason" out."""

    reason: str | None = "spindown"
    timeout_ms: int = 2000
    answered_at: float | None = None
    event: dict[str, Any] | None = None


class ExtensionsApi:
    def __init__(self, platform: Any) -> None:
        self._platform = platform
        self._journal: Journal = platform.journal
        self.extension_id = str(uuid.uuid4())
        # None: the documented success answer with the identifier header.
        self.register_answer: Answer | None = None
        self.registrations: list[RecordedRequest] = []
        self.next_requests: list[RecordedRequest] = []
        self.other_requests: list[RecordedRequest] = []
        # Items handed out, in order, with the next-event request that got each.
        self.answered: list[tuple[RecordedRequest, Any]] = []
        self.idle_timeout_s = 20.0
        self._script: collections.deque[Any] = collections.deque()
        self._pending_after_next: list[tuple[Invoke, tm.Batch]] = []

    # -- script ---------------------------------------------------------------------------
    def push(self, *items: Any) -> None:
        """Queue next-event answers: Invoke, Shutdown, Answer (raw), Hold, or a dict sent as
        the JSON event body."""
        with self._journal.cond:
            self._script.extend(items)
            self._journal.cond.notify_all()

    def invokes(self) -> list[Invoke]:
        return [item for _, item in self.answered if isinstance(item, Invoke)]

    # -- handlers -------------------------------------------------------------------------
    def handle_register(self, handler: RecordingHandler, request: RecordedRequest) -> None:
        with self._journal.cond:
            self.registrations.append(request)
            self._journal.cond.notify_all()
        if self.register_answer is not None:
            handler.send_scripted(self.register_answer, request)
        else:
            body = {
                "functionName": self._platform.function_name,
                "functionVersion": "$LATEST",
                "handler": "index.handler",
            }
            handler.send_answer(
                200,
                json.dumps(body).encode(),
                [
                    ("Content-Type", "application/json"),
                    ("Lambda-Extension-Identifier", self.extension_id),
                ],
            )
            request.answer_status = 200
        self._journal.notify()

    def _take(self) -> Any:
        deadline = time.monotonic() + self.idle_timeout_s
        with self._journal.cond:
            while not self._script:
                left = deadline - time.monotonic()
                if left <= 0 or self._platform.closing.is_set():
                    return None
                self._journal.cond.wait(min(left, 0.05))
            return self._script.popleft()

    def handle_next(self, handler: RecordingHandler, request: RecordedRequest) -> None:
        with self._journal.cond:
            self.next_requests.append(request)
            pending, self._pending_after_next = self._pending_after_next, []
            self._journal.cond.notify_all()
        # The previous invocation is over for the extension: its report goes out first.
        self._platform.telemetry.deliver_after_next(pending)

        item = self._take()
        while isinstance(item, Hold):
            item.hold(self._platform.closing)
            item = item.then
            if item is None:
                handler.drop_connection()
                self._record_answer(request, None)
                return
        if item is None:
            handler.send_answer(
                500,
                b'{"errorMessage":"no event scripted","errorType":"Emulator.NoEvent"}',
                [("Content-Type", "application/json")],
            )
            request.answer_status = 500
            self._record_answer(request, None)
            return
        if isinstance(item, Answer):
            handler.send_scripted(item, request)
            self._record_answer(request, item)
            return

        now = time.time()
        if isinstance(item, Invoke):
            deadline = item.deadline_ms
            if deadline is None:
                deadline = int(now * 1000) + item.timeout_ms
            event = {
                "eventType": "INVOKE",
                "deadlineMs": deadline,
                "requestId": item.request_id,
                "invokedFunctionArn": item.function_arn or self._platform.function_arn,
                "tracing": {"type": "X-Amzn-Trace-Id", "value": item.trace_value},
            }
            event.update(item.extra)
        elif isinstance(item, Shutdown):
            event = {"eventType": "SHUTDOWN"}
            if item.reason is not None:
                event["shutdownReason"] = item.reason
            event["deadlineMs"] = int(now * 1000) + item.timeout_ms
        else:
            event = item
        body = json.dumps(event).encode()
        handler.send_answer(
            200,
            body,
            [
                ("Content-Type", "application/json"),
                ("Lambda-Extension-Event-Identifier", str(uuid.uuid4())),
            ],
        )
        request.answer_status = 200
        if isinstance(item, (Invoke, Shutdown)):
            item.answered_at = now
            item.event = event
        if isinstance(item, Invoke):
            self._start_invocation_telemetry(item, now)
        self._record_answer(request, item)

    def _start_invocation_telemetry(self, item: Invoke, now: float) -> None:
        batches = item.telemetry
        if batches is None:
            batches = tm.default_invocation_telemetry(
                item.request_id, item.runtime_ms, self._platform.memory_size or 128
            )
        later = []
        for batch in batches:
            if batch.after == "next":
                later.append((item, batch))
            else:
                post = self._platform.telemetry.send(batch, now, item.request_id)
                if post is not None:
                    item.posts.append(post)
        with self._journal.cond:
            self._pending_after_next.extend(later)

    def _record_answer(self, request: RecordedRequest, item: Any) -> None:
        with self._journal.cond:
            self.answered.append((request, item))
            self._journal.cond.notify_all()


class TelemetryApi:
    def __init__(self, platform: Any) -> None:
        self._platform = platform
        self._journal: Journal = platform.journal
        # None: 200 with the body "OK".
        self.subscribe_answer: Answer | None = None
        self.subscriptions: list[RecordedRequest] = []
        self.destination: tm.Destination | None = None
        self.sender = tm.TelemetrySender(self._journal)
        # Batches sent after a successful subscription (the init phase's platform events).
        self.on_subscribe: list[tm.Batch] = []

    @property
    def posts(self) -> list[tm.Post]:
        return self.sender.posts

    def handle_subscribe(self, handler: RecordingHandler, request: RecordedRequest) -> None:
        with self._journal.cond:
            self.subscriptions.append(request)
            self._journal.cond.notify_all()
        if self.subscribe_answer is not None:
            handler.send_scripted(self.subscribe_answer, request)
            self._journal.notify()
            return
        destination = None
        try:
            body = json.loads(request.body)
            uri = body["destination"]["URI"]
            destination = tm.parse_destination(uri) if isinstance(uri, str) else None
        except (ValueError, KeyError, TypeError):
            pass
        if destination is None:
            request.answer_status = 400
            handler.send_answer(
                400,
                b'{"errorMessage":"invalid subscription request","errorType":"ValidationError"}',
                [("Content-Type", "application/json")],
            )
            self._journal.notify()
            return
        # Recorded before the answer goes out: whoever sees the 200 also sees the subscription.
        request.answer_status = 200
        with self._journal.cond:
            self.destination = destination
            self._journal.cond.notify_all()
        handler.send_answer(200, b"OK", [("Content-Type", "text/plain; charset=utf-8")])
        now = time.time()
        for batch in self.on_subscribe:
            self.send(batch, now, "init")

    def send(self, batch: tm.Batch, base: float, tag: str) -> tm.Post | None:
        """Schedules a batch for the subscriber; nothing goes out without a subscription."""
        if self.destination is None:
            return None
        return self.sender.schedule(self.destination, batch, base, tag)

    def deliver_after_next(self, pending: list[tuple[Invoke, tm.Batch]], timeout: float = 15.0) -> None:
        posts = []
        now = time.time()
        for invoke, batch in pending:
            post = self.send(batch, now, invoke.request_id)
            if post is not None:
                invoke.posts.append(post)
                posts.append(post)
        deadline = time.monotonic() + timeout
        for post in posts:
            post.done.wait(max(0.0, deadline - time.monotonic()))

    def close(self) -> None:
        self.sender.close()


class RuntimeApiHandler(RecordingHandler):
    def _dispatch(self) -> None:
        platform = self.server.owner
        request = self.record()
        path = self.path.split("?", 1)[0].rstrip("/")
        if self.command == "POST" and path == API_EXTENSION + "/register":
            platform.extensions.handle_register(self, request)
        elif self.command == "GET" and path == API_EXTENSION + "/event/next":
            platform.extensions.handle_next(self, request)
        elif self.command == "PUT" and path == API_TELEMETRY:
            platform.telemetry.handle_subscribe(self, request)
        else:
            with platform.journal.cond:
                platform.extensions.other_requests.append(request)
                platform.journal.cond.notify_all()
            if self.command == "POST" and path in (
                API_EXTENSION + "/init/error",
                API_EXTENSION + "/exit/error",
            ):
                self.send_answer(202, b'{"status":"OK"}', [("Content-Type", "application/json")])
                request.answer_status = 202
            else:
                self.send_answer(
                    404,
                    b'{"errorMessage":"not found","errorType":"InvalidRequest"}',
                    [("Content-Type", "application/json")],
                )
                request.answer_status = 404

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _dispatch


def make_runtime_server(platform: Any) -> LoopbackServer:
    return LoopbackServer(RuntimeApiHandler, platform)


__all__ = [
    "ExtensionsApi",
    "Invoke",
    "Shutdown",
    "TelemetryApi",
    "make_runtime_server",
]
