#include "media/sample_queue.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"

namespace veltrun {

SampleQueue::SampleQueue(boost::asio::any_io_executor executor, std::size_t capacity)
    : capacity_(capacity), doorbell_(std::move(executor), 1) {}

bool SampleQueue::try_push(EncodedSample sample) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || samples_.size() >= capacity_) return false;
    samples_.push_back(std::move(sample));
  }
  ring();
  return true;
}

void SampleQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ring();
}

std::size_t SampleQueue::size() const {
  std::lock_guard lock(mutex_);
  return samples_.size();
}

void SampleQueue::ring() { (void)doorbell_.try_send(boost::system::error_code{}); }

boost::asio::awaitable<std::optional<EncodedSample>> SampleQueue::receive() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!samples_.empty()) {
        EncodedSample sample = std::move(samples_.front());
        samples_.pop_front();
        co_return sample;
      }
      if (closed_) co_return std::nullopt;
    }
    boost::system::error_code ec;
    co_await doorbell_.async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;  // the doorbell itself was cancelled or closed
  }
}

boost::asio::awaitable<void> drain_samples(std::shared_ptr<SampleQueue> queue, std::shared_ptr<SampleSink> sink) {
  while (auto sample = co_await queue->receive()) {
    if (auto written = sink->write_sample(std::move(*sample)); !written) {
      log::warn(log::kWebrtc, "[webrtc] write_sample failed: {}", written.error());
    }
  }
  log::info(log::kWebrtc, "[webrtc] write_sample drain exit");
}

}  // namespace veltrun
