#!/usr/bin/env python3
"""Measures the extension's start-up over HTTPS next to the TLS floor client, both linked with the
same OpenSSL (the one scripts/build-openssl makes), in one run, and prints "name value unit" lines:

    startup_instructions_https         instructions from exec to the first next-event request, AWS
                                       over HTTPS with the system's full CA bundle (the emulator's
                                       root last), the account named by the registration answer
                                       (one AWS host: Lambda), under callgrind
    startup_instructions_tls_floor     the floor client's start-up (tools/floor/tls: its TLS
                                       context, the lazy trust over the same bundle, one verified
                                       TLS 1.3 handshake over X25519 with a POST; no
                                       configuration file or error strings), the whole process
    startup_instructions_https_vs_floor  the ratio of the two
    peak_rss_https_kib / peak_rss_tls_floor_kib / peak_rss_https_vs_floor
                                       peak resident memory: the extension's after ten
                                       invocations publishing over HTTPS (VmHWM), the floor
                                       client's whole run (one full handshake, two resumed ones)
    binary_stripped / tls_floor_stripped / binary_stripped_vs_floor
                                       stripped static executables
    openssl_version                    the library both are linked with

Instructions are counted by valgrind's callgrind, which repeats to the instruction on a noisy
machine where milliseconds do not. Needs valgrind, gcc and strip. Run from the repository root:

    python3 tools/emulator/measure_tls.py --binary build-release/ovra-lambda-extension
"""
from __future__ import annotations

import argparse
import glob
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from emulator import Hold, Invoke, Platform  # noqa: E402
from emulator.tls import make_tls_files  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
FLOOR_DIR = os.path.join(ROOT, "tools", "floor", "tls")


def openssl_prefix() -> str:
    out = subprocess.run([os.path.join(ROOT, "scripts", "build-openssl")], check=True,
                         capture_output=True, text=True, timeout=1800)
    return out.stdout.strip().splitlines()[-1]


# Runs a command and prints its peak resident memory in KiB. The figure that wait4 gives a
# Python parent carries the parent's own memory over the fork and exec; a small static launcher's
# child starts from almost nothing.
PEAK_RSS_C = r"""
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
int main(int argc, char** argv) {
  (void)argc;
  pid_t pid = fork();
  if (pid == 0) { execv(argv[1], argv + 1); _exit(127); }
  int status = 0; struct rusage usage;
  if (wait4(pid, &status, 0, &usage) < 0) return 2;
  printf("%ld\n", usage.ru_maxrss);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}
"""


def build_peak_rss(work: str) -> str:
    source = os.path.join(work, "peak_rss.c")
    with open(source, "w") as fh:
        fh.write(PEAK_RSS_C)
    binary = os.path.join(work, "peak_rss")
    subprocess.run(["gcc", "-O2", "-static", "-o", binary, source], check=True, capture_output=True,
                   timeout=120)
    return binary


def build_floor(prefix: str, work: str) -> tuple[str, str]:
    """The floor client and its server, built as tools/floor/tls/README.md says."""
    out = []
    for name in ("ossl_client", "server"):
        binary = os.path.join(work, name)
        subprocess.run(["gcc", "-O2", "-static", f"-I{prefix}/include", "-o", binary,
                        os.path.join(FLOOR_DIR, f"{name}.c"), f"{prefix}/lib/libssl.a",
                        f"{prefix}/lib/libcrypto.a", "-lpthread"],
                       check=True, capture_output=True, timeout=300)
        out.append(binary)
    return out[0], out[1]


def callgrind_total(pattern: str) -> int:
    """The instructions of every dump callgrind wrote for one process."""
    total = 0
    for path in glob.glob(pattern):
        with open(path) as fh:
            for line in fh:
                if line.startswith("summary:") or line.startswith("totals:"):
                    total += int(line.split()[1])
                    break
    return total


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def floor_figures(client: str, server: str, work: str) -> tuple[int, int]:
    """The floor client's start-up instructions (one verified handshake, whole process) and its
    peak RSS over a whole run (one full handshake, two resumptions), in KiB."""
    tls = make_tls_files()
    env = dict(os.environ, SSL_CERT_FILE=tls.bundle, TRUST="lazyfile", GROUPS="X25519", NOCONF="1",
               NOSTRINGS="1", HOST="localhost")
    env.pop("OPENSSL_CONF", None)
    results = []
    for resumes in (False, True):
        port = free_port()
        srv = subprocess.Popen([server, str(port), tls.chain, tls.key, "3" if resumes else "1"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(0.2)
            run_env = dict(env, PORT=str(port))
            if not resumes:
                run_env["NORESUME"] = "1"
                out = os.path.join(work, "floor.cg")
                subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                                client], env=run_env, check=True, capture_output=True, timeout=300)
                results.append(callgrind_total(out + "*"))
            else:
                out = subprocess.run([build_peak_rss(work), client], env=run_env, check=True,
                                     capture_output=True, text=True, timeout=120)
                results.append(int(out.stdout.split()[-1]))
        finally:
            srv.kill()
            srv.wait(timeout=10)
    return results[0], results[1]


