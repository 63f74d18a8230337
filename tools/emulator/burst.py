#!/usr/bin/env python3
"""A burst of cold starts against one AWS account: N execution environments of one function,
each its own emulated platform and its own extension process, all started at one moment, as
Lambda scales a function out (up to 1,000 execution environments every 10 seconds,
https://docs.aws.amazon.com/lambda/latest/dg/scaling-behavior.html), every one asking the same
AWS account for the function's metadata while the account's quotas (emulator.account) hold:
Lambda's control-plane pool (15 requests per second across all its APIs, by default) and,
when set, a PutMetricData quota. Each environment runs --invocations invocations with the
platform's own telemetry (the report of invocation k reaches the extension during invocation
k+1, the last one after the SHUTDOWN), the environment frozen between events, then a SHUTDOWN.
The registration answer names the account, as Lambda's does when asked, so that no environment
needs STS.

For each N and publishing mode it prints "name value unit" lines, named burst_<mode>_n<N>_...:

    started                 environments that reached their first next-event request
    exit_status_1           environments whose extension ended with status 1 (the first fatal
                            line seen follows as a comment)
    killed                  environments still running at the time limit (then killed)
    control_plane_calls     Lambda control-plane calls per environment (throttled ones included)
    control_plane_throttled of which refused by the account's pool, per environment
    put_metric_data_calls   PutMetricData calls per environment, and _throttled
    startup_median, startup_p90
                            exec to the first next-event request, over the started environments
    startup_p90_no_quota    the same burst against an account without quotas, and
    startup_p90_ratio       the p90 with the quotas over the p90 without
    sets_expected           a runtime-done set and a report set per invocation of every
                            environment
    sets_published          sets that reached CloudWatch (PutMetricData, or EMF lines in
                            stdout), sets_missing (an expected set that never came) and
                            sets_duplicated (each arrival of a set beyond its first) apart
    total_memory_wrong      runtime-done sets whose lambda.total_memory(mb) is missing or is not
                            the function's memory size
    max_concurrency_wrong   runtime-done sets whose lambda.max_concurrency_limit is present but
                            not the account's value (the reserved concurrency, else the
                            account's unreserved concurrency), e.g. 0
    max_concurrency_left_out
                            runtime-done sets without lambda.max_concurrency_limit (the extension
                            leaves a metric out while its value is unknown)

A set is matched to its invocation by what the platform reported for it (each invocation's
runtime-done durationMs and its report's maxMemoryUsedMB are its own), so that a set sent twice
counts as a duplicate however it was re-sent. The whole burst is bounded (--limit-s); environments still
running then are killed. Every server listens on 127.0.0.1. Run from the repository root:

    python3 tools/emulator/burst.py --binary build-release/ovra-lambda-extension
"""
from __future__ import annotations

import argparse
import math
import random
import os
import resource
import statistics
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import Any

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from emulator import (  # noqa: E402
    Account,
    ExtensionProcess,
    Invoke,
    Platform,
    Shutdown,
    delivered_sets,
    free_ports_below_ephemeral,
    set_kind,
)
from emulator.account import CONTROL_PLANE, LAMBDA_CONTROL_PLANE_RPS, PUT_METRIC_DATA  # noqa: E402

FUNCTION = "ovra-burst-fn"
RUNTIME_MS = 40.0
MODES = ("sync", "deferred", "emf")
# How close a published duration must be to the one the platform reported.
MATCH_MS = 0.002


@dataclass
class Settings:
    invocations: int = 3
    idle_ms: int = 0
    memory_size: int = 1024
    reserved_concurrency: int | None = None
    unreserved_concurrency: int = 900
    env: dict[str, str] = field(default_factory=dict)
    limit_s: float = 60.0

    @property
    def concurrency_limit(self) -> int:
        """The function's real concurrency limit, as the account knows it."""
        if self.reserved_concurrency is not None:
            return self.reserved_concurrency
        return self.unreserved_concurrency


@dataclass
class Figures:
    n: int
    mode: str
    started: int = 0
    exit_status_1: int = 0
    killed: int = 0
    first_fatal: str | None = None
    control_plane_calls: float = 0.0
    control_plane_throttled: float = 0.0
    put_metric_data_calls: float = 0.0
    put_metric_data_throttled: float = 0.0
    startup_s: list[float] = field(default_factory=list)
    sets_expected: int = 0
    sets_published: int = 0
    sets_missing: int = 0
    sets_duplicated: int = 0
    sets_unmatched: int = 0
    total_memory_wrong: int = 0
    max_concurrency_wrong: int = 0
    max_concurrency_left_out: int = 0
    emulator_cpu_s: float = 0.0
    # (kind, invocation index) -> environments that never published that set
    missing_by_set: dict[tuple[str, int], int] = field(default_factory=dict)

    @property
    def startup_median(self) -> float | None:
        return statistics.median(self.startup_s) if self.startup_s else None

    @property
    def startup_p90(self) -> float | None:
        return percentile(self.startup_s, 90)


