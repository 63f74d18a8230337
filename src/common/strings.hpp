#pragma once

#include <algorithm>
#include <string>
#include <string_view>

// ASCII letter-case helpers. Protocol names (HTTP headers, JSON keys, log levels) are ASCII, and
// these never depend on the C locale.
namespace ovra {

constexpr char toLowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string toLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = toLowerAscii(c);
  return out;
}

constexpr bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (toLowerAscii(a[i]) != toLowerAscii(b[i])) return false;
  }
  return true;
}

inline bool containsIgnoreCase(std::string_view text, std::string_view word) {
  return std::ranges::search(text, word, [](char a, char b) {
           return toLowerAscii(a) == toLowerAscii(b);
         }).begin() != text.end();
}

}  // namespace ovra
