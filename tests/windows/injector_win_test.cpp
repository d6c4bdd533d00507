// Input injection on Windows: events through the input handler, observed as the messages a
// test window covering the primary monitor receives.
#include <windows.h>
#include <windowsx.h>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "input/injector.hpp"
#include "input/input_handler.hpp"
#include "platform/monitors.hpp"
#include "test_window.hpp"

namespace veltrun {
namespace {

class WindowsInput : public testing::Test {
 protected:
  void SetUp() override {
    auto backend = make_monitor_backend();
    auto monitors = enumerate_monitors(*backend);
    ASSERT_TRUE(monitors && !monitors->empty());
    monitor_ = monitors->front();
    active_monitor_index().store(0);
    const auto& r = monitor_.desktop_rect;
    window_ = std::make_unique<test::TestWindow>(RECT{r.left, r.top, r.right, r.bottom});
    ASSERT_TRUE(window_->created());
    handler_ = std::make_unique<InputHandler>(make_monitor_backend(), make_injector, make_direct_key_sender());
    // Park the pointer inside the window so that the first move is a change.
    handle(R"({"eventType":"mousemove","nx":0.1,"ny":0.1})");
    window_->pump_until([&] { return window_->find(WM_MOUSEMOVE) != nullptr; });
    window_->clear();
  }
  void TearDown() override {
    if (handler_) handler_->release_held();
    if (window_) window_->pump();
  }

  void handle(const char* json) { handler_->handle(Json::parse(json)); }

  // Waits for `message` and returns it (a zeroed message when it never came).
  test::WindowMessage wait_for(UINT message, WPARAM wparam_filter = 0) {
    const test::WindowMessage* found = nullptr;
    window_->pump_until([&] {
      for (const auto& m : window_->messages) {
        if (m.message == message && (wparam_filter == 0 || m.wparam == wparam_filter)) {
          found = &m;
          return true;
        }
      }
      return false;
    });
    if (!found) ADD_FAILURE() << "message 0x" << std::hex << message << " not received";
    return found ? *found : test::WindowMessage{};
  }

  Monitor monitor_;
  std::unique_ptr<test::TestWindow> window_;
  std::unique_ptr<InputHandler> handler_;
};

TEST_F(WindowsInput, PointerMovesToTheFractionOfTheSelectedMonitor) {
  handle(R"({"eventType":"mousemove","nx":0.5,"ny":0.25})");
  const auto move = wait_for(WM_MOUSEMOVE);
  // Normalised coordinates round to within a pixel of the target.
  EXPECT_NEAR(GET_X_LPARAM(move.lparam), static_cast<int>(monitor_.width / 2), 1);
  EXPECT_NEAR(GET_Y_LPARAM(move.lparam), static_cast<int>(monitor_.height / 4), 1);
  POINT cursor{};
  GetCursorPos(&cursor);
  EXPECT_NEAR(cursor.x, monitor_.desktop_rect.left + static_cast<int>(monitor_.width / 2), 1);
}

TEST_F(WindowsInput, PixelPositionsAreUsedWithoutFractions) {
  handle(R"({"eventType":"mousemove","x":40,"y":30})");
  const auto move = wait_for(WM_MOUSEMOVE);
  EXPECT_NEAR(GET_X_LPARAM(move.lparam), 40, 1);
  EXPECT_NEAR(GET_Y_LPARAM(move.lparam), 30, 1);
}

struct ButtonCase {
  const char* down;
  UINT down_message;
  UINT up_message;
};

TEST_F(WindowsInput, ButtonsPressAndReleaseWhereThePointerIs) {
  const ButtonCase cases[] = {
      {R"({"eventType":"mousedown","nx":0.3,"ny":0.3,"button":0})", WM_LBUTTONDOWN, WM_LBUTTONUP},
      {R"({"eventType":"mousedown","nx":0.3,"ny":0.3,"button":1})", WM_MBUTTONDOWN, WM_MBUTTONUP},
      {R"({"eventType":"mousedown","nx":0.3,"ny":0.3,"button":2})", WM_RBUTTONDOWN, WM_RBUTTONUP},
      {R"({"eventType":"mousedown","nx":0.3,"ny":0.3,"button":3})", WM_LBUTTONDOWN, WM_LBUTTONUP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.down);
    window_->clear();
    handle(c.down);
    const auto down = wait_for(c.down_message);
    EXPECT_NEAR(GET_X_LPARAM(down.lparam), static_cast<int>(monitor_.width * 3 / 10), 1);
    const std::string up = std::string(R"({"eventType":"mouseup","button":)") +
                           (c.down_message == WM_MBUTTONDOWN   ? "1"
                            : c.down_message == WM_RBUTTONDOWN ? "2"
                                                               : "0") +
                           "}";
    handle(up.c_str());
    wait_for(c.up_message);
  }
}

TEST_F(WindowsInput, WheelTurnsByNotchesOfTheSystemsUnit) {
  handle(R"({"eventType":"wheel","deltaX":0,"deltaY":100})");  // 3 notches down
  EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(wait_for(WM_MOUSEWHEEL).wparam), -3 * WHEEL_DELTA);
  window_->clear();
  handle(R"({"eventType":"wheel","deltaX":0,"deltaY":-4000})");  // limited to 15 up
  EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(wait_for(WM_MOUSEWHEEL).wparam), 15 * WHEEL_DELTA);
  window_->clear();
  handle(R"({"eventType":"wheel","deltaX":-120,"deltaY":0})");  // 3 notches left
  EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(wait_for(WM_MOUSEHWHEEL).wparam), -3 * WHEEL_DELTA);
}

