// Input events injected into a private Xvfb, watched from a second X client.
//
// Every run ends with a marker key (a character bound to a spare keycode for the whole suite) sent
// through the same handler: the server handles one client's requests in order, so once the marker
// has been seen, everything the events before it injected has been seen too.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "input/compact_event.hpp"
#include "input/input_events.hpp"
#include "input/input_handler.hpp"
#include "input/x_observer.hpp"
#include "platform/monitors.hpp"
#include "support/fake_monitors.hpp"

namespace veltrun {
namespace {

using test::FakeMonitorBackend;
using test::KeymapEdit;
using test::XObserver;
using Lines = std::vector<std::string>;

constexpr KeySym kMarkerSym = 0x1002603;  // U+2603, on no layout
constexpr const char* kMarker = "\u2603";
const std::string kMarkerDown = "key U2603 down";
const std::string kMarkerUp = "key U2603 up";

const std::vector<MonitorOutput> kOneMonitor = {{{0, 0, 1920, 1080}, "screen"}};
// Two monitors that fit the 1920x1080 test screen: 1280x1080 at the left, 640x480 beside it.
const std::vector<MonitorOutput> kTwoMonitors = {{{0, 0, 1280, 1080}, "left"}, {{1280, 0, 1920, 480}, "right"}};

std::unique_ptr<InputHandler> make_handler(std::vector<MonitorOutput> layout, std::string error = {}) {
  return std::make_unique<InputHandler>(std::make_unique<FakeMonitorBackend>(std::move(layout), std::move(error)),
                                        make_injector, make_direct_key_sender());
}

Lines repeat(const Lines& lines, int times) {
  Lines out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), lines.begin(), lines.end());
  return out;
}

Lines clicks(int button, int times) {
  const std::string b = "button " + std::to_string(button);
  return repeat({b + " down", b + " up"}, times);
}

// Collects the input log lines while alive.
class LogCapture {
 public:
  LogCapture() {
    log::configure_for_tests("veltrun_lib::input=trace",
                             [this](log::Level level, std::string_view, std::string_view m) {
                               std::lock_guard lock(mutex_);
                               lines_.push_back(std::string(log::level_name(level)) + " " + std::string(m));
                             });
  }
  ~LogCapture() { log::configure_for_tests("", nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  Lines lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  Lines lines_;
};

// Selects a monitor for one scope.
class ActiveMonitor {
 public:
  explicit ActiveMonitor(std::size_t index) { active_monitor_index().store(index); }
  ~ActiveMonitor() { active_monitor_index().store(0); }
  ActiveMonitor(const ActiveMonitor&) = delete;
  ActiveMonitor& operator=(const ActiveMonitor&) = delete;
};

class InputInjection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    x_ = std::make_unique<XObserver>();
    const KeyCode spare = x_->spare_keycode();
    ASSERT_NE(spare, 0);
    marker_ = std::make_unique<KeymapEdit>(*x_, spare, std::vector<KeySym>{kMarkerSym});
  }
  static void TearDownTestSuite() {
    marker_.reset();
    x_.reset();
  }

  // Delivers the events, then the marker; returns what the events injected.
  template <class Deliver>
  static Lines run(Deliver deliver, const std::vector<Json>& events) {
    for (const Json& e : events) deliver(e);
    deliver(Json{{"eventType", "keydown"}, {"key", kMarker}});
    deliver(Json{{"eventType", "keyup"}, {"key", kMarker}});
    Lines seen = x_->read_until(kMarkerUp);
    EXPECT_GE(seen.size(), 2u) << "marker not seen";
    if (seen.size() >= 2 && seen[seen.size() - 2] == kMarkerDown && seen.back() == kMarkerUp) {
      seen.resize(seen.size() - 2);
    }
    return seen;
  }
  static Lines run(InputHandler& handler, const std::vector<Json>& events) {
    return run([&](const Json& e) { handler.handle(e); }, events);
  }

  static std::unique_ptr<XObserver> x_;
  static std::unique_ptr<KeymapEdit> marker_;
};

