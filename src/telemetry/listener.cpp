#include "telemetry/listener.hpp"

#include <thread>
#include <utility>

#include "telemetry/decode.hpp"
#include "telemetry/server.hpp"

namespace ovra::telemetry {
namespace {

constexpr std::chrono::seconds kShutdownGrace{1};
constexpr std::string_view kRuntimeDone = "platform.runtimeDone";

// The serving task's tag.
constexpr std::string_view kServeTag = "[listener:serve] ";

// The handler of every request. It holds the queues by shared reference, so a handler still
// waiting on a full queue when the listener is gone stays valid until the process ends.
struct TelemetryHandler {
  std::shared_ptr<BoundedQueue<TelemetryEvent>> logEvents;
  std::shared_ptr<BoundedQueue<bool>> runtimeDoneChan;
  logging::FieldLogger log;

  void operator()(ServerRequest& req) const {
    if (req.bodyError) {
      log.error("[listener:telemetryHandler] Error reading body:", *req.bodyError);
      return;
    }
    log.debugf("[listener:telemetryHandler] log received: %s", req.body);
    auto events = decodeTelemetryBatch(req.body);
    if (!events) {
      log.errorf("[listener:telemetryHandler] Error unmarshalling body: %v", events.error());
      return;
    }
    for (TelemetryEvent& event : *events) {
      const bool runtimeDone = event.Type == kRuntimeDone;
      if (runtimeDone) log.debug("[listener:telemetryHandler] received runtimedone metric");
      // The event goes into the queue before the signal is raised: the window drains as soon as
      // it wakes on the signal, and must find the event there.
      logEvents->post(std::move(event));  // the queue is never closed
      // After the shutdown sequence has closed the signal the post returns kClosed at once
      // (also when it was waiting for room at the close): the value is dropped.
      if (runtimeDone) runtimeDoneChan->post(true);
    }
  }
};

}  // namespace

std::string listenOnAddress(std::int64_t port, bool localMode) {
  if (localMode) return ":" + std::to_string(port);
  return std::string(kSandboxHost) + ":" + std::to_string(port);
}

TelemetryApiListener::TelemetryApiListener(std::shared_ptr<BoundedQueue<bool>> doneChan,
                                           std::size_t capacity, ListenerOptions options)
    : logEvents_(std::make_shared<BoundedQueue<TelemetryEvent>>(capacity)),
      runtimeDoneChan_(std::move(doneChan)),
      options_(std::move(options)),
      log_(logging::Logger.withField("pkg", "telemetryListener")) {}

Result<std::string> TelemetryApiListener::Start() {
  std::string host;
  std::string address;
  if (options_.bindHost) {
    host = *options_.bindHost;
    address = host + ":" + std::to_string(options_.port);
  } else {
    address = listenOnAddress(options_.port, options_.localMode);
    host = address.substr(0, address.rfind(':'));
  }
  auto server = std::make_shared<HttpServer>(host, options_.port,
                                             TelemetryHandler{logEvents_, runtimeDoneChan_, log_});
  {
    std::lock_guard lock(mu_);
    if (started_) return fail("[listener:Start] the listener was started before");
    started_ = true;
    httpServer_ = server;
  }
  log_.info("[listener:Start] Starting on address", address);
  // The serving task holds the listener: it serves until Shutdown(), whoever else lets go.
  std::thread([self = shared_from_this(), server = std::move(server)] {
    self->serve(server);
  }).detach();
  return "http://" + address + "/";
}

void TelemetryApiListener::serve(const std::shared_ptr<HttpServer>& server) {
  const Error err = server->listenAndServe();
  if (err.code() == Errc::kClosed && err.message() == kServerClosed) {
    log_.info(kServeTag, "Http Server closed:", err);
    return;
  }
  log_.error(kServeTag, "Unexpected stop on Http Server:", err);
  Shutdown();
}

void TelemetryApiListener::Shutdown() {
  std::shared_ptr<HttpServer> server;
  {
    std::lock_guard lock(mu_);
    server = std::exchange(httpServer_, nullptr);
  }
  if (!server) return;
  auto stopped = server->shutdown(std::chrono::steady_clock::now() + kShutdownGrace);
  if (!stopped) {
    log_.error("[listener:Shutdown] Failed to shutdown http server gracefully:", stopped.error());
  }
}

std::optional<std::uint16_t> TelemetryApiListener::waitListening(
    std::chrono::milliseconds timeout) {
  std::shared_ptr<HttpServer> server;
  {
    std::lock_guard lock(mu_);
    server = httpServer_;
  }
  if (!server) return std::nullopt;
  return server->waitListening(timeout);
}

Result<std::shared_ptr<TelemetryApiListener>> NewTelemetryApiListener(
    std::shared_ptr<BoundedQueue<bool>> doneChan, ListenerOptions options) {
  const std::int64_t capacity = options.capacity;
  if (capacity < 0) {
    return fail("telemetry.channel_buffer_size must be 0 or more, got " + std::to_string(capacity));
  }
  if (!doneChan) return fail("the runtime-done signal is missing");
  return std::make_shared<TelemetryApiListener>(
      std::move(doneChan), static_cast<std::size_t>(capacity), std::move(options));
}

}  // namespace ovra::telemetry
