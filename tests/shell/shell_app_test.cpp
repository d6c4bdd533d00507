// The desktop shell end to end: the shell test app (the real shell serving a small test bundle
// plus the real overlay page) under a private Xvfb with openbox, driven from its pages through
// the DevTools endpoint that VELTRUN_WEBVIEW_DEBUG_PORT opens, checked through real X properties.
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <X11/keysym.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>
#include <type_traits>

#include "platform/received_file.hpp"
#include "shell/clipboard.hpp"
#include "support/app_process.hpp"
#include "support/cdp_client.hpp"
#include "support/temp_dir.hpp"
#include "support/x11_probe.hpp"

namespace veltrun::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kOrigin = "https://app.veltrun.invalid";

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ShellApp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    wm_ = std::make_unique<AppProcess>("/usr/bin/openbox", std::vector<std::string>{}, std::map<std::string, std::string>{},
                                       "/dev/null");
    X11Probe probe;
    ASSERT_TRUE(eventually([&] {
      return !probe.cardinals(DefaultRootWindow(probe.display()), "_NET_SUPPORTING_WM_CHECK", "WINDOW").empty();
    })) << "openbox did not start";
  }
  static void TearDownTestSuite() { wm_.reset(); }

  void SetUp() override {
    port_ = free_port();
    std::filesystem::create_directories(home_.path() / "run");
    std::filesystem::permissions(home_.path() / "run", std::filesystem::perms::owner_all);
    // The user's default handler for web addresses: records the address it is asked to open.
    home_.write("data/applications/test-opener.desktop",
                "[Desktop Entry]\nType=Application\nName=Test opener\nMimeType=x-scheme-handler/https;\n"
                "Exec=sh -c 'echo \"$1\" >> " + (home_.path() / "opened.txt").string() + "' sh %u\n");
    home_.write("config/mimeapps.list", "[Default Applications]\nx-scheme-handler/https=test-opener.desktop\n");
  }

  void TearDown() override {
    if (HasFailure()) std::cerr << "app log:\n" << read_file(home_.path() / "app.log") << '\n';
  }

  std::map<std::string, std::string> env() const {
    return {{"HOME", home_.path().string()},
            {"XDG_RUNTIME_DIR", (home_.path() / "run").string()},
            {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
            {"XDG_DATA_HOME", (home_.path() / "data").string()},
            {"DBUS_SESSION_BUS_ADDRESS", ""},
            {"VELTRUN_LOG", std::getenv("SHELL_TEST_LOG") ? std::getenv("SHELL_TEST_LOG") : "info"},
            {"VELTRUN_WEBVIEW_DEBUG_PORT", std::to_string(port_)}};
  }

  std::unique_ptr<AppProcess> start_app(const std::string& log_name = "app.log") {
    return std::make_unique<AppProcess>(VELTRUN_SHELL_TEST_APP, std::vector<std::string>{}, env(),
                                        home_.path() / log_name);
  }

  // The page at `path` of the app origin, once its bridge is in place.
  std::unique_ptr<CdpPage> page(const std::string& path) {
    const std::string url = std::string(kOrigin) + path;
    std::unique_ptr<CdpPage> found;
    const bool ok = eventually([&] {
      for (const auto& t : list_targets(port_)) {
        if (t.type != "page" || (t.url != url && !t.url.starts_with(url + "#"))) continue;
        try {
          auto p = std::make_unique<CdpPage>(port_, t);
          if (p->eval("typeof window.__VELTRUN__ === 'object' && document.readyState === 'complete'") == true) {
            found = std::move(p);
            return true;
          }
        } catch (const std::exception&) {
        }
      }
      return false;
    }, 30s);
    if (!ok) ADD_FAILURE() << "no page " << url << "; log:\n" << read_file(home_.path() / "app.log");
    return found;
  }

  std::optional<Window> main_window(X11Probe& probe) {
    std::optional<Window> w;
    eventually([&] {
      auto all = probe.find("Veltrun");
      if (all.size() == 1 && probe.viewable(all[0])) w = all[0];
      return w.has_value();
    });
    return w;
  }

  static inline std::unique_ptr<AppProcess> wm_;
  TempDir home_;
  std::uint16_t port_ = 0;
};

