// The X side of the native host end-to-end test, one subcommand per job, talking JSON lines on
// standard output. Runs against $DISPLAY (the test's private Xvfb):
//
//   monitors X,Y,W,H ...   replace the RandR monitor list with these rectangles (named M0, M1, ...)
//   wait-wm                return once a window manager has announced itself on the root window
//   paint                  cover every monitor with its colour pattern (four quadrants, the colours
//                          in kPatterns), take the input focus, print {"ready":...} and hold the
//                          windows until standard input closes
//   observe LAST MS        print {"ready":true}, then collect XInput2 raw events until the event
//                          described as LAST arrives or MS milliseconds pass; print them with the
//                          pointer position and exit
//   clipboard-get          print {"text":...}: the CLIPBOARD selection's text as another program
//                          reads it
//   clipboard-set          read one line of text from standard input, own CLIPBOARD with it,
//                          print {"ready":true} and answer requests until standard input closes
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>

#include "core/json.hpp"
#include "shell/clipboard.hpp"
// X11 last: its macros clash with the headers above.
#include "../../input/x_observer.hpp"

namespace {

using veltrun::Json;

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// Top-left, top-right, bottom-left, bottom-right, per monitor; monitors past the list repeat it.
constexpr std::array<std::array<unsigned long, 4>, 2> kPatterns = {{
    {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF},
    {0xFFFF00, 0xFF00FF, 0x00FFFF, 0x808080},
}};

veltrun::x11::DisplayPtr open_display() {
  auto display = veltrun::x11::open_display();
  if (!display) throw std::runtime_error(display.error());
  return std::move(display).value();
}

void print(const Json& line) {
  std::cout << line.dump() << std::endl;  // flushed: the test reads line by line
}

std::vector<Rect> list_monitors(Display* d) {
  int count = 0;
  std::unique_ptr<XRRMonitorInfo, decltype(&XRRFreeMonitors)> infos(
      XRRGetMonitors(d, DefaultRootWindow(d), True, &count), &XRRFreeMonitors);
  std::vector<Rect> out;
  for (int i = 0; infos && i < count; ++i) {
    const XRRMonitorInfo& m = infos.get()[i];
    out.push_back({m.x, m.y, m.width, m.height});
  }
  return out;
}

Rect parse_rect(std::string_view text) {
  Rect r;
  std::array<int*, 4> fields = {&r.x, &r.y, &r.width, &r.height};
  for (int* field : fields) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *field);
    if (ec != std::errc()) throw std::runtime_error("bad rectangle: " + std::string(text));
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    if (!text.empty() && text.front() == ',') text.remove_prefix(1);
  }
  if (!text.empty() || r.width <= 0 || r.height <= 0) throw std::runtime_error("bad rectangle");
  return r;
}

// The old monitors go first: the output's own monitor would otherwise stay in the list.
int set_monitors(const std::vector<Rect>& rects) {
  auto display = open_display();
  Display* d = display.get();
  const Window root = DefaultRootWindow(d);
  int count = 0;
  std::unique_ptr<XRRMonitorInfo, decltype(&XRRFreeMonitors)> old(XRRGetMonitors(d, root, False, &count),
                                                                    &XRRFreeMonitors);
  for (int i = 0; old && i < count; ++i) XRRDeleteMonitor(d, root, old.get()[i].name);
  // The first monitor claims the screen's output, which removes the output's automatic monitor.
  std::unique_ptr<XRRScreenResources, decltype(&XRRFreeScreenResources)> res(XRRGetScreenResourcesCurrent(d, root),
                                                                             &XRRFreeScreenResources);
  for (std::size_t i = 0; i < rects.size(); ++i) {
    const Rect& r = rects[i];
    std::unique_ptr<XRRMonitorInfo, decltype(&XRRFreeMonitors)> info(XRRAllocateMonitor(d, 1), &XRRFreeMonitors);
    info->name = XInternAtom(d, ("M" + std::to_string(i)).c_str(), False);
    info->primary = i == 0 ? True : False;
    info->automatic = False;
    info->x = r.x;
    info->y = r.y;
    info->width = r.width;
    info->height = r.height;
    info->mwidth = r.width / 4;  // millimetres: any plausible size
    info->mheight = r.height / 4;
    info->noutput = (i == 0 && res && res->noutput > 0) ? 1 : 0;
    if (info->noutput == 1) info->outputs[0] = res->outputs[0];
    XRRSetMonitor(d, root, info.get());
  }
  XSync(d, False);
  Json listed = Json::array();
  for (const Rect& r : list_monitors(d)) listed.push_back({r.x, r.y, r.width, r.height});
  print({{"monitors", listed}});
  return listed.size() == rects.size() ? 0 : 1;
}

int wait_for_window_manager() {
  auto display = open_display();
  Display* d = display.get();
  const Window root = DefaultRootWindow(d);
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  XSelectInput(d, root, PropertyChangeMask);
  XSync(d, False);
  for (;;) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, root, check, 0, 1, False, AnyPropertyType, &type, &format, &items, &after, &data);
    if (data) XFree(data);
    if (items > 0) break;
    XEvent event;
    do {
      XNextEvent(d, &event);  // the check is set as a property of the root window
    } while (event.type != PropertyNotify || event.xproperty.atom != check);
  }
  print({{"wm", true}});
  return 0;
}

