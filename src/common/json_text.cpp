#include "common/json_text.hpp"

#include <cstdint>
#include <cstring>

namespace ovra::json {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the valid UTF-8 sequence that starts at text[i], or 0 when none does. The
// second byte's range rules out overlong forms, surrogates and code points above U+10FFFF.
std::size_t sequenceAt(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (text.size() - i < n) return 0;
  const auto b1 = static_cast<unsigned char>(text[i + 1]);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return n;
}

// The index of the first byte at which no valid sequence starts, or text.size().
std::size_t firstInvalid(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Eight ASCII bytes at a time: the common case for every text the platform sends.
    if (text.size() - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const std::size_t n = sequenceAt(text, i);
    if (n == 0) return i;
    i += n;
  }
  return i;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the \uXXXX escape at text[i] (the backslash), or -1 when there is none.
int escapedUnitAt(std::string_view text, std::size_t i) {
  if (i >= text.size() || text.size() - i < 6 || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    const int d = hexDigit(text[i + k]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

}  // namespace

bool isValidUtf8(std::string_view text) { return firstInvalid(text) == text.size(); }

void replaceInvalidUtf8(std::string& text) {
  std::size_t i = firstInvalid(text);
  if (i == text.size()) return;
  std::string out(text, 0, i);
  while (i < text.size()) {
    const std::size_t n = sequenceAt(text, i);
    if (n == 0) {
      out.append(kReplacement);
      ++i;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  text = std::move(out);
}

std::optional<std::string> replaceLoneSurrogates(std::string_view text) {
  std::optional<std::string> out;
  std::size_t i = text.find('\\');
  while (i != std::string_view::npos && i + 1 < text.size()) {
    // Every escape is a backslash and one character, or \u and four hex digits.
    const int unit = escapedUnitAt(text, i);
    std::size_t next = unit < 0 ? i + 2 : i + 6;
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      const int low = unit <= 0xDBFF ? escapedUnitAt(text, i + 6) : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        next = i + 12;  // a proper pair
      } else {
        if (!out) out.emplace(text);
        out->replace(i + 2, 4, "fffd");
      }
    }
    i = text.find('\\', next);
  }
  return out;
}

}  // namespace ovra::json
