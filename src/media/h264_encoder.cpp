#include "media/h264_encoder.hpp"

#include <libyuv/scale_argb.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/cpu_cores.hpp"
#include "core/log.hpp"
#include "media/color_convert.hpp"
#include "media/dynamic_library.hpp"
#include "media/openh264_path.hpp"

namespace veltrun {
namespace {

constexpr std::uint32_t kMaxEncoderThreads = 4;

std::uint32_t encoder_threads(std::uint32_t asked) {
  const std::uint32_t n = asked != 0 ? asked : usable_cpu_cores();
  return std::clamp<std::uint32_t>(n, 1, kMaxEncoderThreads);
}

using CreateEncoderFn = int (*)(ISVCEncoder**);
using DestroyEncoderFn = void (*)(ISVCEncoder*);

struct EncoderDestroy {
  DestroyEncoderFn destroy = nullptr;
  void operator()(ISVCEncoder* encoder) const {
    encoder->Uninitialize();
    destroy(encoder);
  }
};
using EncoderPtr = std::unique_ptr<ISVCEncoder, EncoderDestroy>;

constexpr const char* kExports[] = {"WelsCreateSVCEncoder", "WelsDestroySVCEncoder", "WelsGetDecoderCapability",
                                    "WelsCreateDecoder",    "WelsDestroyDecoder",    "WelsGetCodecVersion",
                                    "WelsGetCodecVersionEx"};

int to_int_rate(std::uint32_t bitrate) {
  return static_cast<int>(std::min<std::uint32_t>(bitrate, std::numeric_limits<int>::max()));
}

std::string library_error(const char* what, int rc) { return fmt::format("{} failed (rc={})", what, rc); }

}  // namespace

PictureSize encoder_picture_size(std::uint32_t width, std::uint32_t height) {
  if (width < 2 || height < 2) return {};
  const std::uint64_t long_side = std::max(width, height);
  const std::uint64_t short_side = std::min(width, height);
  std::uint64_t num = 1, den = 1;
  if (long_side > kEncoderMaxLong || short_side > kEncoderMaxShort) {
    // The tighter of the two limits decides: compare 3840/long with 2160/short.
    if (kEncoderMaxLong * short_side <= kEncoderMaxShort * long_side) {
      num = kEncoderMaxLong, den = long_side;
    } else {
      num = kEncoderMaxShort, den = short_side;
    }
  }
  const auto w = static_cast<std::uint32_t>(width * num / den) & ~1u;
  const auto h = static_cast<std::uint32_t>(height * num / den) & ~1u;
  if (w < 2 || h < 2) return {};
  return {w, h};
}

struct H264Encoder::Impl {
  std::optional<DynamicLibrary> library;  // declared first: unloaded last
  EncoderPtr encoder;
  std::uint32_t fps = 30;
  std::uint32_t threads = 1;
  EncoderComplexity complexity = EncoderComplexity::kLow;
  std::uint32_t bitrate = 0;  // the rate in force; used again when a new size re-initialises
  PictureSize picture;        // size of the I420 buffer
  PictureSize initialised;    // size of the last successful initialisation ({0,0}: none yet)
  std::vector<std::uint8_t> i420;
  std::vector<std::uint8_t> scaled;  // BGRA, only for frames beyond the encoder's maximum
  // `i420` holds the last frame converted, so a frame that says what changed is converted only
  // there. False until a whole frame was converted at this size, and after a frame was refused
  // before its conversion (its change was never applied).
  bool holds_frame = false;
  std::uint32_t skip_paused_frames = 0;  // frames left before frame skipping is allowed again
  std::int64_t timestamp_ms = 0;         // the last picture's time stamp

  // Rate control pays a key frame back by skipping the frames after it (about ten at 1080p and
  // 5 Mbit/s on text-heavy screens: a visible freeze). Skipping does not speed up the key frame's
  // transfer; for one second after an IDR picture the rate controller pays it back through the
  // quantiser of the (small) following pictures instead. Skipping stays on for sustained
  // overload, as the low-latency settings intend.
  void pause_frame_skip(bool paused) {
    bool skip = !paused;
    (void)encoder->SetOption(ENCODER_OPTION_RC_FRAME_SKIP, &skip);
  }
  void after_picture(bool idr) {
    if (idr) {
      if (skip_paused_frames == 0) pause_frame_skip(true);
      skip_paused_frames = fps;
    } else if (skip_paused_frames > 0 && --skip_paused_frames == 0) {
      pause_frame_skip(false);
    }
  }

