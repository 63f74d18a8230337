#pragma once

// LogCapture: routes the process-wide logger into memory for the life of the object, so that a
// test can check the exact lines a component writes. Safe to write to from any thread.
//
//   ovra::test::LogCapture logs;                 // threshold debug, or LogCapture(Level::kInfo)
//   ... run the code ...
//   logs.raw()        // every line as written, newline included
//   logs.lines()      // parsed: level, msg, pkg and the raw line
//   logs.messages()   // just the messages, in order

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logging/logger.hpp"

namespace ovra::test {

struct LogLine {
  std::string level;
  std::string msg;
  std::string pkg;
  std::string raw;
};

// Routes the process-wide logger (at debug level) into memory for the life of the object.
class LogCapture {
 public:
  explicit LogCapture(logging::Level threshold = logging::Level::kDebug)
      : store_(std::make_shared<Store>()) {
    logging::InitWith(
        [store = store_](std::string_view line) {
          std::lock_guard lock(store->mu);
          store->lines.emplace_back(line);
          return true;
        },
        threshold);
  }

  std::vector<std::string> raw() const {
    std::lock_guard lock(store_->mu);
    return store_->lines;
  }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (auto& l : lines())
      out.push_back(std::move(l.msg));
    return out;
  }

  void clear() {
    std::lock_guard lock(store_->mu);
    store_->lines.clear();
  }

  std::vector<LogLine> lines() const {
    std::vector<LogLine> out;
    std::lock_guard lock(store_->mu);
    for (const auto& raw : store_->lines) {
      boost::json::error_code ec;
      auto v = boost::json::parse(raw, ec);
      if (ec || !v.is_object()) {
        out.push_back({"unparsed", raw, "", raw});
        continue;
      }
      const auto& o = v.as_object();
      auto text = [&](const char* key) {
        const auto* p = o.if_contains(key);
        return p && p->is_string() ? std::string(p->as_string()) : std::string();
      };
      out.push_back({text("level"), text("msg"), text("pkg"), raw});
    }
    return out;
  }

  // The lines whose message starts with prefix.
  std::vector<LogLine> find(std::string_view prefix) const {
    std::vector<LogLine> out;
    for (auto& l : lines()) {
      if (std::string_view(l.msg).starts_with(prefix)) out.push_back(l);
    }
    return out;
  }

  // Waits (bounded) for a line whose message starts with prefix.
  std::optional<LogLine> waitFor(
      std::string_view prefix, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    do {
      if (auto found = find(prefix); !found.empty()) return found.front();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
  }

 private:
  struct Store {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Store> store_;
};

}  // namespace ovra::test
