"""What a new user meets first, end to end: configuration mistakes refused when the
configuration loads (naming the file key and the variable), a configuration file that does not
parse named in a warning, the start-up line of the effective settings at debug level, and the
executable's own --version and --help."""

from __future__ import annotations

import re
import subprocess

from support import E2ETestCase, Expect
from emulator import Shutdown

DECODING = "Failed to load configuration: decoding failed due to the following error(s):\n\n"
AWS_REASON = (': the metric namespace would begin with "AWS/", which CloudWatch keeps for AWS\'s own '
              "services and refuses in PutMetricData")


class ConfigurationTest(E2ETestCase):
    def test_mistakes_are_refused_at_loading(self):
        # Each of these used to pass loading: a listener on a random port that nothing is sent
        # to, a subscription refused with a buried cause, a queue that fails a later stage, a
        # namespace that CloudWatch refuses at every publication.
        cases = [
            ({"LISTENER_PORT": "0"}, {},
             "listener.port must be between 1 and 65535, got 0 (from the environment variable LISTENER_PORT)"),
            ({"LISTENER_PORT": "70000"}, {},
             "listener.port must be between 1 and 65535, got 70000 (from the environment variable LISTENER_PORT)"),
            ({"TELEMETRY_CHANNEL_BUFFER_SIZE": "-1"}, {},
             "telemetry.channel_buffer_size must be 0 or more, got -1 "
             "(from the environment variable TELEMETRY_CHANNEL_BUFFER_SIZE)"),
            ({"NAMESPACE_COMPANY": "AWS"}, {},
             'namespace.company must not be "AWS" or begin with "AWS/", got "AWS"' + AWS_REASON
             + " (from the environment variable NAMESPACE_COMPANY)"),
            ({}, {"config.yaml": "namespace:\n  company: AWS/Lambda\n"},
             'namespace.company must not be "AWS" or begin with "AWS/", got "AWS/Lambda"' + AWS_REASON
             + " (from {cwd}/config.yaml; the environment variable NAMESPACE_COMPANY overrides it)"),
        ]
        for env, files, error in cases:
            with self.subTest(env=env, files=files):
                p = self.platform()
                proc = self.run_extension(p, files=files, **env)
                self.assertEqual(proc.wait_exit(10), 1, proc.transcript())
                self.assertWellFormed(proc)
                [line] = proc.snapshot()
                self.assertLine(line, Expect(DECODING + error.replace("{cwd}", proc.cwd), "fatal", {}))
                self.assertEqual(p.extensions.registrations, [])

    def test_a_file_that_does_not_parse_is_named_and_not_used(self):
        # A tab in the indentation: none of the file's values apply (the port out of range
        # included), and a warning names the file and where the reader stopped.
        p = self.platform()
        p.extensions.push(Shutdown())
        proc = self.run_extension(p, files={"config.yaml": "namespace:\n\tcompany: Acme\nlistener:\n  port: 70000\n"})
        self.assertEqual(proc.wait_exit(10), 0, proc.transcript())
        [start, warning] = self.assertInOrder(
            proc,
            ["Starting ovra-lambda-extension",
             Expect(f"Ignoring configuration file {proc.cwd}/config.yaml: not valid YAML: line 2, column 9: "
                    "illegal map value (a tab in the indentation: YAML indents with blanks only)", "warning", {})],
        )
        self.assertEqual(proc.snapshot().index(warning), proc.snapshot().index(start) + 1)

        # With a setting refused as well, the warning comes before the fatal line.
        p = self.platform()
        proc = self.run_extension(p, files={"config.yaml": "listener: [\n"}, LISTENER_PORT="0")
        self.assertEqual(proc.wait_exit(10), 1, proc.transcript())
        self.assertEqual([line.level for line in proc.snapshot()], ["warning", "fatal"], proc.transcript())

    def test_the_effective_settings_at_debug_level(self):
        p = self.platform()
        p.extensions.push(Shutdown())
        secret = p.env()["AWS_SECRET_ACCESS_KEY"]
        proc = self.run_extension(p, files={"config.yaml": "namespace:\n  company: Acme\nstartup:\n  concurrency_lookup: false\n"},
                                  LOG_LEVEL="debug",
                                  NAMESPACE_NAME="orders", STARTUP_METADATA_REQUIRED="0")
        self.assertEqual(proc.wait_exit(10), 0, proc.transcript())
        [_, line] = self.assertInOrder(proc, ["Starting ovra-lambda-extension",
                                              Expect("Effective configuration", "debug")])
        self.assertEqual(line.obj["configFile"], f"{proc.cwd}/config.yaml")
        self.assertEqual(dict(line.obj["settings"].pairs), {
            "listener.port": p.listener_port,
            "telemetry.channel_buffer_size": 100,
            "telemetry.buffer_timeout_ms": 25,
            "namespace.company": "Acme",
            "namespace.name": "orders",
            "publish.budget_ms": 1500,
            "shutdown.report_wait_ms": 300,
            "startup.metadata_required": False,
            "startup.concurrency_lookup": False,
            "publish.mode": "sync",
            "publish.flush_interval_ms": 10000,
        })
        self.assertTrue(line.obj["version"].startswith("ovra-lambda-extension "), line.raw)
        self.assertNotIn(secret, proc.transcript())

        # At info level the line is not written; without a file, configFile is empty.
        for level, lines in (("info", 0), ("debug", 1)):
            p = self.platform()
            p.extensions.push(Shutdown())
            proc = self.run_extension(p, LOG_LEVEL=level)
            self.assertEqual(proc.wait_exit(10), 0, proc.transcript())
            found = proc.find("Effective configuration")
            self.assertEqual(len(found), lines, proc.transcript())
            if found:
                self.assertEqual(found[0].obj["configFile"], "")


