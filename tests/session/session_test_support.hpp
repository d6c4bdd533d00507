#pragma once
// Helpers for session tests: a runtime to run coroutines on, a recorder of emitted signaling
// messages, and a log recorder.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/log.hpp"
#include "session/session_service.hpp"

namespace veltrun::test {

// Thread-safe list of messages with a wait for a condition on it.
class Recorder {
 public:
  void add(Json message) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(message));
    }
    changed_.notify_all();
  }
  std::vector<Json> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  // Waits until `pred(items)` holds; false on timeout.
  bool wait_for(const std::function<bool(const std::vector<Json>&)>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(items_); });
  }
  std::vector<Json> of_type(const std::string& type) const {
    std::vector<Json> out;
    for (const Json& m : items())
      if (m.is_object() && m.value("type", "") == type) out.push_back(m);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Json> items_;
};

inline std::function<bool(const std::vector<Json>&)> has_type(std::string type, std::size_t count = 1) {
  return [type = std::move(type), count](const std::vector<Json>& items) {
    std::size_t n = 0;
    for (const Json& m : items)
      if (m.is_object() && m.value("type", "") == type) ++n;
    return n >= count;
  };
}

// Captures log lines of every target at debug level and above.
class LogCapture {
 public:
  LogCapture() {
    log::configure_for_tests("debug", [this](log::Level, std::string_view, std::string_view message) {
      {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(message);
      }
      changed_.notify_all();
    });
  }
  ~LogCapture() { log::configure_for_tests("error", nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  bool contains(std::string_view text) const {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  bool wait_for(std::string_view text, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (const auto& line : lines_)
        if (line.find(text) != std::string::npos) return true;
      return false;
    });
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// Runs `task` on `pool` and waits for its result.
template <class T>
T run_on(boost::asio::thread_pool& pool, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(pool, std::move(task), boost::asio::use_future).get();
}

}  // namespace veltrun::test
