"""Telemetry API side of the platform: platform event builders shaped as the Lambda Telemetry
API documents them (https://docs.aws.amazon.com/lambda/latest/dg/telemetry-schema-reference.html),
the subscription's buffer that turns platform events into batches the way the platform does, the
scripted batches that tests use for exact control, and the sender that posts batches to the
subscribed destination."""

from __future__ import annotations

import heapq
import http.client
import itertools
import json
import math
import threading
import time
import urllib.parse
import uuid
from dataclasses import dataclass, field
from datetime import datetime, timezone
from typing import Any, Callable

from .httpbase import Journal

TRACE_VALUE = "Root=1-62e900b2-710d76f009d6e7785905449a;Parent=0efbd19962d95b05;Sampled=1"
# The longest a delivery thread sleeps with nothing due: every change it acts on (a batch
# scheduled, an event emitted, a thaw, the close) wakes it, so this is only a safety net, kept
# long so that hundreds of idle environments (a burst) cost no CPU.
IDLE_WAKE_S = 0.5


def timestamp(at: float | None = None) -> str:
    moment = datetime.fromtimestamp(time.time() if at is None else at, tz=timezone.utc)
    return moment.isoformat(timespec="milliseconds").replace("+00:00", "Z")


def _tracing() -> dict[str, str]:
    return {"spanId": uuid.uuid4().hex[:16], "type": "X-Amzn-Trace-Id", "value": TRACE_VALUE}


def init_start(function_name: str = "ovra-e2e-fn", memory_mb: int = 512) -> dict[str, Any]:
    return {
        "time": timestamp(),
        "type": "platform.initStart",
        "record": {
            "initializationType": "on-demand",
            "phase": "init",
            "runtimeVersion": "python:3.12.v30",
            "runtimeVersionArn": "arn:aws:lambda:eu-west-1::runtime:0123456789abcdef",
            "functionName": function_name,
            "functionVersion": "$LATEST",
            "instanceId": str(uuid.uuid4()),
            "instanceMaxMemory": memory_mb,
        },
    }


def init_runtime_done(status: str = "success") -> dict[str, Any]:
    return {
        "time": timestamp(),
        "type": "platform.initRuntimeDone",
        "record": {"initializationType": "on-demand", "phase": "init", "status": status},
    }


def init_report(duration_ms: float = 125.33, status: str = "success") -> dict[str, Any]:
    return {
        "time": timestamp(),
        "type": "platform.initReport",
        "record": {
            "initializationType": "on-demand",
            "status": status,
            "phase": "init",
            "metrics": {"durationMs": duration_ms},
        },
    }


def start(request_id: str) -> dict[str, Any]:
    return {
        "time": timestamp(),
        "type": "platform.start",
        "record": {"requestId": request_id, "version": "$LATEST", "tracing": _tracing()},
    }


def runtime_done(
    request_id: str,
    duration_ms: float | None = 40.0,
    status: str = "success",
    produced_bytes: int = 16,
) -> dict[str, Any]:
    metrics: dict[str, Any] = {"producedBytes": produced_bytes}
    if duration_ms is not None:
        metrics = {"durationMs": duration_ms, "producedBytes": produced_bytes}
    return {
        "time": timestamp(),
        "type": "platform.runtimeDone",
        "record": {
            "requestId": request_id,
            "status": status,
            "tracing": _tracing(),
            "spans": [
                {"name": "responseLatency", "start": timestamp(), "durationMs": 1.25},
                {"name": "responseDuration", "start": timestamp(), "durationMs": 0.5},
            ],
            "metrics": metrics,
        },
    }


