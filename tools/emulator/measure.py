#!/usr/bin/env python3
"""Measures what the extension costs a function, running the real binary against the emulator,
and prints one "name value unit" line per figure:

    init_cpu_https        CPU from exec to the first next-event request, AWS over HTTPS (STS and
                          Lambda on two endpoints) with the system's full CA bundle
    init_cpu_http         the same with AWS over plain HTTP
    init_cpu_http_floor   init_cpu_http of tools/floor/startup_floor.c (the same requests, log
                          lines and listener with nothing else, in a static C program), measured
                          the same way against the same emulator (needs gcc)
    init_cpu_http_vs_floor  init_cpu_http over init_cpu_http_floor
    init_cpu_https_account  init_cpu_https when the registration answer names the account, as
                          Lambda's does when asked (no STS call)
    invocation_cpu_https  CPU per invocation: the platform's telemetry as the subscription's
                          buffering delivers it, each batch on a new connection, AWS over HTTPS
    invocation_cpu_http   the same with AWS over plain HTTP
    invocation_cpu_keepalive  CPU per invocation with one telemetry batch on a kept-alive
                          connection, AWS over HTTPS
    post_runtime_median_https, post_runtime_p99_https  the time from the post that delivers an
                          invocation's platform.runtimeDone to the extension's next-event request
                          (what the extension adds to the invocation once the platform has told it
                          that the runtime is done), median and 99th percentile over every
                          invocation of the runs, AWS over HTTPS
    post_runtime_median_http, post_runtime_p99_http  the same with AWS over plain HTTP
    puts_per_invocation   PutMetricData requests per invocation (HTTPS runs): the CPU and the
                          time above grow with them
    invocation_cpu_equal_sets, post_runtime_median_equal_sets, post_runtime_p99_equal_sets
                          the same figures, AWS over HTTPS, with each report delivered before
                          the next event is answered (the platform never does that), so that any
                          extension, whatever it does with a report that comes with another
                          request's runtimeDone, publishes both sets of every invocation: a
                          comparison between two builds at equal work
    binary_stripped       size of the stripped executable
    peak_rss_http, peak_rss_https  VmHWM after the invocations

CPU figures are medians over several runs. The extension's CPU time is read from its
process CPU clock (clock_gettime on the clock of its pid: the kernel's own count, in
nanoseconds, of every thread's CPU time, those that have ended included; /proc's figures come in
10 ms ticks) while the emulator holds a next-event request: the first one gives the init phase,
the one after the last invocation gives the CPU per invocation (the difference, over the number
of invocations); VmHWM is read at that point too. Run from the repository root:

    python3 tools/emulator/measure.py --binary build-release/ovra-lambda-extension
"""
from __future__ import annotations

import argparse
import math
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from emulator import Batch, Hold, Invoke, Platform, telemetry  # noqa: E402


@dataclass
class Run:
    init_cpu_ms: float
    invocation_cpu_ms: float
    peak_rss_kib: int
    # Per invocation, ms from the post that carried its runtimeDone to the next-event request.
    post_runtime_ms: list[float]
    puts: int


def one_batch(request_id: str) -> list[Batch]:
    """The invocation's platform events in a single batch, sent once the runtime is done."""
    return [Batch([telemetry.start(request_id), telemetry.runtime_done(request_id, duration_ms=2.0),
                   telemetry.report(request_id, duration_ms=3.0)], delay_ms=2)]


def report_before_next(request_id: str) -> list[Batch]:
    """The invocation's start, its runtimeDone once the runtime is done, and its report as soon as
    the extension asks for its next event, delivered before that event is answered."""
    return [Batch([telemetry.start(request_id)]),
            Batch([telemetry.runtime_done(request_id, duration_ms=2.0)], delay_ms=2),
            Batch([telemetry.report(request_id, duration_ms=3.0)], after="next")]


def process_cpu_ms(pid: int) -> float:
    # The process-wide CPU-time clock of another process, as clock_getcpuclockid(3) makes it:
    # CPUCLOCK_SCHED (2) of the process (not the thread) with the pid, encoded as the kernel
    # expects (include/linux/posix-timers.h).
    return time.clock_gettime((~pid << 3) | 2) * 1000.0


