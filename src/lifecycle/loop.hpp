#pragma once

#include "concurrency/cancellation.hpp"
#include "processor/processor.hpp"

namespace ovra::lifecycle {

// The lifecycle loop: one event at a time from the Extensions API until SHUTDOWN, a
// cancellation or a failed request; then the shutdown sequence, exactly once.
void run(const CancellationToken& token, processor::Processor& p);

}  // namespace ovra::lifecycle