def percentile(values: list[float], p: float) -> float | None:
    """Nearest rank."""
    if not values:
        return None
    ordered = sorted(values)
    return ordered[max(0, math.ceil(p / 100.0 * len(ordered)) - 1)]


def invocations(count: int, idle_ms: int = 0, rng: random.Random | None = None) -> list[Invoke]:
    # Each invocation's runtime-done durationMs and its report's maxMemoryUsedMB are its own, so
    # that its sets can be told apart (the report's measured duration can repeat). After the
    # first, each comes after the environment idled (frozen) for about idle_ms, drawn between
    # half and one and a half times it for each environment and invocation: a function's
    # environments are invoked at moments of their own, not in step.
    def idle(k: int) -> int:
        if k == 0 or idle_ms <= 0:
            return 0
        return int(idle_ms * (0.5 + rng.random())) if rng else idle_ms
    return [Invoke(f"req-{k}", timeout_ms=3000, runtime_ms=RUNTIME_MS, duration_ms=RUNTIME_MS + k + 0.25,
                   max_memory_used_mb=64 + k, idle_ms=idle(k)) for k in range(count)]


def _value(data: list[Any], name: str) -> float | None:
    return next((d.value for d in data if d.name == name), None)


def _close_to(a: float | None, b: float | None) -> bool:
    return a is not None and b is not None and abs(a - b) <= MATCH_MS + 1e-6 * abs(b)


def count_sets(figures: Figures, platform: Platform, proc: ExtensionProcess, settings: Settings) -> None:
    """Adds one environment's published sets to the figures, each matched to its invocation."""
    sets = delivered_sets(platform.aws.published, proc.snapshot())
    figures.sets_expected += 2 * settings.invocations
    figures.sets_published += len(sets)
    templates = invocations(settings.invocations)
    arrivals: dict[tuple[str, int], int] = {}
    for data in sets:
        kind = set_kind(data)
        match = None
        for k, template in enumerate(templates):
            if ((kind == "runtime-done" and _close_to(_value(data, "lambda.function_invocation_duration(ms)"),
                                                      template.duration_ms))
                    or (kind == "report" and _value(data, "lambda.memory_utilization(mb)") == template.max_memory_used_mb)):
                match = (kind, k)
                break
        if match is None:
            figures.sets_unmatched += 1
            continue
        arrivals[match] = arrivals.get(match, 0) + 1
        if kind == "runtime-done" and arrivals[match] == 1:
            memory = _value(data, "lambda.total_memory(mb)")
            if memory is None or memory != settings.memory_size:
                figures.total_memory_wrong += 1
            names = {d.name for d in data}
            if "lambda.max_concurrency_limit" not in names:
                figures.max_concurrency_left_out += 1
            elif _value(data, "lambda.max_concurrency_limit") != settings.concurrency_limit:
                figures.max_concurrency_wrong += 1
    for kind in ("runtime-done", "report"):
        for k in range(settings.invocations):
            seen = arrivals.get((kind, k), 0)
            figures.sets_missing += seen == 0
            if seen == 0 and platform.extensions.next_requests:
                figures.missing_by_set[(kind, k)] = figures.missing_by_set.get((kind, k), 0) + 1
            figures.sets_duplicated += max(0, seen - 1)


