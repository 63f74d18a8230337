#include "config/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ovra::config {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDecodeFailed = "decoding failed due to the following error(s):\n\n";

// A fresh directory under the system temp directory, removed again at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "ovra-config-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  void write(const std::string& name, const std::string& content) const {
    std::ofstream(path_ / name, std::ios::binary) << content;
  }

 private:
  fs::path path_;
};

using Env = std::map<std::string, std::string, std::less<>>;

EnvLookup lookupIn(const Env& env) {
  return [&env](std::string_view name) -> std::optional<std::string> {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

struct Loaded {
  AppConfig config;
  Status status;
  ConfigFile file;
  std::string path;  // of config.yaml (removed again)
};

// Loads from a directory holding only config.yaml with the given content (none when empty).
Loaded loadWith(const std::string& yaml, const Env& env = {}) {
  TempDir dir;
  if (!yaml.empty()) dir.write("config.yaml", yaml);
  Loaded loaded;
  loaded.status = loadConfigInto(loaded.config, lookupIn(env), dir.path(), &loaded.file);
  loaded.path = (dir.path() / "config.yaml").string();
  return loaded;
}

// The end of a field error: where the refused value came from, and the variable that sets it.
std::string fromEnv(std::string_view variable) {
  return " (from the environment variable " + std::string(variable) + ")";
}
std::string fromFile(const Loaded& loaded, std::string_view variable) {
  return " (from " + loaded.path + "; the environment variable " + std::string(variable) +
         " overrides it)";
}

TEST(LoadConfig, DefaultsWithoutFileOrEnvironment) {
  const auto loaded = loadWith("");
  ASSERT_TRUE(loaded.status) << loaded.status.error().message();
  EXPECT_EQ(loaded.config.Listener.Port, 4323);
  EXPECT_EQ(loaded.config.Telemetry.ChannelBufferSize, 100);
  EXPECT_EQ(loaded.config.Telemetry.BufferTimeoutMs, 25);
  EXPECT_EQ(loaded.config.NameSpace.Company, "Halvorix");
  EXPECT_EQ(loaded.config.NameSpace.Name, "lambda");
  EXPECT_EQ(loaded.config.Publish.BudgetMs, 1500);
  EXPECT_TRUE(loaded.config.Startup.MetadataRequired);
  EXPECT_FALSE(loaded.file.path);
}

// Mistakes that would otherwise surface late (a listener on a random port that nothing is ever
// sent to, a subscription refused with a buried cause, a queue that cannot be made, every
// publication refused by CloudWatch) are refused while loading, naming the file key and the
// variable; what is fine stays fine, and the number rules stay as they are (a leading 0 is
// octal).
TEST(LoadConfig, MistakesAreRefusedAtLoading) {
  struct Case {
    const char* name;
    std::string yaml;
    Env env;
    std::string error;  // empty: loads
    std::function<bool(const AppConfig&)> holds = nullptr;
  };
  const std::string kAwsReason =
      ": the metric namespace would begin with \"AWS/\", which CloudWatch keeps for AWS's own "
      "services and refuses in PutMetricData";
  const Case cases[] = {
      {"port 0",
       "",
       {{"LISTENER_PORT", "0"}},
       "listener.port must be between 1 and 65535, got 0" + fromEnv("LISTENER_PORT")},
      {"port 70000",
       "",
       {{"LISTENER_PORT", "70000"}},
       "listener.port must be between 1 and 65535, got 70000" + fromEnv("LISTENER_PORT")},
      {"port -1 in the file",
       "listener:\n  port: -1\n",
       {},
       "listener.port must be between 1 and "
       "65535, got -1 (from {file}; the environment variable LISTENER_PORT overrides it)"},
      {"ports 1 and 65535",
       "listener:\n  port: 1\n",
       {{"LISTENER_PORT", "65535"}},
       "",
       [](const AppConfig& c) { return c.Listener.Port == 65535; }},
      {"negative queue",
       "",
       {{"TELEMETRY_CHANNEL_BUFFER_SIZE", "-1"}},
       "telemetry.channel_buffer_size must be 0 or more, got -1" +
           fromEnv("TELEMETRY_CHANNEL_BUFFER_SIZE")},
      {"queue of 0",
       "",
       {{"TELEMETRY_CHANNEL_BUFFER_SIZE", "0"}},
       "",
       [](const AppConfig& c) { return c.Telemetry.ChannelBufferSize == 0; }},
      {"company AWS",
       "",
       {{"NAMESPACE_COMPANY", "AWS"}},
       "namespace.company must not be \"AWS\" or begin with \"AWS/\", got \"AWS\"" + kAwsReason +
           fromEnv("NAMESPACE_COMPANY")},
      {"company AWS/Lambda in the file",
       "namespace:\n  company: AWS/Lambda\n",
       {},
       "namespace.company must not be \"AWS\" or begin with \"AWS/\", got \"AWS/Lambda\"" +
           kAwsReason + " (from {file}; the environment variable NAMESPACE_COMPANY overrides it)"},
      {"companies that only look like AWS",
       "namespace:\n  company: AWSome\n",
       {{"NAMESPACE_NAME", "AWS"}},
       "",
       [](const AppConfig& c) {
         return c.NameSpace.Company == "AWSome" && c.NameSpace.Name == "AWS";
       }},
      {"octal port",
       "",
       {{"LISTENER_PORT", "04323"}},
       "",
       [](const AppConfig& c) { return c.Listener.Port == 2259; }},
      {"every mistake at once, in field order",
       "",
       {{"LISTENER_PORT", "0"},
        {"TELEMETRY_CHANNEL_BUFFER_SIZE", "-5"},
        {"NAMESPACE_COMPANY", "AWS"}},
       "listener.port must be between 1 and 65535, got 0" + fromEnv("LISTENER_PORT") +
           "\ntelemetry.channel_buffer_size must be 0 or more, got -5" +
           fromEnv("TELEMETRY_CHANNEL_BUFFER_SIZE") +
           "\nnamespace.company must not be \"AWS\" or begin with \"AWS/\", got \"AWS\"" +
           kAwsReason + fromEnv("NAMESPACE_COMPANY")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto loaded = loadWith(c.yaml, c.env);
    if (c.error.empty()) {
      ASSERT_TRUE(loaded.status) << loaded.status.error().message();
      EXPECT_TRUE(c.holds(loaded.config));
      continue;
    }
    ASSERT_FALSE(loaded.status);
    std::string error = c.error;
    if (const auto at = error.find("{file}"); at != std::string::npos) {
      error.replace(at, 6, loaded.path);
    }
    EXPECT_EQ(loaded.status.error().message(), std::string(kDecodeFailed) + error);
  }
}

// A file that does not parse is still not used at all, but the load says which file it was and
// where the reader stopped, so that a value in it that would be refused does not go unnoticed.
TEST(LoadConfig, UnusableFileIsReportedWithLineAndColumn) {
  struct Case {
    const char* yaml;
    std::string problem;  // empty: the file is used
  } cases[] = {
      {"listener:\n\tport: 70000\n",
       "not valid YAML: line 2, column 6: illegal map value (a tab in the indentation: YAML "
       "indents with blanks only)"},
      {"listener:\n  port: 70000\n port: 1\n", "not valid YAML: line 3, column 2: "},
      {"listener: {port: 9000\n", "not valid YAML: line 2, column 1: "},
      {"listener:\n  port: 9000\n  port: 9001\n",
       "not valid YAML: line 3, column 3: key \"port\" repeated in one mapping"},
      {"listener:\n  port: 9000\nnamespace:\n  name: !!int abc\n",
       "not valid YAML: line 4, column 9: \"abc\" is not a valid !!int"},
      {"listener:\n  port: &p {a: *p}\n",
       "not valid YAML: line 2, column 9: the value of listener.port nests or repeats through "
       "aliases beyond what a setting can be"},
      {"listener:\n  port: 9000\n", ""},
      {"- listener\n", ""},  // valid YAML without the sections: used, nothing in it applies
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    const auto loaded = loadWith(c.yaml);
    ASSERT_TRUE(loaded.status) << loaded.status.error().message();
    ASSERT_TRUE(loaded.file.path);
    EXPECT_EQ(loaded.file.path->string(), loaded.path);
    if (c.problem.empty()) {
      EXPECT_FALSE(loaded.file.problem) << *loaded.file.problem;
      continue;
    }
    ASSERT_TRUE(loaded.file.problem);
    EXPECT_THAT(*loaded.file.problem, ::testing::StartsWith(c.problem));
    EXPECT_GT(loaded.file.problem->size(), c.problem.size() - 1) << "the reader's own message";
    EXPECT_EQ(loaded.config.Listener.Port, 4323) << "no value of the file is used";
  }
}

TEST(LoadConfig, MetadataRequiredIsABoolean) {
  struct Case {
    const char* yamlValue;  // `metadata_required: <yamlValue>`; nullptr: use envValue
    const char* envValue;
    std::optional<bool> expected;  // nullopt: refused with `error`
    std::string error = "";
  } cases[] = {
      {"false", nullptr, false},
      {"true", nullptr, true},
      {"0", nullptr, false},
      {"\"F\"", nullptr, false},
      {nullptr, "false", false},
      {nullptr, "FALSE", false},
      {nullptr, "0", false},
      {nullptr, "t", true},
      {nullptr, "True", true},
      {nullptr, "no", std::nullopt,
       "cannot parse 'startup.metadata_required' as bool: strconv.ParseBool: parsing \"no\": "
       "invalid syntax" +
           fromEnv("STARTUP_METADATA_REQUIRED")},
      {"[true]", nullptr, std::nullopt,
       "'startup.metadata_required' expected type 'bool', got unconvertible type "
       "'[]interface {}', value: '[true]'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yamlValue ? c.yamlValue : c.envValue);
    Env env;
    std::string file;
    if (c.yamlValue) {
      file = std::string("startup:\n  metadata_required: ") + c.yamlValue + "\n";
    } else {
      env["STARTUP_METADATA_REQUIRED"] = c.envValue;
    }
    const auto loaded = loadWith(file, env);
    if (c.expected) {
      ASSERT_TRUE(loaded.status) << loaded.status.error().message();
      EXPECT_EQ(loaded.config.Startup.MetadataRequired, *c.expected);
    } else {
      ASSERT_FALSE(loaded.status);
      EXPECT_THAT(loaded.status.error().message(),
                  ::testing::StartsWith(std::string(kDecodeFailed) + c.error));
    }
  }
}

// The one list of settings serves the help text and the start-up line: every setting with its
// variable, default and accepted values, and its value as loaded.
TEST(LoadConfig, SettingsDescribeThemselves) {
  const auto described = describeSettings();
  const auto loaded = loadWith("namespace:\n  company: Acme\n",
                               {{"STARTUP_METADATA_REQUIRED", "false"}, {"LISTENER_PORT", "9000"}});
  ASSERT_TRUE(loaded.status) << loaded.status.error().message();
  const auto effective = effectiveSettings(loaded.config);
  ASSERT_EQ(described.size(), effective.size());
  std::map<std::string, std::string, std::less<>> table;
  for (std::size_t i = 0; i < described.size(); ++i) {
    const auto& d = described[i];
    EXPECT_EQ(d.key, effective[i].first);
    EXPECT_FALSE(d.meaning.empty()) << d.key;
    table[std::string(d.key)] = d.variable + " " + d.defaultValue + " " + d.accepted;
  }
  EXPECT_EQ(table["listener.port"], "LISTENER_PORT 4323 1..65535");
  EXPECT_EQ(table["telemetry.channel_buffer_size"], "TELEMETRY_CHANNEL_BUFFER_SIZE 100 0 or more");
  EXPECT_EQ(table["telemetry.buffer_timeout_ms"], "TELEMETRY_BUFFER_TIMEOUT_MS 25 25..30000");
  EXPECT_EQ(table["publish.budget_ms"], "PUBLISH_BUDGET_MS 1500 100..30000");
  EXPECT_EQ(table["shutdown.report_wait_ms"], "SHUTDOWN_REPORT_WAIT_MS 300 0..1500");
  EXPECT_EQ(table["startup.metadata_required"], "STARTUP_METADATA_REQUIRED true true or false");
  EXPECT_EQ(table["startup.concurrency_lookup"], "STARTUP_CONCURRENCY_LOOKUP true true or false");
  EXPECT_THAT(table["namespace.company"], ::testing::StartsWith("NAMESPACE_COMPANY Halvorix "));
  EXPECT_EQ(table["publish.mode"], "PUBLISH_MODE sync sync, deferred or emf");
  EXPECT_EQ(table["publish.flush_interval_ms"], "PUBLISH_FLUSH_INTERVAL_MS 10000 0..600000");
  EXPECT_EQ(table.size(), 11U);

  const std::vector<std::pair<std::string_view, SettingValue>> want = {
      {"listener.port", std::int64_t{9000}},
      {"telemetry.channel_buffer_size", std::int64_t{100}},
      {"telemetry.buffer_timeout_ms", std::int64_t{25}},
      {"namespace.company", std::string("Acme")},
      {"namespace.name", std::string("lambda")},
      {"publish.budget_ms", std::int64_t{1500}},
      {"shutdown.report_wait_ms", std::int64_t{300}},
      {"startup.metadata_required", false},
      {"startup.concurrency_lookup", true},
      {"publish.mode", std::string("sync")},
      {"publish.flush_interval_ms", std::int64_t{10000}},
  };
  EXPECT_EQ(effective, want);
}

// Settings with a range: the Telemetry API takes 25 to 30000 ms of buffering, anything else
// would only fail the subscription later; a publishing budget outside 100 to 30000 ms would
// leave no time for a request or bound nothing.
TEST(LoadConfig, MillisecondSettingsWithinTheirRanges) {
  struct Case {
    std::string yaml;
    Env env;
    std::optional<std::int64_t> value;  // nullopt: the load fails
    std::string error;
  };
  const auto bufferTimeout = [](const AppConfig& c) { return c.Telemetry.BufferTimeoutMs; };
  const auto publishBudget = [](const AppConfig& c) { return c.Publish.BudgetMs; };
  const auto flushInterval = [](const AppConfig& c) { return c.Publish.FlushIntervalMs; };
  const std::string kPrefix = "decoding failed due to the following error(s):\n\n";
  const std::vector<std::pair<std::int64_t (*)(const AppConfig&), std::vector<Case>>> settings = {
      {+bufferTimeout,
       {
           {"telemetry:\n  buffer_timeout_ms: 25\n", {}, 25, ""},
           {"telemetry:\n  buffer_timeout_ms: 30000\n", {}, 30000, ""},
           {"telemetry:\n  buffer_timeout_ms: 1000\n",
            {{"TELEMETRY_BUFFER_TIMEOUT_MS", "100"}},
            100,
            ""},
           {"",
            {{"TELEMETRY_BUFFER_TIMEOUT_MS", "24"}},
            std::nullopt,
            "telemetry.buffer_timeout_ms must be between 25 and 30000, got 24"},
           {"telemetry:\n  buffer_timeout_ms: 30001\n",
            {},
            std::nullopt,
            "telemetry.buffer_timeout_ms must be between 25 and 30000, got 30001"},
           {"",
            {{"TELEMETRY_BUFFER_TIMEOUT_MS", "-1"}},
            std::nullopt,
            "telemetry.buffer_timeout_ms must be between 25 and 30000, got -1"},
           {"",
            {{"TELEMETRY_BUFFER_TIMEOUT_MS", "soon"}},
            std::nullopt,
            "cannot parse 'telemetry.buffer_timeout_ms' as int"},
       }},
      {+publishBudget,
       {
           {"publish:\n  budget_ms: 100\n", {}, 100, ""},
           {"publish:\n  budget_ms: 30000\n", {{"PUBLISH_BUDGET_MS", ""}}, 30000, ""},
           {"publish:\n  budget_ms: 100\n", {{"PUBLISH_BUDGET_MS", "250"}}, 250, ""},
           {"",
            {{"PUBLISH_BUDGET_MS", "0"}},
            std::nullopt,
            "publish.budget_ms must be between 100 and 30000, got 0"},
           {"publish:\n  budget_ms: 30001\n",
            {},
            std::nullopt,
            "publish.budget_ms must be between 100 and 30000, got 30001"},
           {"",
            {{"PUBLISH_BUDGET_MS", "1.5s"}},
            std::nullopt,
            "cannot parse 'publish.budget_ms' as int"},
       }},
      {+flushInterval,
       {
           {"", {}, 10000, ""},
           {"publish:\n  flush_interval_ms: 0\n", {}, 0, ""},
           {"", {{"PUBLISH_FLUSH_INTERVAL_MS", "600000"}}, 600000, ""},
           {"publish:\n  flush_interval_ms: 600001\n",
            {},
            std::nullopt,
            "publish.flush_interval_ms must be between 0 and 600000, got 600001"},
       }},
  };
  for (const auto& [field, cases] : settings) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.yaml + (c.env.empty() ? "" : c.env.begin()->second));
      const auto loaded = loadWith(c.yaml, c.env);
      if (c.value) {
        ASSERT_TRUE(loaded.status) << loaded.status.error().message();
        EXPECT_EQ(field(loaded.config), *c.value);
      } else {
        ASSERT_FALSE(loaded.status);
        EXPECT_THAT(loaded.status.error().message(), ::testing::StartsWith(kPrefix + c.error));
      }
    }
  }
}

TEST(LoadConfig, PublishModeIsOneOfThree) {
  const std::string kPrefix = "decoding failed due to the following error(s):\n\n";
  EXPECT_EQ(loadWith("", {}).config.Publish.Mode, "sync");
  EXPECT_EQ(loadWith("publish:\n  mode: emf\n", {}).config.Publish.Mode, "emf");
  EXPECT_EQ(loadWith("publish:\n  mode: emf\n", {{"PUBLISH_MODE", "deferred"}}).config.Publish.Mode,
            "deferred");
  // Listed among the other failures, in field order.
  const auto bad = loadWith("publish:\n  mode: Deferred\n", {{"PUBLISH_BUDGET_MS", "1"}});
  ASSERT_FALSE(bad.status);
  EXPECT_EQ(bad.status.error().message(),
            kPrefix +
                "publish.budget_ms must be between 100 and 30000, got 1 (from the environment "
                "variable PUBLISH_BUDGET_MS)\n"
                "publish.mode must be one of sync, deferred, emf, got \"Deferred\" (from " +
                bad.path + "; the environment variable PUBLISH_MODE overrides it)");
}

TEST(LoadConfig, EnvironmentOverFileOverDefault) {
  const std::string file =
      "listener:\n  port: 9000\ntelemetry:\n  channel_buffer_size: 7\n"
      "namespace:\n  company: FileCo\n  name: ~\n";
  struct Case {
    const char* name;
    Env env;
    std::int64_t port;
    std::int64_t buffer;
    std::string company;
    std::string nsName;
  } cases[] = {
      {"file values, null falls back to default", {}, 9000, 7, "FileCo", "lambda"},
      {"environment wins",
       {{"LISTENER_PORT", "8080"},
        {"TELEMETRY_CHANNEL_BUFFER_SIZE", "3"},
        {"NAMESPACE_COMPANY", "EnvCo"},
        {"NAMESPACE_NAME", "envname"}},
       8080,
       3,
       "EnvCo",
       "envname"},
      {"set but empty counts as unset",
       {{"LISTENER_PORT", ""}, {"NAMESPACE_COMPANY", ""}, {"NAMESPACE_NAME", ""}},
       9000,
       7,
       "FileCo",
       "lambda"},
      {"lower-case variable names are not ours",
       {{"listener_port", "1"}},
       9000,
       7,
       "FileCo",
       "lambda"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto loaded = loadWith(file, c.env);
    ASSERT_TRUE(loaded.status) << loaded.status.error().message();
    EXPECT_EQ(loaded.config.Listener.Port, c.port);
    EXPECT_EQ(loaded.config.Telemetry.ChannelBufferSize, c.buffer);
    EXPECT_EQ(loaded.config.NameSpace.Company, c.company);
    EXPECT_EQ(loaded.config.NameSpace.Name, c.nsName);
  }
}

TEST(LoadConfig, FileSearchTakesFirstExistingNonDirectory) {
  const auto port = [](int p) { return "listener:\n  port: " + std::to_string(p) + "\n"; };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> dirs;
    std::int64_t expected;
  } cases[] = {
      {"invalid config.json beats config.yaml, no file values",
       {{"config.json", "{ \"listener\": [ 1,"}, {"config.yaml", port(9001)}},
       {},
       4323},
      {"json content is read as YAML",
       {{"config.json", R"({"listener": {"port": 9002}})"}},
       {},
       9002},
      {"directory named config.json is skipped",
       {{"config.yaml", port(9003)}},
       {"config.json"},
       9003},
      {"toml before yaml", {{"config.toml", port(9004)}, {"config.yaml", port(1)}}, {}, 9004},
      {"yml after yaml", {{"config.yml", port(1)}, {"config.yaml", port(9005)}}, {}, 9005},
      {"ini before bare name", {{"config.ini", port(9006)}, {"config", port(1)}}, {}, 9006},
      {"bare name last", {{"config", port(9007)}, {"settings.yaml", port(1)}}, {}, 9007},
      {"other names are not searched",
       {{"Config.yaml", port(1)}, {"config.yaml.bak", port(1)}},
       {},
       4323},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [name, content] : c.files)
      dir.write(name, content);
    for (const auto& name : c.dirs)
      fs::create_directory(dir.path() / name);
    AppConfig config;
    const auto status = loadConfigInto(config, lookupIn({}), dir.path());
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(config.Listener.Port, c.expected);
  }
}

