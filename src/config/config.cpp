#include "config/config.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <limits>
#include <span>
#include <system_error>
#include <variant>
#include <vector>

#include "config/int_literal.hpp"
#include "config/value.hpp"
#include "config/yaml_reader.hpp"

namespace ovra::config {
namespace {

namespace fs = std::filesystem;

// Names tried in the configuration directory, in order. Whatever the extension, the content
// is read as YAML.
constexpr std::array<std::string_view, 13> kFileNames = {
    "config.json",  "config.toml", "config.yaml", "config.yml",    "config.properties",
    "config.props", "config.prop", "config.hcl",  "config.tfvars", "config.dotenv",
    "config.env",   "config.ini",  "config"};

// The first name that exists and is not a directory; it is the configuration file even if
// it then cannot be read.
std::optional<fs::path> findConfigFile(const fs::path& dir) {
  for (const auto name : kFileNames) {
    fs::path path = dir / name;
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (!ec && fs::exists(status) && !fs::is_directory(status)) return path;
  }
  return std::nullopt;
}

// CloudWatch keeps the namespaces that begin with "AWS/" for AWS's own services and refuses
// PutMetricData into them; the metric namespace begins with the company part.
// https://docs.aws.amazon.com/AmazonCloudWatch/latest/APIReference/API_PutMetricData.html
std::optional<std::string> reservedCompany(std::string_view company) {
  if (company != "AWS" && !company.starts_with("AWS/")) return std::nullopt;
  return "namespace.company must not be \"AWS\" or begin with \"AWS/\", got " +
         quotedLiteral(company) +
         ": the metric namespace would begin with \"AWS/\", which CloudWatch keeps for AWS's own "
         "services and refuses in PutMetricData";
}

// Every setting of AppConfig: its dotted key (section and field, lower case), its default, the
// field it is decoded into and what it means. This table is the one list of settings: the file
// reader extracts these keys and nothing else, each is looked up in the environment under its
// own name, and the help text and the start-up line list them from here.
struct IntSetting {
  std::int64_t fallback;
  std::int64_t& (*field)(AppConfig&);
  // The accepted range; a value outside it is an error of its own.
  std::int64_t min = std::numeric_limits<std::int64_t>::min();
  std::int64_t max = std::numeric_limits<std::int64_t>::max();
};
struct TextSetting {
  std::string_view fallback;
  std::string& (*field)(AppConfig&);
  // What is accepted, for people, and the check of a decoded value (the reason it is refused).
  std::string_view accepted = "text";
  std::optional<std::string> (*check)(std::string_view) = nullptr;
};
struct BoolSetting {
  bool fallback;
  bool& (*field)(AppConfig&);
};
struct Setting {
  std::string_view key;
  std::variant<IntSetting, TextSetting, BoolSetting> kind;
  std::string_view meaning;
};

constexpr std::array<std::string_view, 3> kPublishModes = {"sync", "deferred", "emf"};

// publish.mode takes one of kPublishModes.
std::optional<std::string> publishMode(std::string_view mode) {
  if (std::find(kPublishModes.begin(), kPublishModes.end(), mode) != kPublishModes.end()) {
    return std::nullopt;
  }
  return "publish.mode must be one of sync, deferred, emf, got \"" + std::string(mode) + "\"";
}

constexpr std::array kSettings = {
    // The listener's TCP port; the subscription names it, so 0 (any free port) cannot work.
    Setting{
        "listener.port",
        IntSetting{4323, [](AppConfig& c) -> std::int64_t& { return c.Listener.Port; }, 1, 65535},
        "TCP port of the local telemetry listener"},
    Setting{
        "telemetry.channel_buffer_size",
        IntSetting{100, [](AppConfig& c) -> std::int64_t& { return c.Telemetry.ChannelBufferSize; },
                   0},
        "platform events held between two drains (0: each waits for a drain)"},
    // The Telemetry API accepts 25 to 30000 ms. The default is its minimum: the invocation window
    // waits for the runtime-done event, so whatever the platform holds back keeps the
    // invocation open that much longer.
    // https://docs.aws.amazon.com/lambda/latest/dg/telemetry-api.html#telemetry-api-buffering
    Setting{
        "telemetry.buffer_timeout_ms",
        IntSetting{25, [](AppConfig& c) -> std::int64_t& { return c.Telemetry.BufferTimeoutMs; },
                   25, 30000},
        "ms the platform may hold telemetry before it posts a batch"},
    Setting{
        "namespace.company",
        TextSetting{"Halvorix", [](AppConfig& c) -> std::string& { return c.NameSpace.Company; },
                    "text, not AWS or AWS/...", reservedCompany},
        "first part of the metric namespace <company>/AwsCustomMetric/<name>"},
    Setting{"namespace.name",
            TextSetting{"lambda", [](AppConfig& c) -> std::string& { return c.NameSpace.Name; }},
            "last part of the metric namespace"},
    // A publication blocks the lifecycle loop, and with it the function's next invocation, so
    // a CloudWatch that hangs or throttles may hold one invocation window (all its
    // publications together) this long at most. The default fits the
    // Shutdown phase, which Lambda caps at 2 s, with room for the rest of the shutdown. Below
    // 100 ms a fresh TLS connection would rarely be made in time; the standard retry mode ends
    // on its own within about 21 s (three 5-second attempts and two back-offs), so a longer
    // budget would change nothing.
    // https://docs.aws.amazon.com/lambda/latest/dg/lambda-runtime-environment.html
    Setting{"publish.budget_ms",
            IntSetting{1500, [](AppConfig& c) -> std::int64_t& { return c.Publish.BudgetMs; }, 100,
                       30000},
            "ms the publications of one invocation may take together, retries included"},
    // The platform sends an invocation's platform.report only once every extension has asked
    // for the next event, so the last invocation's report arrives after SHUTDOWN. The shutdown
    // waits this long for it at most; Lambda gives the whole Shutdown phase 2 s, which the
    // last publications and the listener's stop share.
    // https://docs.aws.amazon.com/lambda/latest/dg/telemetry-api.html
    Setting{"shutdown.report_wait_ms",
            IntSetting{300, [](AppConfig& c) -> std::int64_t& { return c.Shutdown.ReportWaitMs; },
                       0, 1500},
            "ms the shutdown waits for the last invocations' reports"},
    // A lookup refused for good (access denied, no such function) means a deployment that
    // lacks a permission or a name; whether the metrics may flow without those values (they
    // are then left out) is the function owner's call, so the start-up fails by default.
    // Throttling and other transient failures never end the start-up: they are retried in the
    // background.
    Setting{"startup.metadata_required",
            BoolSetting{true, [](AppConfig& c) -> bool& { return c.Startup.MetadataRequired; }},
            "whether a metadata lookup refused for good (STS, Lambda) stops the start-up"},
    // Lambda's control-plane reads share one pool of 15 requests per second per account, which
    // deployments and every other copy of the function draw on too; an account that runs many
    // functions at scale may rather spend none of it.
    // https://docs.aws.amazon.com/lambda/latest/dg/gettingstarted-limits.html
    Setting{"startup.concurrency_lookup",
            BoolSetting{true, [](AppConfig& c) -> bool& { return c.Startup.ConcurrencyLookup; }},
            "whether the concurrency limit is looked up (two Lambda control-plane reads)"},
    // sync publishes every set before the invocation window ends; deferred and emf take the
    // publishing off the time Lambda bills (see the README).
    Setting{"publish.mode",
            TextSetting{"sync", [](AppConfig& c) -> std::string& { return c.Publish.Mode; },
                        "sync, deferred or emf", publishMode},
            "how metric sets are published: sync, deferred or emf"},
    Setting{
        "publish.flush_interval_ms",
        IntSetting{10000, [](AppConfig& c) -> std::int64_t& { return c.Publish.FlushIntervalMs; },
                   0, 600000},
        "ms a deferred metric set may wait before it is sent (0: at every invocation)"},
};

constexpr auto kKeys = [] {
  std::array<std::string_view, kSettings.size()> keys;
  for (std::size_t i = 0; i < kSettings.size(); ++i)
    keys[i] = kSettings[i].key;
  return keys;
}();

// The values the configuration file gives the settings, in the order of kSettings; none when
// there is no usable file. `report` learns which file was found and why it was not used.
std::vector<std::optional<Value>> readConfigFile(const fs::path& dir, ConfigFile& report) {
  std::vector<std::optional<Value>> none(kSettings.size());
  const auto path = findConfigFile(dir);
  if (!path) return none;
  report.path = *path;
  errno = 0;
  std::ifstream in(*path, std::ios::binary);
  std::string text;
  if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    const int error = errno;
    report.problem = "cannot be read";
    if (error != 0) *report.problem += ": " + std::generic_category().message(error);
    return none;
  }
  auto values = readYamlSettings(text, kKeys);
  if (!values) {
    report.problem = "not valid YAML: " + values.error().message();
    return none;
  }
  return std::move(*values);
}

// "listener.port" -> "LISTENER_PORT".
std::string envName(std::string_view key) {
  std::string name(key);
  for (char& c : name) {
    c = c == '.' ? '_' : static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  return name;
}

enum class Source : std::uint8_t { kDefault, kFile, kEnvironment };

struct Resolved {
  Value value;
  Source source;
};

// One setting's value: the environment variable when set and not empty, else the file's
// non-null value, else the default.
Resolved resolve(const Setting& setting, const EnvLookup& env, const std::optional<Value>& file) {
  if (auto v = env(envName(setting.key)); v && !v->empty()) {
    return {Value{std::move(*v)}, Source::kEnvironment};
  }
  if (file && !file->isNull()) return {*file, Source::kFile};
  struct Fallback {
    Value operator()(const IntSetting& s) const { return Value{s.fallback}; }
    Value operator()(const TextSetting& s) const { return Value{std::string(s.fallback)}; }
    Value operator()(const BoolSetting& s) const { return Value{s.fallback}; }
  };
  return {std::visit(Fallback{}, setting.kind), Source::kDefault};
}

// Where a refused value came from, after the error's text: the variable is named always, since
// that is what is set on a function.
std::string origin(const Setting& setting, Source source, const ConfigFile& file) {
  const std::string variable = envName(setting.key);
  switch (source) {
    case Source::kEnvironment: return " (from the environment variable " + variable + ")";
    case Source::kFile:
      return " (from " + (file.path ? file.path->string() : std::string("the file")) +
             "; the environment variable " + variable + " overrides it)";
    case Source::kDefault: break;
  }
  return " (the default; the environment variable " + variable + " overrides it)";
}

std::string rangeText(const IntSetting& s) {
  if (s.max == std::numeric_limits<std::int64_t>::max()) {
    return std::to_string(s.min) + " or more";
  }
  return std::to_string(s.min) + ".." + std::to_string(s.max);
}

// Decodes the value into the setting's field with weak typing; the field keeps its value when
// the value does not decode or is refused.
Status decodeInto(const Setting& setting, const Value& value, AppConfig& out) {
  if (const auto* i = std::get_if<IntSetting>(&setting.kind)) {
    auto decoded = decodeInt(value, setting.key);
    if (!decoded) return fail(std::move(decoded.error()));
    if (*decoded < i->min || *decoded > i->max) {
      const std::string range =
          i->max == std::numeric_limits<std::int64_t>::max()
              ? std::to_string(i->min) + " or more"
              : "between " + std::to_string(i->min) + " and " + std::to_string(i->max);
      return fail(std::string(setting.key) + " must be " + range + ", got " +
                  std::to_string(*decoded));
    }
    i->field(out) = *decoded;
    return {};
  }
  if (const auto* t = std::get_if<TextSetting>(&setting.kind)) {
    auto decoded = decodeText(value, setting.key);
    if (!decoded) return fail(std::move(decoded.error()));
    if (t->check) {
      if (auto refused = t->check(*decoded)) return fail(std::move(*refused));
    }
    t->field(out) = std::move(*decoded);
    return {};
  }
  auto decoded = decodeBool(value, setting.key);
  if (!decoded) return fail(std::move(decoded.error()));
  std::get<BoolSetting>(setting.kind).field(out) = *decoded;
  return {};
}

}  // namespace

Status loadConfigInto(AppConfig& out, const EnvLookup& env, const fs::path& dir, ConfigFile* file) {
  try {
    ConfigFile found;
    const auto values = readConfigFile(dir, found);
    if (file != nullptr) *file = found;
    std::vector<std::string> errors;
    for (std::size_t i = 0; i < kSettings.size(); ++i) {
      const auto resolved = resolve(kSettings[i], env, values[i]);
      if (auto status = decodeInto(kSettings[i], resolved.value, out); !status) {
        errors.push_back(status.error().message() + origin(kSettings[i], resolved.source, found));
      }
    }
    if (errors.empty()) return {};
    std::string text = "decoding failed due to the following error(s):\n\n";
    for (std::size_t i = 0; i < errors.size(); ++i) {
      if (i != 0) text += '\n';
      text += errors[i];
    }
    return fail(std::move(text));
  } catch (const std::exception& e) {
    return fail(std::string("loading configuration: ") + e.what());
  }
}

Status LoadConfig(const Host& host, ConfigFile* file) {
  std::error_code ec;
  fs::path dir = fs::current_path(ec);
  if (ec) dir = ".";
  return loadConfigInto(C, host.env, dir, file);
}

std::vector<SettingDescription> describeSettings() {
  struct Describe {
    SettingDescription& d;
    void operator()(const IntSetting& s) const {
      d.defaultValue = std::to_string(s.fallback);
      d.accepted = rangeText(s);
    }
    void operator()(const TextSetting& s) const {
      d.defaultValue = s.fallback;
      d.accepted = s.accepted;
    }
    void operator()(const BoolSetting& s) const {
      d.defaultValue = s.fallback ? "true" : "false";
      d.accepted = "true or false";
    }
  };
  std::vector<SettingDescription> out;
  for (const auto& setting : kSettings) {
    auto& d = out.emplace_back(SettingDescription{.key = setting.key,
                                                  .variable = envName(setting.key),
                                                  .defaultValue = {},
                                                  .accepted = {},
                                                  .meaning = setting.meaning});
    std::visit(Describe{d}, setting.kind);
  }
  return out;
}

std::vector<std::pair<std::string_view, SettingValue>> effectiveSettings(const AppConfig& config) {
  // The fields are reached through the table's accessors, which take a mutable record; the
  // copy is only read.
  AppConfig copy = config;
  struct Read {
    AppConfig& c;
    SettingValue operator()(const IntSetting& s) const { return s.field(c); }
    SettingValue operator()(const TextSetting& s) const { return s.field(c); }
    SettingValue operator()(const BoolSetting& s) const { return s.field(c); }
  };
  std::vector<std::pair<std::string_view, SettingValue>> out;
  for (const auto& setting : kSettings)
    out.emplace_back(setting.key, std::visit(Read{copy}, setting.kind));
  return out;
}

}  // namespace ovra::config
