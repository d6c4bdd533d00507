// The desktop-portal backend against a fake portal of ours (fake_portal.py) on the private bus of
// wayland_session.sh: the request/response flow, the restore token kept between sessions, a
// cancelled dialog and a desktop without input. The fake takes its pictures from the session's
// headless Mutter, so capture runs through the portal's own PipeWire connection.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "input/injector.hpp"
#include "media/capture.hpp"
#include "platform/display_backend.hpp"
#include "platform/monitors.hpp"
#include "platform/remote_session_wayland.hpp"
#include "platform/restore_token.hpp"

namespace veltrun {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

fs::path scratch() { return fs::path(std::getenv("XDG_RUNTIME_DIR")) / "fake-portal"; }
fs::path record_file() { return scratch() / "record.jsonl"; }
fs::path mode_file() { return scratch() / "mode"; }

std::vector<Json> records() {
  std::vector<Json> out;
  std::ifstream in(record_file());
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

// Waits until the fake has recorded `count` events named `name`.
bool wait_for_records(const std::string& name, std::size_t count) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    std::size_t seen = 0;
    for (const auto& r : records()) seen += r.value("event", "") == name ? 1 : 0;
    if (seen >= count) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

void clear_records() { const std::ofstream emptied(record_file(), std::ios::trunc); }

std::optional<Json> last_start() {
  std::optional<Json> last;
  for (auto& r : records()) {
    if (r.value("event", "") == "start") last = r;
  }
  return last;
}

class PortalBackend : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fs::create_directories(scratch());
    ::setenv(kDisplayBackendVariable, "portal", 1);
    portal_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{
        "/usr/bin/python3", VELTRUN_FAKE_PORTAL, record_file().string(), mode_file().string()});
    ASSERT_EQ(portal_->read_line(20s).value_or("(nothing)"), "ready");
  }
  static void TearDownTestSuite() { portal_.reset(); }

  void SetUp() override {
    clear_restore_token(restore_token_path());
    set_mode("normal");
    clear_records();
  }

  static void set_mode(const std::string& mode) {
    std::ofstream out(mode_file(), std::ios::trunc);
    out << mode;
  }

  // One session: its first monitor's picture arrives at the monitor's size, and a pointer move
  // and click are sent. The session is closed again before this returns.
  static Result<bool> run_session() {
    auto session = wayland::RemoteSession::shared();
    if (!session) return fail(session.error());
    const bool input = (*session)->input_available();
    // What the app tells the page when a host session starts.
    EXPECT_EQ(probe_desktop_input().available, input);
    auto listed = enumerate_monitors(*make_monitor_backend());
    EXPECT_TRUE(listed) << (listed ? "" : listed.error());
    if (!listed || listed->empty()) return input;
    EXPECT_EQ(listed->front().desktop_rect, (DesktopRect{0, 0, 1920, 1080}));
    {
      auto capture = start_capture(30, 0);
      EXPECT_TRUE(capture) << (capture ? "" : capture.error());
      if (capture) {
        capture->request_refresh();
        auto got = capture->receive_until({}, std::chrono::steady_clock::now() + 15s);
        EXPECT_TRUE(got.item) << "no picture through the portal's PipeWire remote";
        if (got.item) {
          EXPECT_EQ(got.item->width, 1920u);
          EXPECT_EQ(got.item->height, 1080u);
        }
      }
      auto injector = make_injector();
      EXPECT_TRUE(injector);
      if (injector) {
        (*injector)->move_to({100, 200});
        (*injector)->button(MouseButton::left, KeyDirection::press);
        (*injector)->button(MouseButton::left, KeyDirection::release);
      }
    }
    session->reset();  // the last holder: the portal session closes
    EXPECT_TRUE(wait_for_records("closed", 1));
    return input;
  }

  static inline std::unique_ptr<test::ChildProcess> portal_;
};

enum class Stored { none, issued, stale };

struct Case {
  const char* name;
  const char* mode;
  Stored stored;  // the token on disk when the session starts
  bool starts;    // else: refused with a clear error
  bool prompted;  // the fake had to ask the user
  bool input;     // pointer and keyboard granted
};

TEST_F(PortalBackend, KeepsTheRestoreTokenAcrossSessions) {
  const Case cases[] = {
      {"first session", "normal", Stored::none, true, true, true},
      {"second session", "normal", Stored::issued, true, false, true},
      {"token refused", "reject", Stored::issued, true, true, true},
      {"stale token", "normal", Stored::stale, true, true, true},
      {"cancelled", "cancel", Stored::issued, false, true, false},
      {"no input devices", "nodevices", Stored::none, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.stored == Stored::issued) {
      ASSERT_TRUE(run_session());  // a normal session leaves a token
    }
    if (c.stored == Stored::stale) { ASSERT_TRUE(write_restore_token(restore_token_path(), "stale-token")); }
    const auto before = read_restore_token(restore_token_path());
    clear_records();
    set_mode(c.mode);

    auto ran = run_session();
    ASSERT_EQ(ran.has_value(), c.starts) << (ran ? "started" : ran.error());
    const auto start = last_start();
    ASSERT_TRUE(start);
    EXPECT_EQ((*start)["persist_mode"], 2);
    // Pointer and keyboard, where the portal offers them.
    EXPECT_EQ((*start)["types"], std::string_view(c.mode) == "nodevices" ? 0 : 3);
    EXPECT_EQ((*start)["multiple"], true);
    EXPECT_EQ((*start)["cursor_mode"], 2);
    EXPECT_EQ((*start)["restore_token"], before ? Json(*before) : Json());
    EXPECT_EQ((*start)["prompted"], c.prompted);

    const auto after = read_restore_token(restore_token_path());
    if (!c.starts) {
      EXPECT_NE(ran.error().find("cancelled"), std::string::npos) << ran.error();
      EXPECT_EQ(after, before);  // a cancelled dialog keeps what was granted before
      continue;
    }
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->starts_with("fake-token-")) << *after;
    EXPECT_NE(after, before);
    struct stat info {};
    ASSERT_EQ(::stat(restore_token_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    EXPECT_EQ(*ran, c.input);
    // Input reaches the portal only where it was granted (the fake recorded every call made
    // before the session closed).
    std::size_t motions = 0, buttons = 0;
    for (const auto& r : records()) {
      motions += r.value("event", "") == "NotifyPointerMotionAbsolute" ? 1 : 0;
      buttons += r.value("event", "") == "NotifyPointerButton" ? 1 : 0;
    }
    EXPECT_EQ(motions, c.input ? 1u : 0u);
    EXPECT_EQ(buttons, c.input ? 2u : 0u);
  }
}

TEST_F(PortalBackend, IsChosenByTheOverride) { EXPECT_EQ(display_backend(), DisplayBackend::portal); }

}  // namespace
}  // namespace veltrun

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  (void)veltrun::log::init_from_env();
  return RUN_ALL_TESTS();
}