  void resize_picture(PictureSize size) {
    if (size == picture) return;
    picture = size;
    holds_frame = false;
    i420.assign(std::size_t{size.width} * size.height * 3 / 2, 0);
  }

  I420Planes planes() {
    const std::size_t luma = std::size_t{picture.width} * picture.height;
    return {i420.data(), i420.data() + luma, i420.data() + luma + luma / 4, picture.width, picture.width / 2};
  }
  // Converts `src` (BGRA at the picture's size) into `i420`: only `changed` when the buffer
  // holds the previous frame, widened to even edges (a chroma sample covers 2 × 2 pixels).
  void convert(const std::uint8_t* src, std::size_t src_stride, const std::optional<FrameRect>& changed) {
    const I420Planes all = planes();
    if (!holds_frame || !changed) {
      convert_bgra_to_i420(src, src_stride, picture.width, picture.height, all);
      holds_frame = true;
      return;
    }
    const std::uint32_t left = std::min(changed->left, picture.width) & ~1u;
    const std::uint32_t top = std::min(changed->top, picture.height) & ~1u;
    const std::uint64_t right_edge = std::uint64_t{changed->left} + changed->width + 1;
    const std::uint64_t bottom_edge = std::uint64_t{changed->top} + changed->height + 1;
    const auto right = static_cast<std::uint32_t>(std::min<std::uint64_t>(right_edge, picture.width)) & ~1u;
    const auto bottom = static_cast<std::uint32_t>(std::min<std::uint64_t>(bottom_edge, picture.height)) & ~1u;
    if (right <= left || bottom <= top) return;
    const I420Planes part{all.y + std::size_t{top} * all.y_stride + left,
                          all.u + std::size_t{top / 2} * all.uv_stride + left / 2,
                          all.v + std::size_t{top / 2} * all.uv_stride + left / 2, all.y_stride, all.uv_stride};
    convert_bgra_to_i420(src + std::size_t{top} * src_stride + std::size_t{left} * 4, src_stride, right - left,
                         bottom - top, part);
  }

  SEncParamExt parameters() const {
    SEncParamExt p{};
    encoder->GetDefaultParams(&p);
    p.iUsageType = SCREEN_CONTENT_REAL_TIME;
    p.iPicWidth = static_cast<int>(picture.width);
    p.iPicHeight = static_cast<int>(picture.height);
    p.iTargetBitrate = to_int_rate(bitrate);
    // Rate control by the pictures' capture times: the frame rate follows the content, so a
    // budget per picture from a fixed rate would be wrong whenever the screen slows down. Measured
    // at 1080p against the per-rate mode: no skipped pictures (none after a key frame either,
    // where that mode skipped one or two), the 95th percentile picture closer to the mean.
    p.iRCMode = RC_TIMESTAMP_MODE;
    p.fMaxFrameRate = static_cast<float>(fps);
    p.uiIntraPeriod = 0;  // no periodic key frames: they come when asked (viewer, monitor switch, lost sample)
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.bEnableFrameSkip = true;
    // The library works in parallel on slices only: one slice per thread.
    p.iMultipleThreadIdc = static_cast<unsigned short>(threads);
    p.bEnableDenoise = false;
    p.iComplexityMode = complexity == EncoderComplexity::kLow    ? LOW_COMPLEXITY
                        : complexity == EncoderComplexity::kHigh ? HIGH_COMPLEXITY
                                                                 : MEDIUM_COMPLEXITY;
    SSpatialLayerConfig& layer = p.sSpatialLayers[0];
    layer.sSliceArgument.uiSliceMode = threads > 1 ? SM_FIXEDSLCNUM_SLICE : SM_SINGLE_SLICE;
    layer.sSliceArgument.uiSliceNum = threads;
    layer.iVideoWidth = p.iPicWidth;
    layer.iVideoHeight = p.iPicHeight;
    layer.fFrameRate = p.fMaxFrameRate;
    layer.iSpatialBitrate = p.iTargetBitrate;
    // The SPS says how the pictures were converted (BT.709, limited range: color_convert.hpp);
    // a decoder told nothing guesses, and guesses differ.
    layer.bVideoSignalTypePresent = true;
    layer.uiVideoFormat = VF_UNDEF;
    layer.bFullRange = false;
    layer.bColorDescriptionPresent = true;
    layer.uiColorPrimaries = CP_BT709;
    layer.uiTransferCharacteristics = TRC_BT709;
    layer.uiColorMatrix = CM_BT709;
    return p;
  }

