// X11 capture source: XShm grabs of the monitor's rectangle of the root window, gated by
// XDamage so that a still screen costs neither a copy nor an encode.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "media/capture.hpp"
#include "platform/x11_display.hpp"

namespace veltrun {
namespace {

// An XID as a unique_ptr "pointer", so that server-side resources get deleters too.
struct Xid {
  XID id = 0;
  Xid() = default;
  Xid(std::nullptr_t) {}  // NOLINT: NullablePointer
  explicit Xid(XID v) : id(v) {}
  explicit operator bool() const { return id != 0; }
  friend bool operator==(Xid a, Xid b) { return a.id == b.id; }
};

struct DamageDestroy {
  using pointer = Xid;
  Display* display = nullptr;
  void operator()(Xid d) const { XDamageDestroy(display, d.id); }
};
struct RegionDestroy {
  using pointer = Xid;
  Display* display = nullptr;
  void operator()(Xid r) const { XFixesDestroyRegion(display, r.id); }
};
struct ImageDestroy {
  void operator()(XImage* image) const { XDestroyImage(image); }  // XShm images do not free `data`
};
struct ShmUnmap {
  void operator()(char* address) const { shmdt(address); }
};
// The segment id: removed once every process has detached (marked right after attaching).
struct ShmId {
  int id = -1;
  ShmId() = default;
  ShmId(std::nullptr_t) {}  // NOLINT: NullablePointer
  explicit ShmId(int v) : id(v) {}
  explicit operator bool() const { return id >= 0; }
  friend bool operator==(ShmId a, ShmId b) { return a.id == b.id; }
};
struct ShmRemove {
  using pointer = ShmId;
  void operator()(ShmId s) const { shmctl(s.id, IPC_RMID, nullptr); }
};
struct ShmServerDetach {
  Display* display = nullptr;
  void operator()(XShmSegmentInfo* info) const {
    XShmDetach(display, info);
    XSync(display, False);
  }
};
struct XFreeRects {
  void operator()(XRectangle* r) const { XFree(r); }
};

bool intersects(const XRectangle& r, const DesktopRect& m) {
  const long left = std::max<long>(r.x, m.left);
  const long top = std::max<long>(r.y, m.top);
  const long right = std::min<long>(long{r.x} + r.width, m.right);
  const long bottom = std::min<long>(long{r.y} + r.height, m.bottom);
  return left < right && top < bottom;
}

class X11CaptureSource final : public CaptureSource {
 public:
  static Result<std::unique_ptr<CaptureSource>> create(const Monitor& monitor) {
    if (monitor.width == 0 || monitor.height == 0) return fail("monitor has no area");
    auto source = std::unique_ptr<X11CaptureSource>(new X11CaptureSource(monitor));
    if (auto ok = source->open(); !ok) return fail(ok.error());
    return std::unique_ptr<CaptureSource>(std::move(source));
  }

  [[nodiscard]] int change_fd() const override { return ConnectionNumber(display_.get()); }
  bool change_buffered() override {
    XFlush(display_.get());  // requests still buffered here would never be answered while polling
    return XEventsQueued(display_.get(), QueuedAlready) > 0;
  }

  GrabResult grab(bool refresh) override {
    const bool changed = take_damage();
    if (!changed && !refresh) return {};
    if (!XShmGetImage(display_.get(), root_, image_.get(), rect_.left, rect_.top, AllPlanes)) {
      return {GrabStatus::kFailed, {}, "XShmGetImage failed"};
    }
    GrabResult out{GrabStatus::kFrame, {}, {}};
    const auto stride = static_cast<std::uint32_t>(image_->bytes_per_line);
    const std::size_t bytes = std::size_t{stride} * height_;
    out.frame.data.assign(image_->data, image_->data + bytes);
    out.frame.width = width_;
    out.frame.height = height_;
    out.frame.stride = stride;
    return out;
  }

 private:
  explicit X11CaptureSource(const Monitor& monitor)
      : rect_(monitor.desktop_rect), width_(monitor.width), height_(monitor.height) {}