def run_burst(binary: str, n: int, mode: str | None, account: Account, settings: Settings) -> Figures:
    """One burst; mode None leaves the publishing mode to the extension's default."""
    figures = Figures(n=n, mode=mode or "default")
    cpu_before = resource.getrusage(resource.RUSAGE_SELF)
    platforms: list[Platform] = []
    rng = random.Random(n)
    try:
        # Each listener on a port of its own that no other socket of the burst can take first.
        for port in free_ports_below_ephemeral(n):
            p = Platform(function_name=FUNCTION, account=account, listener_port=port,
                         memory_size=settings.memory_size, reserved_concurrency=settings.reserved_concurrency,
                         unreserved_concurrency=settings.unreserved_concurrency,
                         registration_account=True, freeze=True)
            platforms.append(p)
            p.start()
            p.extensions.push(*invocations(settings.invocations, settings.idle_ms, rng), Shutdown("spindown"))
        env = {"LOG_LEVEL": "info", **({"PUBLISH_MODE": mode} if mode else {}), **settings.env}
        procs = [p.run(binary, env=env, start=False) for p in platforms]
        # One moment for all: the processes are prepared first, then executed in a row.
        for proc in procs:
            proc.start()
        deadline = time.monotonic() + settings.limit_s
        while time.monotonic() < deadline and any(proc.alive() for proc in procs):
            time.sleep(0.05)
        fatal_at = None
        for p, proc in zip(platforms, procs):
            if proc.alive():
                figures.killed += 1
                proc.close()
            else:
                code = proc.wait_exit(10)
                figures.exit_status_1 += code == 1
            for line in proc.snapshot():
                if line.level == "fatal" and (fatal_at is None or line.at < fatal_at):
                    fatal_at, figures.first_fatal = line.at, line.msg
            if p.extensions.next_requests:
                figures.started += 1
                figures.startup_s.append(p.extensions.next_requests[0].at - proc.started_at)
            missing_before = figures.sets_missing
            count_sets(figures, p, proc, settings)
            if figures.sets_missing > missing_before and os.environ.get("BURST_DUMP_MISSING"):
                sys.stderr.write("\n".join(line.raw for line in proc.snapshot()) + "\n----\n")
        figures.control_plane_calls = account.calls(pool=CONTROL_PLANE) / n
        figures.control_plane_throttled = account.throttled(pool=CONTROL_PLANE) / n
        figures.put_metric_data_calls = account.calls(pool=PUT_METRIC_DATA) / n
        figures.put_metric_data_throttled = account.throttled(pool=PUT_METRIC_DATA) / n
    finally:
        # Closing a platform waits for its servers' loops: many at once.
        with ThreadPoolExecutor(max_workers=32) as pool:
            list(pool.map(lambda p: p.close(), platforms))
    cpu_after = resource.getrusage(resource.RUSAGE_SELF)
    figures.emulator_cpu_s = (cpu_after.ru_utime + cpu_after.ru_stime) - (cpu_before.ru_utime + cpu_before.ru_stime)
    return figures


def show(prefix: str, figures: Figures, baseline: Figures | None) -> None:
    def line(name: str, value: Any, unit: str) -> None:
        if isinstance(value, float):
            value = f"{value:.3f}" if unit == "s" else f"{value:.2f}"
        print(f"{prefix}_{name} {'n/a' if value is None else value} {unit}", flush=True)

    line("started", figures.started, "environments")
    line("exit_status_1", figures.exit_status_1, "environments")
    if figures.first_fatal:
        print(f"# {prefix} first fatal line: {figures.first_fatal}", flush=True)
    line("killed", figures.killed, "environments")
    line("control_plane_calls", figures.control_plane_calls, "calls/environment")
    line("control_plane_throttled", figures.control_plane_throttled, "calls/environment")
    line("put_metric_data_calls", figures.put_metric_data_calls, "calls/environment")
    line("put_metric_data_throttled", figures.put_metric_data_throttled, "calls/environment")
    line("startup_median", figures.startup_median, "s")
    line("startup_p90", figures.startup_p90, "s")
    if baseline is not None:
        line("startup_p90_no_quota", baseline.startup_p90, "s")
        ratio = (figures.startup_p90 / baseline.startup_p90
                 if figures.startup_p90 is not None and baseline.startup_p90 else None)
        line("startup_p90_ratio", ratio, "x")
    line("sets_expected", figures.sets_expected, "sets")
    line("sets_published", figures.sets_published, "sets")
    line("sets_missing", figures.sets_missing, "sets")
    line("sets_duplicated", figures.sets_duplicated, "sets")
    if figures.sets_unmatched:
        line("sets_unmatched", figures.sets_unmatched, "sets")
    line("total_memory_wrong", figures.total_memory_wrong, "sets")
    line("max_concurrency_wrong", figures.max_concurrency_wrong, "sets")
    line("max_concurrency_left_out", figures.max_concurrency_left_out, "sets")


