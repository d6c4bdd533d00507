// Media pipeline figures. Run: media_bench [--benchmark_filter=...]
//   BGRA→I420 1080p: ours (fastest kernel), our portable integer kernel, a naive scalar float
//   version of the formula, and libyuv's ARGBToI420 (not bit-exact to our formula; speed only).
//   XShm grab of 1920×1080 into a pooled shared-memory image, and the same followed by a copy into
//   a fresh buffer (as before the pool), on a private Xvfb.
//   OpenH264 encode per 1080p frame (one thread and two, a slice each; low, medium and high
//   complexity) for desktop-like, scrolling and full-motion content: wall time per picture
//   (median, 95th percentile), picture-size steadiness, the frames rate control skipped right
//   after a forced key frame at 5 Mbit/s, and the decoded pictures' luma PSNR.
#include <benchmark/benchmark.h>
#include <libyuv/convert.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "h264_test_util.hpp"
#include "media/capture.hpp"
#include "media/color_convert.hpp"
#include "media/h264_encoder.hpp"
#include "media/openh264_path.hpp"

#ifdef VELTRUN_BENCH_PRIVATE_XVFB
#include "support/xvfb.hpp"
#endif

namespace veltrun {
namespace {

constexpr std::uint32_t kW = 1920, kH = 1080;
constexpr std::uint32_t kFps = 60;  // the sessions' frame rate while the screen changes

std::vector<std::uint8_t> random_frame(std::uint32_t seed) {
  std::vector<std::uint8_t> img(std::size_t{kW} * kH * 4);
  std::mt19937 rng(seed);
  for (auto& b : img) b = static_cast<std::uint8_t>(rng());
  return img;
}

struct I420Buffer {
  std::vector<std::uint8_t> data = std::vector<std::uint8_t>(std::size_t{kW} * kH * 3 / 2);
  I420Planes planes() {
    return {data.data(), data.data() + std::size_t{kW} * kH, data.data() + std::size_t{kW} * kH * 5 / 4, kW, kW / 2};
  }
};

// The formula as a plain per-pixel float loop (what a straightforward implementation does).
void naive_float_convert(const std::uint8_t* src, std::uint32_t w, std::uint32_t h, const I420Planes& dst) {
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t* p = src + (std::size_t{y} * w + x) * 4;
      const float v = 0.2578125f * p[2] + 0.50390625f * p[1] + 0.09765625f * p[0] + 16.0f;
      dst.y[std::size_t{y} * dst.y_stride + x] = static_cast<std::uint8_t>(std::fmin(std::fmax(v, 0.0f), 255.0f));
    }
  }
  for (std::uint32_t j = 0; j < h / 2; ++j) {
    for (std::uint32_t i = 0; i < w / 2; ++i) {
      float m[3];
      for (int c = 0; c < 3; ++c) {
        auto at = [&](std::uint32_t x, std::uint32_t y) { return float(src[(std::size_t{y} * w + x) * 4 + unsigned(c)]); };
        m[c] = (at(2 * i, 2 * j) + at(2 * i + 1, 2 * j) + at(2 * i, 2 * j + 1) + at(2 * i + 1, 2 * j + 1)) / 4.0f;
      }
      const float u = -0.1484375f * m[2] - 0.2890625f * m[1] + 0.4375f * m[0] + 128.0f;
      const float v = 0.4375f * m[2] - 0.3671875f * m[1] - 0.0703125f * m[0] + 128.0f;
      dst.u[std::size_t{j} * dst.uv_stride + i] = static_cast<std::uint8_t>(std::fmin(std::fmax(u, 0.0f), 255.0f));
      dst.v[std::size_t{j} * dst.uv_stride + i] = static_cast<std::uint8_t>(std::fmin(std::fmax(v, 0.0f), 255.0f));
    }
  }
}

