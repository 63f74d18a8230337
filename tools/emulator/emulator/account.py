"""The AWS account that any number of execution environments share: the request-rate quotas
that AWS applies per account (and Region) rather than per caller, so that a burst of cold starts,
each environment a copy of the extension asking AWS the same things at the same moment, meets
them as it would on AWS.

- Lambda: every control-plane call but the invocations, GetFunction and GetPolicy shares one
  pool of 15 requests per second across all APIs, which cannot be increased
  (https://docs.aws.amazon.com/lambda/latest/dg/gettingstarted-limits.html#api-requests); a call
  over it is answered 429 TooManyRequestsException, Reason CallerRateLimitExceeded
  (https://docs.aws.amazon.com/lambda/latest/api/API_GetFunctionConcurrency.html#API_GetFunctionConcurrency_Errors).
- CloudWatch PutMetricData: a per-account, per-Region TPS quota of its own
  (https://docs.aws.amazon.com/AmazonCloudWatch/latest/monitoring/cloudwatch_limits.html); a
  call over it is answered 400 Throttling, "Rate exceeded".
- STS GetCallerIdentity is in neither pool.

Each pool is a token bucket on the monotonic clock whose capacity is one second's worth of its
rate (AWS documents no other burst for these pools). Every call that reaches an environment's AWS
endpoint is counted, per operation and per environment, and so is every call a pool refused."""

from __future__ import annotations

import collections
import threading
import time
from typing import Callable

from .aws import THROTTLING_LAMBDA, THROTTLING_QUERY, AwsError

LAMBDA_CONTROL_PLANE_RPS = 15.0
# Lambda operations outside the control-plane pool.
LAMBDA_POOL_EXEMPT = frozenset({"Invoke", "InvokeAsync", "InvokeWithResponseStream", "GetFunction", "GetPolicy"})
CONTROL_PLANE = "lambda control plane"
PUT_METRIC_DATA = "PutMetricData"


class TokenBucket:
    """rate tokens a second, at most capacity held (by default one second's worth, and at least
    one call's); starts full. Not thread-safe by itself: the account takes its lock around it."""

    def __init__(self, rate: float, capacity: float | None = None, clock: Callable[[], float] = time.monotonic) -> None:
        if rate <= 0:
            raise ValueError(f"a quota's rate must be positive, not {rate!r}")
        self.rate = float(rate)
        self.capacity = float(capacity if capacity is not None else max(rate, 1.0))
        self._clock = clock
        self._tokens = self.capacity
        self._at = clock()

    def take(self) -> bool:
        now = self._clock()
        self._tokens = min(self.capacity, self._tokens + (now - self._at) * self.rate)
        self._at = now
        if self._tokens >= 1.0:
            self._tokens -= 1.0
            return True
        return False


def pool_of(service: str, operation: str) -> str | None:
    """The quota pool that a call draws from, None when it draws from none here."""
    if service == "lambda" and operation not in LAMBDA_POOL_EXEMPT:
        return CONTROL_PLANE
    if operation == "PutMetricData" and service in ("monitoring", ""):
        return PUT_METRIC_DATA
    return None


class Account:
    """One AWS account shared by the platforms made with Platform(account=...).

    lambda_rps: the Lambda control-plane pool (None: no quota); put_metric_data_tps: the
    PutMetricData quota (None, the default: no quota). A platform made with the account answers
    with its account_id."""

    def __init__(
        self,
        account_id: str = "123456789012",
        lambda_rps: float | None = LAMBDA_CONTROL_PLANE_RPS,
        put_metric_data_tps: float | None = None,
        clock: Callable[[], float] = time.monotonic,
    ) -> None:
        self.account_id = account_id
        self._pools: dict[str, TokenBucket] = {}
        if lambda_rps is not None:
            self._pools[CONTROL_PLANE] = TokenBucket(lambda_rps, clock=clock)
        if put_metric_data_tps is not None:
            self._pools[PUT_METRIC_DATA] = TokenBucket(put_metric_data_tps, clock=clock)
        self._lock = threading.Lock()
        self._environments = 0
        # (environment, operation) -> count
        self._calls: collections.Counter[tuple[int, str]] = collections.Counter()
        self._throttled: collections.Counter[tuple[int, str]] = collections.Counter()
        self._pool_of_op: dict[str, str] = {}

    def attach(self) -> int:
        """A new environment's number, for the counts."""
        with self._lock:
            self._environments += 1
            return self._environments - 1

    @property
    def environments(self) -> int:
        with self._lock:
            return self._environments

    def admit(self, environment: int, service: str, operation: str) -> AwsError | None:
        """Counts the call; the throttling answer when its pool is empty, else None."""
        pool = pool_of(service, operation)
        key = (environment, operation)
        with self._lock:
            self._calls[key] += 1
            if pool is not None:
                self._pool_of_op[operation] = pool
            bucket = self._pools.get(pool) if pool is not None else None
            if bucket is None or bucket.take():
                return None
            self._throttled[key] += 1
        return THROTTLING_LAMBDA if pool == CONTROL_PLANE else THROTTLING_QUERY

    # -- counts -----------------------------------------------------------------------------
    def _count(self, counter: collections.Counter, operation: str | None, environment: int | None,
               pool: str | None) -> int:
        with self._lock:
            return sum(
                n for (env, op), n in counter.items()
                if (operation is None or op == operation)
                and (environment is None or env == environment)
                and (pool is None or self._pool_of_op.get(op) == pool)
            )

    def calls(self, operation: str | None = None, environment: int | None = None, pool: str | None = None) -> int:
        """Calls that reached the account (throttled ones included), filtered by operation,
        environment and pool (CONTROL_PLANE, PUT_METRIC_DATA)."""
        return self._count(self._calls, operation, environment, pool)

    def throttled(self, operation: str | None = None, environment: int | None = None, pool: str | None = None) -> int:
        """Calls that a pool refused, filtered as calls() is."""
        return self._count(self._throttled, operation, environment, pool)


__all__ = ["Account", "CONTROL_PLANE", "LAMBDA_CONTROL_PLANE_RPS", "PUT_METRIC_DATA", "TokenBucket", "pool_of"]