  Result<void> initialise() {
    if (std::max(picture.width, picture.height) > kEncoderMaxLong ||
        std::min(picture.width, picture.height) > kEncoderMaxShort) {
      return fail("Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical");
    }
    SEncParamExt p = parameters();
    if (initialised == PictureSize{}) {
      if (int rc = encoder->InitializeExt(&p); rc != 0) return fail(library_error("InitializeExt", rc));
      int trace = WELS_LOG_QUIET;
      if (int rc = encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace); rc != 0) {
        return fail(library_error("SetOption(TRACE_LEVEL)", rc));
      }
      int format = videoFormatI420;
      if (int rc = encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format); rc != 0) {
        return fail(library_error("SetOption(DATAFORMAT)", rc));
      }
    } else {
      if (int rc = encoder->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &p); rc != 0) {
        return fail(library_error("SetOption(SVC_ENCODE_PARAM_EXT)", rc));
      }
      if (int rc = encoder->ForceIntraFrame(true); rc != 0) return fail(library_error("ForceIntraFrame", rc));
    }
    initialised = picture;
    return {};
  }
};

H264Encoder::H264Encoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
H264Encoder::~H264Encoder() = default;

Result<std::unique_ptr<H264Encoder>> H264Encoder::create(const EncoderConfig& config) {
  const auto path = openh264_dll_path();
  if (!path) return fail("openh264 DLL path not registered — call set_openh264_dll_path() first");
  // A bare library name is resolved by the loader's own search; a path must exist.
  if (std::filesystem::path(*path).has_parent_path()) {
    std::error_code ec;
    if (!std::filesystem::exists(*path, ec)) return fail("openh264 DLL not found at " + *path);
  }
  auto library = DynamicLibrary::open(*path);
  if (!library) return fail("openh264 load failed: " + library.error());
  void* symbols[std::size(kExports)] = {};
  for (std::size_t i = 0; i < std::size(kExports); ++i) {
    symbols[i] = library->symbol(kExports[i]);
    if (!symbols[i]) return fail(std::string("openh264 load failed: missing export ") + kExports[i]);
  }
  // Exports come as object pointers; both platforms guarantee they convert to function pointers.
  const auto create_encoder = reinterpret_cast<CreateEncoderFn>(symbols[0]);
  const auto destroy_encoder = reinterpret_cast<DestroyEncoderFn>(symbols[1]);

  ISVCEncoder* raw = nullptr;
  if (int rc = create_encoder(&raw); rc != 0 || raw == nullptr) {
    if (raw) destroy_encoder(raw);
    return fail("openh264 encoder init: " + library_error("WelsCreateSVCEncoder", rc));
  }
  auto impl = std::make_unique<Impl>();
  impl->library.emplace(std::move(library).value());
  impl->encoder = EncoderPtr(raw, EncoderDestroy{destroy_encoder});
  int trace = WELS_LOG_QUIET;  // quiet from the start; the library reports through our errors
  impl->encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
  impl->fps = std::max<std::uint32_t>(config.fps, 1);
  impl->threads = encoder_threads(config.threads);
  impl->complexity = config.complexity;
  impl->bitrate = config.bitrate;
  impl->resize_picture(encoder_picture_size(config.width, config.height));
  log::info(log::kEncoder, "[encoder] openh264 init {}x{} @ {}fps {}kbps (low-latency preset)", config.width,
            config.height, config.fps, config.bitrate / 1000);
  log::debug(log::kEncoder, "[encoder] {} thread(s), one slice each", impl->threads);
  return std::unique_ptr<H264Encoder>(new H264Encoder(std::move(impl)));
}

