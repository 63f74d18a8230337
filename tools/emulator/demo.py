#!/usr/bin/env python3
"""Runs ovra-lambda-extension against the local Lambda platform and AWS endpoint emulator:
registration, a cold start, two invocations, then a SHUTDOWN. The platform telemetry goes
through the buffer that the extension's subscription asks for, as on Lambda. Prints the
extension's log lines as they come, then what the platform and CloudWatch received, and what
the extension cost each invocation.

    python3 tools/emulator/demo.py --binary build/ovra-lambda-extension
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from emulator import HAVE_BOTOCORE, Invoke, Platform, Shutdown  # noqa: E402


def show_line(line, raw: bool) -> None:
    if raw or line.error:
        print("  " + line.raw)
        return
    fields = line.fields
    extra = " " + json.dumps(fields, separators=(",", ":")) if fields else ""
    print(f"  {line.obj.get('level', '?'):<7} {line.msg}{extra}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default="build/ovra-lambda-extension", help="the extension executable")
    parser.add_argument("--log-level", default="info", help="LOG_LEVEL given to the extension")
    parser.add_argument("--raw", action="store_true", help="print the JSON log lines unchanged")
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds before the run is abandoned")
    args = parser.parse_args()
    if not os.access(args.binary, os.X_OK):
        print(f"demo: no executable at {args.binary}; build it first (make build)", file=sys.stderr)
        return 2

    with Platform(unreserved_concurrency=900, init_telemetry=True) as platform:
        first, second = "9b2e4a10-0001-4c1e-9d3f-6f1a2b3c4d01", "9b2e4a10-0002-4c1e-9d3f-6f1a2b3c4d02"
        # A cold start, then a second invocation that arrives 300 ms after the first has ended.
        invocations = [
            Invoke(first, timeout_ms=3000, runtime_ms=120.0, max_memory_used_mb=84),
            Invoke(second, timeout_ms=3000, runtime_ms=75.0, max_memory_used_mb=91, idle_ms=300),
        ]
        platform.extensions.push(*invocations, Shutdown("spindown"))
        print(f"Lambda runtime API at {platform.runtime_api}, AWS endpoints at {platform.aws_endpoint_url}")
        print(f"Function {platform.function_name} ({platform.memory_size} MB) in {platform.region}, "
              f"account {platform.account_id}\n")
        print(f"Extension log ({args.binary}):")
        proc = platform.run(args.binary, env={"LOG_LEVEL": args.log_level})
        shown = 0
        deadline = time.monotonic() + args.timeout
        while True:
            lines = proc.snapshot()
            for line in lines[shown:]:
                show_line(line, args.raw)
            shown = len(lines)
            if not proc.alive() or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        try:
            code = proc.wait_exit(timeout=max(1.0, deadline - time.monotonic()))
        except TimeoutError:
            print(f"\ndemo: the extension did not exit within {args.timeout:.0f}s", file=sys.stderr)
            return 1
        for line in proc.snapshot()[shown:]:
            show_line(line, args.raw)
        if proc.stderr:
            print("\nExtension stderr:\n" + proc.stderr.decode("utf-8", "replace"))
        print(f"\nExtension exited with status {code}\n")

        print("Platform saw:")
        print(f"  registrations: {len(platform.extensions.registrations)}, "
              f"next-event requests: {len(platform.extensions.next_requests)}, "
              f"telemetry subscriptions: {len(platform.telemetry.subscriptions)}")
        buffering = platform.telemetry.buffering
        if buffering is not None:
            print(f"  subscription buffering: timeoutMs {buffering.timeout_ms}, maxItems {buffering.max_items}, "
                  f"maxBytes {buffering.max_bytes}")
        reports = {}
        for post in platform.telemetry.posts:
            names = []
            try:
                for event in json.loads(post.body):
                    record = event.get("record", {})
                    rid = record.get("requestId") if isinstance(record, dict) else None
                    names.append(event.get("type", "?") + (f" {rid[-2:]}" if rid else ""))
                    if event.get("type") == "platform.report":
                        reports[rid] = record
            except (ValueError, AttributeError, TypeError):
                pass
            outcome = post.status if post.status is not None else post.error
            at = (post.sent_at or post.scheduled_at) - proc.started_at
            print(f"  +{at:6.3f}s telemetry POST {post.destination} [{', '.join(names)}] -> {outcome}")

        print("\nWhat the extension cost each invocation (from the platform's reports):")
        for invoke in invocations:
            report = reports.get(invoke.request_id)
            if report is None:
                print(f"  {invoke.request_id}: no report delivered")
                continue
            metrics = report.get("metrics", {})
            overhead = next((span.get("durationMs") for span in report.get("spans", [])
                             if span.get("name") == "extensionOverhead"), None)
            print(f"  {invoke.request_id}: runtime {invoke.runtime_ms:g} ms, extension after the runtime "
                  f"{overhead} ms, billed {metrics.get('billedDurationMs')} ms")

        print("\nAWS requests:")
        for call in platform.aws.calls:
            sig = call.signature
            verdict = {True: "signature ok", False: f"signature BAD ({sig.reason.splitlines()[0]})",
                       None: "signature not verified (no botocore)"}[sig.ok]
            print(f"  {call.service or '?':<10} {call.operation or call.target:<26} -> {call.status}  {verdict}")

        print("\nCloudWatch received:")
        if not platform.aws.published:
            print("  nothing")
        for batch in platform.aws.published:
            print(f"  PutMetricData {batch.namespace} ({len(batch.data)} metrics)")
            if batch.data:
                dims = ", ".join(f"{n}={v}" for n, v in batch.data[0].dimensions)
                print(f"    dimensions: {dims}")
            for datum in batch.data:
                print(f"    {datum.name:<42} {datum.value:>12g} {datum.unit}")
        if not HAVE_BOTOCORE:
            print("\n(botocore is not installed: signatures were checked for form only)")
        return 0 if code == 0 else (code if code > 0 else 1)


if __name__ == "__main__":
    sys.exit(main())
