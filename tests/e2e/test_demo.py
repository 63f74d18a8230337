"""The local demo (`make run`): tools/emulator/demo.py against the real binary ends with status 0,
keeps the extension's log lines off the console, and writes the per-invocation tables and the
chart of what was published; with --env and --config it runs with the user's own settings, and a
setting that stops the start-up ends it at once with the fatal line."""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

from support import ROOT, binary_path

DEMO = os.path.join(ROOT, "tools", "emulator", "demo.py")
SCENARIO = os.path.join(ROOT, "tools", "emulator", "scenario.py")


class DemoTest(unittest.TestCase):
    def test_demo_publishes_and_reports_every_invocation(self) -> None:
        binary = binary_path()
        if binary is None:
            self.skipTest("extension binary not found: build it or set OVRA_BINARY")
        with tempfile.TemporaryDirectory(prefix="ovra-demo-") as out:
            config = os.path.join(out, "settings.yaml")
            with open(config, "w") as fh:
                fh.write("namespace:\n  company: FromFile\n  name: orders\n")
            run = subprocess.run([sys.executable, DEMO, "--binary", binary, "--out", out,
                                  "--env", "NAMESPACE_COMPANY=Example", "--config", config],
                                 capture_output=True, text=True, timeout=90)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            console = run.stdout
            # The extension's JSON lines go to the log file, not over the tables.
            self.assertNotIn('{"level"', console)
            with open(os.path.join(out, "extension.log")) as fh:
                log = fh.read()
            self.assertIn('"msg":"Shutdown complete."', log)

            with open(os.path.join(out, "metrics.txt")) as fh:
                tables = fh.read()
            self.assertIn(tables.strip().splitlines()[0], console)
            # The variable over the file, the file over the default.
            self.assertIn("namespace:  Example/AwsCustomMetric/orders", tables)
            self.assertIn("AWS_FunctionName=ovra-demo-fn, AWS_Region=eu-west-1, AWS_Account=123456789012", tables)
            for n in range(1, 6):
                self.assertIn(f"Invocation #{n} (", tables)
            # Every metric of both sets appears, with its unit.
            for name, unit in [("lambda.function_invocation_duration(ms)", "Milliseconds"),
                               ("lambda.cpu_total_utilization(%)", "Percent"),
                               ("lambda.total_memory(mb)", "Megabytes"),
                               ("lambda.billed_duration(ms)", "Milliseconds"),
                               ("lambda.memory_utilization(mb)", "Megabytes")]:
                self.assertRegex(tables, rf"{name.replace('(', '[(]').replace(')', '[)]')}\s+\S+\s+{unit}")
            self.assertIn("init (start to first next-event request)", tables)
            self.assertNotIn("Not matched to an invocation", tables)
            # It ends with the sets each invocation owes and what became of them: every one
            # published once, the time-out's runtime-done set with lambda.timeOut 1, the last
            # report after SHUTDOWN.
            ending = tables[tables.index("Sets expected vs published"):].splitlines()
            rows = {line.split()[0]: line for line in ending[3:8]}
            self.assertEqual(sorted(rows), [f"#{n}" for n in range(1, 6)], "\n".join(ending))
            self.assertRegex(rows["#4"], r"#4 times out\s+published during #5\s+published during #5\s+1$")
            self.assertRegex(rows["#5"], r"published after SHUTDOWN\s+0$")
            self.assertEqual(ending[-1].strip(), "All 10 sets published, each once: nothing was lost.")

            chart = os.path.join(out, "metrics.svg")
            self.assertIn(chart, console)
            root = ET.parse(chart).getroot()
            self.assertTrue(root.tag.endswith("svg"))
            texts = {t.text for t in root.iter("{http://www.w3.org/2000/svg}text")}
            self.assertIn("lambda.duration(ms)", texts)
            self.assertIn("lambda.cpu_num_Cores", texts)
            # Axis labels, each invocation's kind under its bar, and what the CPU figures cover.
            for label in ("invocation", "Milliseconds", "Percent", "cold", "time-out", "slow", "CloudWatch"):
                self.assertIn(label, texts)
            self.assertTrue(any("whole machine" in (t or "") for t in texts))

    def test_a_setting_that_stops_the_start_up_ends_the_demo_at_once(self) -> None:
        binary = binary_path()
        if binary is None:
            self.skipTest("extension binary not found: build it or set OVRA_BINARY")
        with tempfile.TemporaryDirectory(prefix="ovra-demo-") as out:
            run = subprocess.run([sys.executable, DEMO, "--binary", binary, "--out", out, "--env", "LISTENER_PORT=0"],
                                 capture_output=True, text=True, timeout=20)
            self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
            self.assertIn("listener.port must be between 1 and 65535, got 0", run.stderr)


class ScenarioTest(unittest.TestCase):
    def test_a_scenario_runs_the_binary_with_the_settings_given(self) -> None:
        binary = binary_path()
        if binary is None:
            self.skipTest("extension binary not found: build it or set OVRA_BINARY")
        listed = subprocess.run([sys.executable, SCENARIO, "--list"], capture_output=True, text=True, timeout=20)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertIn("timeout", listed.stdout)
        cases = [
            # arguments, exit status, texts printed, texts not printed
            (["invoke", "--env", "NAMESPACE_NAME=tried"], 0,
             ["PutMetricData: 2 requests, 2 accepted", "Halvorix/AwsCustomMetric/tried: 12 metrics"], []),
            # The limit that could not be looked up is left out of the runtime-done set.
            (["denied-metadata", "--env", "STARTUP_METADATA_REQUIRED=false"], 0,
             ["going on without them", "GetFunctionConcurrency -> 403", "Halvorix/AwsCustomMetric/lambda: 11 metrics",
              "lambda.total_memory(mb)=512"], ["lambda.max_concurrency_limit"]),
            (["outside-lambda"], 1, ["AWS_LAMBDA_RUNTIME_API is not set", "exit status 1"], []),
        ]
        for args, status, expected, absent in cases:
            with self.subTest(args=args):
                run = subprocess.run([sys.executable, SCENARIO, *args, "--binary", binary],
                                     capture_output=True, text=True, timeout=60)
                self.assertEqual(run.returncode, status, run.stdout + run.stderr)
                for text in expected:
                    self.assertIn(text, run.stdout)
                for text in absent:
                    self.assertNotIn(text, run.stdout)


if __name__ == "__main__":
    unittest.main()
