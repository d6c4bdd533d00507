// X11 monitor listing: RandR 1.5 monitors in the order the server reports them.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cmath>
#include <memory>
#include <mutex>

#include "platform/monitor_backends_linux.hpp"
#include "platform/x11_display.hpp"

namespace veltrun {
namespace {

struct MonitorInfoFree {
  void operator()(XRRMonitorInfo* m) const { XRRFreeMonitors(m); }
};
struct ResourcesFree {
  void operator()(XRRScreenResources* r) const { XRRFreeScreenResources(r); }
};
struct OutputInfoFree {
  void operator()(XRROutputInfo* o) const { XRRFreeOutputInfo(o); }
};
struct CrtcInfoFree {
  void operator()(XRRCrtcInfo* c) const { XRRFreeCrtcInfo(c); }
};
struct XFreeDeleter {
  void operator()(char* p) const { XFree(p); }
};

// The refresh rate of the mode shown by the monitor's first output, rounded; 0 when the server
// does not say (no output, no mode, or a mode without timings).
std::uint32_t monitor_refresh_hz(Display* display, XRRScreenResources* resources, const XRRMonitorInfo& monitor) {
  if (!resources || monitor.noutput < 1) return 0;
  std::unique_ptr<XRROutputInfo, OutputInfoFree> output(XRRGetOutputInfo(display, resources, monitor.outputs[0]));
  if (!output || output->crtc == 0) return 0;
  std::unique_ptr<XRRCrtcInfo, CrtcInfoFree> crtc(XRRGetCrtcInfo(display, resources, output->crtc));
  if (!crtc) return 0;
  for (int i = 0; i < resources->nmode; ++i) {
    const XRRModeInfo& mode = resources->modes[i];
    if (mode.id != crtc->mode) continue;
    const double dots = double(mode.hTotal) * double(mode.vTotal);
    if (dots <= 0 || mode.dotClock == 0) return 0;
    return static_cast<std::uint32_t>(std::lround(double(mode.dotClock) / dots));
  }
  return 0;
}

class X11MonitorBackend final : public MonitorBackend {
 public:
  Result<std::vector<MonitorOutput>> list() override {
    std::lock_guard lock(mutex_);  // one X connection, used by one thread at a time
    if (!display_) {
      auto opened = x11::open_display();
      if (!opened) return fail(opened.error());
      display_ = std::move(opened).value();
      int event_base = 0, error_base = 0;
      if (!XRRQueryExtension(display_.get(), &event_base, &error_base)) {
        display_.reset();
        return fail("the X server has no RandR extension");
      }
    }
    int count = 0;
    std::unique_ptr<XRRMonitorInfo, MonitorInfoFree> infos(
        XRRGetMonitors(display_.get(), DefaultRootWindow(display_.get()), True, &count));
    if (!infos) {
      display_.reset();  // reconnect next time; the server may have gone away
      return fail("RandR returned no monitor list");
    }
    std::unique_ptr<XRRScreenResources, ResourcesFree> resources(
        XRRGetScreenResourcesCurrent(display_.get(), DefaultRootWindow(display_.get())));
    std::vector<MonitorOutput> outputs;
    for (int i = 0; i < count; ++i) {
      const XRRMonitorInfo& m = infos.get()[i];
      MonitorOutput out;
      out.rect = {m.x, m.y, m.x + m.width, m.y + m.height};
      std::unique_ptr<char, XFreeDeleter> name(XGetAtomName(display_.get(), m.name));
      out.output_name = name ? name.get() : "";
      out.refresh_hz = monitor_refresh_hz(display_.get(), resources.get(), m);
      outputs.push_back(std::move(out));
    }
    return outputs;
  }

 private:
  std::mutex mutex_;
  x11::DisplayPtr display_;
};

}  // namespace

std::unique_ptr<MonitorBackend> make_x11_monitor_backend() { return std::make_unique<X11MonitorBackend>(); }

}  // namespace veltrun