def _numbers(text: str, kind: type) -> list[Any]:
    return [kind(part) for part in text.split(",") if part.strip()]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default="build-release/ovra-lambda-extension")
    parser.add_argument("--n", default="10,100", help="environments per burst, comma-separated (default 10,100)")
    parser.add_argument("--modes", default=",".join(MODES), help="publishing modes, comma-separated")
    parser.add_argument("--rate", type=float, default=LAMBDA_CONTROL_PLANE_RPS,
                        help="the account's Lambda control-plane requests per second (default 15)")
    parser.add_argument("--putmetric-tps", type=float, default=None,
                        help="the account's PutMetricData requests per second (default: no quota)")
    parser.add_argument("--invocations", type=int, default=3, help="invocations per environment")
    parser.add_argument("--idle-ms", type=int, default=0,
                        help="how long each environment idles (frozen) before each invocation after the first; "
                             "long enough, the background lookups' retries are counted too")
    parser.add_argument("--memory", type=int, default=1024, help="the function's memory size (MB)")
    parser.add_argument("--reserved", type=int, default=None,
                        help="the function's reserved concurrency (default: none, so that each "
                             "environment needs GetFunctionConcurrency then GetAccountSettings)")
    parser.add_argument("--unreserved", type=int, default=900, help="the account's unreserved concurrency")
    parser.add_argument("--env", action="append", default=[], metavar="KEY=VALUE",
                        help="an environment variable for every extension (repeatable)")
    parser.add_argument("--no-quota", action="store_true",
                        help="the bursts against an account without quotas only (the baseline)")
    parser.add_argument("--no-baseline", action="store_true",
                        help="no burst without quotas (no startup_p90_no_quota, no ratio)")
    parser.add_argument("--limit-s", type=float, default=60.0, help="time limit of each burst")
    parser.add_argument("--table", action="store_true", help="a table row per burst instead of lines")
    parser.add_argument("--verbose", action="store_true", help="the emulator's own CPU time per burst on stderr")
    args = parser.parse_args()
    if not os.access(args.binary, os.X_OK):
        print(f"burst: no executable at {args.binary}", file=sys.stderr)
        return 2
    modes = [m.strip() for m in args.modes.split(",") if m.strip()]
    for mode in modes:
        if mode not in MODES:
            parser.error(f"unknown mode {mode!r} (one of {', '.join(MODES)})")
    env = {}
    for item in args.env:
        key, sep, value = item.partition("=")
        if not sep or not key:
            parser.error(f"--env wants KEY=VALUE, not {item!r}")
        env[key] = value
    settings = Settings(invocations=args.invocations, idle_ms=args.idle_ms, memory_size=args.memory, reserved_concurrency=args.reserved,
                        unreserved_concurrency=args.unreserved, env=env, limit_s=args.limit_s)

    def burst(n: int, mode: str, quota: bool) -> Figures:
        account = (Account(lambda_rps=args.rate, put_metric_data_tps=args.putmetric_tps) if quota
                   else Account(lambda_rps=None, put_metric_data_tps=None))
        figures = run_burst(args.binary, n, mode, account, settings)
        if args.verbose:
            missing = ", ".join(f"{kind} of req-{k}: {count}" for (kind, k), count in sorted(figures.missing_by_set.items()))
            print(f"  {mode} n={n} {'quota' if quota else 'no quota'}: emulator CPU {figures.emulator_cpu_s:.2f} s; "
                  f"sets missing in started environments: {missing or 'none'}", file=sys.stderr, flush=True)
        return figures

    rows = []
    for n in _numbers(args.n, int):
        for mode in modes:
            if args.no_quota:
                figures, baseline, prefix = burst(n, mode, False), None, f"burst_no_quota_{mode}_n{n}"
            else:
                figures = burst(n, mode, True)
                baseline = None if args.no_baseline else burst(n, mode, False)
                prefix = f"burst_{mode}_n{n}"
            if args.table:
                rows.append((figures, baseline))
            else:
                show(prefix, figures, baseline)
    if args.table:
        print_table(rows)
    return 0


def print_table(rows: list[tuple[Figures, Figures | None]]) -> None:
    head = ("mode", "N", "started", "exit 1", "killed", "cp calls/env", "throttled/env", "p50 s", "p90 s",
            "p90 ratio", "expected", "published", "missing", "dup", "mem wrong", "conc wrong", "conc left out")
    out = [head]
    for f, base in rows:
        ratio = (f.startup_p90 / base.startup_p90) if base and base.startup_p90 and f.startup_p90 is not None else None

        def fmt(value: float | None, digits: int = 3) -> str:
            return "n/a" if value is None else f"{value:.{digits}f}"
        out.append((f.mode, str(f.n), str(f.started), str(f.exit_status_1), str(f.killed),
                    fmt(f.control_plane_calls, 2), fmt(f.control_plane_throttled, 2), fmt(f.startup_median),
                    fmt(f.startup_p90), fmt(ratio, 2), str(f.sets_expected), str(f.sets_published),
                    str(f.sets_missing), str(f.sets_duplicated), str(f.total_memory_wrong),
                    str(f.max_concurrency_wrong), str(f.max_concurrency_left_out)))
    widths = [max(len(row[i]) for row in out) for i in range(len(head))]
    for row in out:
        print("  ".join(cell.rjust(width) for cell, width in zip(row, widths)), flush=True)
    for f, _ in rows:
        if f.first_fatal:
            print(f"# {f.mode} n={f.n} first fatal line: {f.first_fatal}", flush=True)


if __name__ == "__main__":
    sys.exit(main())
