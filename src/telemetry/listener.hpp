#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.hpp"
#include "common/telemetry_records.hpp"
#include "concurrency/queue.hpp"
#include "logging/logger.hpp"

namespace ovra::telemetry {

class HttpServer;

// The host name that the Lambda execution environment reserves for the sandbox itself, where
// the Telemetry API delivers to an extension's listener:
// https://docs.aws.amazon.com/lambda/latest/dg/telemetry-api-reference.html (destination URI)
inline constexpr std::string_view kSandboxHost = "sandbox.localdomain";

// The address the listener binds: ":<port>" (every interface) when AWS_SAM_LOCAL is exactly
// "true", else "sandbox.localdomain:<port>"; the port is listener.port of the configuration.
std::string listenOnAddress();

struct ListenerOptions {
  // Replaces the host of the listen address (tests listen on "127.0.0.1"); the port is still
  // the configured one, and 0 picks a free port (see waitListening()).
  std::optional<std::string> host;
};

// The local HTTP endpoint to which the Telemetry API posts its batches of platform events.
// Every request, whatever its method and path, is decoded as one batch; for each event, in
// order, a "platform.runtimeDone" first posts true to the runtime-done signal, then the event
// is queued on LogEvents. Both posts wait while their queue is full, which holds back the
// platform's request: it is answered (200, empty body) only after the last post. A batch that
// does not decode is dropped whole and still answered 200.
//
// The runtime-done signal is closed by the shutdown sequence while the listener may still be
// serving: a post to the closed signal (or one waiting on it when it closes) is dropped, and
// the handler goes on queueing the event.
class TelemetryApiListener {
 public:
  TelemetryApiListener(std::shared_ptr<BoundedQueue<bool>> doneChan, std::size_t capacity,
                       ListenerOptions options);
  ~TelemetryApiListener();  // shuts down (when not yet done) and joins the serving task
  TelemetryApiListener(const TelemetryApiListener&) = delete;
  TelemetryApiListener& operator=(const TelemetryApiListener&) = delete;

  // Starts the serving task and returns the listener URL "http://<address>/" at once, before
  // the socket is bound; a bind failure shows only in the serving task's log line, after which
  // the serving task shuts the listener down. Never fails on its first call; a second call
  // is refused.
  Result<std::string> Start();

  // Stops serving gracefully with a grace period of one second. Only the first call (from any
  // thread) does anything; later calls return at once.
  void Shutdown();

  // The event queue, capacity telemetry.channel_buffer_size; never closed.
  const std::shared_ptr<BoundedQueue<TelemetryEvent>>& LogEvents() const { return logEvents_; }

  // The bound port once the server listens; empty when it does not within the timeout, has
  // failed, or was shut down. For tests that listen on port 0.
  std::optional<std::uint16_t> waitListening(std::chrono::milliseconds timeout);

 private:
  void serve(std::shared_ptr<HttpServer> server);

  const std::shared_ptr<BoundedQueue<TelemetryEvent>> logEvents_;
  const std::shared_ptr<BoundedQueue<bool>> runtimeDoneChan_;
  const ListenerOptions options_;
  const logging::FieldLogger log_;

  std::mutex mu_;
  std::shared_ptr<HttpServer> httpServer_;  // set by Start, cleared by the first Shutdown
  bool started_ = false;
  std::thread serving_;
};

// Creates the listener with its event queue (capacity telemetry.channel_buffer_size); nothing
// is opened yet. Fails when the capacity is negative.
Result<std::shared_ptr<TelemetryApiListener>> NewTelemetryApiListener(
    std::shared_ptr<BoundedQueue<bool>> doneChan, ListenerOptions options = {});

}  // namespace ovra::telemetry
