#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aws/operation.hpp"
#include "common/error.hpp"
#include "http/client.hpp"

namespace ovra::aws {

// The body of an AWS Query request: Action, Version, then the parameters, form-encoded.
// https://smithy.io/2.0/aws/protocols/aws-query-protocol.html
class QueryBody {
 public:
  QueryBody(std::string_view action, std::string_view version);
  void add(std::string_view key, std::string_view value);
  const std::string& text() const& { return text_; }
  std::string text() && { return std::move(text_); }

 private:
  std::string text_;
};

// A POST of body to "/" with the form content type; the endpoint is added when it is sent.
http::Request queryRequest(std::string body);

// A small element tree of an XML document: names without attributes, and the text directly
// inside each element (character references and the five predefined entities decoded, CDATA
// sections taken as they are).
struct XmlElement {
  std::string name{};
  std::string text{};
  std::vector<XmlElement> children{};

  const XmlElement* child(std::string_view childName) const;
  // The text of the named child, or nothing when there is no such child.
  std::optional<std::string> childText(std::string_view childName) const;
};

// Parses a document of at most 4 MiB, 64 levels of nesting and 10000 elements, in one pass
// without recursion, so that no answer can exhaust the stack or take more than linear time.
// Comments, processing instructions and a DOCTYPE are skipped whole: nothing inside them acts
// as markup, and a DOCTYPE declares nothing (a reference to an undeclared entity stays in the
// text as written). Malformed input fails cleanly, and no error text quotes the document.
Result<XmlElement> parseXml(std::string_view document);

// The error answer of the Query protocol:
// <ErrorResponse><Error><Type/><Code/><Message/></Error><RequestId/></ErrorResponse>
// (also the <Response><Errors><Error> form). Fields that cannot be read stay empty.
ApiError readQueryError(const http::Response& response);

// The <operation>Result element of a successful answer, e.g. <GetCallerIdentityResult>, and the
// request id of <ResponseMetadata>. Fails on a body that is not such a document.
struct QueryResult {
  XmlElement result{};  // empty when the answer has no result element
  std::string requestId{};
};
Result<QueryResult> readQueryResult(std::string_view body, std::string_view operation);

}  // namespace ovra::aws