std::unique_ptr<XObserver> InputInjection::x_;
std::unique_ptr<KeymapEdit> InputInjection::marker_;

TEST_F(InputInjection, PointerLandsOnTheSelectedMonitor) {
  struct Case {
    const char* name;
    std::vector<MonitorOutput> layout;
    std::string list_error;
    std::size_t active;
    Json event;
    DesktopPoint expected;
  };
  const Json move = {{"eventType", "mousemove"}};
  const auto with = [&](const Json& members) {
    Json e = move;
    e.update(members);
    return e;
  };
  const std::vector<Case> cases = {
      {"centre", kOneMonitor, "", 0, with({{"nx", 0.5}, {"ny", 0.5}}), {960, 540}},
      {"far edges land on the last pixel", kOneMonitor, "", 0, with({{"nx", 1}, {"ny", 1}}), {1919, 1079}},
      {"fractions are clamped", kOneMonitor, "", 0, with({{"nx", -0.2}, {"ny", 1.7}}), {0, 1079}},
      {"without ny the pixels count", kOneMonitor, "", 0, with({{"nx", 0.5}, {"x", 100.9}, {"y", 200.2}}), {100, 200}},
      {"without any position: the origin", kOneMonitor, "", 0, move, {0, 0}},
      {"a text fraction is no number", kOneMonitor, "", 0,
       with({{"nx", "0.5"}, {"ny", 0.5}, {"x", 30}, {"y", 40}}), {30, 40}},
      {"huge pixels saturate, the server clamps", kOneMonitor, "", 0, with({{"x", -5}, {"y", 1e12}}), {0, 1079}},
      {"second monitor: its origin is added", kTwoMonitors, "", 1, with({{"nx", 0.5}, {"ny", 0.5}}), {1600, 240}},
      {"second monitor: far edges stay on it", kTwoMonitors, "", 1, with({{"nx", 1}, {"ny", 1}}), {1919, 479}},
      {"second monitor: pixels from its origin", kTwoMonitors, "", 1, with({{"x", 10}, {"y", 20}}), {1290, 20}},
      {"first monitor's right edge stays on it", kTwoMonitors, "", 0, with({{"nx", 1}, {"ny", 0}}), {1279, 0}},
      {"selection out of range: first monitor", kTwoMonitors, "", 7, with({{"nx", 0.5}, {"ny", 0.5}}), {640, 540}},
      {"listing fails: 1920x1080", {}, "no RandR", 1, with({{"nx", 0.5}, {"ny", 0.5}}), {960, 540}},
      {"no monitors: 1920x1080", {}, "", 0, with({{"nx", 0.25}, {"ny", 0.25}}), {480, 270}},
      {"the signaling wrapper is the bare event", kOneMonitor, "", 0,
       with({{"type", "input_event"}, {"targetId", "123456789"}, {"nx", 0.75}, {"ny", 0.25}}), {1440, 270}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ActiveMonitor selected(c.active);
    auto handler = make_handler(c.layout, c.list_error);
    const Lines seen = run(*handler, {c.event});
    ASSERT_EQ(seen.size(), 1u) << ::testing::PrintToString(seen);
    EXPECT_EQ(seen[0].rfind("move ", 0), 0u);
    EXPECT_EQ(x_->pointer(), c.expected) << x_->pointer().x << "," << x_->pointer().y;
  }
}

TEST_F(InputInjection, ButtonsPressAndReleaseWhereTheViewerSays) {
  struct Case {
    Json button;  // null: no member
    int x_button;
    unsigned int mask;
  };
  const std::vector<Case> cases = {
      {0, 1, Button1Mask}, {1, 2, Button2Mask},  {2, 3, Button3Mask},   {3, 1, Button1Mask},
      {-1, 1, Button1Mask}, {2.5, 1, Button1Mask}, {nullptr, 1, Button1Mask}, {"2", 1, Button1Mask},
  };
  auto handler = make_handler(kOneMonitor);
  for (const auto& c : cases) {
    SCOPED_TRACE("button " + c.button.dump());
    Json down = {{"eventType", "mousedown"}, {"nx", 0.25}, {"ny", 0.25}};
    Json up = {{"eventType", "mouseup"}, {"nx", 0.9}, {"ny", 0.9}, {"x", 5}, {"y", 5}};
    if (!c.button.is_null()) down["button"] = up["button"] = c.button;

    const std::string b = "button " + std::to_string(c.x_button);
    EXPECT_EQ(run(*handler, {down}), (Lines{"move 480,270", b + " down"}));
    EXPECT_EQ(x_->button_mask(), c.mask);
    EXPECT_EQ(run(*handler, {up}), (Lines{b + " up"}));
    EXPECT_EQ(x_->button_mask(), 0u);
    EXPECT_EQ(x_->pointer(), (DesktopPoint{480, 270})) << "mouseup does not move the pointer";
  }
}

TEST_F(InputInjection, WheelTurnsWholeNotches) {
  struct Case {
    Json deltas;
    Lines expected;
  };
  Lines mixed = clicks(5, 2);
  for (const auto& l : clicks(7, 2)) mixed.push_back(l);
  const std::vector<Case> cases = {
      {{{"deltaY", 100}}, clicks(5, 3)},                 // round(2.5) = 3, down
      {{{"deltaY", -19}}, {}},                           // round(-0.475) = 0
      {{{"deltaY", 20}}, clicks(5, 1)},                  // halves away from zero
      {{{"deltaY", -20}}, clicks(4, 1)},
      {{{"deltaY", 4000}}, clicks(5, 15)},               // limited to 15
      {{{"deltaY", -1e300}}, clicks(4, 15)},
      {{{"deltaX", -120}}, clicks(6, 3)},                // left
      {{{"deltaX", 80}, {"deltaY", 60}}, mixed},         // vertical before horizontal
      {{{"deltaY", "100"}, {"deltaX", nullptr}}, {}},    // not numbers
      {Json::object(), {}},
  };
  auto handler = make_handler(kOneMonitor);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deltas.dump());
    Json event = {{"eventType", "wheel"}};
    event.update(c.deltas);
    EXPECT_EQ(run(*handler, {event}), c.expected);
  }
}

