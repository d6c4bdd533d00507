// The GNOME (Mutter) backends against a real headless Mutter with PipeWire, run inside
// wayland_session.sh: monitors from DisplayConfig, capture of a client's pattern through the
// ScreenCast stream, and input through the RemoteDesktop session reaching that client.
// VELTRUN_EXPECT_MONITORS lists the virtual monitors the session was started with
// ("1920x1080,1280x720").
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "input/injector.hpp"
#include "input/input_handler.hpp"
#include "media/capture.hpp"
#include "platform/display_backend.hpp"
#include "platform/gio_wayland.hpp"
#include "platform/monitors.hpp"

namespace veltrun {
namespace {

using namespace std::chrono_literals;

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

std::vector<Size> expected_monitors() {
  std::vector<Size> sizes;
  const char* spec = std::getenv("VELTRUN_EXPECT_MONITORS");
  std::stringstream in(spec ? spec : "1920x1080");
  std::string item;
  while (std::getline(in, item, ',')) {
    const auto x = item.find('x');
    sizes.push_back({static_cast<std::uint32_t>(std::stoul(item.substr(0, x))),
                     static_cast<std::uint32_t>(std::stoul(item.substr(x + 1)))});
  }
  return sizes;
}

std::vector<Monitor> monitors() {
  auto backend = make_monitor_backend();
  auto listed = enumerate_monitors(*backend);
  if (!listed) ADD_FAILURE() << listed.error();
  return listed ? *listed : std::vector<Monitor>{};
}

// The client covering `monitor`, once it has drawn its pattern.
std::unique_ptr<test::ChildProcess> start_client(const Monitor& monitor) {
  auto client = std::make_unique<test::ChildProcess>(
      std::vector<std::string>{VELTRUN_PATTERN_CLIENT, monitor.output_name},
      std::vector<std::string>{"GDK_BACKEND=wayland", "NO_AT_BRIDGE=1", "GTK_A11Y=none"});
  const auto ready = client->read_line(20s);
  EXPECT_EQ(ready.value_or("(nothing)"),
            "ready " + std::to_string(monitor.width) + " " + std::to_string(monitor.height));
  return client;
}

struct Bgr {
  int b, g, r;
  bool operator==(const Bgr&) const = default;
};

Bgr pixel(const CapturedFrame& frame, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = frame.pixels() + std::size_t{y} * frame.stride + std::size_t{x} * 4;
  return {p[0], p[1], p[2]};
}

// Red, green / blue, white, sampled in the middle of each quadrant.
bool shows_pattern(const CapturedFrame& frame) {
  const std::uint32_t w = frame.width, h = frame.height;
  return pixel(frame, w / 4, h / 4) == Bgr{0, 0, 255} && pixel(frame, 3 * w / 4, h / 4) == Bgr{0, 255, 0} &&
         pixel(frame, w / 4, 3 * h / 4) == Bgr{255, 0, 0} && pixel(frame, 3 * w / 4, 3 * h / 4) == Bgr{255, 255, 255};
}

TEST(MutterBackend, IsChosenInAWaylandSession) { EXPECT_EQ(display_backend(), DisplayBackend::mutter); }

TEST(MutterBackend, ListsTheVirtualMonitors) {
  const auto expected = expected_monitors();
  const auto listed = monitors();
  ASSERT_EQ(listed.size(), expected.size());
  std::int32_t left = 0;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    SCOPED_TRACE("monitor " + std::to_string(i));
    EXPECT_EQ(listed[i].width, expected[i].width);
    EXPECT_EQ(listed[i].height, expected[i].height);
    EXPECT_EQ(listed[i].primary, i == 0);
    EXPECT_EQ(listed[i].output_name, "Meta-" + std::to_string(i));
    EXPECT_GT(listed[i].refresh_hz, 0u);
    // Side by side from the left, in order.
    EXPECT_EQ(listed[i].desktop_rect,
              (DesktopRect{left, 0, left + std::int32_t(expected[i].width), std::int32_t(expected[i].height)}));
    left += std::int32_t(expected[i].width);
  }
}

TEST(MutterBackend, CapturesEachMonitorsPicture) {
  for (const Monitor& monitor : monitors()) {
    SCOPED_TRACE(monitor.output_name);
    auto client = start_client(monitor);
    auto capture = start_capture(30, monitor.index);
    ASSERT_TRUE(capture) << capture.error();
    capture->request_refresh();
    // The pattern may need a few pictures to appear (the window maps, then draws).
    bool seen = false;
    Size size;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!seen) {
      auto got = capture->receive_until({}, deadline);
      if (!got.item) break;
      size = {got.item->width, got.item->height};
      seen = shows_pattern(*got.item);
    }
    EXPECT_TRUE(seen) << "no captured frame showed the pattern; last size " << size.width << "x" << size.height;
    EXPECT_EQ(size.width, monitor.width);
    EXPECT_EQ(size.height, monitor.height);
  }
}

