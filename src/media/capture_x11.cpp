// X11 capture source: XShm grabs of the monitor's rectangle of the root window, gated by
// XDamage so that a still screen costs neither a copy nor an encode. Each grab goes into an
// image of a small pool of shared-memory segments that the frame then lends to the pump and the
// encoder, so the pixels are never copied on their way to the conversion. A still capture sleeps
// on the X connection and the source's own eventfd doorbell, rung by a stop or refresh request.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "media/capture_backends_linux.hpp"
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
using ServerAttachPtr = std::unique_ptr<XShmSegmentInfo, ShmServerDetach>;
struct XFreeRects {
  void operator()(XRectangle* r) const { XFree(r); }
};

// Enough images for every frame the pipeline can hold at once (the channel's and the one being
// encoded) plus the one being grabbed: a grab always finds one free.
constexpr std::size_t kPoolImages = kFrameChannelCapacity + 2;

// The memory of one pooled image: shared by the source and the frames it lends, so that it stays
// mapped while a frame is encoded even after the source has gone.
struct ShmSegment {
  std::unique_ptr<char, ShmUnmap> map;
  std::atomic<bool> lent{false};
};

class ShmLease final : public PixelLease {
 public:
  explicit ShmLease(std::shared_ptr<ShmSegment> segment) : segment_(std::move(segment)) {}
  ~ShmLease() override { segment_->lent.store(false, std::memory_order_release); }
  ShmLease(const ShmLease&) = delete;
  ShmLease& operator=(const ShmLease&) = delete;
  [[nodiscard]] const std::uint8_t* data() const override {
    return reinterpret_cast<const std::uint8_t*>(segment_->map.get());
  }

 private:
  std::shared_ptr<ShmSegment> segment_;
};

// One image of the pool, as the source holds it: the client-side image over the segment and the
// server's attachment (released while the display is still open). Not movable: the server and
// the image refer to `info`.
struct PoolImage {
  XShmSegmentInfo info{};
  std::shared_ptr<ShmSegment> segment = std::make_shared<ShmSegment>();
  std::unique_ptr<XImage, ImageDestroy> image;
  ServerAttachPtr attached;
};

// An eventfd that a stop or refresh request writes to, so that a poll on the X connection
// returns at once. Without one (eventfd refused) a still capture looks once per interval.
class Doorbell final : public CaptureWake::Bell {
 public:
  Doorbell() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Doorbell() override {
    if (fd_ >= 0) close(fd_);
  }
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;

  [[nodiscard]] int fd() const { return fd_; }
  void ring() override { (void)eventfd_write(fd_, 1); }
  void drain() {
    eventfd_t ignored = 0;
    (void)eventfd_read(fd_, &ignored);
  }

 private:
  int fd_;
};

class X11CaptureSource final : public CaptureSource {
 public:
  static Result<std::unique_ptr<CaptureSource>> create(const Monitor& monitor) {
    if (monitor.width == 0 || monitor.height == 0) return fail("monitor has no area");
    auto source = std::unique_ptr<X11CaptureSource>(new X11CaptureSource(monitor));
    if (auto ok = source->open(); !ok) return fail(ok.error());
    return std::unique_ptr<CaptureSource>(std::move(source));
  }

  void wait_for_change(std::chrono::steady_clock::time_point deadline, CaptureWake& wake) override {
    if (change_landed_at()) return;
    watch_changes(deadline, wake, true);
  }

  [[nodiscard]] bool tells_changes() const override { return doorbell_.fd() >= 0; }

  // Any damage notice counts; grab() then tells whether it touches this monitor.
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> change_landed_at() override {
    (void)read_notices();
    return landed_;
  }