TEST_F(InputInjection, KeysByNameOrCharacter) {
  // A character reached through its legacy keysym, on a key added while the handler runs.
  const KeymapEdit cyrillic(*x_, x_->spare_keycode(), {XK_Cyrillic_zhe, XK_Cyrillic_ZHE});
  struct Case {
    Json key;  // null: no member
    const char* pressed;  // unshifted keysym of the key pressed; null: nothing
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"Enter", "Return"},   {"Return", "Return"},    {"", "Return"},         {nullptr, "Return"},
      {42, "Return"},        {"Tab", "Tab"},          {"Backspace", "BackSpace"}, {"Escape", "Escape"},
      {" ", "space"},        {"Space", "space"},      {"Delete", "Delete"},   {"Home", "Home"},
      {"End", "End"},        {"PageUp", "Prior"},     {"PageDown", "Next"},   {"ArrowUp", "Up"},
      {"ArrowDown", "Down"}, {"ArrowLeft", "Left"},   {"ArrowRight", "Right"}, {"Shift", "Shift_L"},
      {"Control", "Control_L"}, {"Alt", "Alt_L"},     {"Meta", "Super_L"},    {"F1", "F1"},
      {"F12", "F12"},        {"a", "a"},              {"/", "slash"},         {"1", "1"},
      {"ж", "Cyrillic_zhe"}, {"가", nullptr},
      // Named keys beyond the basic ones; names without a key press nothing, not their first letter.
      {"Insert", "Insert"},  {"NumLock", "Num_Lock"}, {"ScrollLock", "Scroll_Lock"}, {"PrintScreen", "Print"},
      {"Pause", "Pause"},    {"ContextMenu", "Menu"}, {"F13", "F13"},         {"F24", "F24"},
      // F13 to F24 are given a spare key where the keymap lacks them (this test server's does).
      // The media keys are in its keymap; the observer names these vendor keysyms by number.
      {"AudioVolumeUp", "UF08FF13"}, {"MediaPlayPause", "UF08FF14"}, {"BrowserBack", "UF08FF26"},
      {"F25", nullptr},      {"enter", nullptr},
      {"Dead", nullptr},     {"Unidentified", nullptr}, {"AltGraph", "ISO_Level3_Shift"},
  };
  // clang-format on
  auto handler = make_handler(kOneMonitor);
  for (const auto& c : cases) {
    SCOPED_TRACE("key " + c.key.dump());
    Json down = {{"eventType", "keydown"}, {"code", "KeyQ"}};
    if (!c.key.is_null()) down["key"] = c.key;
    Json up = down;
    up["eventType"] = "keyup";
    const Lines expected = c.pressed ? Lines{std::string("key ") + c.pressed + " down",
                                             std::string("key ") + c.pressed + " up"}
                                     : Lines{};
    EXPECT_EQ(run(*handler, {down, up}), expected);
  }
}

