#!/usr/bin/env python3
"""Measures how long the extension can be held up by AWS endpoints that hang, answer slowly or
throttle, running the real binary against the emulator with its default budgets (a 9 s start-up,
publish.budget_ms 1500), and prints one "name value unit" line per figure:

    startup_hanging_sts         exec to the first next-event request, STS never answering (its
                                one attempt at start-up held; the account is left to the
                                background lookup)
    startup_slow_aws            exec to the first next-event request, the worst of: STS answering
                                after 6 s, GetFunctionConfiguration after 12 s (asked without
                                AWS_LAMBDA_FUNCTION_MEMORY_SIZE), GetFunctionConcurrency
                                throttled, GetAccountSettings never answering, and every AWS
                                call answering after 3 s
    startup_sigterm_during_sts  exec to the exit, STS never answering and SIGTERM sent while its
                                attempt is held (the start-up goes on without the account when
                                the attempt ends, then stops as the signal asks)
    publish_hanging_cloudwatch  time an invocation is held beyond its runtime-done, from the
                                runtime's end to the extension's next-event request, while
                                PutMetricData never answers
    publish_throttling_cloudwatch  the same while PutMetricData is throttled on every attempt
    cold_start_growth_http      how much longer the init phase (exec to the first next-event
                                request) takes when every AWS answer takes 30 ms than when AWS
                                answers at once, AWS over plain HTTP, the account named by the
                                registration answer (as Lambda names it)
    cold_start_growth_https     the same over HTTPS (STS and Lambda on two endpoints)
    cold_start_growth_https_sts the same when the registration answer names no account, so that
                                STS is asked
    tls_handshake               one TLS handshake with the emulator's HTTPS endpoint, from
                                Python, as the yardstick of the HTTPS figures

The cold-start figures are medians of several runs (the difference of the medians of the two
settings); the others are bounds, not typical figures: each scenario runs once (the figure of interest is how
close it comes to its budget, not a median), and the start-up scenarios run side by side, each
against its own emulated platform, since they spend their time waiting. AWS is served over HTTPS
with STS on an endpoint of its own, as in AWS. Times are taken on the emulator's side, on the
monotonic clock: from just before the exec to the moment the next-event request reaches the
emulator or the process ends (polled every few milliseconds); a start-up that ends with a fatal
line instead is an error of the measurement. The runtime-done of the publishing
scenarios is the moment the emulator's runtime finishes: the invocation is handed out when the
script releases the held next-event request, and its runtime takes RUNTIME_MS. Every wait is
bounded. Run from the repository root:

    python3 tools/emulator/measure_bounds.py --binary build-release/ovra-lambda-extension
"""
from __future__ import annotations

import argparse
import os
import signal
import statistics
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import Any, Callable

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from emulator import (  # noqa: E402
    THROTTLING_LAMBDA,
    THROTTLING_QUERY,
    Delay,
    ExtensionProcess,
    Hold,
    Invoke,
    Platform,
    Shutdown,
)

POLL_S = 0.002
# How long any one scenario may take before the measurement gives up on it: far beyond the
# budgets, so that a figure past them is still printed.
SCENARIO_LIMIT_S = 30.0
RUNTIME_MS = 40
PUT_FAILED = "failed to put metric data: "


class MeasureError(Exception):
    pass


@dataclass
class StartupCase:
    name: str
    # AWS operation -> scripted answers (see AwsEndpoints.script).
    script: dict[str, list[Any]] = field(default_factory=dict)
    sigterm_on_first_hold: bool = False
    # Environment variables for the extension, beside the platform's (None removes one).
    env: dict[str, str | None] = field(default_factory=dict)


def new_platform() -> Platform:
    return Platform(function_name="fn", region="eu-west-1", account_id="123456789012", memory_size=512,
                    unreserved_concurrency=900, aws_tls=True, separate_sts=True)


def fatal_line(proc: ExtensionProcess):
    for line in proc.snapshot():
        if line.level == "fatal":
            return line
    return None


def wait_until(check: Callable[[], Any], limit_s: float, what: str, proc: ExtensionProcess) -> Any:
    """Polls check() until it returns something true; returns that with the monotonic time at
    which it was seen."""
    deadline = time.monotonic() + limit_s
    while True:
        value = check()
        now = time.monotonic()
        if value:
            return value, now
        if now >= deadline:
            raise MeasureError(f"{what}: nothing within {limit_s:.0f} s:\n" + proc.transcript()[-4000:])
        time.sleep(POLL_S)


