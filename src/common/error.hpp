#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace ovra {

// What kind of failure an error is, where a caller has to tell kinds apart (a retry decision,
// a cancelled wait). Most errors are kGeneric and are told apart by nobody.
enum class Errc {
  kGeneric,
  kCancelled,         // the cancellation token was cancelled
  kDeadlineExceeded,  // the token's deadline passed
  kTransport,         // the connection failed: refused, reset, closed early, timed out
  kClosed,            // a queue or server was closed
  kInvalidRequest,    // the request can never be sent as built (a header value with a control
                      // character, a bad method or URL): no attempt of it can succeed
  kTooLarge,          // an answer larger than its reader takes: another attempt gets the same
  kThrottled,         // the service refused the request for its rate (a throttling answer)
  kUnavailable,       // the service failed for now: a 5xx answer or a transient error code
};

// An error value: a message text and an optional wrapped cause. A wrapping error's text is
// "context: cause"; the cause stays reachable through cause() and is() looks through the chain.
class Error {
 public:
  explicit Error(std::string message, Errc code = Errc::kGeneric)
      : message_(std::move(message)), code_(code) {}

  // An error whose text is context + ": " + the cause's text.
  static Error wrap(std::string_view context, Error cause) {
    Error e(std::string(context) + ": " + cause.message_, Errc::kGeneric);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& message() const { return message_; }
  Errc code() const { return code_; }
  const Error* cause() const { return cause_.get(); }

  // This error with every text of its chain, its causes' included, passed through edit; the
  // codes and the chain stay. Used to take secrets out of texts that quote a peer.
  template <class Edit>
  Error rewritten(const Edit& edit) const {
    Error e(message_, code_);
    edit(e.message_);
    if (cause_) e.cause_ = std::make_shared<const Error>(cause_->rewritten(edit));
    return e;
  }

  // True when this error or any error it wraps has the given code.
  bool is(Errc code) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->code_ == code) return true;
    }
    return false;
  }

 private:
  std::string message_;
  Errc code_ = Errc::kGeneric;
  std::shared_ptr<const Error> cause_;
};

// True for failures that another attempt later may cure: throttling, a service that failed for
// now, a connection that failed or timed out, a time limit that ran out.
inline bool isTransient(const Error& error) {
  return error.is(Errc::kThrottled) || error.is(Errc::kUnavailable) || error.is(Errc::kTransport) ||
         error.is(Errc::kDeadlineExceeded);
}

template <class T>
using Result = std::expected<T, Error>;

// The result of an operation that yields nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, Errc code = Errc::kGeneric) {
  return std::unexpected<Error>(Error(std::move(message), code));
}

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// Wraps the cause in the given context: "context: cause".
inline std::unexpected<Error> failWrap(std::string_view context, Error cause) {
  return std::unexpected<Error>(Error::wrap(context, std::move(cause)));
}

}  // namespace ovra
