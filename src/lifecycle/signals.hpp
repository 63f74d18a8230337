#pragma once

#include "concurrency/cancellation.hpp"

namespace ovra::lifecycle {

// Routes SIGTERM and SIGINT away from their default action: both are blocked in the calling
// thread (and so in every thread started after it) and left pending for the watcher. Must run
// before any other thread is started.
void routeTerminationSignals();

// Starts the signal watcher: it waits for the first SIGTERM or SIGINT, logs
// "Received signal: <name>, cancelling context", cancels the token and ends. Later signals stay
// pending and have no effect. The watcher is detached; it ends with the process.
void startSignalWatcher(const CancellationToken& token);

}  // namespace ovra::lifecycle
