"""HTTP plumbing shared by the emulated endpoints: a threaded loopback server, raw request
recording, scripted raw answers and "hold open" requests."""

from __future__ import annotations

import http.server
import json
import socket
import ssl
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Iterable


class Journal:
    """One condition shared by every recorder of a platform, so that a test can wait for any
    combination of recorded facts with one bounded wait."""

    def __init__(self) -> None:
        self.cond = threading.Condition()
        self.closed = False

    def notify(self) -> None:
        with self.cond:
            self.cond.notify_all()

    def wait_until(self, predicate: Callable[[], Any], timeout: float, what: str = "condition") -> Any:
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                value = predicate()
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"timed out after {timeout:.1f}s waiting for {what}")
                self.cond.wait(min(left, 0.05))


@dataclass
class RecordedRequest:
    """One request exactly as it reached an emulated endpoint."""

    method: str
    path: str
    headers: list[tuple[str, str]]
    body: bytes
    at: float = field(default_factory=time.time)
    # Status of the answer sent back; None while unanswered (or when the connection was closed
    # without an answer).
    answer_status: int | None = None

    def header(self, name: str) -> str | None:
        lname = name.lower()
        for key, value in self.headers:
            if key.lower() == lname:
                return value
        return None

    def header_all(self, name: str) -> list[str]:
        lname = name.lower()
        return [value for key, value in self.headers if key.lower() == lname]

    def has_header(self, name: str) -> bool:
        return self.header(name) is not None

    def json(self) -> Any:
        return json.loads(self.body)


def _as_bytes(body: bytes | str | dict | list | None) -> bytes:
    if body is None:
        return b""
    if isinstance(body, bytes):
        return body
    if isinstance(body, str):
        return body.encode()
    return json.dumps(body, separators=(",", ":")).encode()


@dataclass
class Answer:
    """A raw scripted HTTP answer. A dict or list body is sent as compact JSON."""

    status: int = 200
    body: bytes | str | dict | list | None = b""
    headers: Iterable[tuple[str, str]] = ()
    reason: str | None = None
    delay_ms: int = 0
    # Close the connection without sending anything.
    drop: bool = False

    def body_bytes(self) -> bytes:
        return _as_bytes(self.body)


class Hold:
    """Keeps a request open, unanswered, until released, the platform closes or limit_s passes.
    On release the request is answered with `then` when given; otherwise a next-event request's
    connection is closed without an answer, and an AWS request is answered normally.
    `reached` is set once a request is being held."""

    def __init__(self, then: Any = None, limit_s: float = 60.0) -> None:
        self.then = then
        self.limit_s = limit_s
        self.reached = threading.Event()
        self._released = threading.Event()

    def release(self) -> None:
        self._released.set()

    def wait_reached(self, timeout: float) -> bool:
        return self.reached.wait(timeout)

    def hold(self, closing: threading.Event) -> None:
        self.reached.set()
        deadline = time.monotonic() + self.limit_s
        while not self._released.is_set() and not closing.is_set():
            left = deadline - time.monotonic()
            if left <= 0:
                break
            self._released.wait(min(left, 0.05))


class LoopbackServer(http.server.ThreadingHTTPServer):
    """A threaded HTTP server on 127.0.0.1 with an ephemeral port."""

    daemon_threads = True
    allow_reuse_address = True
    # How often the accept loop wakes without a connection: only to notice a stop, which
    # stop() makes it notice at once. Rare wake-ups keep hundreds of idle servers (a burst of
    # environments) from costing CPU.
    poll_interval = 0.5

    def __init__(self, handler_cls: type, owner: Any, tls: ssl.SSLContext | None = None) -> None:
        self.owner = owner
        # Bumped by kill_connections(): connections accepted before are dead from then on.
        self.generation = 0
        self.killed = threading.Event()
        # With a TLS context every accepted connection is served over TLS; the handshake runs on
        # the connection's own thread (RecordingHandler.setup), not in the accept loop.
        self.tls = tls
        super().__init__(("127.0.0.1", 0), handler_cls)
        self._thread = threading.Thread(
            target=self.serve_forever, kwargs={"poll_interval": self.poll_interval}, daemon=True
        )

    @property
    def port(self) -> int:
        return self.server_address[1]

    def start(self) -> None:
        self._thread.start()

    def stop(self) -> None:
        # The loop notices the stop between two waits for a connection: a connection of our own
        # ends the wait at once.
        stopping = threading.Thread(target=self.shutdown, daemon=True)
        stopping.start()
        while stopping.is_alive():
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            except OSError:
                pass
            stopping.join(0.01)
        self.server_close()
        self._thread.join(timeout=5)

    @property
    def scheme(self) -> str:
        return "https" if self.tls is not None else "http"

    def kill_connections(self) -> None:
        """Every connection open now goes dead the way a connection captured in a snapshot does
        once the snapshot is restored elsewhere: no FIN, no RST, nothing answered. A request
        sent on one is read and swallowed; the connection is closed only when the platform
        closes. New connections are served as usual."""
        self.generation += 1

    def get_request(self):  # noqa: ANN201
        sock, address = super().get_request()
        if self.tls is not None:
            sock = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, address

    def handle_error(self, request, client_address) -> None:  # noqa: D401
        # Peers that vanish mid-request (a killed extension) are expected here.
        pass


class RecordingHandler(http.server.BaseHTTPRequestHandler):
    """Request handler base: HTTP/1.1 keep-alive, body reading (length or chunked), answers."""

    protocol_version = "HTTP/1.1"
    # Headers and body are written apart: without TCP_NODELAY the body waits for the client's
    # delayed acknowledgement of the headers (up to 40 ms on Linux). Go's servers, which the
    # platform's APIs are, set TCP_NODELAY on every connection.
    disable_nagle_algorithm = True
    server: LoopbackServer

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002
        pass

    def setup(self) -> None:
        if isinstance(self.request, ssl.SSLSocket):
            self.request.settimeout(10)
            self.request.do_handshake()
            self.request.settimeout(None)
        super().setup()
        self._generation = self.server.generation

    def parse_request(self) -> bool:
        if self._generation != self.server.generation:
            # Killed (LoopbackServer.kill_connections): swallow the request, answer nothing.
            closing = getattr(self.server.owner, "closing", None)
            if closing is not None:
                closing.wait(60)
            self.close_connection = True
            return False
        return super().parse_request()

    def read_body(self) -> bytes:
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            chunks = []
            while True:
                size_line = self.rfile.readline(65537)
                size = int(size_line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    # Trailer section up to the blank line.
                    while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                        pass
                    break
                chunks.append(self.rfile.read(size))
                self.rfile.readline(65537)
            return b"".join(chunks)
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def record(self) -> RecordedRequest:
        body = self.read_body()
        return RecordedRequest(
            method=self.command, path=self.path, headers=list(self.headers.items()), body=body
        )

    def send_answer(
        self,
        status: int,
        body: bytes = b"",
        headers: Iterable[tuple[str, str]] = (),
        reason: str | None = None,
    ) -> None:
        self.send_response(status, reason)
        has_length = False
        for name, value in headers:
            if name.lower() == "content-length":
                has_length = True
            self.send_header(name, value)
        if not has_length:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)
        self.wfile.flush()

    def send_scripted(self, answer: Answer, request: RecordedRequest | None = None) -> None:
        if answer.delay_ms:
            time.sleep(answer.delay_ms / 1000.0)
        if answer.drop:
            self.drop_connection()
            return
        self.send_answer(answer.status, answer.body_bytes(), answer.headers, answer.reason)
        if request is not None:
            request.answer_status = answer.status

    def drop_connection(self) -> None:
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
