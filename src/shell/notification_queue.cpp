#include "core/log.hpp"
#include "shell/notifier.hpp"

namespace veltrun::shell {

NotificationQueue::~NotificationQueue() {
  if (worker_.joinable()) {
    worker_.request_stop();
    queued_.notify_all();
  }
}

bool NotificationQueue::post(std::string title, std::string body) {
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= kMaxQueued) return false;
    queue_.emplace_back(std::move(title), std::move(body));
    if (!worker_.joinable()) worker_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
  }
  queued_.notify_one();
  return true;
}

void NotificationQueue::run(const std::stop_token& stop) {
  for (;;) {
    std::pair<std::string, std::string> next;
    {
      std::unique_lock lock(mutex_);
      if (!queued_.wait(lock, stop, [this] { return !queue_.empty(); }) || stop.stop_requested()) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    if (auto shown = notifier_->notify(next.first, next.second); !shown)
      log::warn(log::kLib, "[notify] {}", shown.error());
  }
}

}  // namespace veltrun::shell
