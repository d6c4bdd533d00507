#pragma once
// Desktop notifications through the freedesktop notification service on the session bus.
//
// Thread: `notify` waits for the service's answer (bounded by a timeout) on the calling thread;
// `post` never waits: the notification is sent by the notifier's own worker thread, which the
// notifier stops and joins when destroyed. Lifetime: keeps its bus connection once made.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/result.hpp"
#include "shell/gobject_ptr.hpp"

namespace veltrun::shell {

class Notifier {
 public:
  Notifier() = default;
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Shows a notification with a title and a body; nothing else (no icon, sound or actions).
  // The body is sent as plain text (services may read markup in it, so it is escaped).
  // The error is the bus's or the service's display text. Not at the same time as `post`.
  Result<void> notify(std::string_view title, std::string_view body);

  // Queues a notification for the worker thread (started on first use); failures are logged.
  // False, and nothing queued, when kMaxQueued notifications are still waiting.
  bool post(std::string title, std::string body);

  static constexpr std::size_t kMaxQueued = 16;

 private:
  void run(const std::stop_token& stop);

  GObjectPtr<GDBusConnection> bus_;
  std::mutex mutex_;
  std::condition_variable_any queued_;
  std::deque<std::pair<std::string, std::string>> queue_;
  std::jthread worker_;  // last: stopped and joined before the rest goes
};

}  // namespace veltrun::shell
