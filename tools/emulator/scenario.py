#!/usr/bin/env python3
"""Runs a built ovra-lambda-extension against the local Lambda platform and AWS endpoint emulator
(127.0.0.1 only) through one named scenario, with the settings given, and prints what happened:
the extension's log lines, its exit status, and the AWS calls and CloudWatch publications it made.
The way to try a setting or a failure without writing a test:

    python3 tools/emulator/scenario.py timeout --env SAFETY_BUFFER_MS=200
    python3 tools/emulator/scenario.py denied-metadata --env STARTUP_METADATA_REQUIRED=false
    python3 tools/emulator/scenario.py invoke --binary build-release/ovra-lambda-extension --config my.yaml
    python3 tools/emulator/scenario.py --list

The exit status is the extension's. The emulator's Python API (tools/emulator/README.md) does
the same with exact control over events, telemetry and AWS answers.
"""

from __future__ import annotations

import argparse
import os
import signal
import sys
from dataclasses import dataclass
from typing import Callable

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from emulator import ACCESS_DENIED, THROTTLING_QUERY, Delay, Hold, Invoke, Platform, Shutdown  # noqa: E402


@dataclass
class Scenario:
    what: str
    # Sets the platform up before the extension starts: events, scripted AWS answers.
    prepare: Callable[[Platform], None]
    # Runs while the extension runs (a signal, say); None: only wait for it to end.
    during: Callable[[Platform, object], None] | None = None
    env: dict[str, str | None] | None = None
    seconds: float = 30.0


def rid(n: int) -> str:
    return f"9b2e4a10-{n:04d}-4c1e-9d3f-6f1a2b3c4d{n:02d}"


def invocations(*runtimes_ms: float, timeout_ms: int = 3000) -> Callable[[Platform], None]:
    def prepare(p: Platform) -> None:
        p.extensions.push(*[Invoke(rid(i), timeout_ms=timeout_ms, runtime_ms=ms) for i, ms in enumerate(runtimes_ms, 1)],
                          Shutdown("spindown"))
    return prepare


def then(*steps: Callable[[Platform], None]) -> Callable[[Platform], None]:
    def prepare(p: Platform) -> None:
        for step in steps:
            step(p)
    return prepare


def sigterm_during_invocation(p: Platform, proc) -> None:
    p.wait_until(lambda: any(isinstance(item, Invoke) for _, item in p.extensions.answered), 10, "an INVOKE")
    proc.send_signal(signal.SIGTERM)


SCENARIOS: dict[str, Scenario] = {
    "invoke": Scenario("a cold start, one invocation, SHUTDOWN", invocations(100.0)),
    "warm": Scenario("a cold start, three invocations in a row, SHUTDOWN", invocations(100.0, 60.0, 80.0)),
    "timeout": Scenario("an invocation that runs past its 800 ms deadline, one more, SHUTDOWN",
                        lambda p: p.extensions.push(Invoke(rid(1), timeout_ms=800, runtime_ms=5000.0),
                                                    Invoke(rid(2), timeout_ms=3000, runtime_ms=80.0),
                                                    Shutdown("spindown"))),
    "slow-cloudwatch": Scenario("two invocations; CloudWatch answers every PutMetricData after 700 ms",
                                then(invocations(100.0, 60.0),
                                     lambda p: p.aws.script("PutMetricData", *[Delay(700)] * 20))),
    "throttled-cloudwatch": Scenario("two invocations; CloudWatch throttles every PutMetricData",
                                     then(invocations(100.0, 60.0),
                                          lambda p: p.aws.script("PutMetricData", *[THROTTLING_QUERY] * 50))),
    "denied-metadata": Scenario("Lambda refuses GetFunctionConcurrency (AccessDenied), then one invocation",
                                then(invocations(100.0),
                                     lambda p: p.aws.script("GetFunctionConcurrency", ACCESS_DENIED))),
    "unreachable-sts": Scenario("STS never answers (as without a route to it), then one invocation",
                                then(invocations(100.0),
                                     lambda p: p.aws.script("GetCallerIdentity", *[Hold(limit_s=20)] * 5))),
    "sigterm": Scenario("SIGTERM while an invocation runs", invocations(2000.0, timeout_ms=5000),
                        during=sigterm_during_invocation),
    "outside-lambda": Scenario("started without AWS_LAMBDA_RUNTIME_API, as outside Lambda", lambda p: None,
                               env={"AWS_LAMBDA_RUNTIME_API": None}),
}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("scenario", nargs="?", default="invoke", help="one of --list (default: invoke)")
    parser.add_argument("--binary", default="build/ovra-lambda-extension", help="the extension executable")
    parser.add_argument("--env", action="append", default=[], metavar="KEY=VALUE",
                        help="an environment variable for the extension (repeatable); KEY= sets it empty")
    parser.add_argument("--config", metavar="FILE", help="a configuration file, put in the extension's working "
                        "directory as config.yaml")
    parser.add_argument("--log-level", default="info", help="LOG_LEVEL given to the extension")
    parser.add_argument("--list", action="store_true", help="list the scenarios")
    args = parser.parse_args()
    if args.list:
        for name, scenario in SCENARIOS.items():
            print(f"  {name:22} {scenario.what}")
        return 0
    scenario = SCENARIOS.get(args.scenario)
    if scenario is None:
        parser.error(f"no scenario {args.scenario!r}; the scenarios: {', '.join(SCENARIOS)}")
    if not os.access(args.binary, os.X_OK):
        parser.error(f"no executable at {args.binary}; build it first (make extension)")
    env: dict[str, str | None] = {"LOG_LEVEL": args.log_level, **(scenario.env or {})}
    for pair in args.env:
        key, sep, value = pair.partition("=")
        if not sep or not key:
            parser.error(f"--env takes KEY=VALUE, got {pair!r}")
        env[key] = value
    files = {}
    if args.config:
        with open(args.config, encoding="utf-8") as fh:
            files["config.yaml"] = fh.read()

    with Platform(function_name="ovra-scenario-fn", memory_size=512, unreserved_concurrency=900,
                  init_telemetry=True) as p:
        scenario.prepare(p)
        print(f"scenario {args.scenario}: {scenario.what}")
        settings = [f"{k}={v}" for k, v in env.items() if v is not None] + [f"config.yaml from {args.config}"] * bool(files)
        print(f"  {args.binary} with {', '.join(settings)}\n")
        proc = p.run(args.binary, env=env, files=files)
        if scenario.during:
            scenario.during(p, proc)
        try:
            code = proc.wait_exit(timeout=scenario.seconds)
        except Exception as e:  # noqa: BLE001 - a run that hangs still prints what it did
            code = None
            print(f"scenario: the extension did not end within {scenario.seconds:.0f} s ({e})", file=sys.stderr)
        for line in proc.snapshot():
            print(line.raw)
        if proc.stderr:
            print("--- stderr ---\n" + proc.stderr.decode("utf-8", "replace"))
        print(f"\nexit status {code}")
        calls = [c for c in p.aws.calls if c.operation != "PutMetricData"]
        print(f"AWS calls: {', '.join(f'{c.operation} -> {c.status}' for c in calls) or 'none'}")
        puts = p.aws.calls_of("PutMetricData")
        print(f"PutMetricData: {len(puts)} requests, {len(p.aws.published)} accepted")
        for batch in p.aws.published:
            print(f"  {batch.namespace}: {len(batch.data)} metrics, "
                  f"{', '.join(f'{d.name}={d.value:g}' for d in batch.data)}")
        return code if isinstance(code, int) and code >= 0 else 1


if __name__ == "__main__":
    sys.exit(main())
