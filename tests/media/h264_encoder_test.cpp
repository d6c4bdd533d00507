// The OpenH264 encoder against the real libopenh264.so.7; every test case runs in its own
// process, so each can register (or not) the write-once library path.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "h264_test_util.hpp"
#include "media/color_convert.hpp"
#include "media/h264_encoder.hpp"
#include "media/openh264_path.hpp"
#include "support/temp_dir.hpp"

namespace veltrun {
namespace {

using test::desktop_image;
using test::nal_types;

class LogLines {
 public:
  LogLines() {
    log::configure_for_tests("trace", [this](log::Level, std::string_view, std::string_view m) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(m);
    });
  }
  ~LogLines() { log::configure_for_tests("", nullptr); }
  bool contains(const std::string& line) {
    std::lock_guard lock(mutex_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

std::unique_ptr<H264Encoder> make_encoder(std::uint32_t w, std::uint32_t h, std::uint32_t bitrate = 5'000'000) {
  set_openh264_dll_path(kOpenH264LibraryName);
  auto encoder = H264Encoder::create({w, h, 30, bitrate});
  if (!encoder) ADD_FAILURE() << encoder.error();
  return encoder ? std::move(encoder).value() : nullptr;
}

FrameView view(const std::vector<std::uint8_t>& img, std::uint32_t w, std::uint32_t h, std::uint32_t stride) {
  return {img.data(), img.size(), w, h, stride};
}

TEST(H264Encoder, FailsWithoutRegisteredPath) {
  auto encoder = H264Encoder::create({1920, 1080, 30, 5'000'000});
  ASSERT_FALSE(encoder);
  EXPECT_EQ(encoder.error(), "openh264 DLL path not registered — call set_openh264_dll_path() first");
}

TEST(H264Encoder, FailsForMissingPath) {
  set_openh264_dll_path("/nonexistent/dir/libopenh264.so.7");
  auto encoder = H264Encoder::create({1920, 1080, 30, 5'000'000});
  ASSERT_FALSE(encoder);
  EXPECT_EQ(encoder.error(), "openh264 DLL not found at /nonexistent/dir/libopenh264.so.7");
}

TEST(H264Encoder, DirectoryPassesExistenceButFailsToLoad) {
  test::TempDir dir;
  set_openh264_dll_path(dir.path().string());
  auto encoder = H264Encoder::create({1920, 1080, 30, 5'000'000});
  ASSERT_FALSE(encoder);
  EXPECT_EQ(encoder.error().rfind("openh264 load failed: ", 0), 0u) << encoder.error();
}

TEST(H264Encoder, LogsInitAndBitrateLines) {
  LogLines logs;
  auto encoder = make_encoder(1920, 1080);
  ASSERT_TRUE(encoder);
  EXPECT_TRUE(logs.contains("[encoder] openh264 init 1920x1080 @ 30fps 5000kbps (low-latency preset)"));
  ASSERT_TRUE(encoder->set_bitrate(6'000'000));
  EXPECT_TRUE(logs.contains("[encoder] bitrate → 6000 kbps"));
}

// First picture: SPS, PPS and an IDR slice; it decodes to the encoded size within a good PSNR of
// the converted input; later pictures are not IDR until a key frame is forced.
TEST(H264Encoder, OutputDecodesAndKeyFramesComeOnRequest) {
  const std::uint32_t w = 640, h = 360;
  auto encoder = make_encoder(w, h);
  ASSERT_TRUE(encoder);
  test::H264TestDecoder decoder;
  for (std::uint32_t i = 0; i < 6; ++i) {
    if (i == 4) encoder->force_keyframe();
    const auto img = desktop_image(w, h, w * 4, i);
    auto pic = encoder->encode(view(img, w, h, w * 4));
    ASSERT_TRUE(pic) << pic.error();
    ASSERT_FALSE(pic->data.empty()) << "frame " << i;
    const auto types = nal_types(pic->data);
    const bool idr = std::count(types.begin(), types.end(), 5) > 0;
    EXPECT_EQ(idr, i == 0 || i == 4) << "frame " << i;
    EXPECT_EQ(pic->keyframe, idr);
    if (i == 0) {
      EXPECT_TRUE(std::count(types.begin(), types.end(), 7) && std::count(types.begin(), types.end(), 8));
    }
    auto decoded = decoder.decode(pic->data);
    ASSERT_TRUE(decoded) << "frame " << i;
    ASSERT_EQ(decoded->width, int(w));
    ASSERT_EQ(decoded->height, int(h));
    std::vector<std::uint8_t> y(std::size_t{w} * h), u(y.size() / 4), v(y.size() / 4);
    convert_bgra_to_i420(img.data(), w * 4, w, h, {y.data(), u.data(), v.data(), w, w / 2});
    EXPECT_GT(test::psnr(decoded->y.data(), y.data(), y.size()), 35.0) << "frame " << i;
  }
  EXPECT_EQ(encoder->initialised_size(), (PictureSize{w, h}));
}

// Pure and grey colours come back from a decoded picture as they were captured, read with the
// matrix and range the SPS names, as a browser reads them. A stream that named none was shown with
// the BT.709 matrix (pure green came out near 212), so that is what its absence means here.
TEST(H264Encoder, ColoursComeBackWithTheMatrixTheStreamNames) {
  struct Colour {
    const char* name;
    int r, g, b;
  };
  const std::vector<Colour> colours = {{"red", 255, 0, 0},       {"green", 0, 255, 0},    {"blue", 0, 0, 255},
                                       {"white", 255, 255, 255}, {"grey", 128, 128, 128}, {"black", 0, 0, 0}};
  const std::uint32_t panel = 64, w = panel * static_cast<std::uint32_t>(colours.size()), h = 128;
  std::vector<std::uint8_t> img(std::size_t{w} * h * 4, 0xFF);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const Colour& c = colours[x / panel];
      std::uint8_t* p = &img[(std::size_t{y} * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(c.b), p[1] = static_cast<std::uint8_t>(c.g),
      p[2] = static_cast<std::uint8_t>(c.r);
    }
  }
  auto encoder = make_encoder(w, h);
  ASSERT_TRUE(encoder);
  auto pic = encoder->encode(view(img, w, h, w * 4));
  ASSERT_TRUE(pic) << pic.error();

  const auto signal = test::sps_video_signal(pic->data);
  EXPECT_TRUE(signal) << "the SPS says nothing about the colours";
  const test::VideoSignal named = signal.value_or(test::VideoSignal{});
  EXPECT_FALSE(named.full_range);
  EXPECT_EQ(named.colour_primaries, 1);  // BT.709
  EXPECT_EQ(named.transfer_characteristics, 1);
  const int matrix = named.matrix_coefficients == 2 ? 1 : named.matrix_coefficients;  // 2: unspecified
  ASSERT_TRUE(matrix == 1 || matrix == 6) << matrix;
  // Kr and Kb of the matrix (H.264 table E-5): BT.709 or BT.601.
  const double kr = matrix == 1 ? 0.2126 : 0.299;
  const double kb = matrix == 1 ? 0.0722 : 0.114;

  test::H264TestDecoder decoder;
  const auto decoded = decoder.decode(pic->data);
  ASSERT_TRUE(decoded);
  for (std::size_t i = 0; i < colours.size(); ++i) {
    const Colour& c = colours[i];
    const std::size_t x = i * panel + panel / 2, y = h / 2;
    const double luma = (decoded->y[y * w + x] - 16) / 219.0;
    const double cb = (decoded->u[(y / 2) * (w / 2) + x / 2] - 128) / 224.0;
    const double cr = (decoded->v[(y / 2) * (w / 2) + x / 2] - 128) / 224.0;
    const double r = luma + 2 * (1 - kr) * cr;
    const double b = luma + 2 * (1 - kb) * cb;
    const double g = (luma - kr * r - kb * b) / (1 - kr - kb);
    const auto channel = [](double v) { return std::clamp(v * 255.0, 0.0, 255.0); };
    EXPECT_NEAR(channel(r), c.r, 3.0) << c.name;
    EXPECT_NEAR(channel(g), c.g, 3.0) << c.name;
    EXPECT_NEAR(channel(b), c.b, 3.0) << c.name;
  }
}

// A padded stride is read row by row and gives the same bitstream as the packed image; a stride
// below width × 4 and a short buffer are refused without touching the encoder.
TEST(H264Encoder, StrideHandling) {
  const std::uint32_t w = 1920, h = 1080;
  auto packed_encoder = make_encoder(w, h);
  auto padded_encoder = make_encoder(w, h);
  ASSERT_TRUE(packed_encoder && padded_encoder);
  const auto packed = desktop_image(w, h, 7680, 0);
  const auto padded = desktop_image(w, h, 7936, 0);

  auto bad = padded_encoder->encode(view(padded, w, h, 7000));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "stride 7000 < expected 7680");
  auto short_data = padded_encoder->encode({padded.data(), 7936u * 1000, w, h, 7936});
  ASSERT_FALSE(short_data);
  EXPECT_EQ(short_data.error().rfind("frame data ", 0), 0u) << short_data.error();

  auto a = packed_encoder->encode(view(packed, w, h, 7680));
  auto b = padded_encoder->encode(view(padded, w, h, 7936));
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->data.empty());
  EXPECT_TRUE(a->data == b->data);
}

// A frame that says what changed is converted only there, and encodes to the same bytes as the
// whole frame converted; a rectangle is not trusted where the encoder holds no previous frame.
TEST(H264Encoder, ConvertsOnlyTheChangedPart) {
  const std::uint32_t w = 640, h = 360, stride = w * 4;
  const auto first = desktop_image(w, h, stride, 0);
  auto second = first;
  const FrameRect edit{101, 51, 33, 17};  // odd edges: the chroma samples they share change too
  for (std::uint32_t y = edit.top; y < edit.top + edit.height; ++y) {
    for (std::uint32_t x = edit.left; x < edit.left + edit.width; ++x) {
      std::uint8_t* p = &second[std::size_t{y} * stride + std::size_t{x} * 4];
      p[0] = static_cast<std::uint8_t>(x * 7);
      p[1] = static_cast<std::uint8_t>(y * 5);
      p[2] = static_cast<std::uint8_t>(x + y);
    }
  }
  const FrameView bad_stride{second.data(), second.size(), w, h, w};
  struct Case {
    const char* name;
    bool refuse_one_between;  // a refused frame comes between the two
    std::optional<FrameRect> first_changed, second_changed;
    bool same_as_whole;
  };
  const Case cases[] = {
      {"the change", false, std::nullopt, edit, true},
      {"a rectangle on the first frame is not trusted", false, FrameRect{0, 0, 2, 2}, edit, true},
      {"after a refused frame the whole frame again", true, std::nullopt, FrameRect{0, 0, 2, 2}, true},
      {"a rectangle reaching beyond the frame", false, std::nullopt, FrameRect{100, 50, 0xFFFFFFF0u, 100000}, true},
      {"a rectangle that misses the change leaves it out", false, std::nullopt, FrameRect{0, 0, 2, 2}, false},
  };
  auto whole = make_encoder(w, h);
  ASSERT_TRUE(whole);
  ASSERT_TRUE(whole->encode(view(first, w, h, stride)));
  const auto expected = whole->encode(view(second, w, h, stride));
  ASSERT_TRUE(expected);
  for (const Case& c : cases) {
    auto encoder = make_encoder(w, h);
    ASSERT_TRUE(encoder);
    FrameView one = view(first, w, h, stride);
    one.changed = c.first_changed;
    ASSERT_TRUE(encoder->encode(one)) << c.name;
    if (c.refuse_one_between) { ASSERT_FALSE(encoder->encode(bad_stride)) << c.name; }
    FrameView two = view(second, w, h, stride);
    two.changed = c.second_changed;
    const auto got = encoder->encode(two);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->data == expected->data, c.same_as_whole) << c.name;
  }
}

// The encoder follows the captured size: odd sizes are cut to even, a new size re-initialises
// with an IDR picture, sizes beyond 3840 × 2160 are scaled down to fit.
TEST(H264Encoder, FollowsTheCapturedSize) {
  auto encoder = make_encoder(1920, 1080);
  ASSERT_TRUE(encoder);
  test::H264TestDecoder decoder;
  const struct {
    std::uint32_t w, h, want_w, want_h;
  } steps[] = {{641, 361, 640, 360}, {641, 361, 640, 360}, {800, 600, 800, 600}, {5120, 2880, 3840, 2160}};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto& s = steps[i];
    const auto img = desktop_image(s.w, s.h, s.w * 4, static_cast<std::uint32_t>(i));
    auto pic = encoder->encode(view(img, s.w, s.h, s.w * 4));
    ASSERT_TRUE(pic) << pic.error();
    ASSERT_FALSE(pic->data.empty());
    const bool new_size = i == 0 || steps[i - 1].want_w != s.want_w;
    EXPECT_EQ(pic->keyframe, new_size) << "step " << i;
    auto decoded = decoder.decode(pic->data);
    ASSERT_TRUE(decoded) << "step " << i;
    EXPECT_EQ(decoded->width, int(s.want_w));
    EXPECT_EQ(decoded->height, int(s.want_h));
    EXPECT_EQ(encoder->initialised_size(), (PictureSize{s.want_w, s.want_h}));
  }
}