def run_once(binary: str, invocations: int, tls: bool, keep_alive: bool = False,
             single_batch: bool = False, equal_sets: bool = False, time_limit_s: float = 120.0,
             registration_account: bool = False) -> Run:
    with Platform(function_name="fn", region="eu-west-1", account_id="123456789012", memory_size=512,
                  unreserved_concurrency=900, aws_tls=tls, separate_sts=True,
                  telemetry_keep_alive=keep_alive, registration_account=registration_account) as p:
        def scripted(request_id: str) -> list[Batch] | None:
            if single_batch:
                return one_batch(request_id)
            return report_before_next(request_id) if equal_sets else None

        invokes = [Invoke(f"req-{i}", timeout_ms=3000, runtime_ms=2, telemetry=scripted(f"req-{i}"))
                   for i in range(invocations)]
        # With no invocations, only the start-up is measured (the start-up floor's runs).
        start = Hold(then=invokes[0] if invokes else None, limit_s=time_limit_s)
        end = Hold(limit_s=time_limit_s)
        p.extensions.push(start, *invokes[1:], end)
        proc = p.run(binary, env={"LOG_LEVEL": "info"})
        assert proc.proc is not None
        pid = proc.proc.pid
        deadline = time.monotonic() + time_limit_s
        if not start.wait_reached(time_limit_s):
            raise RuntimeError("the extension did not finish its start-up:\n" + proc.transcript()[-4000:])
        init = process_cpu_ms(pid)
        if not invocations:
            os.kill(pid, signal.SIGKILL)
            proc.proc.wait(timeout=10)
            start.release()
            return Run(init_cpu_ms=init, invocation_cpu_ms=0.0, peak_rss_kib=0, post_runtime_ms=[], puts=0)
        start.release()
        if not end.wait_reached(max(1.0, deadline - time.monotonic())):
            raise RuntimeError(f"the invocations did not end within {time_limit_s:.0f} s:\n"
                               + proc.transcript()[-4000:])
        total = process_cpu_ms(pid)
        peak = 0
        with open(f"/proc/{pid}/status") as fh:
            for line in fh:
                if line.startswith("VmHWM:"):
                    peak = int(line.split()[1])
        os.kill(pid, signal.SIGKILL)
        proc.proc.wait(timeout=10)
        end.release()
        return Run(init_cpu_ms=init, invocation_cpu_ms=(total - init) / invocations, peak_rss_kib=peak,
                   post_runtime_ms=post_runtime_ms(p, invokes), puts=len(p.aws.calls_of("PutMetricData")))


def post_runtime_ms(platform: Platform, invokes: list[Invoke]) -> list[float]:
    """For each invocation, ms from the moment the platform posted its platform.runtimeDone to
    the listener to the extension's next-event request after it."""
    asked = sorted(r.at for r in platform.extensions.next_requests)
    out = []
    for invoke in invokes:
        sent = next((post.sent_at for post in invoke.posts if post.sent_at is not None
                     and b'"platform.runtimeDone"' in post.body and invoke.request_id.encode() in post.body), None)
        if sent is None or invoke.answered_at is None:
            continue
        nxt = next((at for at in asked if at > invoke.answered_at), None)
        if nxt is not None:
            out.append((nxt - sent) * 1000.0)
    return out


def percentile(values: list[float], fraction: float) -> float:
    """The nearest-rank percentile."""
    ordered = sorted(values)
    return ordered[max(0, math.ceil(fraction * len(ordered)) - 1)]


def median(values: list[float]) -> float:
    return statistics.median(values)


def stripped_size(binary: str) -> int:
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "stripped")
        subprocess.run(["strip", "-o", out, binary], check=True, timeout=60)
        return os.path.getsize(out)


def build_startup_floor(directory: str) -> str | None:
    """tools/floor/startup_floor.c built static into directory, when gcc can build it."""
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "floor", "startup_floor.c")
    exe = os.path.join(directory, "startup_floor")
    if shutil.which("gcc") is None or subprocess.run(
            ["gcc", "-O2", "-static", "-o", exe, source], timeout=120).returncode != 0:
        return None
    return exe


def floor_cpu_ms(invocations: int = 100) -> float | None:
    """tools/floor/floor.c's CPU per invocation on this machine, when gcc can build it."""
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "floor", "floor.c")
    if shutil.which("gcc") is None:
        return None
    with tempfile.TemporaryDirectory() as tmp:
        exe = os.path.join(tmp, "floor")
        if subprocess.run(["gcc", "-O2", "-static", "-pthread", "-o", exe, source]).returncode != 0:
            return None
        out = subprocess.run([exe, str(invocations)], capture_output=True, text=True, timeout=120).stdout
    for line in out.splitlines():
        if line.startswith("cpu_per_invocation "):
            return float(line.split()[1])
    return None


