"""Telemetry API side of the platform: platform event builders shaped as the Lambda Telemetry
API documents them (https://docs.aws.amazon.com/lambda/latest/dg/telemetry-schema-reference.html),
batches, and the sender that posts batches to the subscribed destination."""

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
from typing import Any

from .httpbase import Journal

TRACE_VALUE = "Root=1-62e900b2-710d76f009d6e7785905449a;Parent=0efbd19962d95b05;Sampled=1"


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


@dataclass
class Batch:
    """One POST of the Telemetry API to the subscriber.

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


def default_invocation_telemetry(
    request_id: str, runtime_ms: float = 40.0, memory_size_mb: int = 512
) -> list[Batch]:
    """What a plain successful invocation produces: platform.start at once, runtimeDone when
    the runtime has finished, and the report after the invocation has fully ended."""
    return [
        Batch([start(request_id)]),
        Batch([runtime_done(request_id, duration_ms=runtime_ms)], delay_ms=int(runtime_ms)),
        Batch(
            [report(request_id, duration_ms=runtime_ms + 5.5, memory_size_mb=memory_size_mb)],
            after="next",
        ),
    ]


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
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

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
                    wait = 0.05 if not self._heap else min(0.05, self._heap[0][0] - time.time())
                    self._cond.wait(max(wait, 0.001))
                if self._closing:
                    for _, _, post, _ in self._heap:
                        post.error = "platform closed before delivery"
                        post.done.set()
                    self._heap.clear()
                    return
                _, _, post, destination = heapq.heappop(self._heap)
            self._deliver(post, destination)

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
