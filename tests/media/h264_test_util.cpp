/*
 * Checks encoder output independently of the encoder: it loads the OpenH264 library at run time,
 * decodes access units into tightly packed planes and reads the colour description straight from
 * the SPS bits. The SPS parser first strips the NAL unit down to its payload, then walks the
 * fields strictly in order, since each field's position depends on the lengths of those before it.
 * Synthetic BGRA images supply the input, and PSNR measures how close a decoded plane comes to its
 * source.
 */
#include "h264_test_util.hpp"

#include <dlfcn.h>
#include <wels/codec_api.h>

#include <cmath>
#include <stdexcept>
#include <utility>

namespace veltrun::test {

namespace {
struct Close {
  void operator()(void* h) const { dlclose(h); }
};
// The destroy function is found with dlsym, so the deleter carries its pointer. Uninitialize has
// to come first, while the decoder still exists.
struct Destroy {
  void (*destroy)(ISVCDecoder*) = nullptr;
  void operator()(ISVCDecoder* d) const {
    d->Uninitialize();
    destroy(d);
  }
};
}  // namespace

// Members are destroyed in reverse order, so the decoder goes before the library that holds its
// code. Swapping the two would call into an unloaded library.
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
  // Ownership is taken before Initialize, so a failure there still destroys the decoder when the
  // constructor throws.
  impl_->decoder = std::unique_ptr<ISVCDecoder, Destroy>(raw, Destroy{destroy});
  SDecodingParam param{};
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  if (impl_->decoder->Initialize(&param) != 0) throw std::runtime_error("decoder init failed");
}

// Defined here because unique_ptr needs the complete Impl to delete it.
H264TestDecoder::~H264TestDecoder() = default;

std::optional<DecodedPicture> H264TestDecoder::decode(const std::vector<std::uint8_t>& au) {
  unsigned char* planes[3] = {};
  SBufferInfo info{};
  const auto state =
      impl_->decoder->DecodeFrameNoDelay(au.data(), static_cast<int>(au.size()), planes, &info);
  // An error state counts as no picture even if the decoder filled a buffer.
  if (state != dsErrorFree || info.iBufferStatus != 1) return std::nullopt;
  DecodedPicture out;
  out.width = info.UsrData.sSystemBuffer.iWidth;
  out.height = info.UsrData.sSystemBuffer.iHeight;
  const int stride = info.UsrData.sSystemBuffer.iStride[0];
  // The planes are the decoder's own memory and their stride may exceed the width, so each row is
  // copied without its padding: with width 640 and stride 704, 64 bytes are skipped per row.
  for (int row = 0; row < out.height; ++row) {
    out.y.insert(out.y.end(), planes[0] + static_cast<std::ptrdiff_t>(row) * stride,
                 planes[0] + static_cast<std::ptrdiff_t>(row) * stride + out.width);
  }
  const int uv_stride = info.UsrData.sSystemBuffer.iStride[1];
  for (int row = 0; row < out.height / 2; ++row) {
    const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(row) * uv_stride;
    out.u.insert(out.u.end(), planes[1] + at, planes[1] + at + out.width / 2);
    out.v.insert(out.v.end(), planes[2] + at, planes[2] + at + out.width / 2);
  }
  return out;
}

