#pragma once

#include <cstdint>
#include <string>

namespace ovra {

// The function's metadata, looked up once at start-up and carried by value.
struct FunctionLevelMetrics {
  std::int32_t Memoryallocated = 0;  // configured memory, MB
  std::int32_t MaxConcurrencyLimit = 0;
  std::string Region;
  std::string FuncName;
  std::string AccountID;

  bool operator==(const FunctionLevelMetrics&) const = default;
};

}  // namespace ovra