  void watch_changes(std::chrono::steady_clock::time_point deadline, CaptureWake& wake, bool until_change) override {
    if (doorbell_.fd() < 0) return;
    const auto armed = wake.arm(doorbell_);
    Display* d = display_.get();
    while (!wake.pending()) {
      if (read_notices() && until_change) return;
      XFlush(d);  // requests still buffered here would never be answered while polling
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {doorbell_.fd(), POLLIN, 0}};
      const int ready = poll(fds, 2, static_cast<int>(left.count()));
      if (fds[1].revents & POLLIN) doorbell_.drain();
      if (ready < 0 && errno != EINTR) return;
      if (fds[0].revents & (POLLHUP | POLLERR)) return;  // the next grab reports the lost connection
    }
  }

  GrabResult grab(bool refresh) override {
    // Taken before the image is read: a change after this point shows in the next round.
    const std::optional<FrameRect> changed = take_damage();
    if (!changed && !refresh) return {};
    auto free = free_image();
    if (!free) return {GrabStatus::kFailed, {}, free.error()};
    PoolImage& slot = **free;
    if (!XShmGetImage(display_.get(), root_, slot.image.get(), rect_.left, rect_.top, AllPlanes)) {
      return {GrabStatus::kFailed, {}, "XShmGetImage failed"};
    }
    slot.segment->lent.store(true, std::memory_order_relaxed);
    GrabResult out{GrabStatus::kFrame, {}, {}};
    out.frame.width = width_;
    out.frame.height = height_;
    out.frame.stride = static_cast<std::uint32_t>(slot.image->bytes_per_line);
    out.frame.lease = std::make_unique<ShmLease>(slot.segment);
    if (!refresh) out.frame.changed = changed;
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
    // The first image now, so that an unusable screen format fails the start; more on demand.
    if (auto first = add_image(); !first) return fail(first.error());
    damage_ = DamagePtr(Xid(XDamageCreate(d, root_, XDamageReportNonEmpty)), DamageDestroy{d});
    parts_ = RegionPtr(Xid(XFixesCreateRegion(d, nullptr, 0)), RegionDestroy{d});
    gathered_ = RegionPtr(Xid(XFixesCreateRegion(d, nullptr, 0)), RegionDestroy{d});
    XSync(d, False);
    return {};
  }

  // An image of the pool that no frame holds; a new one while the pool is not full.
  Result<PoolImage*> free_image() {
    for (auto& slot : pool_) {
      if (!slot->segment->lent.load(std::memory_order_acquire)) return slot.get();
    }
    if (pool_.size() >= kPoolImages) return fail("every shared-memory image is still in use");
    return add_image();
  }

  Result<PoolImage*> add_image() {
    Display* d = display_.get();
    const int screen = DefaultScreen(d);
    auto slot = std::make_unique<PoolImage>();
    slot->image.reset(XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)),
                                      ZPixmap, nullptr, &slot->info, width_, height_));
    if (!slot->image) return fail("XShmCreateImage failed");
    XImage* image = slot->image.get();
    if (image->bits_per_pixel != 32 || image->byte_order != LSBFirst || image->red_mask != 0xff0000 ||
        image->blue_mask != 0xff) {
      return fail("unsupported screen format (need 32-bit B, G, R, X pixels)");
    }
    const std::size_t bytes = static_cast<std::size_t>(image->bytes_per_line) * height_;
    // The id is removed once the server and every process have detached (marked right away).
    ShmIdPtr id(ShmId(shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600)));
    if (!id) return fail(std::string("shmget failed: ") + std::strerror(errno));
    void* address = shmat(id.get().id, nullptr, 0);
    // NOLINTNEXTLINE(performance-no-int-to-ptr): shmat's failure value is (void*)-1
    if (address == reinterpret_cast<void*>(-1)) return fail(std::string("shmat failed: ") + std::strerror(errno));
    slot->segment->map.reset(static_cast<char*>(address));
    slot->info.shmid = id.get().id;
    slot->info.shmaddr = image->data = slot->segment->map.get();
    slot->info.readOnly = False;
    if (!XShmAttach(d, &slot->info)) return fail("XShmAttach failed");
    slot->attached = ServerAttachPtr(&slot->info, ShmServerDetach{d});
    XSync(d, False);
    pool_.push_back(std::move(slot));
    return pool_.back().get();
  }

  // Reads the damage notices that have arrived; whether there were any. The damage is moved into
  // `gathered_` at once: with non-empty reporting the server notices again only once the damage
  // is cleared, and so the next repaint is seen landing even while this one waits to be grabbed.
  bool read_notices() {
    Display* d = display_.get();
    bool notified = false;
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == damage_event_base_ + XDamageNotify) notified = true;
    }
    if (!notified) return false;
    XDamageSubtract(d, damage_.get().id, None, parts_.get().id);
    XFixesUnionRegion(d, gathered_.get().id, gathered_.get().id, parts_.get().id);
    XSync(d, False);  // cleared before returning: any later repaint notices on its own
    landed_ = std::chrono::steady_clock::now();
    return true;
  }

  // Takes the damage gathered since the last grab; the part of this monitor it covers, in the
  // monitor's pixels, or nothing when none touches it.
  std::optional<FrameRect> take_damage() {
    (void)read_notices();
    if (!landed_) return std::nullopt;
    landed_.reset();
    Display* d = display_.get();
    int count = 0;
    std::unique_ptr<XRectangle, XFreeRects> rects(XFixesFetchRegion(d, gathered_.get().id, &count));
    XFixesSetRegion(d, gathered_.get().id, nullptr, 0);
    std::optional<FrameRect> covered;
    for (int i = 0; rects && i < count; ++i) {
      if (const auto part = on_monitor(rects.get()[i])) covered = covered ? united(covered, part) : part;
    }
    return covered;
  }

  // The part of a damaged area on this monitor, in the monitor's pixels.
  [[nodiscard]] std::optional<FrameRect> on_monitor(const XRectangle& r) const {
    const long left = std::max<long>(r.x, rect_.left);
    const long top = std::max<long>(r.y, rect_.top);
    const long right = std::min<long>(long{r.x} + r.width, rect_.right);
    const long bottom = std::min<long>(long{r.y} + r.height, rect_.bottom);
    if (left >= right || top >= bottom) return std::nullopt;
    return FrameRect{static_cast<std::uint32_t>(left - rect_.left), static_cast<std::uint32_t>(top - rect_.top),
                     static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
  }

  using DamagePtr = std::unique_ptr<Xid, DamageDestroy>;
  using RegionPtr = std::unique_ptr<Xid, RegionDestroy>;
  using ShmIdPtr = std::unique_ptr<ShmId, ShmRemove>;

  DesktopRect rect_;
  unsigned width_;
  unsigned height_;
  Window root_ = 0;
  int damage_event_base_ = 0;
  int fixes_event_base_ = 0;
  // Destroyed in reverse order: server resources and the attachments go before the display.
  x11::DisplayPtr display_;
  std::vector<std::unique_ptr<PoolImage>> pool_;
  DamagePtr damage_;
  RegionPtr parts_;                                              // the damage cleared by the latest notice
  RegionPtr gathered_;                                           // all damage cleared since the last grab
  std::optional<std::chrono::steady_clock::time_point> landed_;  // the newest notice not yet grabbed
  Doorbell doorbell_;
};

}  // namespace

CaptureSourceFactory x11_capture_source_factory() {
  return [](const Monitor& monitor) { return X11CaptureSource::create(monitor); };
}

}  // namespace veltrun