// One override-redirect window per monitor whose background pixmap holds the pattern: the server
// repaints it by itself whenever another window stops covering part of it.
int paint() {
  auto display = open_display();
  Display* d = display.get();
  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);
  const auto monitors = list_monitors(d);
  std::vector<Window> windows;
  Json painted = Json::array();
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const Rect& m = monitors[i];
    const auto& colours = kPatterns[i % kPatterns.size()];
    const auto w = static_cast<unsigned>(m.width);
    const auto h = static_cast<unsigned>(m.height);
    const Pixmap pixmap = XCreatePixmap(d, root, w, h, static_cast<unsigned>(DefaultDepth(d, screen)));
    GC gc = XCreateGC(d, pixmap, 0, nullptr);
    const std::array<Rect, 4> quadrants = {{{0, 0, m.width / 2, m.height / 2},
                                            {m.width / 2, 0, m.width - m.width / 2, m.height / 2},
                                            {0, m.height / 2, m.width / 2, m.height - m.height / 2},
                                            {m.width / 2, m.height / 2, m.width - m.width / 2, m.height - m.height / 2}}};
    for (std::size_t q = 0; q < quadrants.size(); ++q) {
      XSetForeground(d, gc, colours[q]);
      XFillRectangle(d, pixmap, gc, quadrants[q].x, quadrants[q].y, static_cast<unsigned>(quadrants[q].width),
                     static_cast<unsigned>(quadrants[q].height));
    }
    XFreeGC(d, gc);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixmap = pixmap;
    // Pointer events stop here: passed on to the root window, they would give the window manager
    // an implicit grab, during which XInput2 2.0 clients (the observer) get no raw events.
    attributes.do_not_propagate_mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
    const Window window = XCreateWindow(d, root, m.x, m.y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                                        CWOverrideRedirect | CWBackPixmap | CWDontPropagate, &attributes);
    XFreePixmap(d, pixmap);  // the window keeps its own reference
    XSelectInput(d, window, StructureNotifyMask);
    XMapRaised(d, window);
    windows.push_back(window);
    Json rgb = Json::array();
    for (unsigned long c : colours) rgb.push_back({(c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF});
    painted.push_back({{"rect", {m.x, m.y, m.width, m.height}}, {"quadrants", rgb}});
  }
  // Wait until every window is viewable; only then can one take the focus.
  for (std::size_t mapped = 0; mapped < windows.size();) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == MapNotify) ++mapped;
  }
  if (!windows.empty()) XSetInputFocus(d, windows.front(), RevertToPointerRoot, CurrentTime);
  XSync(d, False);
  print({{"ready", true}, {"monitors", painted}});

  // Hold the windows until the test closes our standard input.
  char buffer[256];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  for (Window w : windows) XDestroyWindow(d, w);
  XSync(d, False);
  return 0;
}

int observe(const std::string& last, std::chrono::milliseconds timeout) {
  veltrun::test::XObserver observer;
  print({{"ready", true}});
  const auto events = observer.read_until(last, timeout);
  const auto at = observer.pointer();
  print({{"events", events}, {"pointer", {at.x, at.y}}, {"buttons", observer.button_mask()}});
  return 0;
}

int clipboard_get() {
  boost::asio::io_context io;
  auto clipboard = veltrun::shell::Clipboard::open(io);
  if (!clipboard) throw std::runtime_error(clipboard.error());
  int status = 1;
  (*clipboard)->read_text([&](veltrun::Result<std::string> text) {
    if (text) {
      print({{"text", *text}});
      status = 0;
    } else {
      std::cerr << "desktop_helper: " << text.error() << '\n';
    }
    io.stop();
  });
  io.run();
  return status;
}

int clipboard_set() {
  boost::asio::io_context io;
  auto clipboard = veltrun::shell::Clipboard::open(io);
  if (!clipboard) throw std::runtime_error(clipboard.error());
  boost::asio::posix::stream_descriptor in(io, ::dup(STDIN_FILENO));
  boost::asio::streambuf buffer;
  boost::asio::read_until(in, buffer, '\n');
  std::string line(boost::asio::buffers_begin(buffer.data()), boost::asio::buffers_end(buffer.data()));
  line.erase(line.find('\n'));
  buffer.consume(buffer.size());
  if (auto owned = (*clipboard)->write_text(line); !owned) throw std::runtime_error(owned.error());
  print({{"ready", true}});
  // Serve other programs' requests until the test closes our standard input.
  std::function<void()> drain = [&] {
    in.async_read_some(buffer.prepare(256), [&](const boost::system::error_code& ec, std::size_t) {
      if (ec) io.stop();
      else drain();
    });
  };
  drain();
  io.run();
  return 0;
}

int usage() {
  std::cerr << "usage: desktop_helper monitors X,Y,W,H... | wait-wm | paint | observe LAST MS | clipboard-get | clipboard-set\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  try {
    if (args[0] == "monitors" && args.size() >= 2) {
      std::vector<Rect> rects;
      for (std::size_t i = 1; i < args.size(); ++i) rects.push_back(parse_rect(args[i]));
      return set_monitors(rects);
    }
    if (args[0] == "wait-wm" && args.size() == 1) return wait_for_window_manager();
    if (args[0] == "paint" && args.size() == 1) return paint();
    if (args[0] == "clipboard-get" && args.size() == 1) return clipboard_get();
    if (args[0] == "clipboard-set" && args.size() == 1) return clipboard_set();
    if (args[0] == "observe" && args.size() == 3) return observe(args[1], std::chrono::milliseconds(std::stoi(args[2])));
  } catch (const std::exception& e) {
    std::cerr << "desktop_helper: " << e.what() << '\n';
    return 1;
  }
  return usage();
}
