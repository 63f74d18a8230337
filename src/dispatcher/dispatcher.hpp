#pragma once

#include <chrono>

#include "common/function_metrics.hpp"
#include "common/host.hpp"
#include "common/telemetry_records.hpp"
#include "concurrency/queue.hpp"
#include "publisher/putter.hpp"

// The per-invocation aggregation: one drain of the event queue folds the queued platform
// events into one TelemetryReportMetrics, adds the CPU figures when it is given the invocation's
// start sample, and publishes at most one metric set.
//
// Everything here runs on the lifecycle loop's thread; the event queue is the only thing shared
// with the listener.
namespace ovra::dispatcher {

// One drain. Takes events without ever waiting until the queue is empty; an event queued after
// that waits for the next drain. Every event taken gets the debug line
// "received event type : <type>" (pkg "dispatcher"); the type is matched exactly:
//   platform.initReport   InitDurationMs from its durationMs
//   platform.runtimeDone  FuncDurationMs from its durationMs; MemorySizeMB and
//                         MaxConcurrencyLimit from funcMetrics; Timeout on status "timeout"
//   platform.report       BilledDurationMs, MaxMemoryUsedMB, DurationMs; Timeout on status
//                         "timeout"; ExtensionOverhead when its first span is named
//                         extensionOverhead (with the debug line "Extension overhead: <ms>ms")
//   anything else         dropped
// A value of 0 counts as absent and leaves the field as it is, so among several events the last
// non-zero value wins; Timeout once 1 stays 1.
//
// With cpuStatsStart, the CPU figures between it and a sample taken now are added. Then:
// DurationMs > 0 publishes the report set; otherwise FuncDurationMs > 0 publishes the
// runtime-done set; otherwise nothing is published. A null cloudwatchClient (after the shutdown
// sequence dropped it) publishes nothing. The publication may take publishBudget at most.
// Failures are logged where they happen.
void ProcessTelemetryEvents(BoundedQueue<TelemetryEvent>& logEvents, const CPUData* cpuStatsStart,
                            FunctionLevelMetrics funcMetrics,
                            publisher::CloudWatchPutter* cloudwatchClient,
                            std::chrono::nanoseconds publishBudget, const Host& host);

// The CPU figures between startCPUStats and an end sample taken now from the host, written into
// metrics.CpuMetrics:
//   CpuUserTimeMs, CpuSystemTimeMs    end minus start of the totals; CpuTotalTimeMs their sum
//   Cpucores                          the end sample's per-core entries
//   CpuMaxUtil, CpuMinUtil            (uptime - least / most per-core idle) * 100 / uptime,
//                                     over the differences of uptime and per-core idle times
//   CpuTotalUtil                      (cores * uptime - total idle) / (cores * uptime) * 100
// Nothing is clamped. A failed end sample logs "unable to get cpu info, <error>" and changes
// nothing; an uptime difference of 0 or less logs a warning and leaves the three utilizations
// as they were.
void PopulateCPUMetrics(const CPUData& startCPUStats, TelemetryReportMetrics& metrics,
                        const Host& host);

}  // namespace ovra::dispatcher
