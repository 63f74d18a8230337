#pragma once

#include <string>
#include <string_view>

#include "aws/operation.hpp"
#include "http/client.hpp"

namespace ovra::aws {

// A path label of a REST request: every byte but the unreserved characters percent-encoded,
// so that a value can never add a path segment or a query; a label made only of dots is
// encoded whole, so that it cannot become a dot segment either.
std::string encodePathLabel(std::string_view value);

// The error answer of the REST-JSON protocol: the code from the X-Amzn-ErrorType header, else
// the body's "__type" or "code" (a namespace before '#' and anything after ':' dropped); the
// message from the body's "message" or "Message".
// https://smithy.io/2.0/aws/protocols/aws-restjson1-protocol.html#operation-error-serialization
ApiError readRestJsonError(const http::Response& response);

// The error code in its bare form: "aws.protocoltests#FooError:http://..." gives "FooError".
std::string sanitizeErrorCode(std::string_view code);

}  // namespace ovra::aws