TEST(LoadConfig, UnusableFileContentGivesNoFileValues) {
  const char* contents[] = {
      "listener: {port: 9000\n",                                   // syntax error
      "listener:\n  port: 9000\n  port: 9001\n",                   // key repeated
      "- listener\n- port\n",                                      // not a mapping
      "listener:\n  port: 9000\nnamespace:\n  name: !!int abc\n",  // contradicts its tag
      "",                                                          // empty
  };
  for (const char* content : contents) {
    SCOPED_TRACE(content);
    TempDir dir;
    dir.write("config.yaml", content);
    AppConfig config;
    const auto status = loadConfigInto(config, lookupIn({}), dir.path());
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(config.Listener.Port, 4323);
    EXPECT_EQ(config.NameSpace.Name, "lambda");
  }
}

TEST(LoadConfig, KeysMatchWithoutCaseAndExtraKeysAreIgnored) {
  const auto loaded = loadWith(
      "Listener:\n  Port: 9100\n  extra: [1, 2]\nTELEMETRY:\n  Channel_Buffer_Size: 5\n"
      "namespace: {Company: Acme}\nunknown:\n  nested: {a: 1}\ntelemetry2: 3\n");
  ASSERT_TRUE(loaded.status) << loaded.status.error().message();
  EXPECT_EQ(loaded.config.Listener.Port, 9100);
  EXPECT_EQ(loaded.config.Telemetry.ChannelBufferSize, 5);
  EXPECT_EQ(loaded.config.NameSpace.Company, "Acme");
  EXPECT_EQ(loaded.config.NameSpace.Name, "lambda");
}

