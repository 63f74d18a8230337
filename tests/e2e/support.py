"""Shared fixtures of the end-to-end tests: the emulated platform, the extension binary and
assertions over its JSON log lines."""

from __future__ import annotations

import os
import re
import sys
import unittest
from typing import Any, Iterable

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools", "emulator"))

from emulator import ExtensionProcess, LogLine, Platform  # noqa: E402

SERVICE = "ovra-lambda-extension"
EXTENSION_NAME = "ovra-lambda-extension"
LEVELS = {"panic", "fatal", "error", "warning", "info", "debug", "trace"}
TIME_RE = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2})$")


def binary_path() -> str | None:
    """OVRA_BINARY (set by CTest), else the default build's executable when it exists."""
    path = os.environ.get("OVRA_BINARY")
    if path:
        return path
    path = os.path.join(ROOT, "build", "ovra-lambda-extension")
    return path if os.access(path, os.X_OK) else None


class Expect:
    """One expected log line: message, level and attached fields (None: not checked)."""

    def __init__(self, msg: str, level: str | None = None, fields: dict[str, Any] | None = None):
        self.msg, self.level, self.fields = msg, level, fields

    def matches(self, line: LogLine) -> bool:
        return line.msg == self.msg

    def __repr__(self) -> str:
        return f"Expect({self.msg!r}, {self.level!r}, {self.fields!r})"


class E2ETestCase(unittest.TestCase):
    maxDiff = None

    def setUp(self) -> None:
        path = binary_path()
        if path is None:
            self.skipTest("extension binary not found: build it or set OVRA_BINARY")
        self.assertTrue(os.access(path, os.X_OK), f"OVRA_BINARY is not an executable: {path}")
        self.binary = path

    # -- fixtures ----------------------------------------------------------------------------
    def platform(self, **kwargs: Any) -> Platform:
        platform = Platform(**kwargs).start()
        self.addCleanup(platform.close)
        return platform

    def run_extension(
        self, platform: Platform, argv0: str | None = None, files: dict[str, str] | None = None, **env: str | None
    ) -> ExtensionProcess:
        proc = platform.run(self.binary, env=env, argv0=argv0, files=files)
        self.addCleanup(self._dump_on_failure, proc)
        return proc

    def _dump_on_failure(self, proc: ExtensionProcess) -> None:
        outcome = getattr(self, "_outcome", None)
        result = getattr(outcome, "result", None)
        failed = bool(result and (result.failures or result.errors))
        if failed or os.environ.get("OVRA_E2E_VERBOSE"):
            sys.stderr.write(f"\n--- extension output ({self.id()}) ---\n{proc.transcript()}\n")

    # -- assertions ----------------------------------------------------------------------------
    def assertWellFormed(self, proc: ExtensionProcess) -> None:
        """Every stdout line is one JSON object with level, msg, service, time; keys sorted."""
        for line in proc.snapshot():
            self.assertIsNone(line.error, f"line {line.index} is not a JSON object: {line.raw!r}")
            self.assertEqual(line.keys, sorted(line.keys), f"keys not sorted: {line.raw}")
            for key in ("level", "msg", "service", "time"):
                self.assertIn(key, line.obj, f"missing {key!r}: {line.raw}")
            self.assertEqual(line.obj["service"], SERVICE, line.raw)
            self.assertIn(line.level, LEVELS, line.raw)
            self.assertRegex(line.obj["time"], TIME_RE, line.raw)

    def assertLine(self, line: LogLine, expect: Expect) -> None:
        self.assertEqual(line.msg, expect.msg, line.raw)
        if expect.level is not None:
            self.assertEqual(line.level, expect.level, line.raw)
        if expect.fields is not None:
            self.assertEqual(line.fields, expect.fields, line.raw)

    def assertInOrder(self, proc: ExtensionProcess, expected: Iterable[Expect | str], start: int = 0) -> list[LogLine]:
        """The expected lines appear in this order (other lines may come between them)."""
        lines = proc.snapshot()
        found = []
        pos = start
        for item in expected:
            expect = item if isinstance(item, Expect) else Expect(item)
            for i in range(pos, len(lines)):
                if expect.matches(lines[i]):
                    self.assertLine(lines[i], expect)
                    found.append(lines[i])
                    pos = i + 1
                    break
            else:
                self.fail(f"{expect!r} not found after line {pos} in order:\n{proc.transcript()}")
        return found

    def assertNoLine(self, proc: ExtensionProcess, msg: str) -> None:
        self.assertEqual(proc.find(msg), [], f"unexpected line {msg!r}")

    def assertStartupFails(self, proc: ExtensionProcess, fatal_msg: str, timeout: float = 10.0) -> LogLine:
        """Exit status 1 after the fatal line, which is the last line; no exit line."""
        code = proc.wait_exit(timeout)
        self.assertEqual(code, 1, proc.transcript())
        self.assertWellFormed(proc)
        fatal = proc.find(fatal_msg)
        self.assertEqual(len(fatal), 1, f"expected one fatal line {fatal_msg!r}:\n{proc.transcript()}")
        self.assertLine(fatal[0], Expect(fatal_msg, "fatal", {}))
        self.assertIs(proc.snapshot()[-1], fatal[0], "the fatal line must be the last line")
        self.assertNoLine(proc, "Exiting ovra-lambda-extension")
        # Earlier stages are not undone: the listener is neither stopped nor waited for.
        stopped = proc.find(predicate=lambda line: (line.msg or "").startswith(("[listener:serve]", "[listener:Shutdown]")))
        self.assertEqual(stopped, [], proc.transcript())
        return fatal[0]