// The first picture of a capture, asked for as a session does (a refresh); false when none came
// within 10 s.
bool first_picture(CaptureHandle& capture) {
  capture.request_refresh();
  const auto got = capture.receive_until({}, std::chrono::steady_clock::now() + 10s);
  return got.item.has_value() && shows_pattern(*got.item);
}

// A session that replaces another starts its capture before the old one has stopped: on a still
// screen it must get the picture too, though the compositor sends none while nothing changes.
TEST(MutterBackend, ASecondCaptureOfAStillMonitorGetsItsPicture) {
  const auto listed = monitors();
  ASSERT_FALSE(listed.empty());
  auto client = start_client(listed.front());
  auto first = start_capture(30, listed.front().index);
  ASSERT_TRUE(first) << first.error();
  // Until the pattern shows: the window maps, then draws.
  bool seen = false;
  for (auto deadline = std::chrono::steady_clock::now() + 15s; !seen && std::chrono::steady_clock::now() < deadline;)
    seen = first_picture(*first);
  ASSERT_TRUE(seen) << "the first capture showed no pattern";
  auto second = start_capture(30, listed.front().index);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(first_picture(*second)) << "the second capture got no picture of the still monitor";
  first = fail("the replaced session ended");  // releases the first capture
  // Alone now, and asked again (a key-frame request): the picture again.
  EXPECT_TRUE(first_picture(*second));
}

// Reads the client's lines until `last` (inclusive); motion lines are left out unless `motion`.
std::vector<std::string> lines_until(test::ChildProcess& client, const std::string& last, bool motion = false) {
  std::vector<std::string> lines;
  while (auto line = client.read_line(10s)) {
    if (!motion && line->starts_with("motion ")) continue;
    lines.push_back(*line);
    if (*line == last) break;
  }
  return lines;
}

Json event(std::string_view text) { return Json::parse(text); }

// Pointer, buttons, wheel and keys, sent as a viewer sends them, reach the client on the monitor
// that is selected, at the position the viewer pointed at.
TEST(MutterBackend, InputReachesTheClientOnTheSelectedMonitor) {
  const auto listed = monitors();
  ASSERT_FALSE(listed.empty());
  const Monitor& monitor = listed.back();  // with two monitors: the second, as after a switch
  auto client = start_client(monitor);
  active_monitor_index().store(monitor.index);
  InputHandler handler(make_monitor_backend(), make_injector, make_direct_key_sender());

  // Mutter 43 drops pointer events for a moment after a remote-desktop session starts (about a
  // second here); a viewer keeps sending moves, and so does this test until one arrives.
  const std::string at = "motion " + std::to_string(monitor.width / 4) + " " + std::to_string(monitor.height * 3 / 4);
  bool arrived = false;
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       !arrived && std::chrono::steady_clock::now() < deadline;) {
    handler.handle(event(R"({"eventType":"mousemove","nx":0.25,"ny":0.75})"));
    while (auto line = client->read_line(200ms)) {
      if (*line == at) arrived = true;
    }
  }
  ASSERT_TRUE(arrived) << "the pointer never reached " << at;

  handler.handle(event(R"({"eventType":"mousedown","nx":0.5,"ny":0.5,"button":0})"));
  handler.handle(event(R"({"eventType":"mouseup","button":0})"));
  handler.handle(event(R"({"eventType":"mousedown","nx":0.5,"ny":0.5,"button":2})"));
  handler.handle(event(R"({"eventType":"mouseup","button":2})"));
  handler.handle(event(R"({"eventType":"wheel","deltaX":0,"deltaY":100})"));
  handler.handle(event(R"({"eventType":"wheel","deltaX":-40,"deltaY":0})"));
  handler.handle(event(R"({"eventType":"keydown","key":"a","code":"KeyA"})"));
  handler.handle(event(R"({"eventType":"keyup","key":"a","code":"KeyA"})"));
  handler.handle(event(R"({"eventType":"keydown","key":"Shift","code":"ShiftLeft"})"));
  handler.handle(event(R"({"eventType":"keydown","key":"B","code":"KeyB"})"));
  handler.handle(event(R"({"eventType":"keyup","key":"B","code":"KeyB"})"));
  handler.handle(event(R"({"eventType":"keyup","key":"Shift","code":"ShiftLeft"})"));
  handler.handle(event(R"({"eventType":"keydown","key":"Enter","code":"Enter"})"));
  handler.handle(event(R"({"eventType":"keyup","key":"Enter","code":"Enter"})"));

  const std::vector<std::string> expected = {
      "button press 1", "button release 1",    "button press 3",    "button release 3",
      "scroll 0 1",     "scroll 0 1",          "scroll 0 1",        "(horizontal)",
      "key press a",    "key release a",       "key press Shift_L", "key press B",
      "key release B",  "key release Shift_L", "key press Return",  "key release Return"};
  auto got = lines_until(*client, "key release Return");
  // One notch sideways. Its sign is left out: Mutter 43 takes negative steps as left, yet the
  // GTK 4.8 client reports them as right.
  if (got.size() > 7 && (got[7] == "scroll -1 0" || got[7] == "scroll 1 0")) got[7] = "(horizontal)";
  EXPECT_EQ(got, expected);
  handler.release_injector();
}