TEST(LoadConfig, SectionThatIsNotAMappingLeavesDefaults) {
  const auto loaded = loadWith("listener: 9000\nnamespace:\n  company: Acme\n");
  ASSERT_TRUE(loaded.status) << loaded.status.error().message();
  EXPECT_EQ(loaded.config.Listener.Port, 4323);
  EXPECT_EQ(loaded.config.NameSpace.Company, "Acme");
}

// Weak typing into an integer setting, from the file (YAML-typed) and the environment (text).
// The queue's capacity takes 0 or more: a negative result shows in the range error.
TEST(LoadConfig, WeakTypingIntoInteger) {
  struct Case {
    const char* yamlValue;  // written as `port: <yamlValue>`; nullptr: use envValue
    const char* envValue;
    std::int64_t expected;
  } cases[] = {
      {"9000", nullptr, 9000},
      {"0x1F", nullptr, 31},  // plain scalars resolve to integers by the core schema
      {"0o17", nullptr, 15},
      {"017", nullptr, 15},
      {"-0b101", nullptr, -5},
      {"1_000", nullptr, 1000},
      {"1.9", nullptr, 1},  // floating-point: truncated toward zero
      {"-1.9", nullptr, -1},
      {"1e3", nullptr, 1000},
      {".5", nullptr, 0},
      {"true", nullptr, 1},
      {"False", nullptr, 0},
      {"\"0x1F\"", nullptr, 31},  // quoted: text, read as an integer literal
      {"'017'", nullptr, 15},
      {"\"\"", nullptr, 0},  // empty text counts as 0
      {"\"-9223372036854775808\"", nullptr, INT64_MIN},
      {nullptr, "0x1F", 31},
      {nullptr, "0X1f", 31},
      {nullptr, "0o17", 15},
      {nullptr, "017", 15},
      {nullptr, "0b101", 5},
      {nullptr, "+5", 5},
      {nullptr, "-12", -12},
      {nullptr, "0", 0},
      {nullptr, "0x_1F", 31},
      {nullptr, "1_000", 1000},
      {nullptr, "9223372036854775807", INT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yamlValue ? c.yamlValue : c.envValue);
    Env env;
    std::string file;
    if (c.yamlValue) {
      file = std::string("telemetry:\n  channel_buffer_size: ") + c.yamlValue + "\n";
    } else {
      env["TELEMETRY_CHANNEL_BUFFER_SIZE"] = c.envValue;
    }
    const auto loaded = loadWith(file, env);
    if (c.expected < 0) {
      ASSERT_FALSE(loaded.status);
      EXPECT_THAT(
          loaded.status.error().message(),
          ::testing::HasSubstr("must be 0 or more, got " + std::to_string(c.expected) + " (from "));
      continue;
    }
    ASSERT_TRUE(loaded.status) << loaded.status.error().message();
    EXPECT_EQ(loaded.config.Telemetry.ChannelBufferSize, c.expected);
  }
}

