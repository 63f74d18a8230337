#pragma once

namespace ovra::lifecycle {

// The process entry: runs the extension and returns the exit status.
int runMain(int argc, char** argv);

}  // namespace ovra::lifecycle
