#pragma once

#include <boost/json/basic_parser_impl.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_text.hpp"

// Runs a boost::json::basic_parser handler over one JSON text, without the limits that belong to
// the parser rather than to the text, so that no text the platform's own clients (Go's
// encoding/json) read is lost to them:
//
// - Nesting depth. The parser descends one C++ call per open array or object, so one parser
//   is never allowed more than kParserDepth of them. Deeper text is read by a fresh parser that
//   is first fed a replay of the innermost open containers; when its document closes while
//   containers of the text are still open, the next parser replays those. The stack stays
//   bounded and nothing but the handler's record of open containers grows with the depth.
// - Exponents that do not fit the parser's int (1e2147483648): the number is taken from the
//   text, converted here and handed to on_double, and reading goes on after it.
// - Escapes of lone UTF-16 surrogates (\ud800), which the parser rejects: on a failure the
//   text is read again with each rewritten to \ufffd (see replaceLoneSurrogates).
// - Invalid UTF-8 is let through (allow_invalid_utf8); the handler repairs the strings it keeps.
//
// Everything else, every syntax rule among them, is the parser's own.
namespace ovra::json {

// How reading a text ended.
struct ReadEnd {
  enum class Kind : std::uint8_t {
    kDone,        // one whole value, with nothing but white space after it
    kIncomplete,  // the text ended before the value did (or held none)
    kInvalid,     // the parser rejected the text at offset
    kTrailing,    // something other than white space follows the value, at offset
  };
  Kind kind = Kind::kDone;
  std::size_t offset = 0;
  boost::json::error_code error;  // kInvalid: the parser's reason
};

namespace detail {

// Open containers one parser may hold, and how many of them a fresh parser replays. Far beyond
// any real document (a telemetry batch nests five deep); the parser's frames at this depth
// take about 80 KiB of stack in an optimised build, 400 KiB under AddressSanitizer.
inline constexpr std::size_t kParserDepth = 1024;
inline constexpr std::size_t kReplayDepth = kParserDepth / 2;

// The text that puts a fresh parser inside the innermost open containers (their '[' and '{'
// in `open`, outermost first): at the start of a value, or just after one.
std::string replayPrefix(std::string_view open, bool afterValue);

// The number the parser stopped in at `at` for its exponent, and its value as a double
// (infinite or zero beyond the double's range).
struct OversizedNumber {
  std::string_view text;
  double value = 0;
};
OversizedNumber oversizedNumber(std::string_view text, std::size_t from, std::size_t at);

// Hands the parser's callbacks on to a handler that outlives one parser.
template <class Handler>
class Forward {
 public:
  static constexpr std::size_t max_object_size = Handler::max_object_size;
  static constexpr std::size_t max_array_size = Handler::max_array_size;
  static constexpr std::size_t max_key_size = Handler::max_key_size;
  static constexpr std::size_t max_string_size = Handler::max_string_size;

  using ErrorCode = boost::json::error_code;
  using Text = boost::json::string_view;

  explicit Forward(Handler& h) : h_(&h) {}

  bool on_document_begin(ErrorCode& ec) { return h_->on_document_begin(ec); }
  bool on_document_end(ErrorCode& ec) { return h_->on_document_end(ec); }
  bool on_object_begin(ErrorCode& ec) { return h_->on_object_begin(ec); }
  bool on_object_end(std::size_t n, ErrorCode& ec) { return h_->on_object_end(n, ec); }
  bool on_array_begin(ErrorCode& ec) { return h_->on_array_begin(ec); }
  bool on_array_end(std::size_t n, ErrorCode& ec) { return h_->on_array_end(n, ec); }
  bool on_key_part(Text s, std::size_t n, ErrorCode& ec) { return h_->on_key_part(s, n, ec); }
  bool on_key(Text s, std::size_t n, ErrorCode& ec) { return h_->on_key(s, n, ec); }
  bool on_string_part(Text s, std::size_t n, ErrorCode& ec) { return h_->on_string_part(s, n, ec); }
  bool on_string(Text s, std::size_t n, ErrorCode& ec) { return h_->on_string(s, n, ec); }
  bool on_number_part(Text s, ErrorCode& ec) { return h_->on_number_part(s, ec); }
  bool on_int64(std::int64_t i, Text s, ErrorCode& ec) { return h_->on_int64(i, s, ec); }
  bool on_uint64(std::uint64_t u, Text s, ErrorCode& ec) { return h_->on_uint64(u, s, ec); }
  bool on_double(double d, Text s, ErrorCode& ec) { return h_->on_double(d, s, ec); }
  bool on_bool(bool b, ErrorCode& ec) { return h_->on_bool(b, ec); }
  bool on_null(ErrorCode& ec) { return h_->on_null(ec); }
  bool on_comment_part(Text s, ErrorCode& ec) { return h_->on_comment_part(s, ec); }
  bool on_comment(Text s, ErrorCode& ec) { return h_->on_comment(s, ec); }

 private:
  Handler* h_;
};

template <class Handler>
ReadEnd readOnce(std::string_view text, Handler& handler) {
  namespace bj = boost::json;
  bj::parse_options options;
  options.max_depth = kParserDepth;
  options.allow_invalid_utf8 = true;
  std::size_t pos = 0;
  std::string prefix;
  for (;;) {
    bj::basic_parser<Forward<Handler>> parser(options, handler);
    bj::error_code ec;
    if (!prefix.empty()) {
      handler.beginReplay();
      parser.write_some(true, prefix.data(), prefix.size(), ec);
      handler.endReplay();
    }
    std::size_t at = pos + parser.write_some(false, text.data() + pos, text.size() - pos, ec);
    if (!ec) {
      if (handler.openContainers().empty()) {
        if (at < text.size()) return {ReadEnd::Kind::kTrailing, at, {}};
        return {};
      }
      // This parser's document was the replayed containers; the text's own go on.
      if (at == text.size()) return {ReadEnd::Kind::kIncomplete, at, {}};
      prefix = replayPrefix(handler.openContainers(), true);
    } else if (ec == bj::error::too_deep) {
      prefix = replayPrefix(handler.openContainers(), false);
    } else if (ec == bj::error::exponent_overflow) {
      const OversizedNumber number = oversizedNumber(text, pos, at);
      bj::error_code unused;
      handler.on_double(number.value, bj::string_view(number.text.data(), number.text.size()),
                        unused);
      at = static_cast<std::size_t>(number.text.data() + number.text.size() - text.data());
      prefix = replayPrefix(handler.openContainers(), true);
    } else if (ec == bj::error::incomplete) {
      return {ReadEnd::Kind::kIncomplete, at, {}};
    } else {
      return {ReadEnd::Kind::kInvalid, at, ec};
    }
    pos = at;
  }
}

}  // namespace detail

// Reads the text into a fresh handler made in `handler`. Besides the callbacks of a
// basic_parser handler, Handler has:
// - std::string_view openContainers() const: '[' or '{' for each array or object opened and
//   not yet closed, outermost first;
// - beginReplay() and endReplay(): the callbacks between them re-enact containers that are
//   already open and must leave the handler as it was.
template <class Handler>
ReadEnd readJson(std::string_view text, std::optional<Handler>& handler) {
  handler.emplace();
  const ReadEnd end = detail::readOnce(text, *handler);
  if (end.kind != ReadEnd::Kind::kInvalid) return end;
  const std::optional<std::string> repaired = replaceLoneSurrogates(text);
  if (!repaired) return end;
  handler.emplace();
  return detail::readOnce(*repaired, *handler);
}

}  // namespace ovra::json
