"""A local emulation of the Lambda execution environment's interfaces and of the AWS endpoints
that ovra-lambda-extension uses, for end-to-end runs of the real binary on loopback."""

from . import telemetry
from .account import Account, TokenBucket
from .aws import ACCESS_DENIED, THROTTLING_LAMBDA, THROTTLING_QUERY, AwsCall, AwsError, Datum, Delay, MetricBatch
from .httpbase import Answer, Hold, RecordedRequest
from .lambda_api import Invoke, Shutdown
from .logs import delivered_sets, extract_emf, is_emf, set_kind, split_sets
from .platform import TEST_CREDENTIALS, Platform
from .runner import ExtensionProcess, LogLine, free_port, free_ports_below_ephemeral, parse_line
from .sigv4 import HAVE_BOTOCORE, Credentials, SignatureCheck
from .telemetry import Batch, Post

__all__ = [
    "ACCESS_DENIED",
    "Account",
    "Answer",
    "AwsCall",
    "AwsError",
    "Batch",
    "Credentials",
    "Datum",
    "Delay",
    "ExtensionProcess",
    "delivered_sets",
    "extract_emf",
    "is_emf",
    "set_kind",
    "split_sets",
    "HAVE_BOTOCORE",
    "Hold",
    "Invoke",
    "LogLine",
    "MetricBatch",
    "Platform",
    "Post",
    "RecordedRequest",
    "Shutdown",
    "SignatureCheck",
    "TEST_CREDENTIALS",
    "THROTTLING_LAMBDA",
    "THROTTLING_QUERY",
    "TokenBucket",
    "free_port",
    "free_ports_below_ephemeral",
    "parse_line",
    "telemetry",
]
