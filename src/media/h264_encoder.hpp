#pragma once
// H.264 encoder over OpenH264, loaded at run time from the path registered at start-up
// (set_openh264_dll_path). Low-latency screen-content settings; lazy initialisation on the first
// frame; re-initialisation when the frames' size changes (monitor switch), with an IDR picture.
//
// Thread: one owner thread (the capture pump). Lifetime: the library stays loaded while the
// encoder exists; destruction uninitialises and destroys the instance, then unloads it.

#include <cstdint>
#include <memory>

#include "media/video_encoder.hpp"

namespace veltrun {

class H264Encoder final : public VideoEncoder {
 public:
  // Errors: "openh264 DLL path not registered — call set_openh264_dll_path() first",
  // "openh264 DLL not found at <path>", "openh264 load failed: <loader error>",
  // "openh264 encoder init: <cause>".
  static Result<std::unique_ptr<H264Encoder>> create(const EncoderConfig& config);
  ~H264Encoder() override;
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  // Errors: "stride <s> < expected <w×4>", "frame data <n> bytes < expected <m>",
  // "encode: <library error or size message>". A failed frame leaves the encoder usable.
  Result<EncodedPicture> encode(const FrameView& frame) override;
  // Error: "openh264 set bitrate rc=<code>"; the old rate stays in force.
  Result<void> set_bitrate(std::uint32_t bitrate) override;
  void force_keyframe() override;

  // The size the library encoder was last initialised with ({0, 0} before the first frame).
  [[nodiscard]] PictureSize initialised_size() const;

  struct Impl;

 private:
  explicit H264Encoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrun
