#include <cstdio>
#include <cstdlib>

#include "lifecycle/entry.hpp"

int main(int argc, char** argv) {
  const int status = ovra::lifecycle::runMain(argc, argv, ovra::Host::process());
  // Threads that serve telemetry or wait for signals may still be running: end the process
  // at once rather than run static destructors under them. Log lines are written unbuffered.
  std::fflush(nullptr);
  std::_Exit(status);
}