def report(
    request_id: str,
    duration_ms: float = 45.5,
    billed_duration_ms: int | None = None,
    max_memory_used_mb: int = 84,
    memory_size_mb: int = 512,
    init_duration_ms: float | None = None,
    status: str = "success",
    extension_overhead_ms: float | None = 3.5,
) -> dict[str, Any]:
    metrics: dict[str, Any] = {
        "billedDurationMs": billed_duration_ms
        if billed_duration_ms is not None
        else int(math.ceil(duration_ms)),
        "durationMs": duration_ms,
        "maxMemoryUsedMB": max_memory_used_mb,
        "memorySizeMB": memory_size_mb,
    }
    if init_duration_ms is not None:
        metrics["initDurationMs"] = init_duration_ms
    record: dict[str, Any] = {"requestId": request_id, "status": status, "metrics": metrics}
    if extension_overhead_ms is not None:
        record["spans"] = [
            {"name": "extensionOverhead", "start": timestamp(), "durationMs": extension_overhead_ms}
        ]
    record["tracing"] = _tracing()
    return {"time": timestamp(), "type": "platform.report", "record": record}


def managed_report(request_id: str, duration_ms: float, status: str = "success") -> dict[str, Any]:
    """platform.report on Lambda Managed Instances: only durationMs among the metrics, and the
    spans responseLatency and responseDuration
    (https://docs.aws.amazon.com/lambda/latest/dg/lambda-managed-instances-execution-environment.html)."""
    return {
        "time": timestamp(),
        "type": "platform.report",
        "record": {
            "requestId": request_id,
            "status": status,
            "metrics": {"durationMs": duration_ms},
            "spans": [
                {"name": "responseLatency", "start": timestamp(), "durationMs": round(duration_ms * 0.8, 3)},
                {"name": "responseDuration", "start": timestamp(), "durationMs": round(duration_ms * 0.1, 3)},
            ],
            "tracing": _tracing(),
        },
    }


def restore_start(function_name: str = "ovra-e2e-fn", memory_mb: int = 512) -> dict[str, Any]:
    return {
        "time": timestamp(),
        "type": "platform.restoreStart",
        "record": {
            "runtimeVersion": "java:21.v20",
            "runtimeVersionArn": "arn:aws:lambda:eu-west-1::runtime:0123456789abcdef",
            "functionName": function_name,
            "functionVersion": "1",
            "instanceId": str(uuid.uuid4()),
            "instanceMaxMemory": memory_mb,
        },
    }


def restore_runtime_done(status: str = "success") -> dict[str, Any]:
    return {"time": timestamp(), "type": "platform.restoreRuntimeDone", "record": {"status": status, "spans": []}}


def restore_report(duration_ms: float, status: str = "success") -> dict[str, Any]:
    return {
        "time": timestamp(),
        "type": "platform.restoreReport",
        "record": {"status": status, "metrics": {"durationMs": duration_ms}},
    }


@dataclass
class Batch:
    """One scripted POST of the Telemetry API to the subscriber, sent as given and bypassing the
    subscription's buffer: for tests that need exact control (malformed bodies, a given order).

    after="invoke": sent delay_ms after the INVOKE event was handed to the extension.
    after="next":   sent once the extension asks for its next event (the platform only finishes
                    an invocation, and reports it, when every extension is done with it), and
                    delivered before that next event is answered; delay_ms counts from the ask.
    after="subscribe": sent delay_ms after a successful subscription (init phase events).
    raw: body bytes sent as they are instead of the JSON array of events."""

    events: list[dict[str, Any]] = field(default_factory=list)
    delay_ms: int = 0
    after: str = "invoke"
    raw: bytes | None = None

    def body(self) -> bytes:
        if self.raw is not None:
            return self.raw
        return json.dumps(self.events, separators=(",", ":")).encode()


# The subscription's buffering settings: defaults and limits as the Telemetry API documents them
# (https://docs.aws.amazon.com/lambda/latest/dg/telemetry-api.html#telemetry-api-buffering).
BUFFERING_LIMITS = {
    # key: (default, minimum, maximum)
    "maxItems": (10000, 1000, 10000),
    "maxBytes": (262144, 262144, 1048576),
    "timeoutMs": (1000, 25, 30000),
}


@dataclass(frozen=True)
class Buffering:
    max_items: int = BUFFERING_LIMITS["maxItems"][0]
    max_bytes: int = BUFFERING_LIMITS["maxBytes"][0]
    timeout_ms: int = BUFFERING_LIMITS["timeoutMs"][0]


