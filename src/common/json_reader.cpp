#include "common/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

namespace ovra::json::detail {

std::string replayPrefix(std::string_view open, bool afterValue) {
  const std::size_t n = std::min(open.size(), kReplayDepth);
  std::string prefix;
  for (const char c : open.substr(open.size() - n))
    prefix.append(c == '[' ? "[" : R"({"":)");
  if (afterValue) prefix.append("null");
  return prefix;
}

OversizedNumber oversizedNumber(std::string_view text, std::size_t from, std::size_t at) {
  // The parser has taken everything before `at` as the start of one number, and what comes
  // before a number ('[', ',', ':' or white space) cannot be part of one; the rest of the
  // number is the exponent's remaining digits.
  const auto inNumber = [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  };
  std::size_t begin = at;
  while (begin > from && inNumber(text[begin - 1]))
    --begin;
  std::size_t end = at;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9')
    ++end;
  const std::string_view number = text.substr(begin, end - begin);

  double value = 0;
  const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) {
    const bool negative = number.front() == '-';
    const std::size_t e = number.find_last_of("eE");
    const bool tiny = e != std::string_view::npos && number[e + 1] == '-';
    if (tiny) {
      value = negative ? -0.0 : 0.0;
    } else {
      value = negative ? -std::numeric_limits<double>::infinity()
                       : std::numeric_limits<double>::infinity();
    }
  }
  return {number, value};
}

}  // namespace ovra::json::detail
