#include "support/x11_probe.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <png.h>

#include <array>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <thread>

namespace veltrun::test {
namespace {

struct Prop {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned char* data = nullptr;
  ~Prop() {
    if (data) XFree(data);
  }
};

bool read(Display* d, Window w, Atom name, Atom type, Prop& p) {
  unsigned long after = 0;
  return XGetWindowProperty(d, w, name, 0, 1 << 16, False, type, &p.type, &p.format, &p.count, &after, &p.data) ==
             Success &&
         p.type != None;
}

void collect(Display* d, Window w, int depth, std::vector<Window>& out) {
  out.push_back(w);
  if (depth == 0) return;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return;
  for (unsigned i = 0; i < n; ++i) collect(d, children[i], depth - 1, out);
  if (children) XFree(children);
}

}  // namespace

X11Probe::X11Probe() : display_(XOpenDisplay(nullptr)) {
  if (!display_) throw std::runtime_error("no X display");
  // Windows come and go while we look at them; a vanished one is simply not found.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

X11Probe::~X11Probe() { XCloseDisplay(display_); }

std::optional<std::string> X11Probe::title(Window w) {
  Prop p;
  if (read(display_, w, XInternAtom(display_, "_NET_WM_NAME", False), AnyPropertyType, p) && p.format == 8)
    return std::string(reinterpret_cast<char*>(p.data), p.count);
  Prop q;
  if (read(display_, w, XA_WM_NAME, AnyPropertyType, q) && q.format == 8)
    return std::string(reinterpret_cast<char*>(q.data), q.count);
  return std::nullopt;
}

std::vector<Window> X11Probe::find(const std::string& wanted, const std::string& wm_class) {
  std::vector<Window> all, out;
  collect(display_, DefaultRootWindow(display_), 2, all);
  for (Window w : all) {
    XClassHint hint{};
    if (!XGetClassHint(display_, w, &hint)) continue;
    const bool same = hint.res_class && wm_class == hint.res_class;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    if (same && title(w) == wanted) out.push_back(w);
  }
  return out;
}

std::vector<Window> X11Probe::shown_of(long pid) {
  std::vector<Window> all, out;
  collect(display_, DefaultRootWindow(display_), 2, all);
  for (Window w : all) {
    if (cardinals(w, "_NET_WM_PID", "CARDINAL") == std::vector<long>{pid} && viewable(w)) out.push_back(w);
  }
  return out;
}

Geometry X11Probe::geometry(Window w) {
  XWindowAttributes a{};
  XGetWindowAttributes(display_, w, &a);
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
  return {x, y, a.width, a.height};
}

std::vector<std::string> X11Probe::atoms(Window w, const char* property) {
  std::vector<std::string> out;
  Prop p;
  if (!read(display_, w, XInternAtom(display_, property, False), XA_ATOM, p)) return out;
  for (unsigned long i = 0; i < p.count; ++i) {
    char* name = XGetAtomName(display_, reinterpret_cast<Atom*>(p.data)[i]);
    out.emplace_back(name);
    XFree(name);
  }
  return out;
}

std::vector<long> X11Probe::cardinals(Window w, const char* property, const char* type) {
  std::vector<long> out;
  Prop p;
  if (!read(display_, w, XInternAtom(display_, property, False), XInternAtom(display_, type, False), p)) return out;
  for (unsigned long i = 0; i < p.count; ++i) out.push_back(reinterpret_cast<long*>(p.data)[i]);
  return out;
}

std::optional<Window> X11Probe::active_window() {
  Prop p;
  if (!read(display_, DefaultRootWindow(display_), XInternAtom(display_, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, p) ||
      p.count == 0)
    return std::nullopt;
  const Window w = reinterpret_cast<Window*>(p.data)[0];
  if (w == None) return std::nullopt;
  return w;
}

int X11Probe::input_rectangles(Window w) {
  int count = 0, ordering = 0;
  XRectangle* r = XShapeGetRectangles(display_, w, ShapeInput, &count, &ordering);
  if (r) XFree(r);
  return count;
}

long X11Probe::input_area(Window w) {
  int count = 0, ordering = 0;
  XRectangle* r = XShapeGetRectangles(display_, w, ShapeInput, &count, &ordering);
  long area = 0;
  for (int i = 0; i < count; ++i) area += static_cast<long>(r[i].width) * r[i].height;  // NOLINT
  if (r) XFree(r);
  return area;
}

bool X11Probe::viewable(Window w) {
  XWindowAttributes a{};
  return XGetWindowAttributes(display_, w, &a) && a.map_state == IsViewable;
}

bool X11Probe::key_down(KeySym sym) {
  std::array<char, 32> keys{};
  XQueryKeymap(display_, keys.data());
  int min = 0, max = 0;
  XDisplayKeycodes(display_, &min, &max);
  for (int code = min; code <= max; ++code) {
    if (!(keys[code / 8] & (1 << (code % 8)))) continue;
    for (int level = 0; level < 4; ++level)
      if (XkbKeycodeToKeysym(display_, static_cast<KeyCode>(code), 0, level) == sym) return true;
  }
  return false;
}

long X11Probe::wm_state(Window w) {
  Prop p;
  const Atom state = XInternAtom(display_, "WM_STATE", False);
  if (!read(display_, w, state, state, p) || p.count == 0) return -1;
  return reinterpret_cast<long*>(p.data)[0];
}

void X11Probe::send_root_message(Window w, const char* type, long a0, long a1, long a2) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(display_, type, False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = a0;
  e.xclient.data.l[1] = a1;
  e.xclient.data.l[2] = a2;
  XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(display_);
}

void X11Probe::iconify(Window w) {
  XIconifyWindow(display_, w, DefaultScreen(display_));
  XFlush(display_);
}

void X11Probe::close(Window w) { send_root_message(w, "_NET_CLOSE_WINDOW", CurrentTime, 2); }

Window X11Probe::make_clickable(int x, int y, int width, int height) {
  const Window w = XCreateSimpleWindow(display_, DefaultRootWindow(display_), x, y, static_cast<unsigned>(width),
                                       static_cast<unsigned>(height), 0, 0, 0x334155);
  XStoreName(display_, w, "click target");
  XClassHint hint{const_cast<char*>("probe"), const_cast<char*>("Probe")};
  XSetClassHint(display_, w, &hint);
  XSizeHints size{};
  size.flags = USPosition | USSize;
  size.x = x;
  size.y = y;
  size.width = width;
  size.height = height;
  XSetWMNormalHints(display_, w, &size);
  XSelectInput(display_, w, ButtonPressMask);
  XMapWindow(display_, w);
  XFlush(display_);
  send_root_message(w, "_NET_ACTIVE_WINDOW", 2, CurrentTime);
  return w;
}

bool X11Probe::saw_click(Window w) {
  XEvent e;
  return XCheckWindowEvent(display_, w, ButtonPressMask, &e) != 0;
}

void X11Probe::click(int x, int y) {
  XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, CurrentTime);
  XTestFakeButtonEvent(display_, 1, True, CurrentTime);
  XTestFakeButtonEvent(display_, 1, False, CurrentTime);
  XFlush(display_);
}

void X11Probe::tap_key(KeySym sym) {
  const KeyCode code = XKeysymToKeycode(display_, sym);
  XTestFakeKeyEvent(display_, code, True, CurrentTime);
  XTestFakeKeyEvent(display_, code, False, CurrentTime);
  XFlush(display_);
}

void X11Probe::save_png(const std::filesystem::path& file, int x, int y, int width, int height) {
  XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (!image) throw std::runtime_error("XGetImage failed");
  std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(file.c_str(), "wb"), &std::fclose);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, out.get());
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<unsigned char> row(static_cast<std::size_t>(width) * 3);
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width; ++c) {
      const unsigned long px = XGetPixel(image, c, r);
      row[static_cast<std::size_t>(c) * 3] = static_cast<unsigned char>((px >> 16) & 0xff);
      row[static_cast<std::size_t>(c) * 3 + 1] = static_cast<unsigned char>((px >> 8) & 0xff);
      row[static_cast<std::size_t>(c) * 3 + 2] = static_cast<unsigned char>(px & 0xff);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  XDestroyImage(image);
}

}  // namespace veltrun::test
