#pragma once
// BGRA → I420 (BT.709, limited range, as the encoder's SPS says) as the encoder's input. The
// result equals, for every input, the formula evaluated in 32-bit floats with fused multiply-add,
// then clamped to [0, 255] and truncated (the halves round):
//   Y = 0.18359375·R + 0.61328125·G + 0.0625·B + 16.5                     (every pixel)
//   U = −0.1015625·R̄ − 0.3359375·Ḡ + 0.4375·B̄ + 128.5                     (2 × 2 block means)
//   V = 0.4375·R̄ − 0.3984375·Ḡ − 0.0390625·B̄ + 128.5
// The coefficients are k/256, so every product and sum is exact in a float: the integer forms
// Y = (47R + 157G + 16B + 4224) >> 8 and U, V = (k·(sums of 4) + 131584) >> 10 are bit-identical
// and never leave [16, 240] (no clamping needed). Stateless and thread-safe.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace veltrun {

// Destination planes; the U and V planes hold width/2 × height/2 samples.
struct I420Planes {
  std::uint8_t* y = nullptr;
  std::uint8_t* u = nullptr;
  std::uint8_t* v = nullptr;
  std::size_t y_stride = 0;
  std::size_t uv_stride = 0;
};

// Converts the top-left `width` × `height` pixels of a BGRA image whose rows are `src_stride`
// bytes apart (src_stride ≥ width × 4). Width and height must be even. Uses the fastest kernel
// the CPU offers.
void convert_bgra_to_i420(const std::uint8_t* src, std::size_t src_stride, std::uint32_t width, std::uint32_t height,
                          const I420Planes& dst);

// The portable integer kernel (also the fallback and the tail of the vector kernels).
void convert_bgra_to_i420_portable(const std::uint8_t* src, std::size_t src_stride, std::uint32_t width,
                                   std::uint32_t height, const I420Planes& dst);

using BgraToI420Fn = void (*)(const std::uint8_t* src, std::size_t src_stride, std::uint32_t width,
                              std::uint32_t height, const I420Planes& dst);
struct BgraToI420Kernel {
  const char* name;  // "avx512", "avx2", "portable"
  BgraToI420Fn convert;
};

// The kernels this CPU can run, fastest first (all give identical results).
std::vector<BgraToI420Kernel> bgra_to_i420_kernels();

// Name of the kernel convert_bgra_to_i420 uses on this CPU.
const char* bgra_to_i420_kernel_name();

}  // namespace veltrun
