#include "aws/query.hpp"

#include <algorithm>
#include <cstdint>

#include "aws/encoding.hpp"

namespace ovra::aws {

namespace {

// AWS answers of the operations used here are a few hundred bytes, a handful of elements and
// four or five levels deep; the limits are far above that and keep any answer cheap to read.
constexpr std::size_t kMaxDocument = 4 << 20;
constexpr std::size_t kMaxDepth = 64;
constexpr std::size_t kMaxElements = 10000;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The character a reference stands for ("lt", "#60", "#x3C"); nothing for names the reader
// does not know, which stay in the text as written.
std::optional<std::uint32_t> referencedChar(std::string_view name) {
  if (name == "lt") return '<';
  if (name == "gt") return '>';
  if (name == "amp") return '&';
  if (name == "quot") return '"';
  if (name == "apos") return '\'';
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  const bool hex = name[1] == 'x';
  const std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t cp = 0;
  for (const char c : digits) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return std::nullopt;
    cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
    if (cp > 0x10FFFF) return std::nullopt;
  }
  if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return cp;
}

// Character data with its references replaced. A reference is looked for within a few bytes
// of its '&', so text full of '&' stays linear to read.
void appendText(std::string& out, std::string_view text) {
  constexpr std::size_t kLongestReference = 10;  // "&#x10FFFF;"
  std::size_t i = 0;
  while (i < text.size()) {
    const auto amp = text.find('&', i);
    out.append(text.substr(i, amp == std::string_view::npos ? amp : amp - i));
    if (amp == std::string_view::npos) return;
    const auto semi = text.substr(amp, kLongestReference).find(';');
    std::optional<std::uint32_t> cp;
    if (semi != std::string_view::npos) cp = referencedChar(text.substr(amp + 1, semi - 1));
    if (cp) {
      appendUtf8(out, *cp);
      i = amp + semi + 1;
    } else {
      out += '&';
      i = amp + 1;
    }
  }
}

// A reader for the answers of the Query protocol: one pass over the text, without recursion,
// building the elements and their text. Comments, processing instructions and a DOCTYPE are
// skipped whole, so nothing inside them can open or close an element, and a DOCTYPE defines
// nothing; a CDATA section is character data. Attributes are checked for form and dropped.
class XmlReader {
 public:
  explicit XmlReader(std::string_view doc) : doc_(doc) {}

