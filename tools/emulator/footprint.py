#!/usr/bin/env python3
"""Measures what the extension costs a function: resident memory, threads and CPU time over a
run of invocations against the emulator. Run from the repository root:

    python3 tools/emulator/footprint.py --binary build/ovra-lambda-extension --invocations 200
"""
from __future__ import annotations

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from emulator import Hold, Invoke, Platform, Shutdown  # noqa: E402


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default="build/ovra-lambda-extension")
    parser.add_argument("--invocations", type=int, default=200)
    args = parser.parse_args()

    ticks = os.sysconf("SC_CLK_TCK")
    with Platform(function_name="fn", region="eu-west-1", account_id="123456789012",
                  memory_size=512, unreserved_concurrency=900) as p:
        after_start, after_run = Hold(), Hold()
        p.extensions.push(after_start)
        p.extensions.push(*[Invoke(f"req-{i}", timeout_ms=3000, runtime_ms=5)
                            for i in range(args.invocations)])
        p.extensions.push(after_run)
        proc = p.run(args.binary, env={"LOG_LEVEL": "info"})

        def sample() -> tuple[int, int, int]:
            status = dict(line.split(":", 1) for line in open(f"/proc/{proc.proc.pid}/status"))
            stat = open(f"/proc/{proc.proc.pid}/stat").read().rsplit(")", 1)[1].split()
            cpu = int(stat[11]) + int(stat[12])  # utime + stime
            return int(status["VmRSS"].split()[0]), int(status["Threads"]), cpu

        if not after_start.wait_reached(60):
            print("the extension did not finish its start-up", file=sys.stderr)
            return 1
        rss0, threads0, cpu0 = sample()
        started = time.monotonic()
        after_start.release()
        if not after_run.wait_reached(30 + args.invocations):
            print("the invocations did not finish", file=sys.stderr)
            return 1
        elapsed = time.monotonic() - started
        rss1, threads1, cpu1 = sample()
        after_run.release()
        p.extensions.push(Shutdown("spindown"))
        status = proc.wait_exit(20)

    per_invocation_ms = (cpu1 - cpu0) * 1000 / ticks / args.invocations
    print(f"after start-up:  RSS {rss0} KiB, {threads0} threads, CPU {cpu0 * 1000 // ticks} ms")
    print(f"after {args.invocations} invocations ({elapsed:.1f} s): RSS {rss1} KiB, "
          f"{threads1} threads, CPU {per_invocation_ms:.2f} ms per invocation")
    return 0 if status == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
