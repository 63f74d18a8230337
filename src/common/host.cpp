#include "common/host.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ovra {

namespace {

Result<std::int64_t> sysconfClockTicks() {
  errno = 0;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) {
    return fail(errno != 0 ? std::strerror(errno) : "_SC_CLK_TCK is not available");
  }
  return static_cast<std::int64_t>(ticks);
}

}  // namespace

Host Host::process() {
  Host host;
  host.env = [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  host.now = [] { return std::chrono::system_clock::now(); };
  host.clockTicks = sysconfClockTicks;
  return host;
}

Host Host::withEnv(std::map<std::string, std::string, std::less<>> vars) {
  Host host = process();
  host.env = [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    if (auto it = vars.find(name); it != vars.end()) return it->second;
    return std::nullopt;
  };
  return host;
}

std::optional<std::string> Host::nonEmpty(std::string_view name) const {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace ovra