// A character is typed only when the active layout has a key for it; named keys are found in any.
TEST_F(InputInjection, CharactersComeFromTheActiveLayout) {
  // One key, two layouts: § in the first, ф in the second.
  const KeymapEdit key(*x_, x_->spare_keycode(), {XK_section, XK_section, XK_Cyrillic_ef, XK_Cyrillic_EF});
  auto handler = make_handler(kOneMonitor);
  const auto type = [&](const char* k) {
    return run(*handler, {Json{{"eventType", "keydown"}, {"key", k}}, Json{{"eventType", "keyup"}, {"key", k}}});
  };
  const Lines section = {"key section down", "key section up"};
  const Lines enter = {"key Return down", "key Return up"};
  EXPECT_EQ(type("ф"), Lines{});
  EXPECT_EQ(type("§"), section);
  x_->lock_layout(1);
  EXPECT_EQ(type("ф"), section) << "the same key, now in the second layout";
  EXPECT_EQ(type("§"), Lines{});
  EXPECT_EQ(type("Enter"), enter);
  x_->lock_layout(0);
  EXPECT_EQ(type("ф"), Lines{});
}

// A program gets the very character the viewer typed, whether or not the viewer holds Shift (the
// browser's key names already carry it): the key is chosen for the modifiers held, Shift added or
// let go of around the press where the character needs it, and main keys come before the keypad's.
// Shortcuts keep their modifiers.
TEST_F(InputInjection, CharactersArriveAsTypedWhateverShiftTheViewerHolds) {
  struct Case {
    std::vector<const char*> held;  // named keys the viewer holds around the character
    const char* key;
    const char* typed;  // what the program reads
  };
  std::vector<Case> cases;
  const std::vector<std::pair<const char*, const char*>> characters = {
      {"<", "less"},      {">", "greater"},    {"+", "plus"},       {"=", "equal"},
      {"?", "question"},  {":", "colon"},      {"\"", "quotedbl"},  {"|", "bar"},
      {"{", "braceleft"}, {"}", "braceright"}, {"_", "underscore"}, {"~", "asciitilde"},
      {",", "comma"},     {"-", "minus"},      {"a", "a"},          {"A", "A"},
  };
  for (const auto& [key, typed] : characters) {
    cases.push_back({{}, key, typed});
    cases.push_back({{"Shift"}, key, typed});
  }
  cases.push_back({{"Control", "Shift"}, "A", "ctrl+A"});
  cases.push_back({{"Control"}, "c", "ctrl+c"});
  cases.push_back({{"Control"}, "+", "ctrl+plus"});
  test::KeyWindow window;
  auto handler = make_handler(kOneMonitor);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("key ") + c.key + (c.held.empty() ? "" : " with " + std::string(c.held.back())));
    std::vector<Json> events;
    for (const char* k : c.held) events.push_back({{"eventType", "keydown"}, {"key", k}});
    events.push_back({{"eventType", "keydown"}, {"key", c.key}});
    events.push_back({{"eventType", "keyup"}, {"key", c.key}});
    for (auto k = c.held.rbegin(); k != c.held.rend(); ++k) events.push_back({{"eventType", "keyup"}, {"key", *k}});
    run(*handler, events);
    Lines typed = window.presses_until(kMarkerSym);
    // The viewer's own modifier presses are no characters.
    std::erase_if(typed, [](const std::string& s) {
      return s.find("Shift_L") != std::string::npos || s.find("Control_L") != std::string::npos;
    });
    EXPECT_EQ(typed, Lines{c.typed});
  }
}

