#include "lifecycle/entry.hpp"

namespace ovra::lifecycle {

int runMain(int, char**) { return 0; }

}  // namespace ovra::lifecycle