TEST_F(ShellApp, MainWindowServesTheAppAndItsCommands) {
  auto app = start_app();
  auto main = page("/index.html");
  ASSERT_TRUE(main);
  X11Probe probe;
  auto window = main_window(probe);
  ASSERT_TRUE(window) << "no single window titled Veltrun";

  // Title fixed by the shell (the page calls itself otherwise), inner size, centred, minimum size.
  EXPECT_EQ(main->eval("document.title"), "Shell test page");
  EXPECT_EQ(main->eval("[innerWidth, innerHeight]"), json::array({1180, 720}));
  const Geometry g = probe.geometry(*window);
  EXPECT_EQ(g.width, 1180);
  EXPECT_EQ(g.height, 720);
  EXPECT_NEAR(g.x + g.width / 2.0, 1920 / 2.0, 12);
  EXPECT_NEAR(g.y + g.height / 2.0, 1080 / 2.0, 24);  // the title bar sits above the client area
  const auto hints = probe.cardinals(*window, "WM_NORMAL_HINTS", "WM_SIZE_HINTS");
  ASSERT_GE(hints.size(), 7U);
  EXPECT_EQ(hints[5], 880);
  EXPECT_EQ(hints[6], 620);

  // Embedded assets at the fixed origin, each with the content security policy.
  EXPECT_EQ(main->eval("location.origin"), kOrigin);
  const std::string policy =
      main->eval("fetch('/frame.html').then(r => r.headers.get('content-security-policy'))").get<std::string>();
  EXPECT_NE(policy.find("default-src 'self' https://app.veltrun.invalid"), std::string::npos) << policy;
  EXPECT_NE(policy.find("frame-src 'self'"), std::string::npos) << policy;
  EXPECT_NE(policy.find("ws://127.0.0.1:*"), std::string::npos) << "development builds allow loopback signaling";
  EXPECT_EQ(main->eval("fetch('/missing.js').then(r => r.status)"), 404);

  // Command round trips: results, the dispatcher's errors, and the fixed answers.
  EXPECT_TRUE(main->settle("__VELTRUN__.invoke('get_screen_sources')")["ok"].is_array());
  EXPECT_EQ(main->settle("__VELTRUN__.invoke('clipboard_get_files')"), json({{"ok", nullptr}}));
  EXPECT_EQ(main->settle("__VELTRUN__.invoke('clipboard_save_file', {fileName: 'a', data: ''})"),
            json({{"error", "not yet implemented"}}));
  EXPECT_EQ(main->settle("__VELTRUN__.invoke('Notify', {})"), json({{"error", "command Notify not found"}}));
  EXPECT_NE(main->settle("__VELTRUN__.invoke('overlay_update', {latencyMs: 1, durationSecs: 2})")["error"]
                .get<std::string>()
                .find("lowLatency"),
            std::string::npos);
  // Sent by the notifier's own thread: the answer does not wait for the service (there is none
  // on this bus-less test; the failure is logged, which no page could act on anyway).
  EXPECT_EQ(main->settle("__VELTRUN__.invoke('notify', {title: '', message: ''})"), json({{"ok", nullptr}}));

  // Platform operations: clipboard text, start at log-in, address checks.
  EXPECT_EQ(main->settle("__VELTRUN__.invoke('platform.clipboard.write_text', {text: 'héllo ✓'})"),
            json({{"ok", nullptr}}));
  EXPECT_EQ(main->settle("__VELTRUN__.invoke('platform.clipboard.read_text')"), json({{"ok", "héllo ✓"}}));
  EXPECT_EQ(main->settle("__VELTRUN__.invoke('platform.autostart.is_enabled')"), json({{"ok", false}}));
  EXPECT_EQ(main->settle("__VELTRUN__.invoke('set_auto_launch', {enabled: true})"), json({{"ok", true}}));
  const auto entry = read_file(home_.path() / "config" / "autostart" / "veltrun.desktop");
  EXPECT_NE(entry.find("Exec=\"" + std::string(VELTRUN_SHELL_TEST_APP) + "\"\n"), std::string::npos) << entry;
  EXPECT_EQ(main->settle("__VELTRUN__.invoke('platform.autostart.is_enabled')"), json({{"ok", true}}));
  EXPECT_EQ(main->settle("__VELTRUN__.invoke('platform.autostart.disable')"), json({{"ok", nullptr}}));
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "config" / "autostart" / "veltrun.desktop"));
  EXPECT_EQ(main->settle("__VELTRUN__.invoke('platform.opener.open_url', {url: 'file:///etc/passwd'})"),
            json({{"error", "only http, https, mailto and tel addresses can be opened"}}));

  // A link with target "_blank" opens in the user's default handler (here a handler of the test
  // that writes down what it was given), and the window stays on the app.
  main->eval("document.getElementById('external').click(); true");
  const auto opened = home_.path() / "opened.txt";
  EXPECT_TRUE(eventually([&] { return read_file(opened).find("https://example.invalid/docs") != std::string::npos; }))
      << read_file(home_.path() / "app.log");
  EXPECT_EQ(main->eval("location.pathname"), "/index.html");

  // Calls are taken only from the app origin's main frame: an iframe of the same origin is
  // refused, a sandboxed (opaque-origin) frame has no bridge and no binding at all.
  const auto from_iframe =
      main->settle("document.getElementById('same').contentWindow.__VELTRUN__.invoke('get_monitors')");
  EXPECT_EQ(from_iframe, json({{"error", "command get_monitors is not allowed from this page"}}));
  EXPECT_EQ(main->eval("new Promise(r => { addEventListener('message', e => { if (e.data?.origin === 'null') "
                       "r(e.data.seen); }); setTimeout(() => r('no message'), 5000); "
                       "document.getElementById('sandboxed').src = '/frame.html?again'; })"),
            "undefined/undefined");

  // The window shows only the app: a navigation elsewhere is refused, the page stays.
  main->eval("location.href = 'https://example.invalid/'; true");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(main->eval("location.origin"), kOrigin);

  // open_devtools opens the developer tools of the main window.
  EXPECT_EQ(main->settle("__VELTRUN__.invoke('open_devtools')"), json({{"ok", nullptr}}));
  EXPECT_TRUE(eventually([&] {
    for (const auto& t : list_targets(port_))
      if (t.url.starts_with("devtools://")) return true;
    return false;
  }));

  // Closing the main window ends the process with 0.
  main.reset();
  probe.close(*window);
  EXPECT_EQ(app->wait_for(20s), 0) << read_file(home_.path() / "app.log");
}

}  // namespace
}  // namespace veltrun::test