def parse_buffering(value: Any) -> Buffering | str:
    """The subscription's "buffering" object (absent or null: the defaults), or the text of the
    validation error the platform answers for a setting that is not an integer within limits."""
    if value is None:
        return Buffering()
    if not isinstance(value, dict):
        return "buffering must be an object"
    settings = {}
    for key, (default, low, high) in BUFFERING_LIMITS.items():
        given = value.get(key, default)
        if isinstance(given, bool) or not isinstance(given, int) or not low <= given <= high:
            return f"buffering.{key} must be an integer from {low} to {high}"
        settings[key] = given
    return Buffering(settings["maxItems"], settings["maxBytes"], settings["timeoutMs"])


def event_size(event: dict[str, Any]) -> int:
    return len(json.dumps(event, separators=(",", ":")).encode())


class BatchBuffer:
    """The platform's buffer of one subscription. Events collect into a batch that goes out when
    timeout_ms has passed since its first event, or at once when it holds max_items events or
    max_bytes bytes; the event that crosses max_bytes still joins the batch, which is why the
    platform documents payloads of up to 2 * maxBytes. Pure bookkeeping: the caller passes the
    time and sends what comes out."""

    def __init__(self, settings: Buffering) -> None:
        self.settings = settings
        self._items: list[tuple[dict[str, Any], Any]] = []
        self._bytes = 0
        self._first_at: float | None = None

    def __len__(self) -> int:
        return len(self._items)

    def add(self, event: dict[str, Any], now: float, owner: Any = None) -> list[tuple[dict[str, Any], Any]] | None:
        """Buffers one event; returns the batch when a size limit is reached, else None."""
        if not self._items:
            self._first_at = now
        self._items.append((event, owner))
        self._bytes += event_size(event)
        if len(self._items) >= self.settings.max_items or self._bytes >= self.settings.max_bytes:
            return self.take()
        return None

    def due_at(self) -> float | None:
        """When the buffered batch goes out by the clock; None while empty."""
        if self._first_at is None:
            return None
        return self._first_at + self.settings.timeout_ms / 1000.0

    def pause(self, seconds: float) -> None:
        """Moves the time-out on by a stretch during which the clock stood still."""
        if self._first_at is not None:
            self._first_at += seconds

    def take_due(self, now: float) -> list[tuple[dict[str, Any], Any]] | None:
        due = self.due_at()
        return self.take() if due is not None and now >= due else None

    def take(self) -> list[tuple[dict[str, Any], Any]]:
        items, self._items, self._bytes, self._first_at = self._items, [], 0, None
        return items


@dataclass
class Destination:
    uri: str
    host: str
    port: int
    path: str


def parse_destination(uri: str) -> Destination | None:
    """Maps the subscribed URI to loopback at the same port: the sandbox host name does not
    resolve outside Lambda, and the local mode URL has an empty host ("http://:PORT/")."""
    try:
        parts = urllib.parse.urlsplit(uri)
        port = parts.port
    except ValueError:
        return None
    if parts.scheme != "http" or port is None:
        return None
    path = parts.path or "/"
    if parts.query:
        path += "?" + parts.query
    return Destination(uri=uri, host="127.0.0.1", port=port, path=path)


@dataclass
class Post:
    """One delivery of a batch to the subscriber, with what came back."""

    tag: str
    destination: str
    body: bytes
    scheduled_at: float
    sent_at: float | None = None
    status: int | None = None
    answer_body: bytes = b""
    answer_headers: list[tuple[str, str]] = field(default_factory=list)
    error: str | None = None
    attempts: int = 0
    done: threading.Event = field(default_factory=threading.Event, repr=False)


