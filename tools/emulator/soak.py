"""A long run of the real binary against the emulator, to see whether its resident memory stays
flat: many requests, as fast as the emulator delivers them, with their platform.report telemetry,
so that a metric set is published for each. Every --sample requests (once their telemetry has
reached the listener) it reads the extension's VmRSS from /proc/<pid>/status and prints
"requests rss_kib"; it ends with a summary: the RSS at 1k, 3k, 10k, 30k and 100k requests and the
request sets published against those expected.

--managed (the default): Lambda Managed Instances, as the emulator runs that flavour
(Platform(managed_instances=True)): a SHUTDOWN-only registration, overlapping requests with a
platform.start and a platform.report each (no INVOKE events, no platform.runtimeDone, no freeze),
and a SHUTDOWN at the end. --no-managed: default Lambda, back-to-back INVOKE events with the
platform's own telemetry (two sets per invocation).

    python3 tools/emulator/soak.py --binary build-release/ovra-lambda-extension \
        --requests 100000 --mode deferred [--managed] [--time-limit 600]

Every wait is bounded; the whole run stops sending at --time-limit and reports what it reached.
The emulator's own records (posts, AWS calls, published batches) are tallied and dropped as the
run goes, so that its memory does not grow with the run.
"""

from __future__ import annotations

import argparse
import collections
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from emulator import Invoke, Platform, Shutdown, telemetry as tm  # noqa: E402

REQUEST_SET = "lambda.duration(ms)"
RUNTIME_DONE_SET = "lambda.function_invocation_duration(ms)"
REPORT_SET = "lambda.billed_duration(ms)"
CPU_SET = "lambda.cpu_total_time(ms)"
MILESTONES = (1000, 3000, 10000, 30000, 100000)


def status_kib(pid: int) -> dict[str, int]:
    """VmRSS, RssAnon, RssFile, VmHWM (KiB) of a running process; {} once it has ended."""
    out: dict[str, int] = {}
    try:
        with open(f"/proc/{pid}/status") as fh:
            for line in fh:
                key, _, rest = line.partition(":")
                if key in ("VmRSS", "RssAnon", "RssFile", "VmHWM"):
                    out[key] = int(rest.split()[0])
    except (OSError, ValueError):
        return {}
    return out


class Tally:
    """What the emulator recorded, counted and then dropped from its lists."""

    def __init__(self) -> None:
        self.request_values: collections.Counter[float] = collections.Counter()
        self.kinds: collections.Counter[str] = collections.Counter()
        self.put_calls = 0
        self.put_failed = 0
        self.posts = 0
        self.posts_failed = 0

    def drain(self, p: Platform) -> None:
        with p.journal.cond:
            published, p.aws.published = p.aws.published, []
            calls, p.aws.calls = p.aws.calls, []
            posts, p.telemetry.sender.posts = p.telemetry.sender.posts, []
        for batch in published:
            for d in batch.data:
                if d.name == REQUEST_SET:
                    self.request_values[d.value] += 1
                    self.kinds["request"] += 1
                elif d.name == RUNTIME_DONE_SET:
                    self.kinds["runtime_done"] += 1
                elif d.name == REPORT_SET:
                    self.kinds["report"] += 1
                elif d.name == CPU_SET:
                    self.kinds["environment_cpu"] += 1
        for call in calls:
            if call.operation == "PutMetricData":
                self.put_calls += 1
                if call.status is not None and call.status != 200:
                    self.put_failed += 1
        self.posts += len(posts)
        self.posts_failed += sum(1 for post in posts if post.status != 200)

    def published_sets(self, managed: bool) -> int:
        return self.kinds["request"] if managed else self.kinds["runtime_done"] + self.kinds["report"]


def value_of(i: int) -> float:
    """The durationMs reported for request i: its own, exact in binary, so that every published
    request set names its request."""
    return i + 0.25


