#include "aws/query.hpp"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <sstream>

#include "aws/encoding.hpp"

namespace ovra::aws {

namespace {

constexpr std::size_t kMaxDocument = 4 << 20;
constexpr int kMaxDepth = 64;

// The nesting depth of the elements, counted without parsing. The XML parser recurses once per
// level, so a hostile document must not reach it with unbounded nesting.
int nestingDepth(std::string_view doc) {
  int depth = 0;
  int deepest = 0;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    if (doc[i] != '<' || i + 1 >= doc.size()) continue;
    const char next = doc[i + 1];
    if (next == '/') {
      --depth;
      continue;
    }
    if (next == '?' || next == '!') continue;
    const auto close = doc.find('>', i);
    if (close == std::string_view::npos) break;
    if (doc[close - 1] != '/') deepest = std::max(deepest, ++depth);
    i = close;
  }
  return deepest;
}

bool isSpecialKey(const std::string& key) { return !key.empty() && key.front() == '<'; }

XmlElement convert(const std::string& name, const boost::property_tree::ptree& tree) {
  XmlElement element{.name = name, .text = tree.data(), .children = {}};
  for (const auto& [key, child] : tree) {
    if (!isSpecialKey(key)) element.children.push_back(convert(key, child));
  }
  return element;
}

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
  if (nestingDepth(document) > kMaxDepth) return fail("XML document nested too deeply");
  boost::property_tree::ptree tree;
  try {
    std::istringstream in{std::string(document)};
    boost::property_tree::read_xml(in, tree, boost::property_tree::xml_parser::no_comments);
  } catch (const std::exception& e) {
    return fail(std::string("invalid XML: ") + e.what());
  }
  for (const auto& [key, child] : tree) {
    if (!isSpecialKey(key)) return convert(key, child);
  }
  return fail("invalid XML: no root element");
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
