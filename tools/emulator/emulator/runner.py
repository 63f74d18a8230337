"""Runs the extension binary as Lambda would: a clean environment, its own working directory,
argv[0] as the path under /opt/extensions, stdout captured line by line as JSON log lines."""

from __future__ import annotations

import json
import os
import random
import shutil
import socket
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Callable

STANDARD_KEYS = ("level", "msg", "service", "time")


def free_port() -> int:
    """A TCP port that is free at this moment on loopback and on all interfaces."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("0.0.0.0", 0))
        return sock.getsockname()[1]


def _ephemeral_start() -> int:
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as fh:
            return int(fh.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def free_ports_below_ephemeral(count: int, lowest: int = 10000) -> list[int]:
    """count distinct TCP ports, free at this moment on all interfaces, below the kernel's
    ephemeral range. A port from free_port() comes from that range, where every bind to port 0
    and every outgoing connection takes its local port: with many environments at once, one of
    those can take it before the extension binds it. Below the range only an explicit bind can.
    The search starts at a random port, so that runs side by side seldom meet."""
    top = _ephemeral_start()
    span = top - lowest
    if span < count:
        raise RuntimeError(f"fewer than {count} ports below the ephemeral range ({top})")
    start = random.randrange(span)
    ports: list[int] = []
    for step in range(span):
        port = lowest + (start + step) % span
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
            try:
                sock.bind(("0.0.0.0", port))
            except OSError:
                continue
        ports.append(port)
        if len(ports) == count:
            return ports
    raise RuntimeError(f"fewer than {count} free ports below the ephemeral range ({top})")


@dataclass
class LogLine:
    raw: str
    index: int
    at: float
    # Keys and values in the order written; None when the line is not a JSON object.
    pairs: list[tuple[str, Any]] | None = None
    error: str | None = None
    obj: dict[str, Any] = field(default_factory=dict)

    @property
    def keys(self) -> list[str]:
        return [k for k, _ in self.pairs or []]

    @property
    def level(self) -> str | None:
        return self.obj.get("level")

    @property
    def msg(self) -> str | None:
        return self.obj.get("msg")

    @property
    def fields(self) -> dict[str, Any]:
        """Attached fields: everything but level, msg, service and time."""
        return {k: v for k, v in self.obj.items() if k not in STANDARD_KEYS}

    def __str__(self) -> str:
        return self.raw


def _pairs_hook(pairs: list[tuple[str, Any]]) -> "_Ordered":
    return _Ordered(pairs)


class _Ordered(dict):
    """A dict that also remembers its pairs in the order they were written."""

    def __init__(self, pairs: list[tuple[str, Any]]):
        super().__init__(pairs)
        self.pairs = pairs


def parse_line(raw: str, index: int = 0, at: float = 0.0) -> LogLine:
    line = LogLine(raw=raw, index=index, at=at)
    try:
        value = json.loads(raw, object_pairs_hook=_pairs_hook)
    except ValueError as exc:
        line.error = f"not JSON: {exc}"
        return line
    if not isinstance(value, _Ordered):
        line.error = "not a JSON object"
        return line
    line.pairs = value.pairs
    line.obj = value
    return line


class ExtensionProcess:
    def __init__(
        self,
        binary: str,
        env: dict[str, str | None],
        argv0: str | None = None,
        files: dict[str, str | bytes] | None = None,
        cwd: str | None = None,
        launcher: list[str] | None = None,
    ) -> None:
        """launcher: the command line that starts the binary (e.g. in a root of its own, or under
        an emulator), in place of executing the binary itself with argv[0] set to argv0."""
        self.binary = os.path.abspath(binary)
        self.launcher = launcher
        self.argv0 = argv0 or "/opt/extensions/" + os.path.basename(binary)
        self._own_dir = cwd is None
        self.cwd = cwd or tempfile.mkdtemp(prefix="ovra-e2e-")
        base = {
            "PATH": "/usr/bin:/bin",
            "HOME": self.cwd,
            "TZ": "UTC",
            "LANG": "C.UTF-8",
            # Keep the host's AWS configuration files out of the extension's reach.
            "AWS_CONFIG_FILE": os.path.join(self.cwd, "no-aws-config"),
            "AWS_SHARED_CREDENTIALS_FILE": os.path.join(self.cwd, "no-aws-credentials"),
            "AWS_EC2_METADATA_DISABLED": "true",
        }
        # Sanitizer settings of a sanitized build's test run reach the binary.
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"):
            if name in os.environ:
                base[name] = os.environ[name]
        base.update(env)
        self.env = {k: v for k, v in base.items() if v is not None}
        for name, content in (files or {}).items():
            mode = "wb" if isinstance(content, bytes) else "w"
            with open(os.path.join(self.cwd, name), mode) as fh:
                fh.write(content)
        self.lines: list[LogLine] = []
        self.stderr = b""
        self.proc: subprocess.Popen[bytes] | None = None
        self.started_at = 0.0
        self._cond = threading.Condition()
        self._eof = False
        self._threads: list[threading.Thread] = []

    # -- process control ---------------------------------------------------------------------
    def start(self) -> "ExtensionProcess":
        self.started_at = time.time()
        self.proc = subprocess.Popen(
            self.launcher or [self.argv0],
            executable=None if self.launcher else self.binary,
            cwd=self.cwd,
            env=self.env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        self._threads = [
            threading.Thread(target=self._read_stdout, daemon=True),
            threading.Thread(target=self._read_stderr, daemon=True),
        ]
        for t in self._threads:
            t.start()
        return self

    def _read_stdout(self) -> None:
        assert self.proc and self.proc.stdout
        for raw in iter(self.proc.stdout.readline, b""):
            text = raw.decode("utf-8", "replace").rstrip("\n")
            with self._cond:
                self.lines.append(parse_line(text, len(self.lines), time.time()))
                self._cond.notify_all()
        with self._cond:
            self._eof = True
            self._cond.notify_all()

    def _read_stderr(self) -> None:
        assert self.proc and self.proc.stderr
        data = self.proc.stderr.read()
        with self._cond:
            self.stderr = data

    def send_signal(self, sig: int) -> None:
        assert self.proc
        self.proc.send_signal(sig)

    def alive(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def cpu_time_ms(self) -> float:
        """The process's CPU time so far, every thread's (those that have ended too), from its
        process CPU-time clock: the kernel's own count in nanoseconds, where /proc/<pid>/stat
        has 10 ms ticks. It still reads after the process has ended, until it is reaped
        (wait_ended)."""
        assert self.proc
        # clock_getcpuclockid(3) of another process: CPUCLOCK_SCHED (2) of the process (not
        # a thread) with this pid, encoded as include/linux/posix-timers.h has it.
        return time.clock_gettime((~self.proc.pid << 3) | 2) * 1000.0

    def peak_rss_kib(self) -> int | None:
        """VmHWM of the running process, None once it has ended."""
        assert self.proc
        try:
            with open(f"/proc/{self.proc.pid}/status") as fh:
                for line in fh:
                    if line.startswith("VmHWM:"):
                        return int(line.split()[1])
        except OSError:
            pass
        return None

    def wait_ended(self, timeout: float = 10.0) -> bool:
        """Waits for the process to end without reaping it, so that cpu_time_ms gives its final
        figure; wait_exit reaps it afterwards. False when it is still running at the timeout."""
        assert self.proc
        deadline = time.monotonic() + timeout
        while True:
            if self.proc.returncode is not None:
                return True
            try:
                ended = os.waitid(os.P_PID, self.proc.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
            except ChildProcessError:
                return True
            if ended is not None:
                return True
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.01)

    def wait_exit(self, timeout: float = 10.0) -> int:
        """Waits for the process to end and for its output to be read; kills it on timeout."""
        assert self.proc
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=5)
            raise TimeoutError(f"extension still running after {timeout:.1f}s:\n{self.transcript()}")
        self._join_readers()
        return code

    def _join_readers(self) -> None:
        for t in self._threads:
            t.join(timeout=5)
        if self.proc is not None:
            for pipe in (self.proc.stdout, self.proc.stderr):
                if pipe is not None and not pipe.closed and not any(t.is_alive() for t in self._threads):
                    pipe.close()

    def close(self) -> None:
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        self._join_readers()
        if self._own_dir:
            shutil.rmtree(self.cwd, ignore_errors=True)

    # -- output ------------------------------------------------------------------------------
    def snapshot(self) -> list[LogLine]:
        with self._cond:
            return list(self.lines)

    def messages(self) -> list[str | None]:
        return [line.msg for line in self.snapshot()]

    def find(self, msg: str | None = None, predicate: Callable[[LogLine], bool] | None = None, start: int = 0) -> list[LogLine]:
        return [
            line
            for line in self.snapshot()[start:]
            if (msg is None or line.msg == msg) and (predicate is None or predicate(line))
        ]

    def wait_for(
        self,
        msg: str | None = None,
        predicate: Callable[[LogLine], bool] | None = None,
        timeout: float = 5.0,
        start: int = 0,
    ) -> LogLine:
        """The first line from index `start` on with this message (and/or predicate)."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines[start:]:
                    if (msg is None or line.msg == msg) and (predicate is None or predicate(line)):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or (self._eof and self.proc is not None and self.proc.poll() is not None):
                    what = repr(msg) if msg is not None else "matching line"
                    raise TimeoutError(f"no log line {what} within {timeout:.1f}s:\n{self._transcript_locked()}")
                self._cond.wait(min(left, 0.05))

    def transcript(self) -> str:
        with self._cond:
            return self._transcript_locked()

    def _transcript_locked(self) -> str:
        out = [line.raw for line in self.lines]
        if self.stderr:
            out.append("--- stderr ---")
            out.append(self.stderr.decode("utf-8", "replace"))
        return "\n".join(out) if out else "(no output)"

    def output_text(self) -> str:
        """Everything the process wrote, stdout then stderr."""
        with self._cond:
            return "\n".join(line.raw for line in self.lines) + "\n" + self.stderr.decode("utf-8", "replace")


__all__ = ["ExtensionProcess", "LogLine", "free_port", "free_ports_below_ephemeral", "parse_line"]
