#include "config/yaml_reader.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <string_view>
#include <system_error>

#include "common/strings.hpp"
#include "config/int_literal.hpp"

namespace ovra::config {
namespace {

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";
constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

template <std::size_t N>
bool oneOf(std::string_view s, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

// [-+]? ( \.[0-9]+ | [0-9]+(\.[0-9]*)? ) ([eE][-+]?[0-9]+)?
bool hasFloatSyntax(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && isDigit(s[i]))
      ++i;
    return i > start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  } else {
    if (!digits()) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// A decimal floating-point literal of hasFloatSyntax(). Overflow fails (the scalar is then
// text); underflow gives the nearest value toward zero.
std::optional<double> parseFloat(std::string_view s) {
  if (!hasFloatSyntax(s)) return std::nullopt;
  std::string_view digits = s;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc{} && end == digits.data() + digits.size()) return v;
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // from_chars leaves the value unset on underflow as on overflow; strtod tells them apart.
  const std::string copy(digits);
  v = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(v)) return std::nullopt;
  return v;
}

// Resolves an untagged plain scalar by the core schema.
Value resolvePlain(const std::string& s) {
  static constexpr std::array<std::string_view, 5> kNull = {"", "~", "null", "Null", "NULL"};
  static constexpr std::array<std::string_view, 3> kTrue = {"true", "True", "TRUE"};
  static constexpr std::array<std::string_view, 3> kFalse = {"false", "False", "FALSE"};
  static constexpr std::array<std::string_view, 3> kNan = {".nan", ".NaN", ".NAN"};
  static constexpr std::array<std::string_view, 6> kInf = {".inf",  ".Inf",  ".INF",
                                                           "+.inf", "+.Inf", "+.INF"};
  static constexpr std::array<std::string_view, 3> kNegInf = {"-.inf", "-.Inf", "-.INF"};
  if (oneOf(s, kNull)) return {};
  if (oneOf(s, kTrue)) return {true};
  if (oneOf(s, kFalse)) return {false};
  if (oneOf(s, kNan)) return {std::numeric_limits<double>::quiet_NaN()};
  if (oneOf(s, kInf)) return {std::numeric_limits<double>::infinity()};
  if (oneOf(s, kNegInf)) return {-std::numeric_limits<double>::infinity()};

  const char first = s[0];
  if (first == '.') {
    if (const auto f = parseFloat(s)) return {*f};
  } else if (isDigit(first) || first == '+' || first == '-') {
    std::string plain = s;
    std::erase(plain, '_');
    if (const auto i = parseIntLiteral(plain)) return {*i};
    if (const auto u = parseUintLiteral(plain)) return {*u};
    if (const auto f = parseFloat(plain)) return {*f};
  }
  return {s};
}

// Whether a resolved scalar is of the kind its explicit core-schema tag names; an integer
// also serves as a float and is turned into one.
bool fitsTag(Value& v, std::string_view tag) {
  const bool integer =
      std::holds_alternative<std::int64_t>(v.data) || std::holds_alternative<std::uint64_t>(v.data);
  if (tag == kIntTag) return integer;
  if (tag == kBoolTag) return std::holds_alternative<bool>(v.data);
  if (tag == kNullTag) return v.isNull();
  if (tag != kFloatTag) return false;
  if (const auto* i = std::get_if<std::int64_t>(&v.data)) v.data = static_cast<double>(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&v.data)) v.data = static_cast<double>(*u);
  return std::holds_alternative<double>(v.data);
}

std::optional<Value> convert(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null: return Value{};
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      const std::string& text = node.Scalar();
      if (tag == "?") return resolvePlain(text);
      if (tag == kIntTag || tag == kFloatTag || tag == kBoolTag || tag == kNullTag) {
        Value v = resolvePlain(text);
        if (!fitsTag(v, tag)) return std::nullopt;
        return v;
      }
      // Quoted and block scalars ("!"), !!str, and tags without a core-schema meaning.
      return Value{text};
    }
    case YAML::NodeType::Sequence: {
      ValueList list;
      list.reserve(node.size());
      for (const auto& item : node) {
        auto v = convert(item);
        if (!v) return std::nullopt;
        list.push_back(std::move(*v));
      }
      return Value{std::move(list)};
    }
    case YAML::NodeType::Map: {
      ValueMap map;
      std::set<std::string> seen;
      for (const auto& entry : node) {
        std::string key;
        if (entry.first.IsScalar()) {
          key = entry.first.Scalar();
          if (!seen.insert(key).second) return std::nullopt;  // key repeated
        } else if (!entry.first.IsNull()) {
          return std::nullopt;  // a list or mapping as key
        }
        auto v = convert(entry.second);
        if (!v) return std::nullopt;
        key = toLowerAscii(key);
        auto same =
            std::find_if(map.begin(), map.end(), [&](const auto& e) { return e.first == key; });
        if (same != map.end()) {
          same->second = std::move(*v);
        } else {
          map.emplace_back(std::move(key), std::move(*v));
        }
      }
      return Value{std::move(map)};
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Value> readYaml(const std::string& text) {
  try {
    return convert(YAML::Load(text));
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

}  // namespace ovra::config
