// BGRA → I420: every kernel must give exactly what the float formula (with fused multiply-add)
// gives, for every input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "media/color_convert.hpp"

namespace veltrun {
namespace {

struct Image {
  std::uint32_t width, height, stride;
  std::vector<std::uint8_t> bgra;
};

struct I420 {
  explicit I420(std::uint32_t w, std::uint32_t h)
      : width(w), y(std::size_t{w} * h, 0xEE), u(std::size_t{w / 2} * (h / 2), 0xEE), v(u.size(), 0xEE) {}
  I420Planes planes() { return {y.data(), u.data(), v.data(), width, width / 2}; }
  std::uint32_t width;
  std::vector<std::uint8_t> y, u, v;
};

std::uint8_t clamp_truncate(float value) { return static_cast<std::uint8_t>(std::clamp(value, 0.0f, 255.0f)); }

// The formula as written: 32-bit floats, fused multiply-add, clamp, truncation toward zero.
I420 reference(const Image& img) {
  I420 out(img.width, img.height);
  auto px = [&](std::uint32_t x, std::uint32_t y, int c) {
    return static_cast<float>(img.bgra[std::size_t{y} * img.stride + std::size_t{x} * 4 + static_cast<unsigned>(c)]);
  };
  for (std::uint32_t y = 0; y < img.height; ++y) {
    for (std::uint32_t x = 0; x < img.width; ++x) {
      const float v =
          std::fma(0.18359375f, px(x, y, 2), std::fma(0.61328125f, px(x, y, 1), std::fma(0.0625f, px(x, y, 0), 16.5f)));
      out.y[std::size_t{y} * img.width + x] = clamp_truncate(v);
    }
  }
  for (std::uint32_t j = 0; j < img.height / 2; ++j) {
    for (std::uint32_t i = 0; i < img.width / 2; ++i) {
      float mean[3];
      for (int c = 0; c < 3; ++c) {
        mean[c] = (px(2 * i, 2 * j, c) + px(2 * i + 1, 2 * j, c) + px(2 * i, 2 * j + 1, c) + px(2 * i + 1, 2 * j + 1, c)) / 4.0f;
      }
      const float b = mean[0], g = mean[1], r = mean[2];
      const float u = std::fma(-0.1015625f, r, std::fma(-0.3359375f, g, std::fma(0.4375f, b, 128.5f)));
      const float v = std::fma(0.4375f, r, std::fma(-0.3984375f, g, std::fma(-0.0390625f, b, 128.5f)));
      out.u[std::size_t{j} * (img.width / 2) + i] = clamp_truncate(u);
      out.v[std::size_t{j} * (img.width / 2) + i] = clamp_truncate(v);
    }
  }
  return out;
}

template <class Fill>
Image make_image(std::uint32_t w, std::uint32_t h, std::uint32_t stride, Fill fill) {
  Image img{w, h, stride, std::vector<std::uint8_t>(std::size_t{stride} * h)};
  for (std::size_t i = 0; i < img.bgra.size(); ++i) img.bgra[i] = fill(i);
  return img;
}

void expect_exact(const Image& img, const std::string& what) {
  const I420 want = reference(img);
  auto kernels = bgra_to_i420_kernels();  // every kernel this CPU runs, the dispatched one first
  kernels.insert(kernels.begin(), {"dispatched", &convert_bgra_to_i420});
  for (const auto& [name, kernel] : kernels) {
    I420 got(img.width, img.height);
    kernel(img.bgra.data(), img.stride, img.width, img.height, got.planes());
    EXPECT_TRUE(got.y == want.y) << what << ": Y differs (" << name << ")";
    EXPECT_TRUE(got.u == want.u) << what << ": U differs (" << name << ")";
    EXPECT_TRUE(got.v == want.v) << what << ": V differs (" << name << ")";
  }
}

TEST(ColorConvert, MatchesFormulaOnRandomAndExtremeImages) {
  std::mt19937 rng(1234);
  auto random_byte = [&](std::size_t) { return static_cast<std::uint8_t>(rng()); };
  auto extreme_byte = [&](std::size_t) { return static_cast<std::uint8_t>((rng() & 1) ? 255 : 0); };
  // Sizes cover the vector kernel's 32-column steps, their tails and padded strides.
  const struct {
    std::uint32_t w, h, stride;
  } sizes[] = {{1920, 1080, 7680}, {1920, 64, 7936}, {66, 10, 264}, {34, 6, 200}, {2, 2, 8}, {96, 4, 400}};
  for (const auto& s : sizes) {
    const std::string where = std::to_string(s.w) + "x" + std::to_string(s.h) + "/" + std::to_string(s.stride);
    expect_exact(make_image(s.w, s.h, s.stride, random_byte), "random " + where);
    expect_exact(make_image(s.w, s.h, s.stride, extreme_byte), "0/255 bytes " + where);
    expect_exact(make_image(s.w, s.h, s.stride, [](std::size_t) { return std::uint8_t{255}; }), "white " + where);
    expect_exact(make_image(s.w, s.h, s.stride, [](std::size_t) { return std::uint8_t{0}; }), "black " + where);
    // Checkerboard of white and black pixels: the 2 × 2 means are mid-grey.
    const std::uint32_t stride = s.stride;
    expect_exact(make_image(s.w, s.h, s.stride,
                            [stride](std::size_t i) {
                              const std::size_t x = (i % stride) / 4, y = i / stride;
                              return std::uint8_t((x + y) % 2 ? 255 : 0);
                            }),
                 "checkerboard " + where);
    // One saturated channel per block corner.
    expect_exact(make_image(s.w, s.h, s.stride,
                            [stride](std::size_t i) {
                              const std::size_t c = i % 4, x = (i % stride) / 4, y = i / stride;
                              return std::uint8_t(c == (x % 2) + 2 * (y % 2) ? 255 : 0);
                            }),
                 "channel corners " + where);
  }
}

// Every one of the 2^24 colours once (a 4096 × 4096 image): luma is checked exhaustively, chroma
// over blocks of four different colours.
TEST(ColorConvert, MatchesFormulaForEveryColour) {
  const std::uint32_t n = 4096;
  const Image img = make_image(n, n, n * 4, [](std::size_t i) {
    const std::size_t pixel = i / 4;
    return std::uint8_t(i % 4 == 3 ? 0x5A : (pixel >> (8 * (i % 4))) & 0xff);
  });
  expect_exact(img, "all colours");
}

TEST(ColorConvert, WhiteAndBlackGiveLimitedRangeValues) {
  for (const auto& [byte, luma] : {std::pair{255, 235}, std::pair{0, 16}}) {
    const Image img = make_image(64, 4, 256, [b = byte](std::size_t) { return std::uint8_t(b); });
    I420 got(64, 4);
    convert_bgra_to_i420(img.bgra.data(), img.stride, img.width, img.height, got.planes());
    EXPECT_TRUE(std::all_of(got.y.begin(), got.y.end(), [l = luma](std::uint8_t v) { return v == l; }));
    EXPECT_TRUE(std::all_of(got.u.begin(), got.u.end(), [](std::uint8_t v) { return v == 128; }));
    EXPECT_TRUE(std::all_of(got.v.begin(), got.v.end(), [](std::uint8_t v) { return v == 128; }));
  }
}

}  // namespace
}  // namespace veltrun
