#pragma once

#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/telemetry_records.hpp"

namespace ovra::telemetry {

// Decodes the body of one Telemetry API delivery (a JSON array of events) into records, in
// array order, or fails the whole batch.
//
// - The body is one JSON value with optional white space around it; anything else fails.
// - A top-level null yields an empty list; an element null yields an all-zero event.
// - Keys match exactly or else regardless of ASCII letter case; keys that name no field are
//   skipped whatever their value (at any depth); a missing key or a null value leaves zero.
// - Integer fields take only numbers without fraction or exponent that fit in int64; double
//   fields take any number within the range of a double.
// - A value of another kind than its field takes fails the batch, even under a field that is
//   never read. The error describes the first failure: what was found, what it was decoded
//   into, and where (the event's index in the batch, counting from 0, or the byte offset of a
//   syntax error).
Result<std::vector<TelemetryEvent>> decodeTelemetryBatch(std::string_view body);

}  // namespace ovra::telemetry