class CommandLineTest(E2ETestCase):
    def run_binary(self, *args: str, env: dict[str, str] | None = None) -> subprocess.CompletedProcess:
        return subprocess.run([self.binary, *args], capture_output=True, text=True, timeout=10,
                              env=env if env is not None else {})

    def test_version_names_the_build(self):
        run = self.run_binary("--version")
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        self.assertRegex(
            run.stdout,
            r"^ovra-lambda-extension \d+\.\d+\.\d+ \(commit ([0-9a-f]{12}(-dirty)?|unknown), "
            r"(x86_64|arm64), OpenSSL \d+\.\d+\.\d+\)\n$",
        )

    def test_help_lists_every_setting(self):
        # Even with a setting that would stop the start-up: nothing is loaded, nothing logged.
        run = self.run_binary("--help", env={"LISTENER_PORT": "abc"})
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        self.assertNotIn('{"level"', run.stdout)
        for variable, key, default, accepted in [
            ("LISTENER_PORT", "listener.port", "4323", "1..65535"),
            ("TELEMETRY_CHANNEL_BUFFER_SIZE", "telemetry.channel_buffer_size", "100", "0 or more"),
            ("TELEMETRY_BUFFER_TIMEOUT_MS", "telemetry.buffer_timeout_ms", "25", "25..30000"),
            ("NAMESPACE_COMPANY", "namespace.company", "Halvorix", "text"),
            ("NAMESPACE_NAME", "namespace.name", "lambda", "text"),
            ("PUBLISH_BUDGET_MS", "publish.budget_ms", "1500", "100..30000"),
            ("STARTUP_METADATA_REQUIRED", "startup.metadata_required", "true", "true or false"),
            ("STARTUP_CONCURRENCY_LOOKUP", "startup.concurrency_lookup", "true", "true or false"),
        ]:
            self.assertRegex(run.stdout, rf"(?m)^  {variable} +{re.escape(key)} +{default} +{re.escape(accepted)}")
        self.assertIn("LOG_LEVEL", run.stdout)
        self.assertIn("SAFETY_BUFFER_MS", run.stdout)
        self.assertEqual(self.run_binary("-h").stdout, run.stdout)