TEST(LoadConfig, WeakTypingIntoText) {
  struct Case {
    const char* yamlValue;
    const char* expected;
  } cases[] = {
      {"Acme", "Acme"},
      {"42", "42"},
      {"0x1F", "31"},
      {"\"0x1F\"", "0x1F"},
      {"'007'", "007"},
      {"18446744073709551615", "18446744073709551615"},
      {"1.5", "1.5"},
      {"-0.25", "-0.25"},
      {"1e21", "1000000000000000000000"},
      {"1.0", "1"},
      {".inf", "+Inf"},
      {"true", "1"},
      {"false", "0"},
      {"yes", "yes"},
      {"2001-12-14", "2001-12-14"},
      {"1e400", "1e400"},  // beyond double: stays text
      {"|\n    two\n    lines", "two\nlines\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yamlValue);
    const auto loaded = loadWith(std::string("namespace:\n  company: ") + c.yamlValue + "\n");
    ASSERT_TRUE(loaded.status) << loaded.status.error().message();
    EXPECT_EQ(loaded.config.NameSpace.Company, c.expected);
  }
}

TEST(LoadConfig, FieldErrors) {
  // Each error ends with where the value came from and the variable that sets the setting.
  struct Case {
    const char* file;
    Env env;
    std::string fieldError;
  } cases[] = {
      {"",
       {{"LISTENER_PORT", "abc"}},
       "cannot parse 'listener.port' as int: strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"",
       {{"TELEMETRY_CHANNEL_BUFFER_SIZE", "9223372036854775808"}},
       "cannot parse 'telemetry.channel_buffer_size' as int: strconv.ParseInt: parsing "
       "\"9223372036854775808\": value out of range"},
      {"",
       {{"LISTENER_PORT", "-0x8000000000000001"}},
       "cannot parse 'listener.port' as int: strconv.ParseInt: parsing "
       "\"-0x8000000000000001\": value out of range"},
      {"",
       {{"LISTENER_PORT", "08"}},
       "cannot parse 'listener.port' as int: strconv.ParseInt: parsing \"08\": invalid syntax"},
      {"",
       {{"LISTENER_PORT", "1__0"}},
       "cannot parse 'listener.port' as int: strconv.ParseInt: parsing \"1__0\": invalid syntax"},
      {"",
       {{"LISTENER_PORT", "1.5"}},
       "cannot parse 'listener.port' as int: strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      {"",
       {{"LISTENER_PORT", " 80"}},
       "cannot parse 'listener.port' as int: strconv.ParseInt: parsing \" 80\": invalid syntax"},
      {"",
       {{"LISTENER_PORT", "8\"0\n"}},
       "cannot parse 'listener.port' as int: strconv.ParseInt: parsing \"8\\\"0\\n\": invalid "
       "syntax"},
      {"listener:\n  port: [1, 2]\n",
       {},
       "'listener.port' expected type 'int64', got unconvertible type '[]interface {}', value: "
       "'[1 2]'"},
      {"namespace:\n  company: {b: [x, 1.5e-7], A: ~}\n",
       {},
       "'namespace.company' expected type 'string', got unconvertible type 'map[string]interface "
       "{}', value: 'map[a:<nil> b:[x 1.5e-07]]'"},
      {"listener:\n  port: 1e30\n", {}, "cannot parse 'listener.port', 1e+30 overflows int64"},
      {"listener:\n  port: .nan\n", {}, "cannot parse 'listener.port', NaN overflows int64"},
      {"listener:\n  port: 9223372036854775808\n",
       {},
       "cannot parse 'listener.port', 9223372036854775808 overflows int64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fieldError);
    const auto loaded = loadWith(c.file, c.env);
    ASSERT_FALSE(loaded.status);
    const auto key = c.fieldError.substr(c.fieldError.find('\'') + 1);
    std::string variable = key.substr(0, key.find('\''));
    std::ranges::transform(variable, variable.begin(), [](char ch) {
      return ch == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    });
    EXPECT_EQ(loaded.status.error().message(),
              std::string(kDecodeFailed) + c.fieldError +
                  (c.env.empty() ? fromFile(loaded, variable) : fromEnv(variable)));
  }
}

TEST(LoadConfig, AllFieldErrorsInFieldOrderWhileGoodFieldsAreStored) {
  TempDir dir;
  dir.write("config.yaml",
            "namespace:\n  name: [a]\n  company: Acme\ntelemetry:\n  channel_buffer_size: 7\n");
  const Env env = {{"LISTENER_PORT", "abc"}};
  AppConfig config;
  config.Listener.Port = 1;  // a failed field is left as it was
  const auto status = loadConfigInto(config, lookupIn(env), dir.path());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            std::string(kDecodeFailed) +
                "cannot parse 'listener.port' as int: strconv.ParseInt: parsing \"abc\": invalid "
                "syntax (from the environment variable LISTENER_PORT)\n"
                "'namespace.name' expected type 'string', got unconvertible type '[]interface {}', "
                "value: '[a]' (from " +
                (dir.path() / "config.yaml").string() +
                "; the environment variable NAMESPACE_NAME overrides it)");
  EXPECT_EQ(config.Listener.Port, 1);
  EXPECT_EQ(config.Telemetry.ChannelBufferSize, 7);
  EXPECT_EQ(config.NameSpace.Company, "Acme");
}

// LoadConfig() itself: the host's environment and the working directory at the call.
TEST(LoadConfig, ReadsHostEnvironmentAndWorkingDirectory) {
  TempDir dir;
  dir.write("config", "listener:\n  port: 9500\nnamespace:\n  company: FromFile\n");
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  const auto status = LoadConfig(Host::withEnv({{"NAMESPACE_NAME", "fromenv"}}));
  fs::current_path(previous);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(C.Listener.Port, 9500);
  EXPECT_EQ(C.Telemetry.ChannelBufferSize, 100);
  EXPECT_EQ(C.NameSpace.Company, "FromFile");
  EXPECT_EQ(C.NameSpace.Name, "fromenv");
}

// Documents built to make a reader work without bound: alias bombs, aliases that refer to
// themselves, alias chains nested deeper than any parser allows, very wide mappings. Each is
// read in bounded work. Keys the configuration does not read cost one pass at most; a setting
// whose value expands beyond the bound makes the file unusable, as invalid YAML does. The
// rules for the rest of the file (a repeated key anywhere makes it unusable) stay.
struct HostileDocument {
  const char* name;
  std::string yaml;
  std::int64_t port;
  std::string company;
};

std::string repeated(std::string_view text, int times) {
  std::string out;
  out.reserve(text.size() * static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i)
    out += text;
  return out;
}

// "l0: &l0 [lol, ...]" and then levels whose nine items each name the level before: the last
// level stands for 9^levels scalars.
std::string aliasBomb(int levels) {
  std::string doc = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i < levels; ++i) {
    const std::string prev = "*l" + std::to_string(i - 1);
    doc += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [" + prev;
    for (int j = 0; j < 8; ++j)
      doc += ", " + prev;
    doc += "]\n";
  }
  return doc;
}

// "c0: &c0 [0]", "c1: &c1 [*c0]", ...: the last anchor nests `links` lists through aliases.
std::string aliasChain(int links) {
  std::string doc = "c0: &c0 [0]\n";
  for (int i = 1; i < links; ++i) {
    doc += "c" + std::to_string(i) + ": &c" + std::to_string(i) + " [*c" + std::to_string(i - 1) +
           "]\n";
  }
  return doc;
}

std::string wideMapping(int keys) {
  std::string doc = "wide: {";
  for (int i = 0; i < keys; ++i)
    doc += (i == 0 ? "k" : ", k") + std::to_string(i) + ": " + std::to_string(i);
  return doc + "}\n";
}

const std::string kSettings = "listener:\n  port: 9000\nnamespace:\n  company: Acme\n";

class HostileDocuments : public testing::TestWithParam<HostileDocument> {};

TEST_P(HostileDocuments, AreReadInBoundedWork) {
  const auto& c = GetParam();
  const auto loaded = loadWith(c.yaml);
  ASSERT_TRUE(loaded.status) << loaded.status.error().message();
  EXPECT_EQ(loaded.config.Listener.Port, c.port);
  EXPECT_EQ(loaded.config.NameSpace.Company, c.company);
}

INSTANTIATE_TEST_SUITE_P(
    LoadConfig, HostileDocuments,
    testing::Values(
        HostileDocument{"AliasBombBesideTheSettings", aliasBomb(7) + kSettings, 9000, "Acme"},
        HostileDocument{"AliasBombUnderASetting",
                        aliasBomb(7) + "listener:\n  port: *l6\nnamespace:\n  company: Acme\n",
                        4323, "Halvorix"},
        HostileDocument{"SelfReferenceBesideTheSettings", "loop: &loop [a, *loop]\n" + kSettings,
                        9000, "Acme"},
        HostileDocument{"SelfReferenceUnderASetting",
                        "listener:\n  port: &p {a: *p}\nnamespace:\n  company: Acme\n", 4323,
                        "Halvorix"},
        HostileDocument{"AliasChainBesideTheSettings", aliasChain(100000) + kSettings, 9000,
                        "Acme"},
        HostileDocument{
            "AliasChainUnderASetting",
            aliasChain(100000) + "listener:\n  port: *c99999\nnamespace:\n  company: Acme\n", 4323,
            "Halvorix"},
        HostileDocument{"NestingBeyondTheParsersBound",
                        kSettings + "deep: " + repeated("[", 100000) + repeated("]", 100000) + "\n",
                        4323, "Halvorix"},
        HostileDocument{"WideMappingBesideTheSettings", wideMapping(100000) + kSettings, 9000,
                        "Acme"},
        HostileDocument{"KeyRepeatedInASectionNotRead", kSettings + "other:\n  a: 1\n  a: 2\n",
                        4323, "Halvorix"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ovra::config