constexpr const char* kDisplayConfig = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";

// The id of the current mode of `connector` in GetCurrentState's list of physical monitors.
std::string current_mode_id(GVariant* monitors, const std::string& connector) {
  for (gsize i = 0; i < g_variant_n_children(monitors); ++i) {
    gio::VariantPtr monitor(g_variant_get_child_value(monitors, i));
    const gchar* name = nullptr;
    g_variant_get_child(monitor.get(), 0, "(&ssss)", &name, nullptr, nullptr, nullptr);
    if (connector != name) continue;
    gio::VariantPtr modes(g_variant_get_child_value(monitor.get(), 1));
    for (gsize m = 0; m < g_variant_n_children(modes.get()); ++m) {
      gio::VariantPtr mode(g_variant_get_child_value(modes.get(), m));
      gio::VariantPtr properties(g_variant_get_child_value(mode.get(), 6));
      gboolean current = FALSE;
      if (!g_variant_lookup(properties.get(), "is-current", "b", &current) || !current) continue;
      const gchar* id = nullptr;
      g_variant_get_child(mode.get(), 0, "&s", &id);
      return id;
    }
  }
  return {};
}

// Makes the monitor `connector` the primary one through DisplayConfig, as the desktop's settings
// would: Mutter then reports MonitorsChanged. Keeps every monitor where it is.
void make_primary(const std::string& connector) {
  auto bus = gio::open_private_session_bus();
  ASSERT_TRUE(bus) << bus.error();
  auto state = gio::call(bus->get(), kDisplayConfig, kDisplayConfigPath, kDisplayConfig, "GetCurrentState", nullptr,
                         "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})");
  ASSERT_TRUE(state) << state.error();
  guint32 serial = 0;
  g_variant_get_child(state->get(), 0, "u", &serial);
  gio::VariantPtr monitors(g_variant_get_child_value(state->get(), 1));
  gio::VariantPtr logical(g_variant_get_child_value(state->get(), 2));
  GVariantBuilder config;
  g_variant_builder_init(&config, G_VARIANT_TYPE("a(iiduba(ssa{sv}))"));
  for (gsize i = 0; i < g_variant_n_children(logical.get()); ++i) {
    gio::VariantPtr entry(g_variant_get_child_value(logical.get(), i));
    gint32 x = 0, y = 0;
    gdouble scale = 1;
    guint32 transform = 0;
    g_variant_get(entry.get(), "(iidu@b@a(ssss)@a{sv})", &x, &y, &scale, &transform, nullptr, nullptr, nullptr);
    gio::VariantPtr members(g_variant_get_child_value(entry.get(), 5));
    gio::VariantPtr first(g_variant_get_child_value(members.get(), 0));
    const gchar* name = nullptr;
    g_variant_get_child(first.get(), 0, "&s", &name);
    g_variant_builder_add_parsed(&config, "(%i, %i, %d, %u, %b, [(%s, %s, @a{sv} {})])", x, y, scale, transform,
                                 connector == name, name, current_mode_id(monitors.get(), name).c_str());
  }
  auto applied =
      gio::call(bus->get(), kDisplayConfig, kDisplayConfigPath, kDisplayConfig, "ApplyMonitorsConfig",
                g_variant_new("(uu@a(iiduba(ssa{sv}))@a{sv})", serial, 1U /* temporary */,
                              g_variant_builder_end(&config), g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                "()");
  EXPECT_TRUE(applied) << applied.error();
}

// The first monitor one backend lists, asked again until `want` leads or 5 s have passed.
std::string primary_seen(MonitorBackend& backend, const std::string& want) {
  std::string first;
  for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
    auto listed = backend.list();
    first = listed && !listed->empty() ? listed->front().output_name : "(none)";
    if (first == want) break;
    std::this_thread::sleep_for(20ms);
  }
  return first;
}

// The listing is kept between calls (input asks on every pointer event), but not past a change.
TEST(MutterBackend, AListingFollowsAChangeOfTheMonitors) {
  if (expected_monitors().size() < 2) GTEST_SKIP() << "needs two monitors";
  auto backend = make_monitor_backend();
  ASSERT_EQ(primary_seen(*backend, "Meta-0"), "Meta-0");
  make_primary("Meta-1");
  EXPECT_EQ(primary_seen(*backend, "Meta-1"), "Meta-1");
  make_primary("Meta-0");
  EXPECT_EQ(primary_seen(*backend, "Meta-0"), "Meta-0");
}

}  // namespace
}  // namespace veltrun

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  (void)veltrun::log::init_from_env();  // VELTRUN_LOG=debug shows the backends' lines
  return RUN_ALL_TESTS();
}