  Result<void> open() {
    auto opened = x11::open_display();
    if (!opened) return fail(opened.error());
    display_ = std::move(opened).value();
    Display* d = display_.get();
    root_ = DefaultRootWindow(d);
    if (!XShmQueryExtension(d)) return fail("the X server has no MIT-SHM extension");
    int error_base = 0, major = 1, minor = 1;
    if (!XFixesQueryExtension(d, &fixes_event_base_, &error_base) || !XFixesQueryVersion(d, &major, &minor) ||
        major < 2) {
      return fail("the X server has no XFixes 2 extension");
    }
    if (!XDamageQueryExtension(d, &damage_event_base_, &error_base) || !XDamageQueryVersion(d, &major, &minor)) {
      return fail("the X server has no DAMAGE extension");
    }
    if (auto ok = open_shm(); !ok) return ok;
    damage_ = DamagePtr(Xid(XDamageCreate(d, root_, XDamageReportNonEmpty)), DamageDestroy{d});
    parts_ = RegionPtr(Xid(XFixesCreateRegion(d, nullptr, 0)), RegionDestroy{d});
    XSync(d, False);
    return {};
  }

  Result<void> open_shm() {
    Display* d = display_.get();
    const int screen = DefaultScreen(d);
    image_.reset(XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap,
                                 nullptr, &shm_info_, width_, height_));
    if (!image_) return fail("XShmCreateImage failed");
    if (image_->bits_per_pixel != 32 || image_->byte_order != LSBFirst || image_->red_mask != 0xff0000 ||
        image_->blue_mask != 0xff) {
      return fail("unsupported screen format (need 32-bit B, G, R, X pixels)");
    }
    const std::size_t bytes = static_cast<std::size_t>(image_->bytes_per_line) * height_;
    shm_id_ = ShmIdPtr(ShmId(shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600)));
    if (!shm_id_) return fail(std::string("shmget failed: ") + std::strerror(errno));
    void* address = shmat(shm_id_.get().id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) return fail(std::string("shmat failed: ") + std::strerror(errno));
    shm_map_.reset(static_cast<char*>(address));
    shm_info_.shmid = shm_id_.get().id;
    shm_info_.shmaddr = image_->data = shm_map_.get();
    shm_info_.readOnly = False;
    if (!XShmAttach(d, &shm_info_)) return fail("XShmAttach failed");
    shm_attached_ = ServerAttachPtr(&shm_info_, ShmServerDetach{d});
    XSync(d, False);
    shm_id_.reset();  // removed by the system once the server and this process have detached
    return {};
  }

  // Reads pending damage notifications; true when any damaged area touches this monitor.
  bool take_damage() {
    Display* d = display_.get();
    bool notified = false;
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == damage_event_base_ + XDamageNotify) notified = true;
    }
    if (!notified) return false;
    // Fetch and clear the accumulated damage so that the next change notifies again.
    XDamageSubtract(d, damage_.get().id, None, parts_.get().id);
    int count = 0;
    std::unique_ptr<XRectangle, XFreeRects> rects(XFixesFetchRegion(d, parts_.get().id, &count));
    for (int i = 0; rects && i < count; ++i) {
      if (intersects(rects.get()[i], rect_)) return true;
    }
    return false;
  }

  using DamagePtr = std::unique_ptr<Xid, DamageDestroy>;
  using RegionPtr = std::unique_ptr<Xid, RegionDestroy>;
  using ShmIdPtr = std::unique_ptr<ShmId, ShmRemove>;
  using ServerAttachPtr = std::unique_ptr<XShmSegmentInfo, ShmServerDetach>;

  DesktopRect rect_;
  unsigned width_;
  unsigned height_;
  Window root_ = 0;
  int damage_event_base_ = 0;
  int fixes_event_base_ = 0;
  XShmSegmentInfo shm_info_{};
  // Destroyed in reverse order: server resources and the attachment go before the display.
  x11::DisplayPtr display_;
  std::unique_ptr<XImage, ImageDestroy> image_;
  ShmIdPtr shm_id_;
  std::unique_ptr<char, ShmUnmap> shm_map_;
  ServerAttachPtr shm_attached_;
  DamagePtr damage_;
  RegionPtr parts_;
};

}  // namespace

CaptureSourceFactory platform_capture_source_factory() {
  return [](const Monitor& monitor) { return X11CaptureSource::create(monitor); };
}

}  // namespace veltrun