TEST(H264Encoder, PictureSizeRule) {
  const struct {
    std::uint32_t w, h, want_w, want_h;
  } cases[] = {{1920, 1080, 1920, 1080}, {2560, 1440, 2560, 1440}, {1921, 1081, 1920, 1080}, {3840, 2160, 3840, 2160},
               {2160, 3840, 2160, 3840}, {5120, 2880, 3840, 2160}, {2880, 5120, 2160, 3840}, {5120, 1440, 3840, 1080},
               {3840, 2400, 3456, 2160}, {7680, 4320, 3840, 2160}, {3, 3, 2, 2},          {1, 1080, 0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(encoder_picture_size(c.w, c.h), (PictureSize{c.want_w, c.want_h})) << c.w << "x" << c.h;
  }
}

TEST(H264Encoder, BitrateBeforeFirstFrameTakesEffectAtInitialisation) {
  auto encoder = make_encoder(640, 360);
  ASSERT_TRUE(encoder);
  ASSERT_TRUE(encoder->set_bitrate(1'200'000));
  const auto img = desktop_image(640, 360, 2560, 0);
  auto pic = encoder->encode(view(img, 640, 360, 2560));
  ASSERT_TRUE(pic) << pic.error();
  EXPECT_TRUE(pic->keyframe);
  ASSERT_TRUE(encoder->set_bitrate(2'500'000));
}

}  // namespace
}  // namespace veltrun
