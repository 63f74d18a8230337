#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

// Decoding of small JSON answers into records, by the rules the platform's clients follow:
// a key matches a field spelled exactly the same, failing that one that differs only in letter
// case; keys the record does not name are skipped; null or absent leaves a field alone; a value
// of the wrong kind fails the whole decoding.
namespace ovra::json {

// Parses exactly one JSON value, with optional white space around it. Strings and keys come
// out as valid UTF-8 (see json_reader.hpp); a container nested more than 64 levels deep stands
// as null, as no record read from these answers looks that deep.
Result<boost::json::value> parse(std::string_view text);

// Decodes one field's value (never null); `where` names the field for error texts.
using FieldDecoder = std::function<Status(const boost::json::value& v, std::string_view where)>;
using FieldSet = std::vector<std::pair<std::string_view, FieldDecoder>>;

// Decodes an object (or null, which leaves everything alone) field by field.
Status decodeObject(const boost::json::value& v, std::string_view typeName, std::string_view where,
                    const FieldSet& fields);

FieldDecoder stringField(std::string& out);
// Numbers without fraction or exponent that fit the type.
FieldDecoder int64Field(std::int64_t& out);
FieldDecoder int32Field(std::int32_t& out);
// Sets present to true when the key carries a non-null number (presence, not value, counts).
FieldDecoder optionalInt32Field(std::int32_t& out, bool& present);

// "string", "number", "bool", "array", "object" or "null".
std::string_view kindName(const boost::json::value& v);

// "json: cannot unmarshal <kind> into field <where> of type <type>".
Error typeError(const boost::json::value& v, std::string_view where, std::string_view type);

}  // namespace ovra::json