def run_startup(binary: str, case: StartupCase) -> tuple[float, str]:
    """Seconds from the exec to the end of the start-up (the first next-event request; the exit
    after SIGTERM), and how it ended."""
    with new_platform() as p:
        first = None
        for operation, answers in case.script.items():
            p.aws.script(operation, *answers)
            first = first or next((a for a in answers if isinstance(a, Hold)), None)
        # Holds the first next-event request, should the start-up succeed.
        ready = Hold(limit_s=SCENARIO_LIMIT_S)
        p.extensions.push(ready)
        started = time.monotonic()
        proc = p.run(binary, env={"LOG_LEVEL": "info", **case.env})
        if case.sigterm_on_first_hold:
            assert first is not None
            if not first.wait_reached(SCENARIO_LIMIT_S):
                raise MeasureError(f"{case.name}: the held request never came:\n" + proc.transcript()[-4000:])
            # The lookup starts with the process: the signal waits for the earlier stages to end,
            # so that it comes while only the held request is left.
            proc.wait_for("CloudWatch client initialized", timeout=SCENARIO_LIMIT_S)
            proc.send_signal(signal.SIGTERM)

        def ended() -> str | None:
            if ready.reached.is_set():
                return "next-event request"
            line = fatal_line(proc)
            if line is not None:
                return line.msg or "fatal"
            if not proc.alive():
                return "exit"
            return None

        outcome, at = wait_until(ended, SCENARIO_LIMIT_S, case.name, proc)
        # AWS failing for now never ends the start-up: it goes on (the signal then stops it).
        expected = "exit" if case.sigterm_on_first_hold else "next-event request"
        if outcome != expected:
            raise MeasureError(f"{case.name}: unexpected end of the start-up: {outcome}\n" + proc.transcript()[-4000:])
        if case.sigterm_on_first_hold:
            if not proc.find("Received signal: terminated, cancelling context"):
                raise MeasureError(f"{case.name}: the signal was not received:\n" + proc.transcript()[-4000:])
            code = proc.wait_exit(10)
            if code != 0:
                raise MeasureError(f"{case.name}: exit status {code} after the signal:\n" + proc.transcript()[-4000:])
        return at - started, outcome


def run_publishing(binary: str, put_answers: list[Any]) -> tuple[float, str]:
    """Seconds from the first invocation's runtime-done to the next-event request after it, and
    how the publication ended (its failure line, the PutMetricData attempts)."""
    with new_platform() as p:
        p.aws.script("PutMetricData", *put_answers)
        invoke = Invoke("req-1", timeout_ms=10000, runtime_ms=RUNTIME_MS)
        ready = Hold(then=invoke, limit_s=SCENARIO_LIMIT_S)
        after = Hold(then=Shutdown(), limit_s=SCENARIO_LIMIT_S)
        p.extensions.push(ready, after)
        proc = p.run(binary, env={"LOG_LEVEL": "info"})
        if not ready.wait_reached(SCENARIO_LIMIT_S):
            raise MeasureError("the start-up did not complete:\n" + proc.transcript()[-4000:])
        released = time.monotonic()
        ready.release()
        runtime_done = released + RUNTIME_MS / 1000.0
        _, at = wait_until(after.reached.is_set, SCENARIO_LIMIT_S, "next-event request after req-1", proc)
        attempts = len(p.aws.calls_of("PutMetricData"))
        failures = [line for line in proc.snapshot() if (line.msg or "").startswith(PUT_FAILED)]
        if len(failures) != 1 or failures[0].level != "error":
            raise MeasureError("expected one failure line before the next-event request:\n"
                               + proc.transcript()[-4000:])
        after.release()
        code = proc.wait_exit(SCENARIO_LIMIT_S)
        if code != 0:
            raise MeasureError(f"exit status {code} after SHUTDOWN:\n" + proc.transcript()[-4000:])
        return at - runtime_done, f"{attempts} attempt(s), {failures[0].msg}"


def run_cold_start(binary: str, tls: bool, delay_ms: int, registration_account: bool) -> float:
    """Seconds from the exec to the first next-event request, every AWS answer taking delay_ms."""
    with Platform(function_name="fn", region="eu-west-1", account_id="123456789012", memory_size=512,
                  unreserved_concurrency=900, aws_tls=tls, separate_sts=True,
                  registration_account=registration_account) as p:
        p.aws.answer_delay_ms = delay_ms
        ready = Hold(limit_s=SCENARIO_LIMIT_S)
        p.extensions.push(ready)
        started = time.monotonic()
        proc = p.run(binary, env={"LOG_LEVEL": "info"})
        _, at = wait_until(ready.reached.is_set, SCENARIO_LIMIT_S, "first next-event request", proc)
        ready.release()
        return at - started


def cold_start_growth(binary: str, runs: int, tls: bool, registration_account: bool) -> float:
    def median(delay_ms: int) -> float:
        return statistics.median(run_cold_start(binary, tls, delay_ms, registration_account)
                                 for _ in range(runs))
    return median(30) - median(0)