// A held key repeats as often as the viewer repeats its key-down, never on its own: the viewer's
// key-ups can be lost on the way.
TEST_F(InputInjection, HeldKeysRepeatOnlyWithTheViewer) {
  const bool repeats_before = x_->xtest_keyboard_repeats();
  {
    test::KeyWindow window;
    auto handler = make_handler(kOneMonitor);
    const Json down = {{"eventType", "keydown"}, {"key", "a"}, {"code", "KeyA"}};
    handler->handle(down);
    EXPECT_FALSE(x_->xtest_keyboard_repeats());
    // Held for longer than the server's repeat delay (660 ms by default).
    EXPECT_EQ(window.read_for(std::chrono::milliseconds(1200)), (Lines{"a down"}));
    const Lines seen = run(*handler, {down, down, Json{{"eventType", "keyup"}, {"key", "a"}}});
    EXPECT_EQ(seen, (Lines{"key a down", "key a up", "key a down", "key a up", "key a down", "key a up"}));
  }
  EXPECT_EQ(x_->xtest_keyboard_repeats(), repeats_before) << "restored when the injector goes";
}

// A viewer that leaves mid-drag with a key down leaves nothing pressed on this desktop.
TEST_F(InputInjection, WhatTheViewerHeldIsReleasedWhenItsSessionEnds) {
  auto handler = make_handler(kOneMonitor);
  const Lines pressed = run(*handler, {{{"eventType", "mousedown"}, {"nx", 0.25}, {"ny", 0.25}, {"button", 2}},
                                       {{"eventType", "keydown"}, {"key", "a"}, {"code", "KeyA"}}});
  EXPECT_EQ(pressed, (Lines{"move 480,270", "button 3 down", "key a down"}));
  handler->release_held();
  EXPECT_EQ(run(*handler, {}), (Lines{"button 3 up", "key a up"}));
  EXPECT_EQ(x_->button_mask(), 0u);
  handler->release_held();  // nothing is held any more
  EXPECT_EQ(run(*handler, {}), Lines{});
}

TEST_F(InputInjection, InputMethodKeysGoStraightToTheSystem) {
  struct Case {
    Json event;
    const char* pressed;
    const char* code;
  };
  const std::vector<Case> cases = {
      {{{"key", "HangulMode"}, {"code", "Lang1"}}, "Hangul", "15"},
      {{{"key", "Process"}, {"code", "Lang1"}}, "Hangul", "15"},
      {{{"key", "HanjaMode"}, {"code", ""}}, "Hangul_Hanja", "19"},
      {{{"key", "Process"}, {"code", "Lang2"}}, "Hangul_Hanja", "19"},
  };
  auto handler = make_handler(kOneMonitor);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event.dump());
    LogCapture log;
    for (const char* type : {"keydown", "keyup"}) {
      Json e = c.event;
      e["eventType"] = type;
      handler->handle(e);
    }
    const std::string key = std::string("key ") + c.pressed;
    EXPECT_EQ(x_->read_until(key + " up"), (Lines{key + " down", key + " up"}));
    EXPECT_EQ(log.lines(), (Lines{std::string("debug [input] sent VK 0x") + c.code + " down",
                                  std::string("debug [input] sent VK 0x") + c.code + " up"}));
  }

  // A layout without the key: the system accepts nothing, which is a warning.
  std::vector<std::unique_ptr<KeymapEdit>> removed;
  for (KeyCode k : x_->keycodes_with(XK_Hangul_Hanja)) {
    removed.push_back(std::make_unique<KeymapEdit>(*x_, k, std::vector<KeySym>{}));
  }
  LogCapture log;
  handler->handle(Json{{"eventType", "keydown"}, {"key", "HanjaMode"}});
  EXPECT_EQ(log.lines(), (Lines{"warning [input] SendInput VK 0x19 returned 0"}));
}

