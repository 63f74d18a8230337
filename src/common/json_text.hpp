#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

// Repairs of JSON text that the platform's own clients accept but that Boost.JSON would reject
// or pass through. Go's encoding/json takes invalid UTF-8 and unpaired UTF-16 surrogates in
// strings as U+FFFD instead of failing:
// https://pkg.go.dev/encoding/json#Unmarshal (one U+FFFD per byte that starts no valid
// sequence: https://pkg.go.dev/unicode/utf8#DecodeRune).
namespace ovra::json {

// True when the text is valid UTF-8 (no surrogate code points, no overlong forms).
bool isValidUtf8(std::string_view text);

// True when no byte of the text is above 0x7F: then it is valid UTF-8 at once. Reads whole
// words, the last one overlapping the one before, so that short texts cost a few loads.
inline bool isAscii(std::string_view text) {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::uint64_t bits = 0;
  if (n >= 8) {
    std::uint64_t word;
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      std::memcpy(&word, p + i, 8);
      bits |= word;
    }
    std::memcpy(&word, p + n - 8, 8);
    bits |= word;
  } else if (n >= 4) {
    std::uint32_t head;
    std::uint32_t tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    bits = head | tail;
  } else {
    for (std::size_t i = 0; i < n; ++i)
      bits |= static_cast<unsigned char>(p[i]);
  }
  return (bits & 0x8080808080808080ULL) == 0;
}

// Replaces every byte at which no valid UTF-8 sequence starts with U+FFFD, one replacement per
// such byte, as Go's decoder does (utf8.DecodeRune reports width 1 for any invalid input): a
// truncated sequence such as E2 82 becomes two U+FFFD. Valid text is left byte for byte.
void replaceInvalidUtf8(std::string& text);

// The same, with an inline check first for pure ASCII, which nearly every text is.
inline void repairUtf8(std::string& text) {
  if (!isAscii(text)) replaceInvalidUtf8(text);
}

// The text with every \u escape of a lone UTF-16 surrogate (a high one not followed by a \u
// escape of a low one, or a low one on its own) rewritten to \ufffd, or nothing when it has
// none. The rewrite keeps every byte's offset, so positions in errors stay those of the original.
// A backslash outside a string makes the text invalid there (or earlier) whether rewritten or
// not, so the escapes can be found without knowing where strings begin.
std::optional<std::string> replaceLoneSurrogates(std::string_view text);

}  // namespace ovra::json
