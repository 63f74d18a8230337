#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ovra::aws {

// Percent-encodes every byte except the RFC 3986 unreserved characters (A-Z a-z 0-9 - . _ ~)
// and the characters listed in keep. Hex digits are upper case, as SigV4 requires.
std::string percentEncode(std::string_view text, std::string_view keep = {});
// Appends the encoding of text to out.
void appendPercentEncoded(std::string& out, std::string_view text, std::string_view keep = {});
// Decodes %XX sequences; a '%' that does not start a valid sequence is kept as it is.
std::string percentDecode(std::string_view text);

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest sha256(std::string_view data);
Sha256Digest hmacSha256(std::string_view key, std::string_view data);
std::string hexEncode(const Sha256Digest& digest);
inline std::string sha256Hex(std::string_view data) { return hexEncode(sha256(data)); }

using WallTime = std::chrono::system_clock::time_point;

// "20150830T123600Z", the X-Amz-Date form.
std::string amzDate(WallTime time);
// ISO 8601 in UTC with milliseconds when there are any: "2024-05-01T10:20:30.125Z" or
// "2024-05-01T10:20:30Z" (trailing zeros of the fraction are dropped).
std::string iso8601(WallTime time);
// Parses "YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm)".
std::optional<WallTime> parseIso8601(std::string_view text);

}  // namespace ovra::aws