def extension_instructions(binary: str, work: str, named_account: bool = True,
                           separate_sts: bool = False) -> int:
    out = os.path.join(work, f"extension-{named_account}-{separate_sts}.cg")
    with Platform(function_name="fn", region="eu-west-1", account_id="123456789012", memory_size=512,
                  unreserved_concurrency=900, aws_tls=True, registration_account=named_account,
                  separate_sts=separate_sts) as p:
        start = Hold(limit_s=300)
        p.extensions.push(start)
        proc = p.run(binary, env={"LOG_LEVEL": "info"},
                     launcher=["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                               os.path.abspath(binary)])
        assert proc.proc is not None
        if not start.wait_reached(300):
            raise RuntimeError("the extension did not finish its start-up:\n" + proc.transcript()[-4000:])
        # A dump now: what the start-up cost, before anything of the shutdown.
        subprocess.run(["callgrind_control", "-d", "startup", str(proc.proc.pid)], check=True,
                       capture_output=True, timeout=120)
        os.kill(proc.proc.pid, signal.SIGKILL)
        proc.proc.wait(timeout=30)
        start.release()
    dumps = [p for p in glob.glob(out + "*") if not p.endswith(out)]
    if not dumps:
        raise RuntimeError("callgrind wrote no dump of the start-up")
    return callgrind_total(out + ".*")


def extension_peak_rss_kib(binary: str) -> int:
    with Platform(function_name="fn", region="eu-west-1", account_id="123456789012", memory_size=512,
                  unreserved_concurrency=900, aws_tls=True, registration_account=True) as p:
        invokes = [Invoke(f"req-{i}", timeout_ms=3000, runtime_ms=2) for i in range(10)]
        end = Hold(limit_s=120)
        p.extensions.push(*invokes, end)
        proc = p.run(binary, env={"LOG_LEVEL": "info"})
        assert proc.proc is not None
        if not end.wait_reached(120):
            raise RuntimeError("the invocations did not end:\n" + proc.transcript()[-4000:])
        peak = 0
        with open(f"/proc/{proc.proc.pid}/status") as fh:
            for line in fh:
                if line.startswith("VmHWM:"):
                    peak = int(line.split()[1])
        os.kill(proc.proc.pid, signal.SIGKILL)
        proc.proc.wait(timeout=10)
        end.release()
    return peak


def stripped_size(binary: str, work: str) -> int:
    out = os.path.join(work, os.path.basename(binary) + ".stripped")
    subprocess.run(["strip", "-o", out, binary], check=True, timeout=60)
    return os.path.getsize(out)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default="build-release/ovra-lambda-extension")
    args = parser.parse_args()
    for tool in ("valgrind", "callgrind_control", "gcc", "strip"):
        if shutil.which(tool) is None:
            print(f"measure_tls: needs {tool}", file=sys.stderr)
            return 2
    if not os.access(args.binary, os.X_OK):
        print(f"measure_tls: no executable at {args.binary}", file=sys.stderr)
        return 2

    def show(name: str, value: float | str, unit: str) -> None:
        text = f"{value:.2f}" if isinstance(value, float) else str(value)
        print(f"{name} {text} {unit}", flush=True)

    prefix = openssl_prefix()
    with tempfile.TemporaryDirectory(prefix="ovra-measure-tls-") as work:
        client, server = build_floor(prefix, work)
        floor_ir, floor_rss = floor_figures(client, server, work)
        ext_ir = extension_instructions(args.binary, work)
        ext_rss = extension_peak_rss_kib(args.binary)
        ext_size = stripped_size(args.binary, work)
        floor_size = stripped_size(client, work)
    version = re.search(r"OpenSSL [0-9.]+", subprocess.run(
        [args.binary, "--version"], capture_output=True, text=True, timeout=10).stdout)
    show("openssl_version", version.group(0).split()[1] if version else "unknown", "")
    show("startup_instructions_https", ext_ir / 1e6, "M")
    show("startup_instructions_tls_floor", floor_ir / 1e6, "M")
    show("startup_instructions_https_vs_floor", ext_ir / floor_ir, "x")
    show("peak_rss_https_kib", ext_rss, "KiB")
    show("peak_rss_tls_floor_kib", floor_rss, "KiB")
    show("peak_rss_https_vs_floor", ext_rss / floor_rss, "x")
    show("binary_stripped", ext_size / 1e6, "MB")
    show("tls_floor_stripped", floor_size / 1e6, "MB")
    show("binary_stripped_vs_floor", ext_size / floor_size, "x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