Result<EncodedPicture> H264Encoder::encode(const FrameView& frame) {
  Impl& s = *impl_;
  // A frame refused before its conversion leaves its change out of the buffer.
  auto refuse = [&s](std::string why) {
    s.holds_frame = false;
    return fail(std::move(why));
  };
  const std::uint64_t expected = std::uint64_t{frame.width} * 4;
  if (frame.stride < expected) return refuse(fmt::format("stride {} < expected {}", frame.stride, expected));
  const std::uint64_t needed = frame.height == 0 ? 0 : std::uint64_t{frame.stride} * (frame.height - 1) + expected;
  if (frame.data == nullptr || frame.size < needed) {
    return refuse(fmt::format("frame data {} bytes < expected {}", frame.size, needed));
  }
  const PictureSize size = encoder_picture_size(frame.width, frame.height);
  if (size == PictureSize{}) return refuse(fmt::format("encode: frame {}x{} is too small", frame.width, frame.height));
  if (size != s.picture) {
    log::info(log::kEncoder, "[encoder] picture size {}x{} (captured {}x{})", size.width, size.height, frame.width,
              frame.height);
    s.resize_picture(size);
  }

  // Rows are read at the frame's stride, so a padded frame needs no repacking copy.
  const std::uint8_t* src = frame.data;
  std::size_t src_stride = frame.stride;
  std::optional<FrameRect> changed = frame.changed;
  if (size.width != (frame.width & ~1u) || size.height != (frame.height & ~1u)) {
    changed.reset();  // a change does not map exactly onto a scaled picture
    s.scaled.resize(std::size_t{size.width} * size.height * 4);
    libyuv::ARGBScale(frame.data, static_cast<int>(frame.stride), static_cast<int>(frame.width),
                      static_cast<int>(frame.height), s.scaled.data(), static_cast<int>(size.width * 4),
                      static_cast<int>(size.width), static_cast<int>(size.height), libyuv::kFilterBox);
    src = s.scaled.data();
    src_stride = std::size_t{size.width} * 4;
  }
  s.convert(src, src_stride, changed);
  const I420Planes planes = s.planes();

  if (s.initialised != s.picture) {
    if (auto ok = s.initialise(); !ok) return fail("encode: " + ok.error());
  }
  SSourcePicture picture{};
  picture.iColorFormat = videoFormatI420;
  picture.iStride[0] = static_cast<int>(planes.y_stride);
  picture.iStride[1] = picture.iStride[2] = static_cast<int>(planes.uv_stride);
  picture.pData[0] = planes.y;
  picture.pData[1] = planes.u;
  picture.pData[2] = planes.v;
  picture.iPicWidth = static_cast<int>(size.width);
  picture.iPicHeight = static_cast<int>(size.height);
  // Capture times must grow for rate control; callers without them get one interval a picture.
  const std::int64_t step = 1000 / s.fps;
  s.timestamp_ms = frame.timestamp.count() > s.timestamp_ms ? frame.timestamp.count() : s.timestamp_ms + step;
  picture.uiTimeStamp = s.timestamp_ms;
  SFrameBSInfo info{};
  if (int rc = s.encoder->EncodeFrame(&picture, &info); rc != 0) {
    return fail("encode: " + library_error("EncodeFrame", rc));
  }

  EncodedPicture out;
  out.keyframe = info.eFrameType == videoFrameTypeIDR;
  s.after_picture(out.keyframe);
  if (info.eFrameType == videoFrameTypeSkip) return out;
  const int layers = std::clamp(info.iLayerNum, 0, MAX_LAYER_NUM_OF_FRAME);
  for (int i = 0; i < layers; ++i) {
    const SLayerBSInfo& layer = info.sLayerInfo[i];
    std::size_t bytes = 0;
    for (int n = 0; n < layer.iNalCount; ++n) bytes += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
    out.data.insert(out.data.end(), layer.pBsBuf, layer.pBsBuf + bytes);
  }
  return out;
}

Result<void> H264Encoder::set_bitrate(std::uint32_t bitrate) {
  Impl& s = *impl_;
  // Before the first initialisation the library refuses options; the rate then takes effect
  // with the initialisation.
  if (s.initialised != PictureSize{}) {
    SBitrateInfo info{};
    info.iLayer = SPATIAL_LAYER_ALL;
    info.iBitrate = to_int_rate(bitrate);
    if (int rc = s.encoder->SetOption(ENCODER_OPTION_BITRATE, &info); rc != 0) {
      return fail(fmt::format("openh264 set bitrate rc={}", rc));
    }
  }
  s.bitrate = bitrate;
  log::info(log::kEncoder, "[encoder] bitrate → {} kbps", bitrate / 1000);
  return {};
}

void H264Encoder::force_keyframe() {
  // Before the first initialisation the first picture is an IDR picture anyway.
  if (impl_->initialised != PictureSize{}) (void)impl_->encoder->ForceIntraFrame(true);
}

PictureSize H264Encoder::initialised_size() const { return impl_->initialised; }

}  // namespace veltrun