class TelemetrySender:
    """Posts batches in due-time order, one at a time, like the platform's delivery agent.
    A refused connection (listener not bound yet) is retried for a bounded time. Each batch
    goes on a new connection unless keep_alive is set: then one connection per destination is
    kept for the next batch (and replaced when it fails before an answer)."""

    def __init__(self, journal: Journal, connect_retry_s: float = 3.0, post_timeout_s: float = 10.0):
        self._journal = journal
        self.keep_alive = False
        self._kept: dict[tuple[str, int], http.client.HTTPConnection] = {}
        self._heap: list[tuple[float, int, Post, Destination]] = []
        self._seq = itertools.count()
        self._cond = threading.Condition()
        self._closing = False
        self.connect_retry_s = connect_retry_s
        self.post_timeout_s = post_timeout_s
        self.posts: list[Post] = []
        self._in_flight = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def pending(self) -> bool:
        """Whether a batch is waiting or being posted."""
        with self._cond:
            return bool(self._heap) or self._in_flight

    def schedule(self, destination: Destination, batch: Batch, base: float, tag: str) -> Post:
        due = base + batch.delay_ms / 1000.0
        post = Post(tag=tag, destination=destination.uri, body=batch.body(), scheduled_at=due)
        with self._cond:
            heapq.heappush(self._heap, (due, next(self._seq), post, destination))
            self._cond.notify_all()
        return post

    def close(self) -> None:
        with self._cond:
            self._closing = True
            self._cond.notify_all()
        self._thread.join(timeout=self.post_timeout_s + 1)
        for conn in self._kept.values():
            conn.close()
        self._kept.clear()

    def _run(self) -> None:
        while True:
            with self._cond:
                while not self._closing:
                    if self._heap and self._heap[0][0] <= time.time():
                        break
                    wait = IDLE_WAKE_S if not self._heap else min(IDLE_WAKE_S, self._heap[0][0] - time.time())
                    self._cond.wait(max(wait, 0.001))
                if self._closing:
                    for _, _, post, _ in self._heap:
                        post.error = "platform closed before delivery"
                        post.done.set()
                    self._heap.clear()
                    return
                _, _, post, destination = heapq.heappop(self._heap)
                self._in_flight = True
            try:
                self._deliver(post, destination)
            finally:
                with self._cond:
                    self._in_flight = False

    def _deliver(self, post: Post, destination: Destination) -> None:
        give_up = time.monotonic() + self.connect_retry_s
        key = (destination.host, destination.port)
        while True:
            post.attempts += 1
            reused = self.keep_alive and key in self._kept
            conn = self._kept.pop(key, None) or http.client.HTTPConnection(
                destination.host, destination.port, timeout=self.post_timeout_s
            )
            keep = False
            try:
                post.sent_at = time.time()
                conn.request(
                    "POST",
                    destination.path,
                    body=post.body,
                    headers={"Content-Type": "application/json"},
                )
                resp = conn.getresponse()
                post.answer_body = resp.read()
                post.status = resp.status
                post.answer_headers = list(resp.getheaders())
                post.error = None
                keep = self.keep_alive and not resp.will_close
                break
            except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError) as exc:
                post.error = f"{type(exc).__name__}: {exc}"
                if not reused:
                    break
                # The kept connection had been closed by the listener: once more on a new one.
            except ConnectionRefusedError as exc:
                post.error = f"connection refused: {exc}"
                if time.monotonic() >= give_up or self._closing:
                    break
                time.sleep(0.05)
            except (OSError, http.client.HTTPException) as exc:
                post.error = f"{type(exc).__name__}: {exc}"
                break
            finally:
                if keep:
                    self._kept[key] = conn
                else:
                    conn.close()
        with self._journal.cond:
            self.posts.append(post)
            post.done.set()
            self._journal.cond.notify_all()


