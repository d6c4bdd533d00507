#include "media/frame_buffer_pool.hpp"

#include <mutex>

namespace veltrun {

// The free buffers and the count of all buffers, shared by the pool and its lent buffers.
struct PooledPixels::Shelf {
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> free;
  std::size_t allocated = 0;
  std::size_t capacity = 0;
};

PooledPixels::PooledPixels(std::vector<std::uint8_t> bytes, std::shared_ptr<Shelf> shelf)
    : bytes_(std::move(bytes)), shelf_(std::move(shelf)) {}

PooledPixels::~PooledPixels() {
  std::lock_guard lock(shelf_->mutex);
  shelf_->free.push_back(std::move(bytes_));
}

FrameBufferPool::FrameBufferPool(std::size_t capacity) : shelf_(std::make_shared<PooledPixels::Shelf>()) {
  shelf_->capacity = capacity == 0 ? 1 : capacity;
}

std::unique_ptr<PooledPixels> FrameBufferPool::acquire(std::size_t bytes) {
  std::vector<std::uint8_t> buffer;
  {
    std::lock_guard lock(shelf_->mutex);
    if (!shelf_->free.empty()) {
      buffer = std::move(shelf_->free.back());
      shelf_->free.pop_back();
    } else if (shelf_->allocated < shelf_->capacity) {
      ++shelf_->allocated;
    } else {
      return nullptr;
    }
  }
  buffer.resize(bytes);  // no allocation when the size is unchanged
  return std::make_unique<PooledPixels>(std::move(buffer), shelf_);
}

std::size_t FrameBufferPool::allocated() const {
  std::lock_guard lock(shelf_->mutex);
  return shelf_->allocated;
}

}  // namespace veltrun
