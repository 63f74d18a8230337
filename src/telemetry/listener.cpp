#include "telemetry/listener.hpp"

#include <cstdlib>
#include <utility>

#include "config/config.hpp"
#include "telemetry/decode.hpp"
#include "telemetry/server.hpp"

namespace ovra::telemetry {
namespace {

constexpr std::chrono::seconds kShutdownGrace{1};
constexpr std::string_view kRuntimeDone = "platform.runtimeDone";

// The serving task's tag.
constexpr std::string_view kServeTag = "[listener:serve] ";

bool samLocal() {
  const char* v = std::getenv("AWS_SAM_LOCAL");
  return v != nullptr && std::string_view(v) == "true";
}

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
      if (event.Type == kRuntimeDone) {
        log.debug("[listener:telemetryHandler] received runtimedone metric");
        // After the shutdown sequence has closed the signal the post returns kClosed at once
        // (also when it was waiting for room at the close): the value is dropped.
        runtimeDoneChan->post(true);
      }
      logEvents->post(std::move(event));  // the queue is never closed
    }
  }
};

}  // namespace

std::string listenOnAddress() {
  const std::string port = std::to_string(config::C.Listener.Port);
  if (samLocal()) return ":" + port;
  return std::string(kSandboxHost) + ":" + port;
}

TelemetryApiListener::TelemetryApiListener(std::shared_ptr<BoundedQueue<bool>> doneChan,
                                           std::size_t capacity, ListenerOptions options)
    : logEvents_(std::make_shared<BoundedQueue<TelemetryEvent>>(capacity)),
      runtimeDoneChan_(std::move(doneChan)),
      options_(std::move(options)),
      log_(logging::Logger.withField("pkg", "telemetryListener")) {}

TelemetryApiListener::~TelemetryApiListener() {
  Shutdown();
  if (serving_.joinable()) {
    if (serving_.get_id() == std::this_thread::get_id()) {
      serving_.detach();
    } else {
      serving_.join();
    }
  }
}

Result<std::string> TelemetryApiListener::Start() {
  std::string host;
  std::string address;
  if (options_.host) {
    host = *options_.host;
    address = host + ":" + std::to_string(config::C.Listener.Port);
  } else {
    address = listenOnAddress();
    host = address.substr(0, address.rfind(':'));
  }
  auto server = std::make_shared<HttpServer>(host, config::C.Listener.Port,
                                             TelemetryHandler{logEvents_, runtimeDoneChan_, log_});
  {
    std::lock_guard lock(mu_);
    if (started_) return fail("[listener:Start] the listener was started before");
    started_ = true;
    httpServer_ = server;
  }
  log_.info("[listener:Start] Starting on address", address);
  serving_ =
      std::thread([this, server = std::move(server)]() mutable { serve(std::move(server)); });
  return "http://" + address + "/";
}

void TelemetryApiListener::serve(std::shared_ptr<HttpServer> server) {
  const Error err = server->listenAndServe();
  server.reset();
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
  const std::int64_t capacity = config::C.Telemetry.ChannelBufferSize;
  if (capacity < 0) {
    return fail("telemetry.channel_buffer_size must be 0 or more, got " + std::to_string(capacity));
  }
  if (!doneChan) return fail("the runtime-done signal is missing");
  return std::make_shared<TelemetryApiListener>(
      std::move(doneChan), static_cast<std::size_t>(capacity), std::move(options));
}

}  // namespace ovra::telemetry
