#include "config/config.hpp"

#include <array>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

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

// The configuration file's content; a null value when there is no usable file.
Value readConfigFile(const fs::path& dir) {
  const auto path = findConfigFile(dir);
  if (!path) return {};
  std::ifstream in(*path, std::ios::binary);
  if (!in) return {};
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return {};
  auto doc = readYaml(text);
  return doc ? std::move(*doc) : Value{};
}

// "listener.port" -> "LISTENER_PORT".
std::string envName(std::string_view key) {
  std::string name(key);
  for (char& c : name) {
    c = c == '.' ? '_' : static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  return name;
}

// Resolves one setting: the environment variable when set and not empty, else the file's
// non-null value, else the default.
class Resolver {
 public:
  Resolver(const EnvLookup& env, Value file) : env_(env), file_(std::move(file)) {}

  Value resolve(std::string_view key, Value fallback) const {
    if (auto v = env_(envName(key)); v && !v->empty()) return Value{std::move(*v)};
    const auto dot = key.find('.');
    if (const Value* section = file_.find(key.substr(0, dot))) {
      if (const Value* v = section->find(key.substr(dot + 1)); v && !v->isNull()) return *v;
    }
    return fallback;
  }

 private:
  const EnvLookup& env_;
  Value file_;
};

// The Telemetry API's accepted range of the buffering time-out, and the default: its minimum,
// since the invocation window waits for what the platform holds back.
// https://docs.aws.amazon.com/lambda/latest/dg/telemetry-api.html#telemetry-api-buffering
constexpr std::int64_t kMinBufferTimeoutMs = 25;
constexpr std::int64_t kMaxBufferTimeoutMs = 30000;
constexpr std::int64_t kDefaultBufferTimeoutMs = kMinBufferTimeoutMs;

Result<std::int64_t> inRange(Result<std::int64_t> decoded, std::string_view key, std::int64_t min,
                             std::int64_t max) {
  if (decoded && (*decoded < min || *decoded > max)) {
    return fail(std::string(key) + " must be between " + std::to_string(min) + " and " +
                std::to_string(max) + ", got " + std::to_string(*decoded));
  }
  return decoded;
}

template <class T>
void store(Result<T> decoded, T& field, std::vector<Error>& errors) {
  if (decoded) {
    field = std::move(*decoded);
  } else {
    errors.push_back(std::move(decoded.error()));
  }
}

}  // namespace

Status loadConfigInto(AppConfig& out, const EnvLookup& env, const fs::path& dir) {
  try {
    const Resolver settings(env, readConfigFile(dir));
    std::vector<Error> errors;
    store(decodeInt(settings.resolve("listener.port", Value{std::int64_t{4323}}), "listener.port"),
          out.Listener.Port, errors);
    store(decodeInt(settings.resolve("telemetry.channel_buffer_size", Value{std::int64_t{100}}),
                    "telemetry.channel_buffer_size"),
          out.Telemetry.ChannelBufferSize, errors);
    store(inRange(decodeInt(settings.resolve("telemetry.buffer_timeout_ms",
                                             Value{std::int64_t{kDefaultBufferTimeoutMs}}),
                            "telemetry.buffer_timeout_ms"),
                  "telemetry.buffer_timeout_ms", kMinBufferTimeoutMs, kMaxBufferTimeoutMs),
          out.Telemetry.BufferTimeoutMs, errors);
    store(decodeText(settings.resolve("namespace.company", Value{std::string("Halvorix")}),
                     "namespace.company"),
          out.NameSpace.Company, errors);
    store(decodeText(settings.resolve("namespace.name", Value{std::string("lambda")}),
                     "namespace.name"),
          out.NameSpace.Name, errors);
    if (errors.empty()) return {};
    std::string text = "decoding failed due to the following error(s):\n\n";
    for (std::size_t i = 0; i < errors.size(); ++i) {
      if (i != 0) text += '\n';
      text += errors[i].message();
    }
    return fail(std::move(text));
  } catch (const std::exception& e) {
    return fail(std::string("loading configuration: ") + e.what());
  }
}

Status LoadConfig(const Host& host) {
  std::error_code ec;
  fs::path dir = fs::current_path(ec);
  if (ec) dir = ".";
  return loadConfigInto(C, host.env, dir);
}

}  // namespace ovra::config