namespace {

// Exp-Golomb and fixed-width fields of a NAL unit's payload, emulation prevention bytes removed.
class BitReader {
 public:
  explicit BitReader(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  unsigned bit() {
    if (at_ >= bytes_.size() * 8) throw std::runtime_error("SPS ends early");
    // Bits are read from the most significant end: position 10 is byte 1, shifted right by 5.
    const unsigned b = (bytes_[at_ / 8] >> (7 - at_ % 8)) & 1u;
    ++at_;
    return b;
  }
  unsigned bits(int n) {
    unsigned v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  }
  // The loop counts leading zeros and also consumes the 1 that ends them. For 00101, zeros is 2
  // and the remaining bits are 01, giving 3 + 1 = 4. The limit of 31 keeps the shift within 32
  // bits.
  unsigned ue() {
    int zeros = 0;
    while (bit() == 0) {
      if (++zeros > 31) throw std::runtime_error("bad exp-Golomb code in the SPS");
    }
    return ((1u << zeros) - 1) + bits(zeros);
  }
  // Maps the unsigned code to alternating signs: 1, 2, 3, 4 become 1, -1, 2, -2.
  int se() {
    const unsigned k = ue();
    return (k & 1) ? static_cast<int>((k + 1) / 2) : -static_cast<int>(k / 2);
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// The values are dropped, but their codes must be consumed to reach the next field. Once next is 0
// no further codes follow: a first delta of -8 gives (8 - 8 + 256) % 256 = 0, so that single code
// stands for the whole list.
void skip_scaling_list(BitReader& r, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) next = (last + r.se() + 256) % 256;
    last = next == 0 ? last : next;
  }
}

}  // namespace

std::optional<VideoSignal> sps_video_signal(const std::vector<std::uint8_t>& au) {
  std::size_t i = 0;
  while (i + 3 < au.size() && !(au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1f) == 7)) ++i;
  if (i + 3 >= au.size()) throw std::runtime_error("no SPS in the access unit");
  std::vector<std::uint8_t> rbsp;
  int zeros = 0;
  // Starts after the NAL header byte. Before a 4-byte start code one extra zero lands at the end
  // of rbsp, behind the SPS fields.
  for (std::size_t k = i + 4; k < au.size(); ++k) {
    if (k + 2 < au.size() && au[k] == 0 && au[k + 1] == 0 && au[k + 2] == 1) break;  // next NAL unit
    // The bytes 0 0 3 1 stand for 0 0 1. Keeping the 3 would shift every later field by eight
    // bits.
    if (zeros >= 2 && au[k] == 3) {                                                  // emulation prevention byte
      zeros = 0;
      continue;
    }
    zeros = au[k] == 0 ? zeros + 1 : 0;
    rbsp.push_back(au[k]);
  }
  BitReader r(std::move(rbsp));
  const unsigned profile = r.bits(8);
  r.bits(16);  // constraint flags, level
  r.ue();      // seq_parameter_set_id
  // Only these profiles carry the chroma, bit depth and scaling fields; a wrong branch here would
  // misread everything after it.
  if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
      profile == 86 || profile == 118 || profile == 128 || profile == 138 || profile == 139 || profile == 134) {
    const unsigned chroma_format = r.ue();
    if (chroma_format == 3) r.bit();
    r.ue(), r.ue(), r.bit();  // bit depths, qpprime_y_zero_transform_bypass_flag
    if (r.bit()) {
      // The first six lists are 4x4 with 16 entries, the rest 8x8 with 64.
      for (int k = 0; k < (chroma_format == 3 ? 12 : 8); ++k) {
        if (r.bit()) skip_scaling_list(r, k < 6 ? 16 : 64);
      }
    }
  }
  r.ue();  // log2_max_frame_num_minus4
  const unsigned poc_type = r.ue();
  if (poc_type == 0) {
    r.ue();
  } else if (poc_type == 1) {
    r.bit(), r.se(), r.se();
    for (unsigned k = r.ue(); k > 0; --k) r.se();
  }
  // The comma operator fixes left-to-right order; as arguments of one call these reads could run
  // in any order.
  r.ue(), r.bit(), r.ue(), r.ue();              // max_num_ref_frames, gaps, width and height in macroblocks
  if (r.bit() == 0) r.bit();                    // frame_mbs_only_flag, mb_adaptive_frame_field_flag
  r.bit();                                      // direct_8x8_inference_flag
  if (r.bit()) r.ue(), r.ue(), r.ue(), r.ue();  // frame cropping
  if (r.bit() == 0) return std::nullopt;        // vui_parameters_present_flag
  if (r.bit() && r.bits(8) == 255) r.bits(32);  // aspect ratio (extended: two 16-bit fields)
  if (r.bit()) r.bit();                         // overscan
  if (r.bit() == 0) return std::nullopt;        // video_signal_type_present_flag
  VideoSignal signal;
  signal.video_format = static_cast<int>(r.bits(3));
  signal.full_range = r.bit() != 0;
  // Without a colour description the three codes keep their default of 2, unspecified.
  if (r.bit()) {
    signal.colour_primaries = static_cast<int>(r.bits(8));
    signal.transfer_characteristics = static_cast<int>(r.bits(8));
    signal.matrix_coefficients = static_cast<int>(r.bits(8));
  }
  return signal;
}

// A 4-byte start code matches from its second zero, so both lengths work. After a match the index
// moves past the header byte.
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

// The stride must be at least width * 4. Later assignments win: the side gradient covers the title
// bar, and strokes cover the background and title bar. Only the strokes move with phase.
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
      // Strokes are three pixels wide and repeat every 15: sx 15 to 17 gives 5 % 5 == 0. In every
      // second 14-row band they fill the lower ten rows.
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
  // Equal planes would divide by zero, so they get a fixed high score. A difference of 1 in every
  // byte gives about 48.1 dB.
  if (sum == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

}  // namespace veltrun::test