def show_publish_modes(binary: str, show, invocations: int = 40, runs: int = 3) -> None:
    """Per publishing mode: the post-runtime time (median and p99 over every run's invocations)
    with CloudWatch answering in 0, 20 and 100 ms, PutMetricData requests per invocation, and
    CPU per invocation (the shutdown's included) against the floor tool's."""
    from publish_modes import MODES, run_mode

    floor = floor_cpu_ms()
    for mode in MODES:
        cpu = []
        for cloudwatch_ms in (0, 20, 100):
            done = [run_mode(binary, mode, cloudwatch_ms, invocations=invocations) for _ in range(runs)]
            times = sorted(t for r in done for t in r.post_runtime_ms)
            show(f"post_runtime_{mode}_cw{cloudwatch_ms}_median", statistics.median(times), "ms")
            show(f"post_runtime_{mode}_cw{cloudwatch_ms}_p99", times[min(len(times) - 1, int(0.99 * (len(times) - 1) + 0.5))], "ms")
            show(f"requests_per_invocation_{mode}_cw{cloudwatch_ms}",
                 sum(r.requests for r in done) / (invocations * len(done)), "")
            lost = sum(r.sets_expected - r.sets_delivered + r.sets_repeated for r in done)
            show(f"sets_not_delivered_once_{mode}_cw{cloudwatch_ms}", lost, "")
            cpu.extend(r.cpu_per_invocation_ms for r in done if r.cpu_per_invocation_ms is not None)
        if cpu:
            show(f"invocation_cpu_{mode}", statistics.median(cpu), "ms")
            if floor:
                show(f"invocation_cpu_{mode}_vs_floor", statistics.median(cpu) / floor, "x")
    if floor:
        show("invocation_cpu_floor", floor, "ms")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default="build-release/ovra-lambda-extension")
    parser.add_argument("--runs", type=int, default=5, help="runs of each setting")
    parser.add_argument("--invocations", type=int, default=200)
    parser.add_argument("--time-limit", type=float, default=900.0,
                        help="seconds after which the measurement gives up")
    args = parser.parse_args()
    if not os.access(args.binary, os.X_OK):
        print(f"measure: no executable at {args.binary}", file=sys.stderr)
        return 2
    started = time.monotonic()

    def left() -> float:
        remaining = args.time_limit - (time.monotonic() - started)
        if remaining <= 0:
            raise TimeoutError(f"measurement took longer than {args.time_limit:.0f} s")
        return remaining

    def runs(count: int, binary: str = args.binary, **kwargs) -> list[Run]:
        return [run_once(binary, time_limit_s=min(120.0, left()), **kwargs) for _ in range(count)]

    def show(name: str, value: float, unit: str) -> None:
        print(f"{name} {value:.2f} {unit}" if isinstance(value, float) else f"{name} {value} {unit}",
              flush=True)

    n = args.invocations
    https = runs(args.runs, invocations=n, tls=True)
    # The plain-HTTP runs alternate with those of the start-up floor, so that both see the
    # machine in the same state.
    http: list[Run] = []
    http_floor: list[Run] = []
    with tempfile.TemporaryDirectory() as tmp:
        floor_exe = build_startup_floor(tmp)
        for _ in range(args.runs):
            http += runs(1, invocations=n, tls=False)
            if floor_exe:
                http_floor += runs(1, binary=floor_exe, invocations=0, tls=False)
    kept = runs(args.runs, invocations=n, tls=True, keep_alive=True, single_batch=True)
    equal = runs(args.runs, invocations=n, tls=True, equal_sets=True)
    show("init_cpu_https", median([r.init_cpu_ms for r in https]), "ms")
    show("init_cpu_http", median([r.init_cpu_ms for r in http]), "ms")
    if http_floor:
        show("init_cpu_http_floor", median([r.init_cpu_ms for r in http_floor]), "ms")
        show("init_cpu_http_vs_floor", median([r.init_cpu_ms for r in http])
             / median([r.init_cpu_ms for r in http_floor]), "x")
    account = runs(args.runs, invocations=1, tls=True, registration_account=True)
    show("init_cpu_https_account", median([r.init_cpu_ms for r in account]), "ms")
    show("invocation_cpu_https", median([r.invocation_cpu_ms for r in https]), "ms")
    show("invocation_cpu_http", median([r.invocation_cpu_ms for r in http]), "ms")
    show("invocation_cpu_keepalive", median([r.invocation_cpu_ms for r in kept]), "ms")
    for name, setting in (("https", https), ("http", http)):
        times = [t for r in setting for t in r.post_runtime_ms]
        show(f"post_runtime_median_{name}", median(times), "ms")
        show(f"post_runtime_p99_{name}", percentile(times, 0.99), "ms")
    show("puts_per_invocation", sum(r.puts for r in https) / (n * len(https)), "requests")
    show("invocation_cpu_equal_sets", median([r.invocation_cpu_ms for r in equal]), "ms")
    times = [t for r in equal for t in r.post_runtime_ms]
    show("post_runtime_median_equal_sets", median(times), "ms")
    show("post_runtime_p99_equal_sets", percentile(times, 0.99), "ms")
    show("binary_stripped", stripped_size(args.binary) / 1e6, "MB")
    show("peak_rss_http", median([r.peak_rss_kib for r in http]) / 1024.0, "MiB")
    show("peak_rss_https", median([r.peak_rss_kib for r in https]) / 1024.0, "MiB")
    show_publish_modes(args.binary, show)
    return 0


if __name__ == "__main__":
    if shutil.which("strip") is None:
        print("measure: needs strip (binutils)", file=sys.stderr)
        sys.exit(2)
    sys.exit(main())
