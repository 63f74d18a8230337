"""The emulated platform: the Lambda runtime interfaces (Extensions API, Telemetry API and the
telemetry delivery) plus the AWS endpoints, with the environment that Lambda would give an
extension."""

from __future__ import annotations

import os
import signal
import threading
import time
from typing import Any, Callable

from . import sigv4
from .account import Account
from .aws import AwsEndpoints, make_aws_server
from . import telemetry as tm
from .httpbase import Journal
from .lambda_api import ExtensionsApi, TelemetryApi, make_runtime_server
from .runner import ExtensionProcess, free_port
from .tls import TlsFiles, make_tls_files

# Made-up credentials with the characters that need care when signing or logging them.
TEST_CREDENTIALS = sigv4.Credentials(
    access_key="AKIAOVRAE2EEXAMPLE01",
    secret_key="ovrA/e2e+SecretKey/ExAmPlE0123456789abcd",
    session_token="IQoJb3JpZ2luX2VjEOVRAe2e//////////SessionToken+ExAmPlE/0123456789abcdefghij=",
)


class Platform:
    def __init__(
        self,
        *,
        function_name: str = "ovra-e2e-fn",
        region: str = "eu-west-1",
        account_id: str = "123456789012",
        memory_size: int | None = 512,
        reserved_concurrency: int | None = None,
        unreserved_concurrency: int | None = 900,
        credentials: sigv4.Credentials = TEST_CREDENTIALS,
        init_telemetry: bool = False,
        reject_bad_signatures: bool = False,
        aws_tls: bool = False,
        separate_sts: bool = False,
        telemetry_keep_alive: bool = False,
        freeze: bool = False,
        report_delivery: str = "buffered",
        report_delay_ms: float = 0.0,
        managed_instances: bool = False,
        registration_account: bool = False,
        account: Account | None = None,
        listener_port: int | None = None,
    ) -> None:
        """aws_tls: serve the AWS endpoints over HTTPS (see emulator.tls); the extension gets
        the system's CA bundle plus the emulator's root CA as SSL_CERT_FILE. separate_sts: STS
        on a second port of its own (AWS_ENDPOINT_URL_STS), as STS and Lambda are two hosts
        in AWS. telemetry_keep_alive: telemetry batches on one kept-alive connection instead
        of a new connection each. freeze: stop the extension's process (SIGSTOP) while the
        environment is frozen between events, and let it go on (SIGCONT) just before the next
        event is answered (see ExtensionsApi). report_delivery ("buffered", "own", "merged")
        and report_delay_ms: how an invocation's report reaches the listener during the next
        invocation (see TelemetryApi). managed_instances: Lambda Managed Instances
        (https://docs.aws.amazon.com/lambda/latest/dg/lambda-managed-instances-execution-environment.html):
        a registration for INVOKE is refused with 403, the subscription must ask for schema
        2025-01-29, and requests (managed_request) overlap, without INVOKE events, without
        platform.runtimeDone and without a freeze. registration_account: the registration answer
        names the account ("accountId") when the request asks for it, as Lambda's does; without
        it the answer is the one of platforms that do not know the feature. account: the AWS
        account that this execution environment shares with others (emulator.account): its
        quotas apply to this platform's AWS calls and count them; the platform answers with its
        account_id. Without one, no quota applies. listener_port: the port given to the
        extension's listener (default: one free at this moment, see runner.free_port)."""
        if report_delivery not in ("buffered", "own", "merged"):
            raise ValueError(f"report_delivery must be buffered, own or merged, not {report_delivery!r}")
        self.function_name = function_name
        self.region = region
        self.account = account
        self.account_id = account.account_id if account is not None else account_id
        # This environment's number in the account's counts.
        self.environment = account.attach() if account is not None else 0
        self.registration_account = registration_account
        self.memory_size = memory_size
        self.reserved_concurrency = reserved_concurrency
        self.unreserved_concurrency = unreserved_concurrency
        self.credentials = credentials
        self.managed_instances = managed_instances
        self.journal = Journal()
        self.closing = threading.Event()
        self.extensions = ExtensionsApi(self)
        self.telemetry = TelemetryApi(self)
        self.telemetry.sender.keep_alive = telemetry_keep_alive
        self.telemetry.report_delivery = report_delivery
        self.telemetry.report_delay_ms = report_delay_ms
        self.extensions.freeze_processes = freeze
        self.aws = AwsEndpoints(self.journal, self, credentials, reject_bad_signatures)
        # A cold start's platform events (initStart, initRuntimeDone, initReport), through the
        # subscription's buffer.
        self.telemetry.init_events = init_telemetry
        self.listener_port = listener_port if listener_port is not None else free_port()
        self._runtime = make_runtime_server(self)
        self.tls_files: TlsFiles | None = make_tls_files() if aws_tls else None
        context = self.tls_files.server_context() if self.tls_files else None
        self._aws_server = make_aws_server(self, context)
        self._sts_server = make_aws_server(self, context) if separate_sts else None
        self._processes: list[ExtensionProcess] = []
        self._started = False

    @property
    def function_arn(self) -> str:
        return f"arn:aws:lambda:{self.region}:{self.account_id}:function:{self.function_name}"

    def matches_function(self, name: str) -> bool:
        """FunctionName as the Lambda API accepts it: name, partial ARN or full ARN."""
        if name in (self.function_name, self.function_arn, f"{self.account_id}:function:{self.function_name}"):
            return True
        return name.startswith(self.function_arn + ":")

    # -- lifecycle ---------------------------------------------------------------------------
    def start(self) -> "Platform":
        self._runtime.start()
        self._aws_server.start()
        if self._sts_server:
            self._sts_server.start()
        self._started = True
        return self

    def close(self) -> None:
        self.closing.set()
        self.journal.notify()
        self.extensions.close()
        for proc in self._processes:
            proc.close()
        if self._started:
            self._runtime.stop()
            self._aws_server.stop()
            if self._sts_server:
                self._sts_server.stop()
        self.telemetry.close()

    def __enter__(self) -> "Platform":
        return self.start()

    def __exit__(self, *exc: Any) -> None:
        self.close()

    # -- what the extension is given -----------------------------------------------------------
    @property
    def runtime_api(self) -> str:
        return f"127.0.0.1:{self._runtime.port}"

    @property
    def aws_endpoint_url(self) -> str:
        return f"{self._aws_server.scheme}://127.0.0.1:{self._aws_server.port}"

    def env(self, **overrides: str | None) -> dict[str, str | None]:
        """The environment Lambda gives an extension, pointed at this platform. The listener
        runs in local mode (AWS_SAM_LOCAL=true) because the sandbox host name does not
        resolve here. An override of None removes the variable."""
        env: dict[str, str | None] = {
            "AWS_LAMBDA_RUNTIME_API": self.runtime_api,
            "AWS_LAMBDA_FUNCTION_NAME": self.function_name,
            "AWS_LAMBDA_FUNCTION_VERSION": "$LATEST",
            "AWS_LAMBDA_FUNCTION_MEMORY_SIZE": str(self.memory_size or 128),
            "AWS_LAMBDA_INITIALIZATION_TYPE": "lambda-managed-instances" if self.managed_instances else "on-demand",
            "AWS_REGION": self.region,
            "AWS_DEFAULT_REGION": self.region,
            "AWS_ACCESS_KEY_ID": self.credentials.access_key,
            "AWS_SECRET_ACCESS_KEY": self.credentials.secret_key,
            "AWS_SESSION_TOKEN": self.credentials.session_token,
            "AWS_ENDPOINT_URL": self.aws_endpoint_url,
            "AWS_SAM_LOCAL": "true",
            "LISTENER_PORT": str(self.listener_port),
            "LOG_LEVEL": "info",
        }
        if self._sts_server:
            env["AWS_ENDPOINT_URL_STS"] = f"{self._sts_server.scheme}://127.0.0.1:{self._sts_server.port}"
        if self.tls_files:
            env["SSL_CERT_FILE"] = self.tls_files.bundle
        env.update(overrides)
        return env

    def run(
        self,
        binary: str,
        env: dict[str, str | None] | None = None,
        argv0: str | None = None,
        files: dict[str, str | bytes] | None = None,
        launcher: list[str] | None = None,
        start: bool = True,
    ) -> ExtensionProcess:
        """Starts the extension against this platform; it is killed when the platform closes.
        launcher: see ExtensionProcess. start=False prepares it only (its directory and
        environment), so that many can then be started at one moment with .start()."""
        proc = ExtensionProcess(binary, self.env(**(env or {})), argv0=argv0, files=files, launcher=launcher)
        self._processes.append(proc)
        return proc.start() if start else proc

    def processes(self) -> list[ExtensionProcess]:
        return list(self._processes)

    # -- flavours ---------------------------------------------------------------------------
    def managed_request(self, request_id: str, start_in_ms: float, duration_ms: float, status: str = "success") -> None:
        """One request on Managed Instances: platform.start start_in_ms from now, its
        platform.report duration_ms after that (only durationMs, the two response spans); no
        platform.runtimeDone. Requests overlap freely."""
        start = time.time() + start_in_ms / 1000.0
        self.telemetry.emit(lambda: tm.start(request_id), at=start)
        self.telemetry.emit(
            lambda: tm.managed_report(request_id, duration_ms, status), at=start + duration_ms / 1000.0
        )

    def snapshot_and_restore(self, proc: ExtensionProcess, frozen_s: float = 0.3, restore_ms: float = 183.5) -> None:
        """SnapStart as the extension lives it: the process is frozen (SIGSTOP) while its
        next-event request is pending, the kept-alive AWS connections of the snapshot go dead
        (LoopbackServer.kill_connections), the process is thawed (SIGCONT), and the restore
        phase's platform.restoreStart, platform.restoreRuntimeDone and platform.restoreReport
        (metrics.durationMs = restore_ms) are delivered before the next event is handed out
        (https://docs.aws.amazon.com/lambda/latest/dg/telemetry-schema-reference.html)."""
        os.kill(proc.proc.pid, signal.SIGSTOP)
        try:
            self._aws_server.kill_connections()
            if self._sts_server:
                self._sts_server.kill_connections()
            self.closing.wait(frozen_s)
        finally:
            os.kill(proc.proc.pid, signal.SIGCONT)
        # The restore phase runs the restored environment: what the freeze held goes out now.
        self.extensions._thaw(None)
        self.telemetry.emit(tm.restore_start(self.function_name, self.memory_size or 128))
        self.telemetry.emit(tm.restore_runtime_done())
        self.telemetry.emit(tm.restore_report(restore_ms))
        self.telemetry.wait_idle()

    def wait_until(self, predicate: Callable[[], Any], timeout: float = 5.0, what: str = "condition") -> Any:
        return self.journal.wait_until(predicate, timeout, what)