// The input-method keys bypass the injector, and what the viewer left down of them is released
// too: when its session ends (both host paths) and when the app exits, after which the server
// would go on repeating keys the XTest keyboard still holds.
TEST_F(InputInjection, HeldInputMethodKeysAreReleasedWhenTheSessionEnds) {
  struct Case {
    const char* name;
    std::function<void(const Json&)> deliver;
    std::function<void()> end;
  };
  auto own = make_handler(kOneMonitor);
  const std::vector<Case> cases = {
      {"session end", [&](const Json& e) { own->handle(e); }, [&] { own->release_held(); }},
      {"session end, process-wide", &handle_input_event, &release_held_input},
      {"app exit", &handle_input_event, &release_input_injection},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.deliver(Json{{"eventType", "keydown"}, {"key", "HangulMode"}, {"code", "Lang1"}});
    c.deliver(Json{{"eventType", "keydown"}, {"key", "HanjaMode"}, {"code", "Lang2"}});
    EXPECT_EQ(x_->read_until("key Hangul_Hanja down"), (Lines{"key Hangul down", "key Hangul_Hanja down"}));
    EXPECT_TRUE(x_->key_down(XK_Hangul));
    c.end();
    EXPECT_EQ(x_->read_until("key Hangul_Hanja up"), (Lines{"key Hangul up", "key Hangul_Hanja up"}));
    EXPECT_FALSE(x_->key_down(XK_Hangul));
    EXPECT_FALSE(x_->key_down(XK_Hangul_Hanja));
    c.end();  // nothing is held any more
    EXPECT_EQ(run(c.deliver, {}), Lines{});
  }
}

TEST_F(InputInjection, UnknownEventsInjectNothing) {
  LogCapture log;
  auto handler = make_handler(kOneMonitor);
  const Lines seen = run(*handler, {
                                       Json{{"eventType", "MouseMove"}, {"nx", 0.5}, {"ny", 0.5}},
                                       Json{{"eventType", "mousemove "}},
                                       Json{{"eventType", 1}},
                                       Json{{"type", "input_event"}},
                                       Json::array({"mousemove", 0.5, 0.5}),
                                       Json("keydown"),
                                       Json(nullptr),
                                   });
  EXPECT_EQ(seen, Lines{});
  const Lines expected = {
      "trace [input] unknown event type: MouseMove", "trace [input] unknown event type: mousemove ",
      "trace [input] unknown event type: ",          "trace [input] unknown event type: ",
      "trace [input] unknown event type: ",          "trace [input] unknown event type: ",
      "trace [input] unknown event type: ",
  };
  EXPECT_EQ(log.lines(), expected);
}

TEST_F(InputInjection, CompactMessagesFromTheChannel) {
  auto handler = make_handler(kOneMonitor);
  const auto move = write_compact_event(Json{{"eventType", "mousemove"}, {"nx", 0.5}, {"ny", 0.5}});
  ASSERT_TRUE(move);
  ASSERT_EQ(move->size(), 9u);
  EXPECT_FALSE(read_compact_event(std::span(*move).first(8))) << "8 bytes are no move";

  const auto event = read_compact_event(*move);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->at("button"), 0);
  EXPECT_EQ(run(*handler, {*event}), (Lines{"move 960,540"}));

  // NaN fractions cannot come as JSON; from the compact form they count as missing.
  const std::vector<std::uint8_t> nan_move = {1, 0, 0, 0xc0, 0x7f, 0, 0, 0xc0, 0x7f};
  EXPECT_EQ(run(*handler, {*read_compact_event(nan_move)}), (Lines{"move 0,0"}));
}

