#include "aws/rest_json.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>

#include "aws/encoding.hpp"

namespace ovra::aws {

namespace {

std::string stringMember(const boost::json::object& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->value().is_string()) return {};
  return std::string(it->value().get_string());
}

}  // namespace

std::string encodePathLabel(std::string_view value) {
  if (!value.empty() && std::ranges::all_of(value, [](char c) { return c == '.'; })) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i)
      out += "%2E";
    return out;
  }
  return percentEncode(value);
}

std::string sanitizeErrorCode(std::string_view code) {
  if (const auto colon = code.find(':'); colon != std::string_view::npos) {
    code = code.substr(0, colon);
  }
  if (const auto hash = code.find('#'); hash != std::string_view::npos) {
    code = code.substr(hash + 1);
  }
  const auto first = code.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = code.find_last_not_of(" \t");
  return std::string(code.substr(first, last - first + 1));
}

ApiError readRestJsonError(const http::Response& response) {
  ApiError error;
  if (auto header = response.header("X-Amzn-ErrorType")) error.code = sanitizeErrorCode(*header);
  boost::system::error_code ec;
  const auto body = boost::json::parse(response.body, ec);
  if (!ec && body.is_object()) {
    const auto& object = body.get_object();
    if (error.code.empty()) {
      auto code = stringMember(object, "__type");
      if (code.empty()) code = stringMember(object, "code");
      error.code = sanitizeErrorCode(code);
    }
    error.message = stringMember(object, "message");
    if (error.message.empty()) error.message = stringMember(object, "Message");
  }
  return error;
}

}  // namespace ovra::aws