struct KeyCase {
  const char* key;
  const char* code;
  WPARAM vk;
};

TEST_F(WindowsInput, KeysArriveAsTheirVirtualKeys) {
  const KeyCase cases[] = {
      {"Enter", "Enter", VK_RETURN},
      {"Escape", "Escape", VK_ESCAPE},
      {"F5", "F5", VK_F5},
      {"ArrowLeft", "ArrowLeft", VK_LEFT},
      {"a", "KeyA", 'A'},
      {"1", "Digit1", '1'},
      {"", "", VK_RETURN},  // an empty key value is Enter
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    window_->clear();
    const Json down = {{"eventType", "keydown"}, {"key", c.key}, {"code", c.code}};
    handler_->handle(down);
    const auto pressed = wait_for(WM_KEYDOWN, c.vk);
    Json up = down;
    up["eventType"] = "keyup";
    handler_->handle(up);
    wait_for(WM_KEYUP, c.vk);
    // Navigation keys are extended keys (bit 24), so they are not taken for the keypad's.
    if (c.vk == VK_LEFT) { EXPECT_TRUE(pressed.lparam & (1 << 24)); }
  }
}

// The character typed is the viewer's, whether or not the viewer holds Shift.
TEST_F(WindowsInput, ACharacterTypesTheCharacter) {
  struct Case {
    const char* key;
    bool shift;
  };
  for (const Case& c : {Case{"a", false}, Case{"<", false}, Case{"<", true}, Case{"=", true}, Case{"+", false}}) {
    SCOPED_TRACE(std::string(c.key) + (c.shift ? " with Shift" : ""));
    window_->clear();
    if (c.shift) handle(R"({"eventType":"keydown","key":"Shift","code":"ShiftLeft"})");
    handler_->handle(Json{{"eventType", "keydown"}, {"key", c.key}});
    const auto typed = wait_for(WM_CHAR);
    EXPECT_EQ(typed.wparam, static_cast<WPARAM>(c.key[0]));
    handler_->handle(Json{{"eventType", "keyup"}, {"key", c.key}});
    if (c.shift) handle(R"({"eventType":"keyup","key":"Shift","code":"ShiftLeft"})");
  }
}

TEST_F(WindowsInput, InputMethodKeysGoStraightToTheSystem) {
  auto sender = make_direct_key_sender();
  EXPECT_EQ(sender->send(VirtualKey::hangul, KeyDirection::press), 1);
  EXPECT_EQ(sender->send(VirtualKey::hangul, KeyDirection::release), 1);
  handle(R"({"eventType":"keydown","key":"HanjaMode","code":"Lang2"})");
  handle(R"({"eventType":"keyup","key":"HanjaMode","code":"Lang2"})");
  wait_for(WM_KEYUP, VK_HANJA);
}

TEST_F(WindowsInput, ReleasingHeldInputLetsGoOfKeysAndButtons) {
  handle(R"({"eventType":"mousedown","nx":0.5,"ny":0.5,"button":0})");
  handle(R"({"eventType":"keydown","key":"Shift","code":"ShiftLeft"})");
  wait_for(WM_KEYDOWN, VK_SHIFT);
  handler_->release_held();
  wait_for(WM_LBUTTONUP);
  wait_for(WM_KEYUP, VK_SHIFT);
  EXPECT_FALSE(GetAsyncKeyState(VK_SHIFT) & 0x8000);
}

}  // namespace
}  // namespace veltrun
