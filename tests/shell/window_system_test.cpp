// The window system's desktop-wide shortcut under a private Xvfb, pressed from the test's own
// XTest connection (the host's keyboard) while a viewer's injected keys are held down.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "input/injector.hpp"
#include "input/input_handler.hpp"
#include "platform/x11_display.hpp"
#include "shell/window_system.hpp"
#include "support/fake_monitors.hpp"

namespace veltrun::shell {
namespace {

using namespace std::chrono_literals;

// The host's own keyboard: an X connection of the test, not the app's injector.
class HostKeyboard {
 public:
  HostKeyboard() {
    auto display = x11::open_display();
    if (!display) throw std::runtime_error(display.error());
    display_ = std::move(display).value();
  }

  void press(const std::vector<KeySym>& keys) {
    for (const KeySym k : keys) fake(k, true);
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) fake(*it, false);
    XSync(display_.get(), False);
  }

  // Whether any key that carries `sym` is down, as the server's key state says.
  bool down(KeySym sym) {
    std::array<char, 32> keys{};
    XQueryKeymap(display_.get(), keys.data());
    for (int code = 8; code < 256; ++code) {
      if (!(keys[code / 8] & (1 << (code % 8)))) continue;
      for (int level = 0; level < 4; ++level)
        if (XkbKeycodeToKeysym(display_.get(), static_cast<KeyCode>(code), 0, level) == sym) return true;
    }
    return false;
  }

 private:
  void fake(KeySym sym, bool press) {
    XTestFakeKeyEvent(display_.get(), XKeysymToKeycode(display_.get(), sym), press ? True : False, CurrentTime);
  }

  x11::DisplayPtr display_;
};

// Runs `io` until `done` holds, or gives up after a long while (a failure, not a timing check).
template <class Done>
void run_until(boost::asio::io_context& io, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_one_for(100ms);
  }
}

// Keys a viewer holds through its session's injector, each of which puts another modifier in the
// keyboard state (Super: Mod4, AltGr: Mod5) or locks one (Caps Lock, Num Lock).
TEST(WindowSystemShortcut, FiresWhateverTheViewerHolds) {
  struct Case {
    std::vector<std::string> viewer_holds;
    std::vector<KeySym> seen_down;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"Meta"}, {XK_Super_L}},
      {{"AltGraph"}, {XK_ISO_Level3_Shift}},
      {{"Meta", "AltGraph", "CapsLock", "NumLock"}, {XK_Super_L, XK_ISO_Level3_Shift}},
  };
  boost::asio::io_context io;
  auto windows = WindowSystem::open(io);
  ASSERT_TRUE(windows) << windows.error();
  int fired = 0;
  (*windows)->grab_shortcut({.letter = 'q', .ctrl = true, .alt = true, .shift = true}, [&] { ++fired; });
  HostKeyboard host;

  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.viewer_holds));
    InputHandler viewer(std::make_unique<test::FakeMonitorBackend>(std::vector<MonitorOutput>{}), make_injector,
                        make_direct_key_sender());
    for (const std::string& key : c.viewer_holds) viewer.handle(Json{{"eventType", "keydown"}, {"key", key}});
    const auto held = [&] {
      for (const KeySym sym : c.seen_down)
        if (!host.down(sym)) return false;
      return true;
    };
    run_until(io, held);
    ASSERT_TRUE(held());

    fired = 0;
    // Not the shortcut: the same keys without Ctrl. The server delivers in order, so had it
    // fired, the count would be 2 once the shortcut has.
    host.press({XK_Alt_L, XK_Shift_L, XK_q});
    host.press({XK_Control_L, XK_Alt_L, XK_Shift_L, XK_q});
    run_until(io, [&] { return fired > 0; });
    EXPECT_EQ(fired, 1);

    viewer.release_held();
    for (const std::string& key : c.viewer_holds) {
      // Lock keys stay locked after their release: a second press unlocks them.
      if (key == "CapsLock" || key == "NumLock") {
        viewer.handle(Json{{"eventType", "keydown"}, {"key", key}});
        viewer.handle(Json{{"eventType", "keyup"}, {"key", key}});
      }
    }
  }
}

}  // namespace
}  // namespace veltrun::shell