TEST_F(InputInjection, ProcessWideHandlerUsesTheRealMonitors) {
  const Lines seen = run([](const Json& e) { handle_input_event(e); },
                         {Json{{"type", "input_event"}, {"eventType", "mousedown"}, {"nx", 0.5}, {"ny", 0.5},
                               {"button", 2}},
                          Json{{"eventType", "mouseup"}, {"button", 2}}});
  EXPECT_EQ(seen, (Lines{"move 960,540", "button 3 down", "button 3 up"}));
}

TEST_F(InputInjection, AnUnavailableInjectorIsReportedOnce) {
  LogCapture log;
  int attempts = 0;
  InputHandler handler(std::make_unique<FakeMonitorBackend>(kOneMonitor),
                       [&]() -> Result<std::unique_ptr<Injector>> {
                         ++attempts;
                         return fail("cannot open X display :4095");
                       },
                       make_direct_key_sender());
  for (int i = 0; i < 3; ++i) handler.handle(Json{{"eventType", "mousemove"}, {"nx", 0.5}, {"ny", 0.5}});
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(log.lines(), (Lines{"warning [input] input injection unavailable: cannot open X display :4095"}));
}

// The real injector, pausing after each operation so that events from several threads would
// interleave if nothing kept them apart.
class PausingInjector final : public Injector {
 public:
  explicit PausingInjector(std::unique_ptr<Injector> real) : real_(std::move(real)) {}
  void move_to(DesktopPoint p) override { real_->move_to(p), pause(); }
  void button(MouseButton b, KeyDirection d) override { real_->button(b, d), pause(); }
  void scroll(int notches, ScrollAxis axis) override { real_->scroll(notches, axis), pause(); }
  void key(VirtualKey k, KeyDirection d) override { real_->key(k, d), pause(); }
  void character(char32_t c, KeyDirection d) override { real_->character(c, d), pause(); }

 private:
  static void pause() { std::this_thread::sleep_for(std::chrono::microseconds(200)); }
  std::unique_ptr<Injector> real_;
};

// Two threads, starting together, turn the wheel diagonally in opposite directions: each event is
// a vertical and then a horizontal turn. The injector lock keeps every event whole.
TEST_F(InputInjection, ConcurrentEventsStayWhole) {
  InputHandler handler(std::make_unique<FakeMonitorBackend>(kOneMonitor),
                       []() -> Result<std::unique_ptr<Injector>> {
                         auto real = make_injector();
                         if (!real) return fail(real.error());
                         return std::unique_ptr<Injector>(std::make_unique<PausingInjector>(std::move(real).value()));
                       },
                       make_direct_key_sender());
  constexpr int kEventsPerThread = 40;
  std::latch start(2);
  const auto turn = [&](double delta) {
    start.arrive_and_wait();
    for (int i = 0; i < kEventsPerThread; ++i) {
      handler.handle(Json{{"eventType", "wheel"}, {"deltaX", delta}, {"deltaY", delta}});
    }
  };
  {
    std::jthread down_right(turn, 80.0), up_left(turn, -80.0);
  }
  const Lines seen = run(handler, {});
  // Each event: two clicks of 5 then two of 7, or two of 4 then two of 6.
  ASSERT_EQ(seen.size(), 2u * kEventsPerThread * 8);
  const Lines down_right = [] { Lines l = clicks(5, 2); for (auto& c : clicks(7, 2)) l.push_back(c); return l; }();
  const Lines up_left = [] { Lines l = clicks(4, 2); for (auto& c : clicks(6, 2)) l.push_back(c); return l; }();
  for (std::size_t i = 0; i < seen.size(); i += 8) {
    const Lines event(seen.begin() + static_cast<std::ptrdiff_t>(i), seen.begin() + static_cast<std::ptrdiff_t>(i + 8));
    ASSERT_TRUE(event == down_right || event == up_left)
        << "event split at " << i << ": " << ::testing::PrintToString(event);
  }
}

}  // namespace
}  // namespace veltrun
