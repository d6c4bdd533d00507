// The production media pipeline end to end on a private X display: what is drawn on the display
// reaches the browser viewer's video, the viewer's input lands on the display, and a replaced
// session stops its capture pump and drain task.
#include <gtest/gtest.h>

#include "media/openh264_path.hpp"
#include "viewer_fixture.hpp"
// X11 last: its macros (None, Bool, Status) clash with the headers above.
#include "../input/x_observer.hpp"

namespace veltrun::test {
namespace {

using namespace std::chrono_literals;

// A full-screen window painted red on the left half and blue on the right; closed on destruction.
class TwoColourScreen {
 public:
  TwoColourScreen() : display_(XOpenDisplay(nullptr)) {
    if (!display_) throw std::runtime_error("no X display");
    const int screen = DefaultScreen(display_);
    const unsigned width = static_cast<unsigned>(DisplayWidth(display_, screen));
    const unsigned height = static_cast<unsigned>(DisplayHeight(display_, screen));
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = BlackPixel(display_, screen);
    window_ = XCreateWindow(display_, RootWindow(display_, screen), 0, 0, width, height, 0, CopyFromParent,
                            InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(display_, window_);
    XSync(display_, False);
    GC gc = XCreateGC(display_, window_, 0, nullptr);
    XSetForeground(display_, gc, 0xFF0000);
    XFillRectangle(display_, window_, gc, 0, 0, width / 2, height);
    XSetForeground(display_, gc, 0x0000FF);
    XFillRectangle(display_, window_, gc, static_cast<int>(width / 2), 0, width - width / 2, height);
    XFreeGC(display_, gc);
    XSync(display_, False);
  }
  ~TwoColourScreen() {
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  TwoColourScreen(const TwoColourScreen&) = delete;
  TwoColourScreen& operator=(const TwoColourScreen&) = delete;

 private:
  Display* display_;
  Window window_ = 0;
};

bool near(const Json& rgb, int r, int g, int b) {
  return std::abs(rgb[0].get<int>() - r) < 60 && std::abs(rgb[1].get<int>() - g) < 60 &&
         std::abs(rgb[2].get<int>() - b) < 60;
}

class NativeDesktopTest : public ViewerSessionTest {
 protected:
  NativeDesktopTest() {
    set_openh264_dll_path(kOpenH264LibraryName);
    env_.media = default_host_media();
    env_.input = {};  // the real input handler: XTest on this display
  }
};

TEST_F(NativeDesktopTest, DisplayReachesTheViewerAndInputReachesTheDisplay) {
  TwoColourScreen screen;
  XObserver observer;
  // The screen is still once the viewer connects: the picture it shows comes from the key frame
  // the session asks for on connect.
  connect_viewer("desktop", 1);
  const Json frame = last_report(reports_, "frame");
  EXPECT_EQ(frame["width"], 1920);
  EXPECT_EQ(frame["height"], 1080);
  EXPECT_TRUE(near(frame["left"], 255, 0, 0)) << frame.dump();
  EXPECT_TRUE(near(frame["right"], 0, 0, 255)) << frame.dump();

  // The page moves the pointer to (0.25, 0.75), then presses button 2 (right) at (0.5, 0.5), both
  // in the compact form, and turns the wheel down with JSON in a binary message. It does so when
  // its input channel opens, which under load can come well after the first picture.
  ASSERT_TRUE(reports_.wait_for(report_where([](const Json& m) { return m.value("what", "") == "channel"; }), 30s))
      << "the input channel did not open\nreports: " << Json(reports_.items()).dump();
  const auto events = observer.read_until("button 5 up", 10s);
  const auto has = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) != events.end(); };
  EXPECT_TRUE(has("move 480,810")) << testing::PrintToString(events);
  EXPECT_TRUE(has("button 3 down")) << testing::PrintToString(events);
  EXPECT_TRUE(has("button 5 down")) << testing::PrintToString(events);
  EXPECT_TRUE(has("key a down")) << testing::PrintToString(events);
  const DesktopPoint at = observer.pointer();
  EXPECT_EQ(at.x, 960);
  EXPECT_EQ(at.y, 540);
  EXPECT_TRUE(logs_.contains("[adaptive] classifier started (ceiling 5000 kbps)"));

  // Replacing the session stops its pump, and with it the drain task.
  auto first = current_session();
  auto replaced = run_on(pool_, start_host_session(env_, kViewerId));
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_TRUE(first->closed());
  EXPECT_TRUE(logs_.wait_for("[webrtc] write_sample drain exit", 10s));
}

}  // namespace
}  // namespace veltrun::test
