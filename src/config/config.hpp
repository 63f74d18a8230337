#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/host.hpp"

namespace ovra::config {

struct ListenerConfig {
  std::int64_t Port = 0;  // TCP port of the local telemetry listener
};

struct TelemetryConfig {
  std::int64_t ChannelBufferSize = 0;  // capacity of the event queue
  // How long the platform may buffer telemetry before posting a batch (the subscription's
  // timeoutMs), 25 to 30000 ms.
  std::int64_t BufferTimeoutMs = 0;
};

struct NameSpaceConfig {
  std::string Company;  // first segment of the metric namespace
  std::string Name;     // last segment of the metric namespace
};

struct PublishConfig {
  // How long the publications of one invocation window may take together, their retries and
  // back-offs included, before they are abandoned: 100 to 30000 ms.
  std::int64_t BudgetMs = 0;
  // Where finished metric sets go: "sync" (one PutMetricData request per set, at once),
  // "deferred" (an outbox sent in batches while the function runs) or "emf" (one Embedded
  // Metric Format line per set on standard output).
  std::string Mode;
  // In deferred mode, how long the outbox's oldest set may wait before the outbox is sent:
  // 0 to 600000 ms (0: at every invocation).
  std::int64_t FlushIntervalMs = 0;
};

struct ShutdownConfig {
  // How long the shutdown waits for the platform.report events still owed (the platform sends
  // an invocation's report only after the next event was asked for): 0 to 1500 ms.
  std::int64_t ReportWaitMs = 0;
};

struct StartupConfig {
  // Whether a permanent failure of the function's metadata lookup (access denied, no such
  // function, no name) ends the start-up (true), or is logged as a warning while the values it
  // could not find are left out of the metrics (false). Transient failures never end it.
  bool MetadataRequired = false;
  // Whether the concurrency limit is looked up (GetFunctionConcurrency, GetAccountSettings).
  // Those calls draw on the account's shared pool of Lambda control-plane requests; false
  // leaves lambda.max_concurrency_limit out and spends none of it.
  bool ConcurrencyLookup = false;
};

struct AppConfig {
  ListenerConfig Listener;
  TelemetryConfig Telemetry;
  NameSpaceConfig NameSpace;
  PublishConfig Publish;
  ShutdownConfig Shutdown;
  StartupConfig Startup;
};

// The process-wide configuration. Zero until LoadConfig() runs; written once at start-up
// before any other thread exists and only read afterwards, so it needs no lock.
inline AppConfig C;

// Looks up one environment variable; nullopt when it is not set.
using EnvLookup = Environment;

// What loading found of the configuration file.
struct ConfigFile {
  // The file found in the directory, if any; it is the only one looked at.
  std::optional<std::filesystem::path> path;
  // Set when the file was found but none of its values are used: why (it cannot be read, or it
  // is not valid YAML, with the line and column of the problem).
  std::optional<std::string> problem;
};

// Fills `out` from the built-in defaults, the configuration file in `dir` and the environment
// (highest precedence last). A configuration file that is missing, unreadable or not valid
// YAML gives no values; `file`, when given, says which file was found and why it was not used.
// Every setting that decodes cleanly is stored even when another fails; the error then lists
// every failed setting, one per line, in field order, each naming its file key and its
// environment variable.
Status loadConfigInto(AppConfig& out, const EnvLookup& env, const std::filesystem::path& dir,
                      ConfigFile* file = nullptr);

// loadConfigInto() applied to C, the host's environment and the working directory.
Status LoadConfig(const Host& host, ConfigFile* file = nullptr);

// One setting as people read about it (--help, the README).
struct SettingDescription {
  std::string_view key;      // the file key, "listener.port"
  std::string variable;      // the environment variable, "LISTENER_PORT"
  std::string defaultValue;  // "4323"
  std::string accepted;      // "1..65535"
  std::string_view meaning;  // one line
};

// Every setting, in field order.
std::vector<SettingDescription> describeSettings();

// Every setting's value in `config`, by file key, in field order. No setting holds a secret:
// the whole list may be logged.
using SettingValue = std::variant<std::int64_t, std::string, bool>;
std::vector<std::pair<std::string_view, SettingValue>> effectiveSettings(const AppConfig& config);

}  // namespace ovra::config