def schedule_managed(p: Platform, first: int, count: int, spread_ms: float) -> None:
    """Requests first..first+count-1 as Managed Instances delivers them (see
    Platform.managed_request): platform.start, then platform.report 1 to 30 ms later, their
    starts spread over spread_ms, so that they overlap. Every 50th times out."""
    now = time.time()
    for k in range(count):
        i = first + k
        rid = f"soak-{i:06d}"
        start = now + (k * spread_ms / count) / 1000.0
        took = (1 + (i * 7) % 30) / 1000.0
        status = "timeout" if i % 50 == 49 else "success"
        p.telemetry.emit(lambda rid=rid: tm.start(rid), at=start)
        p.telemetry.emit(lambda rid=rid, v=value_of(i), s=status: tm.managed_report(rid, v, s), at=start + took)


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--binary", required=True)
    ap.add_argument("--requests", type=int, default=100000)
    ap.add_argument("--mode", default="deferred", choices=("sync", "deferred", "emf"))
    ap.add_argument("--managed", dest="managed", action="store_true", default=True)
    ap.add_argument("--no-managed", dest="managed", action="store_false")
    ap.add_argument("--sample", type=int, default=1000, help="requests between two RSS samples")
    ap.add_argument("--spread-ms", type=float, default=100.0, help="how long the starts of --sample requests take")
    ap.add_argument("--time-limit", type=float, default=600.0, help="seconds; sending stops then")
    ap.add_argument("--env", action="append", default=[], metavar="KEY=VALUE")
    args = ap.parse_args(argv)
    if args.mode == "emf":
        print("emf writes its sets to the log, not PutMetricData: counts would read 0", file=sys.stderr)
    env = {"PUBLISH_MODE": args.mode, "LOG_LEVEL": "warn"}
    for item in args.env:
        key, _, value = item.partition("=")
        env[key] = value

    began = time.monotonic()
    deadline = began + args.time_limit
    tally = Tally()
    samples: list[tuple[int, dict[str, int]]] = []
    sent = 0
    stopped_early = None
    exit_code = None
    with Platform(function_name="ovra-soak-fn", managed_instances=args.managed) as p:
        # On Managed Instances the next-event request stays open for the whole run: the
        # emulator must not answer it for want of a scripted event.
        p.extensions.idle_timeout_s = args.time_limit + 60.0
        proc = p.run(args.binary, env=env)
        pid = proc.proc.pid
        p.wait_until(lambda: p.telemetry.stream is not None, 15, "the telemetry subscription")
        if not args.managed:
            p.wait_until(lambda: len(p.extensions.next_requests) >= 1, 15, "the first next-event request")
        samples.append((0, status_kib(pid)))
        print("requests rss_kib", flush=True)
        print(f"0 {samples[-1][1].get('VmRSS', 0)}", flush=True)
        while sent < args.requests:
            if time.monotonic() >= deadline:
                stopped_early = f"time limit {args.time_limit:.0f} s reached"
                break
            if not proc.alive():
                stopped_early = "the extension ended"
                break
            count = min(args.sample, args.requests - sent)
            if args.managed:
                schedule_managed(p, sent, count, args.spread_ms)
            else:
                p.extensions.push(*[Invoke(f"soak-{sent + k:06d}", timeout_ms=10000, runtime_ms=1.0)
                                    for k in range(count)])
            sent += count
            # This chunk's telemetry delivered to the listener (and, on default Lambda, its
            # invocations handed out), within what is left of the time limit.
            left = max(1.0, deadline - time.monotonic())
            try:
                if args.managed:
                    p.wait_until(lambda: p.telemetry.idle(), left, "the chunk's telemetry delivered")
                else:
                    p.wait_until(lambda: len(p.extensions.answered) >= sent and p.telemetry.idle(),
                                 left, "the chunk's invocations")
            except TimeoutError:
                stopped_early = f"time limit {args.time_limit:.0f} s reached while delivering"
            tally.drain(p)
            samples.append((sent, status_kib(pid)))
            print(f"{sent} {samples[-1][1].get('VmRSS', 0)}", flush=True)
            if stopped_early:
                break

        # Whatever still waits (deferred: up to 20 sets or the flush interval) goes out at the
        # SHUTDOWN, within the 2 s Shutdown phase.
        before_shutdown = status_kib(pid)
        puts_before_shutdown = tally.put_calls
        sets_before_shutdown = tally.published_sets(args.managed)
        p.extensions.push(Shutdown("spindown", after_idle=True))
        if proc.wait_ended(30):
            exit_code = proc.wait_exit(5)
        tally.drain(p)
        errors = proc.find(predicate=lambda line: line.level in ("error", "fatal"))
        warnings = proc.find(predicate=lambda line: line.level in ("warn", "warning"))

    elapsed = time.monotonic() - began
    expected = sent if args.managed else 2 * sent
    published = tally.published_sets(args.managed)
    print(f"# mode={args.mode} managed={args.managed} requests={sent} elapsed_s={elapsed:.1f}"
          + (f" stopped early: {stopped_early}" if stopped_early else ""))
    for mark in MILESTONES:
        hit = next(((n, s) for n, s in samples if n >= mark), None)
        if hit is None:
            print(f"# rss_at_{mark // 1000}k -")
        else:
            n, s = hit
            print(f"# rss_at_{mark // 1000}k {s.get('VmRSS', 0)} KiB (anon {s.get('RssAnon', 0)}, "
                  f"file {s.get('RssFile', 0)}, hwm {s.get('VmHWM', 0)}; sampled at {n})")
    print(f"# rss_before_shutdown {before_shutdown.get('VmRSS', 0)} KiB (anon {before_shutdown.get('RssAnon', 0)})")
    if args.managed:
        values = tally.request_values
        missing = sum(1 for i in range(sent) if values.get(value_of(i), 0) == 0)
        repeated = sum(c - 1 for c in values.values() if c > 1)
        foreign = sum(c for v, c in values.items() if v - 0.25 != int(v - 0.25) or not 0 <= v - 0.25 < sent)
        print(f"# sets_published {published} expected {expected} (request sets; missing {missing}, "
              f"repeated {repeated}, unknown {foreign}); environment_cpu_sets {tally.kinds['environment_cpu']}")
    else:
        print(f"# sets_published {published} expected {expected} (runtime-done {tally.kinds['runtime_done']}, "
              f"report {tally.kinds['report']})")
    print(f"# before_shutdown: put_metric_data_calls {puts_before_shutdown}, sets_published {sets_before_shutdown}")
    print(f"# put_metric_data_calls {tally.put_calls} (failed {tally.put_failed}); telemetry_posts {tally.posts} "
          f"(failed {tally.posts_failed}); exit_status {exit_code}; error_lines {len(errors)}; "
          f"warning_lines {len(warnings)}")
    for line in (errors + warnings)[:5]:
        print(f"#   {line.raw[:200]}")
    return 0 if exit_code == 0 and published == expected and not stopped_early else 1


if __name__ == "__main__":
    sys.exit(main())