class PlatformStream:
    """The platform side of a subscription: platform events are emitted into the subscription's
    buffer, at once or at a given moment (a runtime that finishes later), and every batch the
    buffer releases is handed to the sender, which posts it on a new connection. `owner` (an
    Invoke, say) collects the posts that carried its events.

    While the execution environment is frozen (freeze() to thaw()) nothing is delivered: the
    listener is a process of the frozen environment. Lambda freezes the environment once the
    runtime and every extension have sent their Next request and no event is pending, and the
    next event ends the freeze
    (https://docs.aws.amazon.com/lambda/latest/dg/runtimes-extensions-api.html#runtimes-extensions-api-lifecycle).
    The buffer's time-out clock stands still meanwhile; thaw() says how the events held by the
    freeze (an invocation's report, a late runtimeDone) then go out."""

    def __init__(self, sender: TelemetrySender, destination: Destination, settings: Buffering) -> None:
        self._sender = sender
        self._destination = destination
        self._buffer = BatchBuffer(settings)
        self._timed: list[tuple[float, int, dict[str, Any], Any]] = []
        self._seq = itertools.count()
        self._cond = threading.Condition()
        self._closing = False
        self._frozen_at: float | None = None
        # Merged delivery: the batch that holds the thawed events goes out with the next
        # platform.runtimeDone, not by the clock.
        self._until_runtime_done = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def freeze(self) -> None:
        with self._cond:
            if self._frozen_at is None:
                self._frozen_at = time.time()
                self._release_due(self._frozen_at)

    @property
    def frozen(self) -> bool:
        with self._cond:
            return self._frozen_at is not None

    def thaw(self, how: str = "buffered", delay_ms: float = 0.0) -> None:
        """Ends a freeze. how: "buffered", the held events stay in the buffer, whose time-out
        counts on from where it stood, so the next invocation's first events join them;
        "own", they go out at once in a batch of their own (their time-out ran out during the
        freeze), delay_ms after the thaw; "merged", they wait in the buffer for the next
        platform.runtimeDone and go out in one batch with it."""
        with self._cond:
            if self._frozen_at is None:
                return
            now = time.time()
            frozen_for = now - self._frozen_at
            self._frozen_at = None
            self._buffer.pause(frozen_for)
            if how == "own" and len(self._buffer) > 0:
                self._ship(self._buffer.take(), delay_ms)
            elif how == "merged" and len(self._buffer) > 0:
                self._until_runtime_done = True
            self._cond.notify_all()

    @property
    def settings(self) -> Buffering:
        return self._buffer.settings

    def emit(
        self,
        event: dict[str, Any] | Callable[[], dict[str, Any]],
        owner: Any = None,
        at: float | None = None,
    ) -> None:
        """Buffers an event now, or at `at` (epoch seconds); a callable is called then to build
        the event, so that its "time" is the moment it happened."""
        with self._cond:
            now = time.time()
            # Events that were due by now come first, whether or not the thread has woken yet.
            self._release_due(now)
            if at is None or at <= now:
                self._add(event, owner, now)
            else:
                heapq.heappush(self._timed, (at, next(self._seq), event, owner))
            self._cond.notify_all()

    def pending(self) -> bool:
        """Whether an event is still to be emitted or waits in the buffer to be delivered;
        events held by a freeze wait for the thaw, not for the clock."""
        with self._cond:
            return bool(self._timed) or (len(self._buffer) > 0 and self._frozen_at is None)

    def close(self) -> None:
        with self._cond:
            self._closing = True
            self._cond.notify_all()
        self._thread.join(timeout=2)

    def _release_due(self, now: float) -> None:
        while self._timed and self._timed[0][0] <= now:
            at, _, event, owner = heapq.heappop(self._timed)
            self._add(event, owner, at)

    def _add(self, event: Any, owner: Any, now: float) -> None:
        made = event() if callable(event) else event
        batch = self._buffer.add(made, now, owner)
        if batch:
            self._until_runtime_done = False
            self._ship(batch)
        elif self._until_runtime_done and made.get("type") == "platform.runtimeDone":
            self._until_runtime_done = False
            self._ship(self._buffer.take())

    def _ship(self, batch: list[tuple[dict[str, Any], Any]], delay_ms: float = 0.0) -> None:
        post = self._sender.schedule(self._destination, Batch([event for event, _ in batch], delay_ms=delay_ms),
                                     time.time(), "platform")
        owners: list[Any] = []
        for _, owner in batch:
            if owner is not None and all(owner is not seen for seen in owners):
                owners.append(owner)
                owner.posts.append(post)

    def _run(self) -> None:
        with self._cond:
            while not self._closing:
                now = time.time()
                self._release_due(now)
                held = self._frozen_at is not None or self._until_runtime_done
                batch = None if held else self._buffer.take_due(now)
                if batch:
                    self._ship(batch)
                due = None if held else self._buffer.due_at()
                wake = [t for t in (self._timed[0][0] if self._timed else None, due) if t is not None]
                self._cond.wait(max(0.001, min([IDLE_WAKE_S] + [t - now for t in wake])))
