#pragma once
// The frame queue of one session: encoded samples from the capture pump (any thread, never
// waits: the newest sample is dropped when 4 are queued) to the drain task (a coroutine on the
// asynchronous runtime). Once closed by the pump, the drain task receives what is still queued
// and then the end.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "media/sample_sink.hpp"

namespace veltrun {

inline constexpr std::size_t kFrameQueueCapacity = 4;

class SampleQueue {
 public:
  // `executor`: where the drain task runs (its wake-ups are delivered there).
  explicit SampleQueue(boost::asio::any_io_executor executor, std::size_t capacity = kFrameQueueCapacity);

  // Producer side; false when the sample was dropped (queue full or closed).
  bool try_push(EncodedSample sample);
  // Producer side: no more samples; idempotent.
  void close();

  // Drain side: the next sample, or nothing once the queue is closed and empty.
  boost::asio::awaitable<std::optional<EncodedSample>> receive();

  [[nodiscard]] std::size_t size() const;

 private:
  void ring();

  mutable std::mutex mutex_;
  std::deque<EncodedSample> samples_;
  std::size_t capacity_;
  bool closed_ = false;
  // A one-token doorbell: a pending token survives until the drain task waits again, so no
  // wake-up is lost between its check of the queue and its wait.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> doorbell_;
};

// The drain task: writes every sample to `sink` until the queue is closed and empty, then logs
// "[webrtc] write_sample drain exit". Spawn it on the queue's executor.
boost::asio::awaitable<void> drain_samples(std::shared_ptr<SampleQueue> queue, std::shared_ptr<SampleSink> sink);

}  // namespace veltrun
