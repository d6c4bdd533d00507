#include "h264_test_util.hpp"

#include <dlfcn.h>
#include <wels/codec_api.h>

#include <cmath>
#include <stdexcept>

namespace veltrun::test {

namespace {
struct Close {
  void operator()(void* h) const { dlclose(h); }
};
struct Destroy {
  void (*destroy)(ISVCDecoder*) = nullptr;
  void operator()(ISVCDecoder* d) const {
    d->Uninitialize();
    destroy(d);
  }
};
}  // namespace

struct H264TestDecoder::Impl {
  std::unique_ptr<void, Close> library;
  std::unique_ptr<ISVCDecoder, Destroy> decoder;
};

H264TestDecoder::H264TestDecoder() : impl_(std::make_unique<Impl>()) {
  impl_->library.reset(dlopen("libopenh264.so.7", RTLD_NOW | RTLD_LOCAL));
  if (!impl_->library) throw std::runtime_error("libopenh264.so.7 not loadable");
  auto create = reinterpret_cast<long (*)(ISVCDecoder**)>(dlsym(impl_->library.get(), "WelsCreateDecoder"));
  auto destroy = reinterpret_cast<void (*)(ISVCDecoder*)>(dlsym(impl_->library.get(), "WelsDestroyDecoder"));
  ISVCDecoder* raw = nullptr;
  if (!create || !destroy || create(&raw) != 0 || !raw) throw std::runtime_error("no decoder");
  impl_->decoder = std::unique_ptr<ISVCDecoder, Destroy>(raw, Destroy{destroy});
  SDecodingParam param{};
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  if (impl_->decoder->Initialize(&param) != 0) throw std::runtime_error("decoder init failed");
}

H264TestDecoder::~H264TestDecoder() = default;

std::optional<DecodedPicture> H264TestDecoder::decode(const std::vector<std::uint8_t>& au) {
  unsigned char* planes[3] = {};
  SBufferInfo info{};
  const auto state =
      impl_->decoder->DecodeFrameNoDelay(au.data(), static_cast<int>(au.size()), planes, &info);
  if (state != dsErrorFree || info.iBufferStatus != 1) return std::nullopt;
  DecodedPicture out;
  out.width = info.UsrData.sSystemBuffer.iWidth;
  out.height = info.UsrData.sSystemBuffer.iHeight;
  const int stride = info.UsrData.sSystemBuffer.iStride[0];
  for (int row = 0; row < out.height; ++row) {
    out.y.insert(out.y.end(), planes[0] + static_cast<std::ptrdiff_t>(row) * stride,
                 planes[0] + static_cast<std::ptrdiff_t>(row) * stride + out.width);
  }
  return out;
}

std::vector<int> nal_types(const std::vector<std::uint8_t>& au) {
  std::vector<int> types;
  for (std::size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      types.push_back(au[i + 3] & 0x1f);
      i += 3;
    }
  }
  return types;
}

std::vector<std::uint8_t> desktop_image(std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                                        std::uint32_t phase) {
  std::vector<std::uint8_t> img(std::size_t{stride} * height, 0xAB);  // padding bytes stay 0xAB
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &img[std::size_t{y} * stride + std::size_t{x} * 4];
      const std::uint32_t sx = x + phase;
      std::uint8_t b = 0xF0, g = 0xF0, r = 0xF0;                  // window background
      if (y < height / 12) b = 0x60, g = 0x30, r = 0x20;         // title bar
      if (x < width / 6) b = static_cast<std::uint8_t>(y * 255 / height), g = 0x80, r = 0x40;  // side gradient
      const bool stroke = (sx / 3) % 5 == 0 && (y / 14) % 2 == 0 && (y % 14) > 3 && x > width / 5;
      if (stroke) b = g = r = 0x10;                               // "text"
      p[0] = b, p[1] = g, p[2] = r, p[3] = 0;
    }
  }
  return img;
}

double psnr(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
  }
  if (sum == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

}  // namespace veltrun::test
