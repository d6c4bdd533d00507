// GDI capture: BitBlt of the monitor's part of the screen into a top-down 32-bit DIB section.
// GDI reports no changes, so a grab compares the new image with the last delivered one and
// answers "no new frame" when they are equal: a still screen then costs one blit and one compare
// per round instead of an encode.
#include <windows.h>

#include <cstring>
#include <memory>
#include <vector>

#include "media/capture_win.hpp"
#include "platform/win_text.hpp"

namespace veltrun {
namespace {

struct ScreenDcRelease {
  void operator()(HDC dc) const { ReleaseDC(nullptr, dc); }
};
struct DcDelete {
  void operator()(HDC dc) const { DeleteDC(dc); }
};
struct ObjectDelete {
  void operator()(HBITMAP bitmap) const { DeleteObject(bitmap); }
};
using ScreenDc = std::unique_ptr<std::remove_pointer_t<HDC>, ScreenDcRelease>;
using MemoryDc = std::unique_ptr<std::remove_pointer_t<HDC>, DcDelete>;
using Bitmap = std::unique_ptr<std::remove_pointer_t<HBITMAP>, ObjectDelete>;

std::string last_error_text(const char* what) {
  return std::string(what) + ": " + win::error_text(static_cast<std::uint32_t>(GetLastError()));
}

class GdiSource final : public CaptureSource {
 public:
  static Result<std::unique_ptr<CaptureSource>> create(const Monitor& monitor) {
    if (monitor.width == 0 || monitor.height == 0) return fail("the monitor has no area");
    auto source = std::unique_ptr<GdiSource>(new GdiSource(monitor));
    source->screen_.reset(GetDC(nullptr));
    if (!source->screen_) return fail(last_error_text("GetDC"));
    source->memory_.reset(CreateCompatibleDC(source->screen_.get()));
    if (!source->memory_) return fail(last_error_text("CreateCompatibleDC"));
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = static_cast<LONG>(monitor.width);
    info.bmiHeader.biHeight = -static_cast<LONG>(monitor.height);  // negative: top row first
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    source->bitmap_.reset(CreateDIBSection(source->memory_.get(), &info, DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!source->bitmap_ || !bits) return fail(last_error_text("CreateDIBSection"));
    source->bits_ = static_cast<const std::uint8_t*>(bits);
    SelectObject(source->memory_.get(), source->bitmap_.get());
    return std::unique_ptr<CaptureSource>(std::move(source));
  }

  GrabResult grab(bool refresh) override {
    const auto& r = monitor_.desktop_rect;
    if (!BitBlt(memory_.get(), 0, 0, static_cast<int>(monitor_.width), static_cast<int>(monitor_.height), screen_.get(),
                r.left, r.top, SRCCOPY | CAPTUREBLT)) {
      return {GrabStatus::kFailed, {}, last_error_text("BitBlt")};
    }
    GdiFlush();  // the DIB's memory holds the blit only after GDI's batch is flushed
    const std::size_t size = std::size_t{stride()} * monitor_.height;
    const bool changed = last_.size() != size || std::memcmp(last_.data(), bits_, size) != 0;
    if (!changed && !refresh) return {};
    last_.assign(bits_, bits_ + size);
    GrabResult result{GrabStatus::kFrame, {}, {}};
    result.frame.data = last_;
    result.frame.width = monitor_.width;
    result.frame.height = monitor_.height;
    result.frame.stride = stride();
    return result;
  }

 private:
  explicit GdiSource(Monitor monitor) : monitor_(std::move(monitor)) {}
  [[nodiscard]] std::uint32_t stride() const { return monitor_.width * 4; }

  Monitor monitor_;
  ScreenDc screen_;
  Bitmap bitmap_;
  MemoryDc memory_;                     // declared after the bitmap: destroyed first, while it still holds it selected
  const std::uint8_t* bits_ = nullptr;  // the DIB section's pixels, owned by bitmap_
  std::vector<std::uint8_t> last_;      // the last delivered image, for change detection
};

}  // namespace

Result<std::unique_ptr<CaptureSource>> make_gdi_source(const Monitor& monitor) { return GdiSource::create(monitor); }

}  // namespace veltrun