namespace veltrun::test {
namespace {

// Another program on the display with a clipboard of its own, run on its own loop thread.
class OtherProgram {
 public:
  OtherProgram() : guard_(io_.get_executor()), loop_([this] { io_.run(); }) {
    clipboard_ = on_loop([this] { return std::move(shell::Clipboard::open(io_).value()); });
  }
  ~OtherProgram() {
    on_loop([this] { return (clipboard_.reset(), 0); });
    guard_.reset();
    loop_.join();
  }
  OtherProgram(const OtherProgram&) = delete;
  OtherProgram& operator=(const OtherProgram&) = delete;

  std::vector<std::string> pasted_files() {
    std::promise<std::vector<std::string>> got;
    boost::asio::post(io_, [&] { clipboard_->read_files([&](auto r) { got.set_value(r ? *r : std::vector<std::string>{}); }); });
    return got.get_future().get();
  }
  void copy_files(const std::vector<std::string>& paths) {
    on_loop([&] { return clipboard_->write_files(paths).has_value(); });
  }

 private:
  template <class F>
  std::invoke_result_t<F> on_loop(F f) {
    std::promise<decltype(f())> done;
    boost::asio::post(io_, [&] { done.set_value(f()); });
    return done.get_future().get();
  }
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread loop_;
  std::unique_ptr<shell::Clipboard> clipboard_;
};

std::string base64_of(const std::string& bytes) {
  std::unique_ptr<gchar, decltype(&g_free)> b(
      g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size()), &g_free);  // NOLINT
  return b.get();
}

TEST_F(ShellApp, ReceivedFilesAreKeptAndClipboardFilesTravel) {
  // Part files a crashed run left in the download folder go at start; the user's own files stay.
  const auto stale = home_.write("Downloads/.veltrun-a1B2c3.part", "half a file");
  const auto own = home_.write("Downloads/.veltrun-notes.txt", "mine");
  auto app = start_app();
  auto main = page("/index.html");
  ASSERT_TRUE(main);
  OtherProgram other;
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(own));
  std::filesystem::remove(own);
  // The web view's fresh profile has translation, password saving and autofill off: no translate
  // offer or "save password" bubble over the app.
  const auto profile = home_.path() / "data" / "veltrun" / "webview";
  const auto prefs = json::parse(read_file(profile / "Default" / "Preferences"), nullptr, false);
  for (const char* pointer : {"/translate/enabled", "/credentials_enable_service", "/profile/password_manager_enabled",
                              "/autofill/profile_enabled", "/autofill/credit_card_enabled"})
    EXPECT_EQ(prefs.is_object() ? prefs.value(json::json_pointer(pointer), true) : true, false) << pointer;
  // The app's folders are the user's alone.
  for (const auto& dir : {profile.parent_path(), profile})
    EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all)
        << dir;

  // A received file lands in the download folder under its safe name and is offered as copied
  // files; a damaged one is refused and leaves nothing behind.
  std::string bytes(300'000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 % 256);
  const auto receive = [&](const std::string& name, const std::string& sha256) {
    return main->settle("__VELTRUN__.invoke('clipboard_receive_file', {fileName: " + json(name).dump() + ", data: '" +
                        base64_of(bytes) + "', size: " + std::to_string(bytes.size()) + ", sha256: '" + sha256 + "'})");
  };
  const auto downloads = home_.path() / "Downloads";
  EXPECT_EQ(receive("../../secret/report.bin", sha256_hex(bytes)),
            json({{"ok", {{"path", (downloads / "report.bin").string()}, {"name", "report.bin"}}}}));
  std::ifstream kept(downloads / "report.bin", std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(kept), {}) == bytes) << "kept byte for byte";
  EXPECT_EQ(receive("other.bin", std::string(64, '0')),
            json({{"error", "파일 검증 실패 (크기 또는 SHA-256 불일치)"}}));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(downloads), {}), 1);
  EXPECT_EQ(other.pasted_files(), std::vector<std::string>{(downloads / "report.bin").string()});

  // Files another program copied are read with their content.
  const auto note = home_.write("my notes/메모.txt", "note");
  other.copy_files({note.string()});
  EXPECT_EQ(main->settle("__VELTRUN__.invoke('clipboard_get_files')"),
            json({{"ok", {{"name", "메모.txt"}, {"data", base64_of("note")}, {"size", 4}}}}));
}

