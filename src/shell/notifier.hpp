#pragma once
// Desktop notifications: a title and a body, nothing else (no icon, sound or actions).
//
// Thread: `Notifier::notify` waits for the desktop's answer (bounded by a timeout) on the calling
// thread; `NotificationQueue::post` never waits: the queue's own worker thread sends, and the
// queue stops and joins it when destroyed.
// Backends: notifier_linux.cpp.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/result.hpp"

namespace veltrun::shell {

class Notifier {
 public:
  Notifier() = default;
  virtual ~Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Shows a notification. The body is shown as the text it is, never read as markup. The error
  // is the desktop's display text. One call at a time.
  virtual Result<void> notify(std::string_view title, std::string_view body) = 0;
};

// The notification service of this desktop (the backend's factory); it connects on first use.
std::unique_ptr<Notifier> make_notifier();

class NotificationQueue {
 public:
  explicit NotificationQueue(std::unique_ptr<Notifier> notifier) : notifier_(std::move(notifier)) {}
  ~NotificationQueue();
  NotificationQueue(const NotificationQueue&) = delete;
  NotificationQueue& operator=(const NotificationQueue&) = delete;

  // Queues a notification for the worker thread (started on first use); failures are logged.
  // False, and nothing queued, when kMaxQueued notifications are still waiting.
  bool post(std::string title, std::string body);

  static constexpr std::size_t kMaxQueued = 16;

 private:
  void run(const std::stop_token& stop);

  std::unique_ptr<Notifier> notifier_;
  std::mutex mutex_;
  std::condition_variable_any queued_;
  std::deque<std::pair<std::string, std::string>> queue_;
  std::jthread worker_;  // last: stopped and joined before the rest goes
};

}  // namespace veltrun::shell
