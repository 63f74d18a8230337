"""A CloudWatch Logs stand-in: what the function's log group would make of the extension's
standard output. Lines that are Embedded Metric Format documents (a JSON object with an "_aws"
member holding "CloudWatchMetrics") become metrics, as CloudWatch Logs extracts them; every other
line stays a log line.
https://docs.aws.amazon.com/AmazonCloudWatch/latest/monitoring/CloudWatch_Embedded_Metric_Format_Specification.html
"""

from __future__ import annotations

from typing import Iterable

from .aws import Datum, MetricBatch
from .runner import LogLine

# The names that open each of the extension's two metric sets.
RUNTIME_DONE_FIRST = "lambda.total_memory(mb)"
REPORT_FIRST = "lambda.memory_utilization(mb)"

_CPU = ("lambda.cpu_num_Cores", "lambda.cpu_min_utilization(%)", "lambda.cpu_max_utilization(%)",
        "lambda.cpu_total_utilization(%)", "lambda.cpu_total_usertime(ms)", "lambda.cpu_total_systemtime(ms)",
        "lambda.cpu_total_time(ms)")
# The names each kind of set may hold. A set may leave out a metric whose value the extension
# does not know (the memory size, the concurrency limit): the kinds still tell where a set ends.
SET_KINDS = {
    "runtime-done": frozenset((RUNTIME_DONE_FIRST, "lambda.timeOut", "lambda.init_duration(ms)",
                               "lambda.function_invocation_duration(ms)", *_CPU, "lambda.max_concurrency_limit",
                               "lambda.restore_duration(ms)")),
    "report": frozenset((REPORT_FIRST, "lambda.duration(ms)", "lambda.billed_duration(ms)")),
    "request": frozenset(("lambda.duration(ms)", "lambda.timeOut")),
    "environment-cpu": frozenset(_CPU),
}


def set_kind(data: list[Datum]) -> str | None:
    """The kind of a set (a key of SET_KINDS), the first that holds all its names; None when
    none does."""
    names = {d.name for d in data}
    return next((kind for kind, allowed in SET_KINDS.items() if names <= allowed), None)


def is_emf(line: LogLine) -> bool:
    aws = line.obj.get("_aws") if line.error is None else None
    return isinstance(aws, dict) and isinstance(aws.get("CloudWatchMetrics"), list)


def extract_emf(lines: Iterable[LogLine]) -> list[MetricBatch]:
    """One batch per EMF line, its datums in the order of the directives' metric definitions,
    each with the line's dimensions and timestamp (epoch seconds)."""
    batches = []
    for line in lines:
        if not is_emf(line):
            continue
        root = line.obj
        aws = root["_aws"]
        stamp = aws.get("Timestamp")
        timestamp = f"{stamp / 1000:.3f}" if isinstance(stamp, (int, float)) else None
        namespace = None
        data: list[Datum] = []
        for directive in aws["CloudWatchMetrics"]:
            namespace = directive.get("Namespace")
            for dimension_set in directive.get("Dimensions", []):
                dims = [(k, root.get(k)) for k in dimension_set]
                for metric in directive.get("Metrics", []):
                    name = metric.get("Name")
                    value = root.get(name)
                    data.append(
                        Datum(name=name, unit=metric.get("Unit"), value=float(value) if isinstance(value, (int, float)) else None,
                              timestamp=timestamp, dimensions=dims)
                    )
        batches.append(MetricBatch(namespace=namespace, data=data, call=None))  # type: ignore[arg-type]
    return batches


def split_sets(batches: Iterable[MetricBatch]) -> list[list[Datum]]:
    """The metric sets that the batches carry, in order: a PutMetricData request of deferred
    publishing holds many, a request of sync publishing or an EMF line one. A set begins with
    the name that opens its kind, or, when that one is left out, with a name that the set before
    holds already or that no kind of it may hold."""
    sets: list[list[Datum]] = []
    kinds: list[str] = []
    for batch in batches:
        for datum in batch.data:
            fits = [k for k in kinds if datum.name in SET_KINDS[k]]
            known = any(datum.name in allowed for allowed in SET_KINDS.values())
            if (not sets or datum.name in (RUNTIME_DONE_FIRST, REPORT_FIRST)
                    or any(d.name == datum.name for d in sets[-1]) or (known and not fits)):
                sets.append([])
                kinds = [k for k, allowed in SET_KINDS.items() if datum.name in allowed] or list(SET_KINDS)
            elif known:
                kinds = fits
            sets[-1].append(datum)
    return sets


def delivered_sets(aws_published: list[MetricBatch], lines: Iterable[LogLine]) -> list[list[Datum]]:
    """Every set that reached CloudWatch, through PutMetricData or the log group."""
    return split_sets(list(aws_published) + extract_emf(lines))


__all__ = ["SET_KINDS", "delivered_sets", "extract_emf", "is_emf", "set_kind", "split_sets"]
