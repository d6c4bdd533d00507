#pragma once
// Test helpers: an OpenH264 decoder (the same library, loaded at run time), NAL unit types of an
// Annex B access unit, synthetic BGRA images and PSNR.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltrun::test {

struct DecodedPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> y;  // width × height, packed
  std::vector<std::uint8_t> u;  // width/2 × height/2, packed
  std::vector<std::uint8_t> v;
};

// The video signal type of a sequence parameter set's VUI (H.264 E.1.1), as a decoder reads it.
struct VideoSignal {
  int video_format = 5;
  bool full_range = false;
  int colour_primaries = 2;  // 2: unspecified (no colour description)
  int transfer_characteristics = 2;
  int matrix_coefficients = 2;
};

// The video signal type of the first SPS in the access unit; nothing when the SPS has no VUI or
// its VUI none. Throws std::runtime_error without an SPS or for one this parser cannot read.
std::optional<VideoSignal> sps_video_signal(const std::vector<std::uint8_t>& access_unit);

class H264TestDecoder {
 public:
  H264TestDecoder();  // throws when the library or the decoder is unavailable
  ~H264TestDecoder();
  H264TestDecoder(const H264TestDecoder&) = delete;
  H264TestDecoder& operator=(const H264TestDecoder&) = delete;
  // Decodes one access unit; nothing when the decoder produced no picture.
  std::optional<DecodedPicture> decode(const std::vector<std::uint8_t>& access_unit);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// nal_unit_type of every NAL unit (7 SPS, 8 PPS, 5 IDR slice, 1 non-IDR slice).
std::vector<int> nal_types(const std::vector<std::uint8_t>& access_unit);

// A desktop-like BGRA image: flat panels, a gradient and text-like strokes, shifted by `phase`.
std::vector<std::uint8_t> desktop_image(std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                                        std::uint32_t phase);

double psnr(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);

}  // namespace veltrun::test
