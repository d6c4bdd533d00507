#pragma once
// What a test reads from the X server: top-level windows, their properties and geometry, focus,
// input shapes; a test-owned window that records clicks; synthetic clicks; screenshots.

#include <X11/Xlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace veltrun::test {

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;  // client area, root coordinates
};

class X11Probe {
 public:
  X11Probe();
  ~X11Probe();
  X11Probe(const X11Probe&) = delete;
  X11Probe& operator=(const X11Probe&) = delete;

  [[nodiscard]] Display* display() const { return display_; }
  // Client windows (with WM_CLASS class `wm_class`) titled `title`, searched through frames.
  std::vector<Window> find(const std::string& title, const std::string& wm_class = "Veltrun");
  // Every viewable client window of the process `pid` (by _NET_WM_PID), whatever its title or class.
  std::vector<Window> shown_of(long pid);
  std::optional<std::string> title(Window w);
  Geometry geometry(Window w);
  std::vector<std::string> atoms(Window w, const char* property);  // names in an ATOM list
  std::vector<long> cardinals(Window w, const char* property, const char* type);
  std::optional<Window> active_window();
  int input_rectangles(Window w);  // number of rectangles in the input shape
  long input_area(Window w);       // pixels that take clicks (rectangles of the input shape)
  bool viewable(Window w);
  // Whether a key that carries `sym` (any level) is down, by the server's key state.
  bool key_down(KeySym sym);
  long wm_state(Window w);  // 1 normal, 3 iconic, -1 unknown
  void iconify(Window w);
  void close(Window w);  // as the window manager's close button does

  // A plain window of the test, mapped, activated and recording button presses.
  Window make_clickable(int x, int y, int width, int height);
  bool saw_click(Window w);
  void click(int x, int y);
  void tap_key(KeySym sym);  // pressed and released through XTest, to the focused window

  void save_png(const std::filesystem::path& file, int x, int y, int width, int height);

 private:
  void send_root_message(Window w, const char* type, long a0, long a1 = 0, long a2 = 0);
  Display* display_;
};

}  // namespace veltrun::test