  Result<XmlElement> read() {
    if (doc_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    while (pos_ < doc_.size()) {
      if (doc_[pos_] != '<') {
        if (auto ok = text(); !ok) return fail(ok.error());
      } else if (auto ok = markup(); !ok) {
        return fail(ok.error());
      }
    }
    if (!open_.empty()) return invalid("unclosed element");
    if (!rooted_) return invalid("no root element");
    return std::move(root_);
  }

 private:
  static std::unexpected<Error> invalid(std::string_view why) {
    return fail("invalid XML: " + std::string(why));
  }

  bool at(std::string_view s) const { return doc_.substr(pos_).starts_with(s); }

  // Moves past the next `end` after `from`; fails with `what` when there is none.
  Status skipPast(std::size_t from, std::string_view end, std::string_view what) {
    const auto found = doc_.find(end, from);
    if (found == std::string_view::npos) return invalid("unterminated " + std::string(what));
    pos_ = found + end.size();
    return {};
  }

  Status text() {
    const auto end = std::min(doc_.find('<', pos_), doc_.size());
    const auto run = doc_.substr(pos_, end - pos_);
    pos_ = end;
    if (!open_.empty()) {
      appendText(open_.back()->text, run);
    } else if (!std::ranges::all_of(run, isSpace)) {
      return invalid("text outside the root element");
    }
    return {};
  }

  Status markup() {
    if (at("<?")) return skipPast(pos_ + 2, "?>", "processing instruction");
    if (at("<!--")) return skipPast(pos_ + 4, "-->", "comment");
    if (at("<![CDATA[")) {
      const auto from = pos_ + 9;
      if (auto ok = skipPast(from, "]]>", "CDATA section"); !ok) return ok;
      if (open_.empty()) return invalid("CDATA section outside the root element");
      open_.back()->text.append(doc_.substr(from, pos_ - 3 - from));
      return {};
    }
    if (at("<!DOCTYPE")) {
      if (rooted_) return invalid("DOCTYPE after the root element");
      return skipDoctype();
    }
    if (at("<!")) return invalid("unsupported markup");
    if (at("</")) return endTag();
    return startTag();
  }

  // <!DOCTYPE name ids [internal subset]>: quoted literals, and comments and processing
  // instructions inside the subset, may hold any of ">", "]" and quotes.
  Status skipDoctype() {
    std::size_t i = pos_ + 9;
    bool subset = false;
    while (i < doc_.size()) {
      const char c = doc_[i];
      if (c == '"' || c == '\'') {
        if (auto ok = skipPast(i + 1, std::string_view(&c, 1), "DOCTYPE"); !ok) return ok;
        i = pos_;
      } else if (subset && doc_.substr(i).starts_with("<!--")) {
        if (auto ok = skipPast(i + 4, "-->", "DOCTYPE"); !ok) return ok;
        i = pos_;
      } else if (subset && doc_.substr(i).starts_with("<?")) {
        if (auto ok = skipPast(i + 2, "?>", "DOCTYPE"); !ok) return ok;
        i = pos_;
      } else if (c == '[' && !subset) {
        subset = true;
        ++i;
      } else if (c == ']' && subset) {
        subset = false;
        ++i;
      } else if (c == '>' && !subset) {
        pos_ = i + 1;
        return {};
      } else {
        ++i;
      }
    }
    return invalid("unterminated DOCTYPE");
  }

  std::string_view name() {
    const auto start = pos_;
    if (pos_ < doc_.size() && isNameStart(doc_[pos_])) {
      ++pos_;
      while (pos_ < doc_.size() && isNameChar(doc_[pos_]))
        ++pos_;
    }
    return doc_.substr(start, pos_ - start);
  }

  void skipSpace() {
    while (pos_ < doc_.size() && isSpace(doc_[pos_]))
      ++pos_;
  }

  Status endTag() {
    pos_ += 2;
    const auto tag = name();
    skipSpace();
    if (pos_ >= doc_.size() || doc_[pos_] != '>') return invalid("malformed end tag");
    ++pos_;
    if (open_.empty() || open_.back()->name != tag) return invalid("mismatched end tag");
    open_.pop_back();
    return {};
  }

  Status startTag() {
    ++pos_;
    const auto tag = name();
    if (tag.empty()) return invalid("malformed start tag");
    if (open_.size() >= kMaxDepth) return fail("XML document nested too deeply");
    if (++elements_ > kMaxElements) return fail("XML document has too many elements");
    XmlElement* element = nullptr;
    if (open_.empty()) {
      if (rooted_) return invalid("more than one root element");
      rooted_ = true;
      element = &root_;
    } else {
      // Only the open elements are pointed to, and adding a child moves none of them.
      element = &open_.back()->children.emplace_back();
    }
    element->name = tag;
    for (;;) {
      const auto before = pos_;
      skipSpace();
      if (at("/>")) {
        pos_ += 2;
        return {};
      }
      if (at(">")) {
        ++pos_;
        open_.push_back(element);
        return {};
      }
      if (pos_ == before || name().empty()) return invalid("malformed start tag");
      skipSpace();
      if (!at("=")) return invalid("malformed attribute");
      ++pos_;
      skipSpace();
      if (!at("\"") && !at("'")) return invalid("malformed attribute");
      const auto from = pos_ + 1;
      if (auto ok = skipPast(from, doc_.substr(pos_, 1), "attribute value"); !ok) return ok;
      if (doc_.substr(from, pos_ - 1 - from).find('<') != std::string_view::npos) {
        return invalid("'<' in an attribute value");
      }
    }
  }

  std::string_view doc_;
  std::size_t pos_ = 0;
  XmlElement root_;
  bool rooted_ = false;
  std::vector<XmlElement*> open_;
  std::size_t elements_ = 0;
};

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

const XmlElement* findError(const XmlElement& element, int depth) {
  if (element.name == "Error" && element.child("Code") != nullptr) return &element;
  if (depth == 0) return nullptr;
  for (const auto& child : element.children) {
    if (const auto* found = findError(child, depth - 1)) return found;
  }
  return nullptr;
}

}  // namespace

QueryBody::QueryBody(std::string_view action, std::string_view version) {
  text_.reserve(256);
  text_.append("Action=");
  appendPercentEncoded(text_, action);
  text_.append("&Version=");
  appendPercentEncoded(text_, version);
}

void QueryBody::add(std::string_view key, std::string_view value) {
  text_.push_back('&');
  appendPercentEncoded(text_, key);
  text_.push_back('=');
  appendPercentEncoded(text_, value);
}

http::Request queryRequest(std::string body) {
  return http::Request{.method = "POST",
                       .url = "/",
                       .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                       .body = std::move(body)};
}

const XmlElement* XmlElement::child(std::string_view childName) const {
  for (const auto& c : children) {
    if (c.name == childName) return &c;
  }
  return nullptr;
}

std::optional<std::string> XmlElement::childText(std::string_view childName) const {
  const auto* c = child(childName);
  if (c == nullptr) return std::nullopt;
  return c->text;
}

Result<XmlElement> parseXml(std::string_view document) {
  if (document.size() > kMaxDocument) return fail("XML document too large");
  return XmlReader(document).read();
}

ApiError readQueryError(const http::Response& response) {
  ApiError error;
  auto doc = parseXml(response.body);
  if (!doc) return error;
  if (const auto* found = findError(*doc, 2)) {
    error.code = trimmed(found->childText("Code").value_or(""));
    error.message = found->childText("Message").value_or("");
  }
  error.requestId =
      trimmed(doc->childText("RequestId").value_or(doc->childText("RequestID").value_or("")));
  return error;
}

Result<QueryResult> readQueryResult(std::string_view body, std::string_view operation) {
  auto doc = parseXml(body);
  if (!doc) return fail(doc.error());
  QueryResult out;
  const std::string resultName = std::string(operation) + "Result";
  if (const auto* result = doc->child(resultName)) out.result = *result;
  if (const auto* metadata = doc->child("ResponseMetadata")) {
    out.requestId = trimmed(metadata->childText("RequestId").value_or(""));
  }
  return out;
}

}  // namespace ovra::aws
