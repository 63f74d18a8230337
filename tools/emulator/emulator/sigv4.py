"""Checks the AWS Signature Version 4 of a received request
(https://docs.aws.amazon.com/IAM/latest/UserGuide/reference_sigv-create-signed-request.html).

The signature is recomputed with botocore's SigV4Auth over the request as received, using the
test credentials and exactly the headers that the client declared in SignedHeaders. Without
botocore the structural checks still run and `ok` is None when they pass (not verified)."""

from __future__ import annotations

import hashlib
import hmac
import re
import time
from calendar import timegm
from dataclasses import dataclass, field

try:  # Debian's python3-botocore; optional.
    from botocore.auth import SigV4Auth
    from botocore.awsrequest import AWSRequest
    from botocore.compat import HTTPHeaders
    from botocore.credentials import Credentials as _BotoCredentials

    HAVE_BOTOCORE = True
except ImportError:  # pragma: no cover - depends on the machine
    HAVE_BOTOCORE = False

UNSIGNED_PAYLOAD = "UNSIGNED-PAYLOAD"
MAX_SKEW_S = 15 * 60


@dataclass(frozen=True)
class Credentials:
    access_key: str
    secret_key: str
    session_token: str | None = None


@dataclass
class SignatureCheck:
    present: bool
    ok: bool | None
    reason: str = ""
    access_key: str = ""
    date: str = ""
    region: str = ""
    service: str = ""
    signed_headers: list[str] = field(default_factory=list)
    token_signed: bool = False


_AUTH_RE = re.compile(r"^AWS4-HMAC-SHA256\s+(.+)$", re.S)


def parse_authorization(value: str) -> dict[str, str] | None:
    m = _AUTH_RE.match(value.strip())
    if not m:
        return None
    parts = {}
    for piece in m.group(1).split(","):
        key, sep, val = piece.strip().partition("=")
        if not sep:
            return None
        parts[key.strip()] = val.strip()
    if not {"Credential", "SignedHeaders", "Signature"} <= parts.keys():
        return None
    return parts


def scope_of(headers: list[tuple[str, str]]) -> tuple[str, str] | None:
    """(region, service) of the credential scope, or None."""
    for name, value in headers:
        if name.lower() == "authorization":
            parts = parse_authorization(value)
            if parts:
                scope = parts["Credential"].split("/")
                if len(scope) == 5:
                    return scope[2], scope[3]
    return None


if HAVE_BOTOCORE:

    class _DeclaredHeadersSigV4(SigV4Auth):
        """SigV4Auth that signs exactly the headers the client declared (botocore itself
        would leave some out, such as user-agent, which a client may legitimately sign)."""

        def __init__(self, credentials, service, region, declared):
            super().__init__(credentials, service, region)
            self._declared = declared

        def headers_to_sign(self, request):
            header_map = HTTPHeaders()
            for name, values in self._declared:
                for value in values:
                    header_map[name] = value
            return header_map


def verify(
    method: str,
    target: str,
    headers: list[tuple[str, str]],
    body: bytes,
    creds: Credentials,
    now: float | None = None,
) -> SignatureCheck:
    auth_values = [v for k, v in headers if k.lower() == "authorization"]
    if not auth_values:
        return SignatureCheck(present=False, ok=False, reason="no Authorization header")
    parts = parse_authorization(auth_values[0])
    if parts is None:
        return SignatureCheck(present=True, ok=False, reason="malformed Authorization header")
    scope = parts["Credential"].split("/")
    signed = [h for h in parts["SignedHeaders"].split(";") if h]
    check = SignatureCheck(present=True, ok=None, signed_headers=signed)
    if len(scope) != 5 or scope[4] != "aws4_request":
        check.ok, check.reason = False, "malformed credential scope"
        return check
    check.access_key, check.date, check.region, check.service = scope[:4]

    def values(name: str) -> list[str]:
        return [v for k, v in headers if k.lower() == name]

    problems = []
    if check.access_key != creds.access_key:
        problems.append("unknown access key")
    amz_date = (values("x-amz-date") or [""])[0]
    if not re.fullmatch(r"\d{8}T\d{6}Z", amz_date):
        problems.append("missing or malformed X-Amz-Date")
    else:
        if amz_date[:8] != check.date:
            problems.append("scope date differs from X-Amz-Date")
        signed_at = timegm(time.strptime(amz_date, "%Y%m%dT%H%M%SZ"))
        if abs((time.time() if now is None else now) - signed_at) > MAX_SKEW_S:
            problems.append("request time too skewed")
    if "host" not in signed:
        problems.append("host is not signed")
    missing = [h for h in signed if not values(h)]
    if missing:
        problems.append("signed headers absent: " + ",".join(missing))
    if signed != sorted(signed) or any(h != h.lower() for h in signed):
        problems.append("SignedHeaders not lower-case and sorted")
    token = values("x-amz-security-token")
    check.token_signed = "x-amz-security-token" in signed
    if creds.session_token is not None and token[:1] != [creds.session_token]:
        problems.append("session token missing or wrong")
    content_sha = values("x-amz-content-sha256")
    if content_sha and content_sha[0] != UNSIGNED_PAYLOAD:
        if content_sha[0] != hashlib.sha256(body).hexdigest():
            problems.append("X-Amz-Content-SHA256 does not match the body")
    if problems:
        check.ok, check.reason = False, "; ".join(problems)
        return check
    if not HAVE_BOTOCORE:
        check.reason = "botocore not available: signature not recomputed"
        return check

    host = values("host")[0]
    request = AWSRequest(method=method, url=f"http://{host}{target}", data=body)
    for name, value in headers:
        if name.lower() == "x-amz-content-sha256":
            request.headers["X-Amz-Content-SHA256"] = value
    request.context["timestamp"] = amz_date
    signer = _DeclaredHeadersSigV4(
        _BotoCredentials(creds.access_key, creds.secret_key, creds.session_token),
        check.service,
        check.region,
        [(h, values(h)) for h in signed],
    )
    canonical = signer.canonical_request(request)
    expected = signer.signature(signer.string_to_sign(request, canonical), request)
    if hmac.compare_digest(expected, parts["Signature"]):
        check.ok, check.reason = True, "signature matches"
    else:
        check.ok, check.reason = False, "signature mismatch; canonical request was:\n" + canonical
    return check
