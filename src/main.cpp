#include <malloc.h>

#include <cstdio>
#include <cstdlib>

#include "lifecycle/entry.hpp"
#include "lifecycle/signals.hpp"

int main(int argc, char** argv) {
  // SIGTERM and SIGINT are held back from the first instruction on, before any thread starts:
  // one that comes while logging and the configuration are set up waits for the signal watcher
  // instead of ending the process without a line.
  ovra::lifecycle::routeTerminationSignals();
  // One heap for every thread. glibc gives each thread that allocates an arena of its own, each
  // reserving 64 MB of address space and touching fresh pages: memory and page faults that a
  // function pays for, while the extension's threads allocate little and seldom at once.
  // https://sourceware.org/glibc/manual/latest/html_node/Memory-Allocation-Tunables.html
  mallopt(M_ARENA_MAX, 1);
  const int status = ovra::lifecycle::runMain(argc, argv, ovra::Host::process());
  // Threads that serve telemetry or wait for signals may still be running: end the process
  // at once rather than run static destructors under them. Log lines are written unbuffered.
  std::fflush(nullptr);
  std::_Exit(status);
}
