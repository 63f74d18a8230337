#pragma once

#include <optional>
#include <string>

#include "config/value.hpp"

namespace ovra::config {

// Reads the first document of a YAML text into a Value. Untagged plain scalars resolve by the
// YAML 1.2 core schema: null (~, null, Null, NULL, empty), booleans (true/True/TRUE, false/...),
// integers (decimal, 0x.., 0o.., 0b.., legacy 0-prefixed octal, with sign; underscores are
// ignored), floating-point numbers (1.5, 1e3, .5, .inf, .nan) and otherwise text. Quoted and
// block scalars are text. Mapping keys are lower-cased; of keys equal after lower-casing the
// last wins. Returns nullopt when the text is not valid YAML: a syntax error, a key repeated
// in one mapping, a key that is not a scalar, or a scalar that contradicts its core-schema
// tag (!!int abc).
std::optional<Value> readYaml(const std::string& text);

}  // namespace ovra::config