def tls_handshake_s(runs: int) -> float:
    """A TLS handshake with the emulator's HTTPS endpoint (the median of several)."""
    import socket
    import ssl

    with Platform(aws_tls=True) as p:
        assert p.tls_files is not None
        context = ssl.create_default_context(cafile=p.tls_files.bundle)
        host, port = p.aws_endpoint_url.split("//")[1].split(":")
        times = []
        for _ in range(runs):
            with socket.create_connection((host, int(port))) as raw:
                started = time.monotonic()
                with context.wrap_socket(raw, server_hostname=host):
                    times.append(time.monotonic() - started)
        return statistics.median(times)


# The memory size is asked of GetFunctionConfiguration only without the platform's variable.
NO_MEMORY_SIZE = {"AWS_LAMBDA_FUNCTION_MEMORY_SIZE": None}
STARTUP_SLOW = [
    # One attempt per call at start-up: it ends at its own limit (STS), at the budget's deadline
    # (the configuration, the account settings) or at the throttling answer, and the value is
    # left to the background lookup.
    StartupCase("sts_after_6s", {"GetCallerIdentity": [Delay(6000)]}),
    StartupCase("configuration_after_12s", {"GetFunctionConfiguration": [Delay(12000)]}, env=NO_MEMORY_SIZE),
    StartupCase("concurrency_throttled", {"GetFunctionConcurrency": [THROTTLING_LAMBDA]}),
    StartupCase("account_settings_hanging", {"GetAccountSettings": [Hold(limit_s=SCENARIO_LIMIT_S)]}),
    StartupCase("every_call_after_3s", {op: [Delay(3000)] for op in (
        "GetCallerIdentity", "GetFunctionConfiguration", "GetFunctionConcurrency", "GetAccountSettings")},
        env=NO_MEMORY_SIZE),
]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default="build-release/ovra-lambda-extension")
    parser.add_argument("--throttling-runs", type=int, default=5,
                        help="runs of the throttling CloudWatch (the worst is printed)")
    parser.add_argument("--cold-start-runs", type=int, default=7,
                        help="runs of each cold-start setting (the medians are compared)")
    parser.add_argument("--only-cold-start", action="store_true", help="the cold-start figures only")
    parser.add_argument("--verbose", action="store_true", help="each scenario's figure and outcome on stderr")
    args = parser.parse_args()
    if not os.access(args.binary, os.X_OK):
        print(f"measure_bounds: no executable at {args.binary}", file=sys.stderr)
        return 2

    def note(name: str, seconds: float, outcome: str) -> None:
        if args.verbose:
            print(f"  {name}: {seconds:.3f} s, {outcome}", file=sys.stderr, flush=True)

    def show(name: str, seconds: float) -> None:
        print(f"{name} {seconds:.2f} s", flush=True)

    hanging = StartupCase("hanging_sts", {"GetCallerIdentity": [Hold(limit_s=SCENARIO_LIMIT_S)]})
    sigterm = StartupCase("sigterm_during_sts", {"GetCallerIdentity": [Hold(limit_s=SCENARIO_LIMIT_S)]},
                          sigterm_on_first_hold=True)
    cases = [hanging, sigterm, *STARTUP_SLOW]
    try:
        if not args.only_cold_start:
            with ThreadPoolExecutor(max_workers=len(cases)) as pool:
                results = dict(zip((c.name for c in cases), pool.map(lambda c: run_startup(args.binary, c), cases)))
            for name, (seconds, outcome) in results.items():
                note(name, seconds, outcome)
            show("startup_hanging_sts", results["hanging_sts"][0])
            show("startup_slow_aws", max(results[c.name][0] for c in STARTUP_SLOW))
            show("startup_sigterm_during_sts", results["sigterm_during_sts"][0])

            seconds, outcome = run_publishing(args.binary, [Hold(limit_s=SCENARIO_LIMIT_S)])
            note("publish_hanging_cloudwatch", seconds, outcome)
            show("publish_hanging_cloudwatch", seconds)
            # The client's back-off before a retry is random: a few runs show how long it can get.
            worst = 0.0
            for run in range(args.throttling_runs):
                seconds, outcome = run_publishing(args.binary, [THROTTLING_QUERY] * 10)
                note(f"publish_throttling_cloudwatch run {run + 1}", seconds, outcome)
                worst = max(worst, seconds)
            show("publish_throttling_cloudwatch", worst)

        show_ms = lambda name, seconds: print(f"{name} {seconds * 1000.0:.1f} ms", flush=True)  # noqa: E731
        show_ms("cold_start_growth_http", cold_start_growth(args.binary, args.cold_start_runs, False, True))
        show_ms("cold_start_growth_https", cold_start_growth(args.binary, args.cold_start_runs, True, True))
        show_ms("cold_start_growth_https_sts",
                cold_start_growth(args.binary, args.cold_start_runs, True, False))
        show_ms("tls_handshake", tls_handshake_s(args.cold_start_runs))
    except (MeasureError, TimeoutError) as exc:
        print(f"measure_bounds: {exc}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
