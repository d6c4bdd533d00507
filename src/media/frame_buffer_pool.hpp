#pragma once
// A small pool of reusable frame buffers for capture sources that copy pixels into memory of
// their own (fallback grabs, PipeWire buffers that are not shared, fakes): a grab takes a free
// buffer and lends it with the frame, and the buffer comes back when the frame is released, so
// a full-screen grab reuses a few buffers instead of allocating megabytes every frame.
//
// Thread: `acquire` on the source's thread; a buffer may be released on any thread, also after
// the pool is gone (it is then freed).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "media/capture.hpp"

namespace veltrun {

// Enough buffers for every frame the pipeline can hold at once (the channel's and the one being
// encoded) plus the one being grabbed.
inline constexpr std::size_t kFrameBufferPoolSize = kFrameChannelCapacity + 2;

// One buffer of the pool, lent with a frame (CapturedFrame::lease).
class PooledPixels final : public PixelLease {
 public:
  struct Shelf;
  PooledPixels(std::vector<std::uint8_t> bytes, std::shared_ptr<Shelf> shelf);
  ~PooledPixels() override;
  PooledPixels(const PooledPixels&) = delete;
  PooledPixels& operator=(const PooledPixels&) = delete;

  [[nodiscard]] const std::uint8_t* data() const override { return bytes_.data(); }
  [[nodiscard]] std::uint8_t* writable() { return bytes_.data(); }
  [[nodiscard]] std::size_t size() const { return bytes_.size(); }

 private:
  std::vector<std::uint8_t> bytes_;
  std::shared_ptr<Shelf> shelf_;
};

class FrameBufferPool {
 public:
  explicit FrameBufferPool(std::size_t capacity = kFrameBufferPoolSize);

  // A buffer of exactly `bytes` (contents unspecified) that no frame holds; null when all
  // `capacity` buffers are lent. A free buffer of another size is resized (a mode change).
  [[nodiscard]] std::unique_ptr<PooledPixels> acquire(std::size_t bytes);
  // Buffers that exist, lent or free; at most `capacity`.
  [[nodiscard]] std::size_t allocated() const;

 private:
  std::shared_ptr<PooledPixels::Shelf> shelf_;
};

}  // namespace veltrun
