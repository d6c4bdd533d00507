#pragma once
// A bounded first-in first-out channel between one producing and one consuming thread. Sending
// never waits: when the channel is full, or the receiving end is gone, the new item is dropped
// and the queued ones stay. The receiver waits on a condition (with a deadline and a stop
// token); it sees the channel closed once the sending end is gone and the queue is empty.
//
// Both ends are move-only owners; dropping an end closes that side. All members are safe to
// call from the end's owning thread while the other end is used on another thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace veltrun {

enum class SendResult { kSent, kFull, kClosed };

enum class ReceiveStatus { kItem, kTimedOut, kClosed, kStopped };

template <class T>
struct ReceiveOutcome {
  ReceiveStatus status = ReceiveStatus::kClosed;
  std::optional<T> item;  // set only for kItem
};

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable_any ready;
  std::deque<T> items;
  std::size_t capacity;
  bool sender_gone = false;
  bool receiver_gone = false;
};

}  // namespace detail

template <class T>
class ChannelSender {
 public:
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  ChannelSender(ChannelSender&&) noexcept = default;
  ChannelSender& operator=(ChannelSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ChannelSender(const ChannelSender&) = delete;
  ChannelSender& operator=(const ChannelSender&) = delete;
  ~ChannelSender() { close(); }

  // Queues `item` unless the channel is full or the receiver is gone; never waits.
  SendResult try_send(T item) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_gone) return SendResult::kClosed;
      if (state_->items.size() >= state_->capacity) return SendResult::kFull;
      state_->items.push_back(std::move(item));
    }
    state_->ready.notify_one();
    return SendResult::kSent;
  }

 private:
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
    }
    state_->ready.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class ChannelReceiver {
 public:
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() { close(); }

  // Waits until an item is queued, the sending end is gone (and the queue empty), `deadline`
  // passes or `stop` is requested.
  template <class Clock, class Duration>
  ReceiveOutcome<T> receive_until(std::stop_token stop, std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(state_->mutex);
    const bool woken = state_->ready.wait_until(lock, stop, deadline, [&] {
      return !state_->items.empty() || state_->sender_gone;
    });
    if (!woken) return {stop.stop_requested() ? ReceiveStatus::kStopped : ReceiveStatus::kTimedOut, std::nullopt};
    if (state_->items.empty()) return {ReceiveStatus::kClosed, std::nullopt};
    ReceiveOutcome<T> out{ReceiveStatus::kItem, std::move(state_->items.front())};
    state_->items.pop_front();
    return out;
  }

  // The oldest queued item, without waiting; nothing when the queue is empty.
  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> out(std::move(state_->items.front()));
    state_->items.pop_front();
    return out;
  }

  // Waits without a deadline.
  ReceiveOutcome<T> receive(std::stop_token stop = {}) {
    std::unique_lock lock(state_->mutex);
    const bool woken =
        state_->ready.wait(lock, stop, [&] { return !state_->items.empty() || state_->sender_gone; });
    if (!woken) return {ReceiveStatus::kStopped, std::nullopt};
    if (state_->items.empty()) return {ReceiveStatus::kClosed, std::nullopt};
    ReceiveOutcome<T> out{ReceiveStatus::kItem, std::move(state_->items.front())};
    state_->items.pop_front();
    return out;
  }

 private:
  void close() {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      dropped.swap(state_->items);
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_bounded_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

}  // namespace veltrun
