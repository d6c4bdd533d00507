#pragma once
// The encoder seen by the capture pump: raw BGRA frames in, H.264 access units out. One
// encoder is created, used and destroyed by one thread (the pump's); nothing is shared.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/result.hpp"
#include "media/frame_rect.hpp"

namespace veltrun {

// Borrowed view of one BGRA frame (the layout of CapturedFrame); valid for one encode call.
struct FrameView {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;  // bytes available at `data`
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  // When the frame was taken, from any fixed start: lets rate control follow a varying frame rate.
  std::chrono::milliseconds timestamp{0};
  // What differs from the frame given to the previous encode; none: anything may. Only this part
  // is converted again when the encoder still holds the previous frame at the same size.
  std::optional<FrameRect> changed{};
};

// How hard the encoder searches (motion estimation, mode decisions). Low, the library's own
// default, is what sessions use: at 1080p medium and high cost up to 65 % more CPU a picture on
// full motion and the same on desktop content, for pictures of the same size (media_bench).
enum class EncoderComplexity { kLow, kMedium, kHigh };

struct EncoderConfig {
  std::uint32_t width = 0;  // initial picture size; the encoder follows the frames' size
  std::uint32_t height = 0;
  std::uint32_t fps = 30;  // the highest frame rate; frames may come less often
  std::uint32_t bitrate = 5'000'000;  // bit/s
  // Encoder threads, each with its own slice of the picture; 0: one per core, at most four.
  // One: on two idle cores two threads gained 6 % on full motion and lost 17 % on desktop
  // content, with larger pictures; on two busy cores they cost up to 46 % more CPU a picture and
  // saved no wall time (media_bench measures both).
  std::uint32_t threads = 1;
  EncoderComplexity complexity = EncoderComplexity::kLow;
};

// One access unit in Annex B form; empty when the encoder skipped the picture.
struct EncodedPicture {
  std::vector<std::uint8_t> data;
  bool keyframe = false;  // an IDR picture
};

class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  virtual Result<EncodedPicture> encode(const FrameView& frame) = 0;
  virtual Result<void> set_bitrate(std::uint32_t bitrate) = 0;
  // The next encoded picture is an IDR picture.
  virtual void force_keyframe() = 0;
};

// Largest picture OpenH264 encodes: 3840 × 2160 landscape or 2160 × 3840 portrait.
inline constexpr std::uint32_t kEncoderMaxLong = 3840;
inline constexpr std::uint32_t kEncoderMaxShort = 2160;

struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PictureSize&) const = default;
};

// The picture size a captured size is encoded at: made even (the last odd column or row is
// cut) and, beyond the encoder's maximum, scaled down to fit with its aspect ratio kept.
// {0, 0} when nothing remains (a size below 2 × 2).
PictureSize encoder_picture_size(std::uint32_t width, std::uint32_t height);

}  // namespace veltrun