template <class Convert>
void run_convert(benchmark::State& state, Convert convert) {
  const auto img = random_frame(1);
  I420Buffer out;
  for (auto _ : state) {
    convert(img.data(), out.planes());
    benchmark::DoNotOptimize(out.data.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kW * kH * 4);
}

// Each of our kernels this CPU runs (the first is what the encoder uses).
void BM_BgraToI420_Ours(benchmark::State& state) {
  const auto kernel = bgra_to_i420_kernels().at(static_cast<std::size_t>(state.range(0)));
  state.SetLabel(kernel.name);
  run_convert(state, [&](const std::uint8_t* s, const I420Planes& d) { kernel.convert(s, kW * 4, kW, kH, d); });
}
void BM_BgraToI420_NaiveFloat(benchmark::State& state) {
  run_convert(state, [](const std::uint8_t* s, const I420Planes& d) { naive_float_convert(s, kW, kH, d); });
}
void BM_BgraToI420_LibyuvARGBToI420(benchmark::State& state) {
  run_convert(state, [](const std::uint8_t* s, const I420Planes& d) {
    libyuv::ARGBToI420(s, int(kW * 4), d.y, int(d.y_stride), d.u, int(d.uv_stride), d.v, int(d.uv_stride), int(kW),
                       int(kH));
  });
}
BENCHMARK(BM_BgraToI420_Ours)->DenseRange(0, static_cast<int>(bgra_to_i420_kernels().size()) - 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BgraToI420_NaiveFloat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BgraToI420_LibyuvARGBToI420)->Unit(benchmark::kMillisecond);

// The capture thread's work per changed 1080p frame: the XShm read into a pooled shared-memory
// image that the frame lends on (copy 0, as now), or that read followed by a copy into a fresh
// buffer (copy 1, as the capture did before the pool: what the "before" figure measures).
void BM_XShmGrab1080p(benchmark::State& state) {
  const bool copy = state.range(0) != 0;
  Monitor monitor;
  monitor.desktop_rect = {0, 0, int(kW), int(kH)};
  monitor.width = kW;
  monitor.height = kH;
  auto source = platform_capture_source_factory()(monitor);
  if (!source) {
    state.SkipWithError(source.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto grabbed = (*source)->grab(true);  // a full grab, as for every changed frame
    if (grabbed.status != GrabStatus::kFrame) state.SkipWithError(grabbed.error.c_str());
    if (copy) {
      std::vector<std::uint8_t> fresh(grabbed.frame.pixels(), grabbed.frame.pixels() + grabbed.frame.byte_size());
      benchmark::DoNotOptimize(fresh.data());
    }
    benchmark::DoNotOptimize(grabbed.frame.pixels());
  }
  state.SetLabel(copy ? "read + copy into a fresh buffer (before)" : "read into a pooled image (now)");
}
BENCHMARK(BM_XShmGrab1080p)->ArgName("copy")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Content of frame `i` of a sequence.
enum class Content { kDesktop, kScrolling, kFullMotion };

class ContentSource {
 public:
  explicit ContentSource(Content c) : content_(c), page_(std::size_t{kW} * kH * 8) {
    // A tall "document": text-like strokes on white, with some coloured blocks.
    for (std::uint32_t y = 0; y < kH * 2; ++y) {
      for (std::uint32_t x = 0; x < kW; ++x) {
        std::uint8_t* p = &page_[(std::size_t{y} * kW + x) * 4];
        const bool text = (y % 18) > 4 && (y % 18) < 14 && ((x * 7 + y / 18 * 13) % 11) < 6 && x % 640 > 40;
        const bool block = (y / 200) % 3 == 1 && x > 1300 && x < 1800;
        std::uint8_t v = text ? 0x20 : 0xF4;
        p[0] = block ? 0xC0 : v, p[1] = block ? 0x80 : v, p[2] = block ? 0x30 : v, p[3] = 0;
      }
    }
  }

  std::vector<std::uint8_t> frame(std::uint32_t i) const {
    std::vector<std::uint8_t> img(std::size_t{kW} * kH * 4);
    switch (content_) {
      case Content::kDesktop: {  // a still document with a typing caret and a ticking clock
        std::copy_n(page_.begin(), img.size(), img.begin());
        for (std::uint32_t y = 400; y < 418; ++y) {
          for (std::uint32_t x = 300 + (i % 40) * 9; x < 302 + (i % 40) * 9; ++x) {
            std::fill_n(&img[(std::size_t{y} * kW + x) * 4], 3, std::uint8_t{0});
          }
        }
        for (std::uint32_t y = 1050; y < 1070; ++y) {
          for (std::uint32_t x = 1800; x < 1900; ++x) img[(std::size_t{y} * kW + x) * 4] = std::uint8_t(i * 37);
        }
        break;
      }
      case Content::kScrolling: {  // 8 rows per frame
        const std::size_t offset = std::size_t{(i * 8) % kH} * kW * 4;
        std::copy_n(page_.begin() + static_cast<std::ptrdiff_t>(offset), img.size(), img.begin());
        break;
      }
      case Content::kFullMotion: {  // moving smooth colour fields, like video
        for (std::uint32_t y = 0; y < kH; ++y) {
          for (std::uint32_t x = 0; x < kW; ++x) {
            std::uint8_t* p = &img[(std::size_t{y} * kW + x) * 4];
            const double t = i * 0.15;
            p[0] = std::uint8_t(128 + 127 * std::sin(x * 0.011 + t));
            p[1] = std::uint8_t(128 + 127 * std::sin(y * 0.017 - t * 1.3));
            p[2] = std::uint8_t(128 + 127 * std::sin((x + y) * 0.007 + t * 0.7));
          }
        }
        break;
      }
    }
    return img;
  }

 private:
  Content content_;
  std::vector<std::uint8_t> page_;
};

double process_cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000 + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
}

std::unique_ptr<H264Encoder> bench_encoder(benchmark::State& state, std::uint32_t threads,
                                           EncoderComplexity complexity) {
  set_openh264_dll_path(kOpenH264LibraryName);
  auto encoder = H264Encoder::create({kW, kH, kFps, 5'000'000, threads, complexity});
  if (!encoder) {
    state.SkipWithError(encoder.error().c_str());
    return nullptr;
  }
  return std::move(encoder).value();
}

// Mean luma PSNR of the decoded pictures against the encoder's own input (the same conversion),
// over every picture encoded: what the bits bought.
double mean_luma_psnr(const std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>>& stream,
                      const std::vector<std::vector<std::uint8_t>>& frames) {
  std::vector<std::vector<std::uint8_t>> luma;
  for (const auto& f : frames) {
    I420Buffer out;
    convert_bgra_to_i420(f.data(), std::size_t{kW} * 4, kW, kH, out.planes());
    luma.emplace_back(out.data.begin(), out.data.begin() + std::ptrdiff_t{kW} * kH);
  }
  test::H264TestDecoder decoder;
  double sum = 0;
  std::size_t n = 0;
  for (const auto& [index, au] : stream) {
    const auto picture = decoder.decode(au);
    if (!picture || picture->y.size() != luma[index].size()) continue;
    sum += test::psnr(picture->y.data(), luma[index].data(), picture->y.size());
    ++n;
  }
  return n == 0 ? 0 : sum / double(n);
}

// Encode time per frame over a repeating 60-frame sequence (after the first key frame), the
// average access-unit size, and the frames rate control skipped in the second
// after the first key frame and after a forced one.
void BM_Encode1080p(benchmark::State& state, Content content) {
  const auto complexity = static_cast<EncoderComplexity>(state.range(1));
  auto encoder = bench_encoder(state, static_cast<std::uint32_t>(state.range(0)), complexity);
  if (!encoder) return;
  const EncoderConfig shipped;
  if (static_cast<std::uint32_t>(state.range(0)) == shipped.threads && complexity == shipped.complexity)
    state.SetLabel("as shipped");
  const ContentSource source(content);
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::uint32_t i = 0; i < 60; ++i) frames.push_back(source.frame(i));
  // Every access unit, with the frame it came from, for the quality figure after the timed loop.
  std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> stream;
  auto encode = [&](std::size_t i) {
    const auto& f = frames[i % frames.size()];
    FrameView view{f.data(), f.size(), kW, kH, kW * 4};
    view.timestamp = std::chrono::milliseconds(i * 1000 / kFps);  // frames as a busy screen at kFps delivers them
    auto pic = encoder->encode(view);
    if (pic && !pic->data.empty()) stream.emplace_back(i % frames.size(), pic->data);
    return pic;
  };
  // Initialisation and the first IDR are not part of the per-frame figure; the frames skipped
  // right after it are what a viewer sees as a freeze at the start.
  auto first = encode(0);
  std::size_t i = 1, bytes = 0, skipped = 0, unasked_idr = 0;
  std::vector<std::size_t> sizes;
  int after_first = 0;
  for (; i <= kFps; ++i) {
    auto pic = encode(i);
    after_first += pic && pic->data.empty() ? 1 : 0;
  }
  state.counters["first_idr_kbit"] = double(first ? first->data.size() : 0) * 8 / 1000;
  state.counters["skipped_after_first_idr"] = after_first;
  std::vector<double> walls;
  const double cpu0 = process_cpu_ms();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto pic = encode(i++);
    walls.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!pic) {
      state.SkipWithError(pic.error().c_str());
      break;
    }
    bytes += pic->data.size();
    skipped += pic->data.empty() ? 1 : 0;
    unasked_idr += pic->keyframe ? 1 : 0;
    if (!pic->data.empty()) sizes.push_back(pic->data.size());
  }
  // How steady the pictures are: the largest and the 95th percentile against the mean (a picture
  // far above the mean holds up the ones behind it on the wire).
  if (!sizes.empty()) {
    std::sort(sizes.begin(), sizes.end());
    const double mean = double(bytes) / double(sizes.size());
    state.counters["p95_over_mean"] = double(sizes[sizes.size() * 95 / 100]) / mean;
    state.counters["max_over_mean"] = double(sizes.back()) / mean;
  }
  // CPU per picture of the whole process, the encoder's own threads included.
  state.counters["cpu_all_threads_ms"] = (process_cpu_ms() - cpu0) / double(state.iterations());
  // Wall time per picture (conversion included): the median and the 95th percentile, against the
  // 16.7 ms a picture may take at 60 frames a second.
  if (!walls.empty()) {
    std::sort(walls.begin(), walls.end());
    state.counters["wall_p50_ms"] = walls[walls.size() / 2];
    state.counters["wall_p95_ms"] = walls[walls.size() * 95 / 100];
  }
  state.counters["unasked_idr"] = double(unasked_idr);
  state.counters["kbit_per_frame"] = benchmark::Counter(double(bytes) * 8 / 1000 / double(state.iterations()));
  state.counters["skipped_in_loop"] = double(skipped);

  // Skips after a key frame: settle for 60 frames, force an IDR, count the empty outputs after it
  // (averaged over three key frames).
  double after_idr = 0;
  for (int round = 0; round < 3; ++round) {
    for (int k = 0; k < 60; ++k) (void)encode(i++);
    encoder->force_keyframe();
    auto idr = encode(i++);
    int skips = 0;
    for (std::uint32_t k = 0; k < kFps; ++k) {
      auto pic = encode(i++);
      skips += pic && pic->data.empty() ? 1 : 0;
    }
    after_idr += skips;
    state.counters["idr_kbit"] = double(idr ? idr->data.size() : 0) * 8 / 1000;
  }
  state.counters["skipped_after_idr"] = after_idr / 3;
  state.counters["psnr_y_db"] = mean_luma_psnr(stream, frames);
}
// threads: 1 or 2 (a slice each); complexity: 0 low, 1 medium, 2 high.
void encode_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"threads", "complexity"})->ArgsProduct({{1, 2}, {0, 1, 2}})->Unit(benchmark::kMillisecond);
  b->MinTime(3)->UseRealTime();
}
BENCHMARK_CAPTURE(BM_Encode1080p, desktop, Content::kDesktop)->Apply(encode_args);
BENCHMARK_CAPTURE(BM_Encode1080p, scrolling, Content::kScrolling)->Apply(encode_args);
BENCHMARK_CAPTURE(BM_Encode1080p, full_motion, Content::kFullMotion)->Apply(encode_args);

}  // namespace
}  // namespace veltrun

int main(int argc, char** argv) {
#ifdef VELTRUN_BENCH_PRIVATE_XVFB
  veltrun::test::Xvfb xvfb("1920x1080x24");
#endif
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