TEST_F(ShellApp, OverlayIsAClickThroughPillThatLeavesTheFocusAlone) {
  auto app = start_app();
  auto main = page("/index.html");
  ASSERT_TRUE(main);
  X11Probe probe;
  auto main_x = main_window(probe);
  ASSERT_TRUE(main_x);

  // A window of another program, under where the overlay goes, holding the keyboard focus.
  const Window other = probe.make_clickable(1400, 880, 500, 180);
  ASSERT_TRUE(eventually([&] { return probe.active_window() == other; })) << "the probe window did not get the focus";

  ASSERT_EQ(main->settle("__VELTRUN__.invoke('overlay_show', {role: 'viewer', peerName: 'Desk 7'})"),
            json({{"ok", nullptr}}))
      << read_file(home_.path() / "app.log");
  std::optional<Window> overlay;
  ASSERT_TRUE(eventually([&] {
    auto found = probe.find("Veltrun — Session");
    if (found.size() == 1) overlay = found[0];
    return overlay.has_value();
  }));
  auto pill = page("/overlay.html");
  ASSERT_TRUE(pill);

  // 320 x 56 at (1920 - 320 - 16, 1080 - 56 - 64) on this 1920 x 1080 screen at scale 1.
  EXPECT_TRUE(eventually([&] {
    const Geometry g = probe.geometry(*overlay);
    return g.x == 1584 && g.y == 960 && g.width == 320 && g.height == 56;
  }));
  const Geometry g = probe.geometry(*overlay);
  EXPECT_EQ(std::vector<int>({g.x, g.y, g.width, g.height}), std::vector<int>({1584, 960, 320, 56}));
  const auto state = probe.atoms(*overlay, "_NET_WM_STATE");
  for (const char* s : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"})
    EXPECT_NE(std::find(state.begin(), state.end(), s), state.end()) << s;
  const auto motif = probe.cardinals(*overlay, "_MOTIF_WM_HINTS", "_MOTIF_WM_HINTS");
  ASSERT_GE(motif.size(), 3U);
  EXPECT_EQ(motif[0] & 2, 2);
  EXPECT_EQ(motif[2], 0) << "no decorations";
  EXPECT_EQ(probe.input_rectangles(*overlay), 1) << "only the stop button takes clicks";

  // The focus stays where it was, and clicks on the pill reach the window below.
  std::this_thread::sleep_for(400ms);  // the slide-in animation
  probe.save_png(VELTRUN_SHELL_SHOTS "/screen-with-overlay.png", 0, 0, 1920, 1080);
  EXPECT_EQ(probe.active_window(), other);
  probe.click(g.x + g.width / 2, g.y + g.height / 2);
  EXPECT_TRUE(eventually([&] { return probe.saw_click(other); }, 3s));

  // The page: name and role from "session-init", timer, latency and badge from "session-stats".
  EXPECT_TRUE(eventually([&] { return pill->eval("document.getElementById('peer').textContent") == "Desk 7"; }));
  EXPECT_EQ(pill->eval("document.getElementById('arrow').textContent"), "→");
  EXPECT_EQ(pill->settle("__VELTRUN__.invoke('get_monitors')"),
            json({{"error", "command get_monitors is not allowed from this page (this window may only listen to "
                            "events)"}}));
  struct Stats {
    const char* args;
    const char* timer;
    const char* latency;
    bool badge;
  };
  for (const Stats& s : {Stats{"{latencyMs: 37, durationSecs: 3725, lowLatency: true}", "62:05", "· 37ms", true},
                         Stats{"{latencyMs: 0, durationSecs: 59, lowLatency: false}", "0:59", "", false},
                         Stats{"{latencyMs: 5, durationSecs: 60, lowLatency: false}", "1:00", "· 5ms", false}}) {
    ASSERT_EQ(main->settle(std::string("__VELTRUN__.invoke('overlay_update', ") + s.args + ")"),
              json({{"ok", nullptr}}));
    EXPECT_TRUE(eventually([&] { return pill->eval("document.getElementById('timer').textContent") == s.timer; }))
        << s.args;
    EXPECT_EQ(pill->eval("document.getElementById('latency').textContent"), s.latency);
    EXPECT_EQ(pill->eval("!document.getElementById('badge').hidden"), s.badge);
  }

  // A later show only renames and recolours; "Host" with a capital letter is the controlling side.
  ASSERT_EQ(main->settle("__VELTRUN__.invoke('overlay_show', {role: 'host', peerName: ''})"), json({{"ok", nullptr}}));
  EXPECT_TRUE(eventually([&] { return pill->eval("document.getElementById('arrow').textContent") == "←"; }));
  EXPECT_EQ(pill->eval("document.getElementById('peer').textContent"), "—");
  EXPECT_EQ(probe.find("Veltrun — Session"), std::vector<Window>{*overlay});
  // The host's stop button: a click on it reaches the main window as a stop request.
  ASSERT_EQ(main->settle("__VELTRUN__.listen('host-stop-requested', (p) => { window.__stopFrom = p.source; })"
                         ".then(() => null)"),
            json({{"ok", nullptr}}));
  EXPECT_TRUE(eventually([&] { return pill->eval("!document.getElementById('stop').hidden") == true; }));
  probe.click(g.x + 284 + 14, g.y + 14 + 14);
  EXPECT_TRUE(eventually([&] { return main->eval("window.__stopFrom ?? ''") == "overlay"; }, 3s));
  std::this_thread::sleep_for(300ms);  // the next frame
  probe.save_png(VELTRUN_SHELL_SHOTS "/overlay-host.png", 1400, 860, 520, 220);
  ASSERT_EQ(main->settle("__VELTRUN__.invoke('overlay_show', {role: 'Host', peerName: 'Desk 7'})"),
            json({{"ok", nullptr}}));
  EXPECT_TRUE(eventually([&] { return pill->eval("document.getElementById('arrow').textContent") == "→"; }));
  XDestroyWindow(probe.display(), other);
  XFlush(probe.display());

  // Hide closes it; a new show creates a fresh one.
  pill.reset();
  ASSERT_EQ(main->settle("__VELTRUN__.invoke('overlay_hide')"), json({{"ok", nullptr}}));
  EXPECT_TRUE(eventually([&] { return probe.find("Veltrun — Session").empty(); }));
  ASSERT_EQ(main->settle("__VELTRUN__.invoke('overlay_show', {role: 'viewer', peerName: 'again'})"),
            json({{"ok", nullptr}}));
  EXPECT_TRUE(eventually([&] { return probe.find("Veltrun — Session").size() == 1; }));

  // Closing the main window with the overlay open ends the process with 0; the overlay goes too.
  main.reset();
  probe.close(*main_x);
  EXPECT_EQ(app->wait_for(20s), 0) << read_file(home_.path() / "app.log");
  EXPECT_TRUE(probe.find("Veltrun — Session").empty());
}

// While the page shares the screen the browser shows a bar of its own ("sharing your screen",
// with "Stop sharing" and "Hide"): the overlay's treatment goes to the overlay's window only, and
// the host's pill has its stop button from the start.
TEST_F(ShellApp, OverlayIsFoundBesideTheBrowsersScreenSharingBar) {
  auto app = start_app();
  auto main = page("/index.html");
  ASSERT_TRUE(main);
  X11Probe probe;
  auto main_x = main_window(probe);
  ASSERT_TRUE(main_x);

  // The host's session begins as it does: the share and the overlay at once. The share's bar is
  // shown while the overlay's window is on its way.
  const auto started = main->call(
      "Runtime.evaluate", {{"expression",
                            "const share = navigator.mediaDevices.getDisplayMedia({video: true}); window.__shown = "
                            "__VELTRUN__.invoke('overlay_show', {role: 'host', peerName: '책상 7'}); share.then((s) => "
                            "(window.__share = s, s.getVideoTracks()[0].readyState))"},
                           {"awaitPromise", true},
                           {"returnByValue", true},
                           {"userGesture", true}});
  ASSERT_EQ(started.value("/result/result/value"_json_pointer, json()), "live") << started.dump();
  // Looked at while the show may still be on its way: the page is the host's pill from the start.
  auto pill = page("/overlay.html");
  ASSERT_TRUE(pill);
  EXPECT_EQ(pill->eval("[document.getElementById('arrow').textContent, document.getElementById('peer').textContent, "
                       "!document.getElementById('stop').hidden]"),
            json::array({"←", "책상 7", true}))
      << "the host's pill from its first frame";
  EXPECT_EQ(main->settle("window.__shown"), json({{"ok", nullptr}})) << read_file(home_.path() / "app.log");
  const auto pid = probe.cardinals(*main_x, "_NET_WM_PID", "CARDINAL");
  ASSERT_EQ(pid.size(), 1U);
  std::optional<Window> bar;
  ASSERT_TRUE(eventually([&] {
    for (Window w : probe.shown_of(pid[0]))
      if (w != *main_x && probe.title(w) != "Veltrun — Session") bar = w;
    return bar.has_value();
  })) << "no screen sharing bar";

  std::optional<Window> overlay;
  ASSERT_TRUE(eventually([&] {
    auto found = probe.find("Veltrun — Session");
    if (found.size() == 1) overlay = found[0];
    return overlay.has_value();
  }));
  EXPECT_NE(*overlay, *bar);
  EXPECT_TRUE(eventually([&] {
    const auto state = probe.atoms(*overlay, "_NET_WM_STATE");
    const auto motif = probe.cardinals(*overlay, "_MOTIF_WM_HINTS", "_MOTIF_WM_HINTS");
    return std::find(state.begin(), state.end(), "_NET_WM_STATE_ABOVE") != state.end() &&
           std::find(state.begin(), state.end(), "_NET_WM_STATE_SKIP_TASKBAR") != state.end() && motif.size() >= 3 &&
           motif[2] == 0 && probe.input_rectangles(*overlay) == 1;
  })) << "the overlay is undecorated, above others, outside the task bar and click-through";

  // The bar is left as the browser made it: all of it takes clicks, its buttons among them.
  const Geometry bar_size = probe.geometry(*bar);
  EXPECT_EQ(probe.input_area(*bar), static_cast<long>(bar_size.width) * bar_size.height) << "the bar takes clicks";
  EXPECT_EQ(probe.input_area(*overlay), 28 * 28) << "the overlay, only on its stop button";
  EXPECT_EQ(read_file(home_.path() / "app.log").find("BadWindow"), std::string::npos)
      << read_file(home_.path() / "app.log");

  pill.reset();
  main->eval("window.__share.getTracks().forEach((t) => t.stop()), true");
  main.reset();
  app->terminate();
  EXPECT_EQ(app->wait_for(20s), 0);
}

TEST_F(ShellApp, SecondStartRestoresTheFirstAndLocalStorageSurvivesRestarts) {
  auto app = start_app();
  auto main = page("/index.html");
  ASSERT_TRUE(main);
  X11Probe probe;
  auto main_x = main_window(probe);
  ASSERT_TRUE(main_x);
  main->eval("localStorage.setItem('vtr.test', 'kept'); true");

  probe.iconify(*main_x);
  ASSERT_TRUE(eventually([&] { return probe.wm_state(*main_x) == 3; })) << "not minimized";
  auto second = start_app("second.log");
  EXPECT_EQ(second->wait_for(20s), 0) << read_file(home_.path() / "second.log");
  EXPECT_TRUE(eventually([&] { return probe.wm_state(*main_x) == 1 && probe.active_window() == main_x; }))
      << "the first instance's window was not restored and focused";
  EXPECT_EQ(probe.find("Veltrun").size(), 1U) << "no second main window";

  main.reset();
  probe.close(*main_x);
  ASSERT_EQ(app->wait_for(20s), 0) << read_file(home_.path() / "app.log");

  auto again = start_app("again.log");
  auto page_again = page("/index.html");
  ASSERT_TRUE(page_again);
  EXPECT_EQ(page_again->eval("localStorage.getItem('vtr.test')"), "kept");
  page_again.reset();
  again->terminate();
  EXPECT_EQ(again->wait_for(20s), 0);
}

// What a viewer left pressed, the input-method keys included, is let go of when its session ends
// and when the app exits: a key pressed through XTest stays down after its client has gone, and
// the server goes on repeating it.
TEST_F(ShellApp, KeysAViewerHeldAreReleasedAtSessionEndAndAtExit) {
  auto app = start_app();
  auto main = page("/index.html");
  ASSERT_TRUE(main);
  X11Probe probe;
  const auto press = [&](const std::string& key, const std::string& code) {
    const json data = {{"eventType", "keydown"}, {"key", key}, {"code", code}};
    EXPECT_EQ(main->settle("__VELTRUN__.invoke('inject_input', {data: " + data.dump() + "})"), json({{"ok", nullptr}}));
  };
  const auto all_down = [&](std::initializer_list<KeySym> syms) {
    return std::all_of(syms.begin(), syms.end(), [&](KeySym s) { return probe.key_down(s); });
  };
  const auto none_down = [&](std::initializer_list<KeySym> syms) {
    return std::none_of(syms.begin(), syms.end(), [&](KeySym s) { return probe.key_down(s); });
  };

  press("HangulMode", "Lang1");
  press("a", "KeyA");
  ASSERT_TRUE(eventually([&] { return all_down({XK_Hangul, XK_a}); }));
  EXPECT_EQ(main->settle("__VELTRUN__.invoke('release_input')"), json({{"ok", nullptr}}));
  EXPECT_TRUE(eventually([&] { return none_down({XK_Hangul, XK_a}); })) << "released at the session's end";

  press("HanjaMode", "Lang2");
  press("HangulMode", "Lang1");
  ASSERT_TRUE(eventually([&] { return all_down({XK_Hangul, XK_Hangul_Hanja}); }));
  main.reset();
  app->terminate();
  EXPECT_EQ(app->wait_for(20s), 0);
  EXPECT_TRUE(eventually([&] { return none_down({XK_Hangul, XK_Hangul_Hanja}); })) << "released at exit";
}

// The page's fullscreen (the viewer's button, F11) is the window's: it fills the screen, and
// leaving it (Esc, or the page) gives the window its size back.
TEST_F(ShellApp, PageFullscreenFillsTheScreenAndLeavingItRestoresTheWindow) {
  auto app = start_app();
  auto main = page("/index.html");
  ASSERT_TRUE(main);
  X11Probe probe;
  auto window = main_window(probe);
  ASSERT_TRUE(window);
  const auto size_is = [&](int width, int height) {
    return eventually([&] {
      const Geometry g = probe.geometry(*window);
      return g.width == width && g.height == height;
    });
  };
  ASSERT_TRUE(size_is(1180, 720));
  // While its page counts as captured (here by DevTools' focus emulation, which automation turns
  // on), the web view keeps a page's fullscreen inside the window as it is.
  main->call("Emulation.setFocusEmulationEnabled", {{"enabled", true}});
  const auto full = [&] { return main->eval("!!document.fullscreenElement && innerWidth === screen.width") == true; };
  struct Leave {
    const char* how;
    std::function<void()> leave;
  };
  for (const Leave& l : {Leave{"the page", [&] { main->eval("document.exitFullscreen().then(() => true)"); }},
                         Leave{"Esc", [&] { probe.tap_key(XK_Escape); }}}) {
    main->call("Runtime.evaluate", {{"expression", "document.documentElement.requestFullscreen().then(() => true)"},
                                    {"awaitPromise", true},
                                    {"userGesture", true}});
    EXPECT_TRUE(size_is(1920, 1080)) << "fullscreen, to leave through " << l.how << "; log:\n"
                                     << read_file(home_.path() / "app.log");
    EXPECT_TRUE(eventually(full)) << l.how;
    l.leave();
    EXPECT_TRUE(size_is(1180, 720)) << "left through " << l.how;
    EXPECT_TRUE(eventually([&] { return main->eval("!document.fullscreenElement") == true; })) << l.how;
  }
  main.reset();
  app->terminate();
  EXPECT_EQ(app->wait_for(20s), 0);
}

TEST_F(ShellApp, EndsWithAnErrorWhenTheWebViewDies) {
  auto app = start_app();
  auto main = page("/index.html");
  ASSERT_TRUE(main);
  X11Probe probe;
  auto main_x = main_window(probe);
  ASSERT_TRUE(main_x);
  const auto pid = probe.cardinals(*main_x, "_NET_WM_PID", "CARDINAL");
  ASSERT_EQ(pid.size(), 1U);
  main.reset();
  kill(static_cast<pid_t>(pid[0]), SIGKILL);
  EXPECT_EQ(app->wait_for(20s), 1);
  EXPECT_NE(read_file(home_.path() / "app.log").find("error while running the application: the web view ended"),
            std::string::npos)
      << read_file(home_.path() / "app.log");
}

}  // namespace
}  // namespace veltrun::test
