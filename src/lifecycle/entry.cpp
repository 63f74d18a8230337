#include "lifecycle/entry.hpp"

#include <cstdio>
#include <limits>

#include "config/config.hpp"
#include "lifecycle/invocation.hpp"
#include "lifecycle/loop.hpp"
#include "lifecycle/self_description.hpp"
#include "lifecycle/signals.hpp"
#include "lifecycle/test_duration.hpp"
#include "logging/logger.hpp"
#include "processor/processor.hpp"

namespace ovra::lifecycle {

namespace {

// The name the extension registers under when the platform gives no argv[0] at all.
constexpr std::string_view kDefaultName = "ovra-lambda-extension";

}  // namespace

std::optional<std::chrono::nanoseconds> parseSafetyBuffer(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return std::nullopt;
  // Accumulate as a negative number so that the most negative value parses too.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  constexpr std::int64_t kMaxMs = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  if (value > kMaxMs) return std::chrono::nanoseconds::max();
  if (value < -kMaxMs) return std::chrono::nanoseconds::min();
  return std::chrono::milliseconds(value);
}

std::string extensionNameFromArgv0(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/')
    path.remove_suffix(1);
  if (path == "/") return "/";
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::chrono::nanoseconds startupBudget(const std::optional<std::string>& testValue) {
  return shortenedForTests(testValue, kStartupBudget);
}

int runMain(int argc, char** argv, const Host& host) {
  // The start-up budget counts from here, not from the start-up sequence.
  const auto started = CancellationToken::Clock::now();
  if (auto answer = answerCommandLine(argc, argv)) {
    std::fwrite(answer->output.data(), 1, answer->output.size(), stdout);
    return answer->status;
  }
  logging::Init(host);
  const auto& log = logging::Logger;

  config::ConfigFile configFile;
  if (auto loaded = config::LoadConfig(host, &configFile); !loaded) {
    warnAboutConfigFile(log, configFile);
    log.fatalf("Failed to load configuration: %v", loaded.error());
  }
  log.info("Starting ovra-lambda-extension");
  warnAboutConfigFile(log, configFile);
  logEffectiveConfiguration(log, configFile, config::C);

  if (auto buffer = host.env("SAFETY_BUFFER_MS")) {
    if (auto parsed = parseSafetyBuffer(*buffer)) safetyBufferTimeout = *parsed;
  }

  const std::string name =
      argc > 0 && argv[0] != nullptr ? extensionNameFromArgv0(argv[0]) : std::string(kDefaultName);

  const auto token = CancellationToken::create();
  const auto stop = std::make_shared<StopDeadline>(processor::Processor::kStopReserve);
  routeTerminationSignals();
  startSignalWatcher(token, stop);

  // The start-up sequence runs under a child of the process token: a termination signal still
  // cancels its requests at once, and the budget's deadline ends them all, the STS lookup's
  // too, however the endpoints behave. The child is released once the sequence has ended.
  auto processor = [&] {
    const ScopedToken startup(token.childWithDeadline(
        started + std::chrono::duration_cast<CancellationToken::Clock::duration>(
                      startupBudget(host.env(kStartupBudgetTestVariable)))));
    return processor::New(startup.get(), name, host, stop);
  }();
  if (!processor) log.fatalf("Failed to setup extension: %v", processor.error());

  run(token, *processor);
  log.info("Exiting ovra-lambda-extension");
  return 0;
}

}  // namespace ovra::lifecycle
