// The desktop shell's pure parts: asset serving and its policy, the bridge's caller rule and
// wire format, overlay placement, start-at-log-in entries, address checks, the webview's command
// line, and the single-instance hand-over.
#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <boost/asio/io_context.hpp>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <thread>

#include "commands/overlay_placement.hpp"
#include "platform/received_file.hpp"
#include "platform/xdg_dirs.hpp"
#include "shell/asset_server.hpp"
#include "shell/autostart.hpp"
#include "shell/autostart_linux.hpp"
#include "shell/browser_process.hpp"
#include "shell/content_security_policy.hpp"
#include "shell/devtools_pipe.hpp"
#include "shell/opener.hpp"
#include "shell/page_bridge.hpp"
#include "shell/pipe_stream_linux.hpp"
#include "shell/single_instance.hpp"
#include "shell/uri_list.hpp"
#include "shell/window_table.hpp"
#include "support/temp_dir.hpp"

namespace veltrun::shell {
namespace {

// Written as a browser reports an origin, scheme and host with no trailing slash, since the bridge
// script compares it whole with globalThis.origin.
constexpr std::string_view kOrigin = "https://app.veltrun.invalid";

TEST(OverlayPlacement, FollowsTheFormulaInPhysicalPixels) {
  // The expected point is the bottom right corner minus 336 x 120 logical pixels times the scale,
  // never left of or above the screen's own corner in these cases. At scale 1.5 the overlay takes
  // 504 x 180, so x is 1920 - 504 = 1416 and y is 1080 - 180 = 900. At scale 2.0 on a height of
  // 100, 100 - 240 is negative and y becomes 0, while x stays 2560 - 672 = 1888.
  struct Case {
    ScreenInfo screen;
    WindowPoint expected;
  };
  // A scale that is not a number has to count as 1.0; carried into the arithmetic it would leave
  // no usable position.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const auto& c : std::vector<Case>{
           {{0, 0, 1920, 1080, 1.0}, {1584, 960}},
           {{0, 0, 1920, 1080, 1.5}, {1416, 900}},
           {{0, 0, 300, 100, 1.0}, {0, 0}},         // smaller than 336 x 120 logical
           {{0, 0, 2560, 100, 2.0}, {1888, 0}},     // only the height is too small
           {{1920, 0, 1920, 1080, 1.0}, {3504, 960}},  // a primary monitor right of another one
           {{0, 0, 1920, 1080, nan}, {1584, 960}},
       }) {
    const WindowPoint p = overlay_position(c.screen);
    EXPECT_EQ(p.x, c.expected.x) << c.screen.width << "x" << c.screen.height << "@" << c.screen.scale;
    EXPECT_EQ(p.y, c.expected.y) << c.screen.width << "x" << c.screen.height << "@" << c.screen.scale;
  }
}

TEST(PageBridge, TakesCallsOnlyFromTheAppOriginsMainFrameOfAnInvokingWindow) {
  const PageContext main{std::string(kOrigin), "TARGET", true};
  // Each refused row differs from the accepted first one in a single respect (access, frame,
  // origin, world or a missing context), so a failure points at the condition that broke.
  struct Case {
    std::optional<PageContext> context;
    BridgeAccess access;
    bool allowed;
  };
  for (const auto& c : std::vector<Case>{
           {main, BridgeAccess::invoke, true},
           {main, BridgeAccess::listen_only, false},                            // the overlay
           {main, BridgeAccess::none, false},
           {PageContext{std::string(kOrigin), "CHILD", true}, BridgeAccess::invoke, false},  // an iframe
           {PageContext{"https://evil.example", "TARGET", true}, BridgeAccess::invoke, false},
           {PageContext{"null", "TARGET", true}, BridgeAccess::invoke, false},  // opaque origin
           {PageContext{std::string(kOrigin), "TARGET", false}, BridgeAccess::invoke, false},  // isolated world
           {std::nullopt, BridgeAccess::invoke, false},
       }) {
    // The frame id is compared with the window's target id, because a page target's main frame
    // carries the same id as the target. An iframe on the right origin therefore still fails.
    const auto r = check_caller(c.context, c.access, "TARGET", kOrigin, "notify");
    EXPECT_EQ(r.has_value(), c.allowed) << (c.context ? c.context->origin + " " + c.context->frame_id : "none");
    if (!r) {
      EXPECT_TRUE(r.error().starts_with("command notify is not allowed from this page"));
    }
  }
  // The overlay may call its stop button's command, and only from its own main frame.
  EXPECT_TRUE(check_caller(main, BridgeAccess::listen_only, "TARGET", kOrigin, kOverlayStopCommand));
  EXPECT_FALSE(check_caller(PageContext{std::string(kOrigin), "CHILD", true}, BridgeAccess::listen_only, "TARGET",
                            kOrigin, kOverlayStopCommand));
  // The exception for the stop command widens listen_only alone; a window without a bridge is
  // refused even this command.
  EXPECT_FALSE(check_caller(main, BridgeAccess::none, "TARGET", kOrigin, kOverlayStopCommand));
}

TEST(PageBridge, ReadsCallsAndWritesAnswers) {
  auto call = parse_call(R"({"id": 7, "command": "notify", "args": {"title": "t"}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->id, 7U);
  EXPECT_EQ(call->command, "notify");
  EXPECT_EQ(call->args["title"], "t");
  // A call without args gets an empty object, not null, so command handlers can look up keys
  // without a check first.
  EXPECT_EQ(parse_call(R"({"id": 1, "command": "x"})")->args, Json::object());
  // The id must be there and not negative, as an answer is matched to its call by it, and the
  // command must be there too. Empty text, text that is not JSON and an array at the top level
  // give no call at all.
  for (const char* bad : {"", "[]", "{\"id\": -1, \"command\": \"x\"}", "{\"id\": 1}", "{\"command\": \"x\"}", "nope"})
    EXPECT_FALSE(parse_call(bad)) << bad;
  // A relayed signaling message nested far too deep (copying it would exhaust the stack).
  const std::string deep = R"({"id": 2, "command": "signaling_in", "args": {"msg": )" + std::string(200000, '[') +
                           std::string(200000, ']') + "}}";
  EXPECT_FALSE(parse_call(deep));

  // Texts travel as JSON inside the expression: quotes and line separators cannot break out.
  const std::string reply = reply_expression(3, Result<Json>(fail("bad \"quote\"\u2028</script>")));
  // The optional call makes the expression do nothing on a page where the dispatcher is not
  // defined. The error text goes into value with ok set to false; its quotes are escaped, while
  // U+2028 stays as it is, which JavaScript string literals accept since ES2019.
  EXPECT_EQ(reply, "globalThis.__veltrunDispatch?.({\"kind\":\"reply\",\"id\":3,\"ok\":false,\"value\":\"bad "
                   "\\\"quote\\\"\u2028</script>\"})");
  EXPECT_NE(event_expression("session-init", Json{{"role", "host"}}).find("\"event\":\"session-init\""),
            std::string::npos);
  // The script carries its own origin test, so it can tell by itself when it runs in a document of
  // another origin.
  EXPECT_NE(bridge_script(kOrigin).find("globalThis.origin !== \"https://app.veltrun.invalid\""), std::string::npos);
}

TEST(PageBridge, FindsThePagesOwnContext) {
  ContextTable table;
  // Context 1 has the right frame but an opaque origin, and context 2 the right origin but another
  // frame. Neither may be taken for the page's own; context 3 is the first to match in both.
  table.created("S", Json::parse(R"({"id": 1, "origin": "null", "auxData": {"frameId": "T", "isDefault": true}})"));
  table.created("S", Json::parse(R"({"id": 2, "origin": "https://app.veltrun.invalid",
                                     "auxData": {"frameId": "F", "isDefault": true}})"));
  EXPECT_FALSE(table.main_context("S", "T", kOrigin));
  table.created("S", Json::parse(R"({"id": 3, "origin": "https://app.veltrun.invalid",
                                     "auxData": {"frameId": "T", "isDefault": true}})"));
  EXPECT_EQ(table.main_context("S", "T", kOrigin), 3);
  table.destroyed("S", 3);
  EXPECT_FALSE(table.main_context("S", "T", kOrigin));
  // Destroying context 3 leaves the others of the session in place; clearing the session then
  // drops them together.
  EXPECT_TRUE(table.find("S", 2));
  table.cleared("S");
  EXPECT_FALSE(table.find("S", 2));
}

// The server is built from the bundle, and members are initialised in the order of their
// declaration, so bundle_ has to stay above server_.
class Assets : public ::testing::Test {
 protected:
  static constexpr std::array<EmbeddedAsset, 2> kFiles = {{
      {"/index.html", "text/html; charset=utf-8", "<p>hi</p>"},
      {"/overlay.html", "text/html; charset=utf-8", "<p>pill</p>"},
  }};
  AssetBundle bundle_{kFiles};
  AssetServer server_{bundle_, std::string(kOrigin), "default-src 'self'"};

  // Compares header names exactly, case included, and gives an empty string for a missing header,
  // so an absent policy fails the comparison in the test instead of passing unseen.
  static std::string header(const AssetDecision& d, std::string_view name) {
    for (const auto& h : d.headers)
      if (h["name"] == name) return h["value"];
    return {};
  }
};

TEST_F(Assets, ServesTheBundleWithThePolicy) {
  // The origin with and without its slash both lead to /index.html, and the query and fragment are
  // cut off before the lookup.
  for (const char* url : {"https://app.veltrun.invalid/", "https://app.veltrun.invalid",
                          "https://app.veltrun.invalid/index.html?x=1#y"}) {
    const auto d = server_.decide(url, "GET", "Document");
    EXPECT_EQ(d.kind, AssetDecision::Kind::fulfill) << url;
    EXPECT_EQ(d.status, 200) << url;
    EXPECT_EQ(d.body_base64, base64_encode("<p>hi</p>"));
    EXPECT_EQ(header(d, "Content-Security-Policy"), "default-src 'self'");
    EXPECT_EQ(header(d, "Content-Type"), "text/html; charset=utf-8");
  }
  EXPECT_EQ(server_.decide("https://app.veltrun.invalid/overlay.html", "GET", "Document").body_base64,
            base64_encode("<p>pill</p>"));
  // A missing file on the app's own origin is answered here with 404 and not passed on to the
  // network. A known path with a method other than GET or HEAD gives 405, and HEAD succeeds in
  // form but brings no body.
  EXPECT_EQ(server_.decide("https://app.veltrun.invalid/nope.js", "GET", "Script").status, 404);
  EXPECT_EQ(server_.decide("https://app.veltrun.invalid/index.html", "POST", "XHR").status, 405);
  EXPECT_EQ(server_.decide("https://app.veltrun.invalid/index.html", "HEAD", "Other").body_base64, "");
}

TEST_F(Assets, KeepsTheWindowOnTheAppAndLetsOtherRequestsThrough) {
  // A look-alike host is not the origin.
  EXPECT_EQ(server_.decide("https://app.veltrun.invalid.evil.example/", "GET", "Document").status, 204);
  // The scheme is matched without regard to case. A browser that gets 204 for a navigation keeps
  // the current document, which is how the window stays on the app without showing an error page.
  EXPECT_EQ(server_.decide("HTTPS://example.org/", "GET", "Document").status, 204);
  // The same foreign host passes as an image: the 204 is for documents, and what a page may load
  // is left to the content security policy.
  EXPECT_EQ(server_.decide("https://example.org/a.png", "GET", "Image").kind, AssetDecision::Kind::pass);
  // Schemes other than http and https pass even as documents; the developer tools and the first
  // data: page of a window would not open otherwise.
  EXPECT_EQ(server_.decide("devtools://devtools/bundled/inspector.html", "GET", "Document").kind,
            AssetDecision::Kind::pass);
  EXPECT_EQ(server_.decide("data:text/html,x", "GET", "Document").kind, AssetDecision::Kind::pass);
}

TEST(Base64, EncodesEveryTailLength) {
  // Input is taken three bytes at a time: one byte left over gives two padding signs, two give
  // one, and none gives no padding.
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  // The length is passed because the text holds a zero byte, at which a plain C string would end.
  // The bits of ff 00 80 split into the sextets 63, 48, 2 and 0, which are /, w, C and A; this
  // also covers bytes above 127, which go wrong if taken as signed.
  EXPECT_EQ(base64_encode(std::string("\xff\x00\x80", 3)), "/wCA");
}

TEST(ContentSecurityPolicy, NamesEveryDirectiveAndLoopbackOnlyInDevelopment) {
  PolicyEndpoints e = build_endpoints();
  // Set by hand in both directions, so the result does not depend on what the build chose.
  e.allow_loopback = false;
  const std::string release = content_security_policy(e);
  // Looks for parts and not the whole text, so the order of directives is free. The semicolon
  // after 'wasm-unsafe-eval' matters: it proves that no further source, such as 'unsafe-inline',
  // follows for scripts.
  for (const char* part :
       {"default-src 'self' https://app.veltrun.invalid",
        "script-src 'self' https://app.veltrun.invalid 'wasm-unsafe-eval';", "style-src 'self' 'unsafe-inline'",
        "font-src 'self'", "img-src 'self' data: blob: https:", "media-src 'self' blob: mediastream: data:",
        "wss://*.veltrun.invalid", "https://*.veltrun.invalid", "stun: turn: turns:", "frame-src 'self'",
        "worker-src 'self' blob:", "base-uri 'none'", "object-src 'none'", "form-action 'none'"})
    EXPECT_NE(release.find(part), std::string::npos) << part << " in " << release;
  EXPECT_EQ(release.find("127.0.0.1"), std::string::npos);
  e.allow_loopback = true;
  EXPECT_NE(content_security_policy(e).find("ws://127.0.0.1:* http://127.0.0.1:*"), std::string::npos);
}

TEST(ContentSecurityPolicy, NamesTheServiceEndpointsThatAreStillPlaceholders) {
  // A host under .invalid or an empty value counts as a placeholder, also when a port follows as
  // in the release API's origin. The app's origin is left out of the list although it ends in
  // .invalid, and the names come in a fixed order.
  PolicyEndpoints e;
  e.app_origin = "https://app.veltrun.invalid";  // never resolves, on purpose
  e.signaling_origin = "wss://signal.veltrun.invalid";
  e.web_origin = "https://veltrun.example";
  e.release_api_origin = "https://api.veltrun.invalid:8443";
  e.maker_domain = "";
  EXPECT_EQ(placeholder_endpoints(e),
            (std::vector<std::string>{"VELTRUN_SIGNALING_ORIGIN", "VELTRUN_RELEASE_API_ORIGIN", "VELTRUN_MAKER_DOMAIN"}));
  e.signaling_origin = "wss://signal.veltrun.example";
  e.release_api_origin = "https://api.veltrun.example";
  e.maker_domain = "veltrun.example";
  EXPECT_TRUE(placeholder_endpoints(e).empty());
}

TEST(Opener, AcceptsOnlyWebMailAndPhoneAddresses) {
  // The scheme is compared without regard to case. For web addresses the two slashes are required,
  // so https:example.org is refused, and spaces and line breaks are refused anywhere in the
  // address.
  for (const char* ok : {"https://example.org/a?b=c", "HTTP://example.org", "mailto:a@example.org", "tel:+821012345678"})
    EXPECT_TRUE(check_openable(ok)) << ok;
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "veltrun://x", "", "https:example.org",
                          "https://example.org/a b", "https://exa\nmple.org", "no scheme"})
    EXPECT_FALSE(check_openable(bad)) << bad;
  // This address is 9010 characters long and otherwise well formed, so its length alone makes it
  // fail.
  EXPECT_FALSE(check_openable("https://x/" + std::string(9000, 'a')));
}

TEST(Autostart, WritesAnEntryThatStartsTheProgramWithoutArguments) {
  test::TempDir dir;
  // Sends the entry into the temporary folder, so the test neither reads nor changes the login
  // entries of the user running it. The variable belongs to the whole process and is removed again
  // below.
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  const auto autostart = make_autostart("/opt/Vel trun/bin/veltrun");
  EXPECT_EQ(autostart->is_enabled().value(), false);
  ASSERT_TRUE(autostart->enable());
  std::ifstream in(dir.path() / "autostart" / "veltrun.desktop");
  const std::string entry((std::istreambuf_iterator<char>(in)), {});
  // The line breaks on both sides show that the quoted path is the entire Exec value, with no
  // argument after it. The quotes are needed because the path contains a space.
  EXPECT_NE(entry.find("\nExec=\"/opt/Vel trun/bin/veltrun\"\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("Type=Application\n"), std::string::npos);
  EXPECT_TRUE(autostart->is_enabled().value());
  ASSERT_TRUE(autostart->disable());
  EXPECT_FALSE(autostart->is_enabled().value());
  EXPECT_TRUE(autostart->disable()) << "removing a missing entry succeeds";
  unsetenv("XDG_CONFIG_HOME");

  EXPECT_EQ(desktop_exec_value("/a/b"), "\"/a/b\"");
  // Two layers of escaping apply. Quoting puts a backslash before a dollar sign, quote, backtick
  // or backslash, and the desktop file's string rules then double each backslash: a dollar sign
  // ends up with two in front, and one backslash becomes four. A percent sign is doubled, as a
  // single one would start a field code.
  EXPECT_EQ(desktop_exec_value("/a$b\"c`d\\e%f"), "\"/a\\\\$b\\\\\"c\\\\`d\\\\\\\\e%%f\"");
}

TEST(BrowserCommandLine, MapsTheWebviewSettingsToChromiumOnLinux) {
  BrowserLaunch launch;
  launch.profile_dir = "/home/u/.local/share/veltrun/webview";
  launch.first_url = "data:,";
  auto args = chromium_arguments(launch);
  // Captures args by reference, so the same lambda tests the new list after each assignment below.
  auto has = [&](std::string_view a) { return std::find(args.begin(), args.end(), a) != args.end(); };
  for (const char* a :
       {"--remote-debugging-pipe", "--class=Veltrun", "--no-first-run", "--disable-background-networking",
        "--disable-component-update", "--disable-sync", "--autoplay-policy=no-user-gesture-required",
        "--user-data-dir=/home/u/.local/share/veltrun/webview", "--app=data:,", "--ozone-platform=x11"})
    EXPECT_TRUE(has(a)) << a;
  EXPECT_FALSE(has("--use-fake-ui-for-media-stream")) << "it breaks X11 screen capture";
  EXPECT_TRUE(has("--auto-select-screen-capture-source"));
  EXPECT_TRUE(has("--disable-features=Translate")) << "a Korean UI must not offer translation";
  EXPECT_FALSE(has("--no-sandbox"));
  for (const auto& a : args) EXPECT_FALSE(a.starts_with("--remote-debugging-port")) << "no port unless asked";
  // The page address comes last, after every switch.
  EXPECT_EQ(args.back(), "--app=data:,");
  launch.no_sandbox = true;
  launch.debug_port = 9555;
  args = chromium_arguments(launch);
  // These switches appear only once the launch asks for them, and the debugging port is tied to
  // loopback so other machines cannot reach it.
  EXPECT_TRUE(has("--no-sandbox"));
  EXPECT_TRUE(has("--remote-debugging-port=9555"));
  EXPECT_TRUE(has("--remote-debugging-address=127.0.0.1"));
  // Through the portal, an auto-selected source of Chromium's own picker never reaches the
  // desktop's picker: the capture request would wait forever.
  launch.portal_capture = true;
  args = chromium_arguments(launch);
  EXPECT_TRUE(has("--use-fake-ui-for-media-stream"));
  EXPECT_FALSE(has("--auto-select-screen-capture-source"));
}

TEST(BrowserCommandLine, CaptureGoesThroughThePortalOnAWaylandSession) {
  // The portal needs both signs, a session type of wayland and a display name. Either one alone
  // can be there without a usable Wayland session, as in a nested or remote shell, and then
  // capture stays with X11.
  struct Case {
    const char* session_type;
    const char* wayland_display;
    bool portal;
  };
  const Case cases[] = {
      {"wayland", "wayland-0", true}, {"wayland", nullptr, false}, {"x11", "wayland-0", false},
      {nullptr, "wayland-0", false},  {"tty", nullptr, false},
  };
  for (const auto& c : cases) {
    // A null value unsets the variable, which also clears what the previous row left behind.
    auto put = [](const char* name, const char* value) { value ? setenv(name, value, 1) : unsetenv(name); };
    put("XDG_SESSION_TYPE", c.session_type);
    put("WAYLAND_DISPLAY", c.wayland_display);
    EXPECT_EQ(browser_capture_uses_portal(), c.portal)
        << (c.session_type ? c.session_type : "(unset)") << " " << (c.wayland_display ? c.wayland_display : "(unset)");
  }
  unsetenv("XDG_SESSION_TYPE");
  unsetenv("WAYLAND_DISPLAY");
}

TEST(SingleInstance, ASecondStartHandsOverAndTheFirstIsAsked) {
  test::TempDir dir;
  // The run folder does not exist yet; acquiring creates it, open to its owner alone, so other
  // users cannot reach the socket inside.
  const auto socket = dir.path() / "run" / "instance.sock";
  auto first = acquire_single_instance(socket);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<InstanceListener>>(*first));
  // The listener is moved out of the result so that the reset further down is what ends the first
  // instance.
  auto listener = std::move(std::get<std::unique_ptr<InstanceListener>>(*first));
  EXPECT_EQ(std::filesystem::status(dir.path() / "run").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  boost::asio::io_context io;
  int activations = 0;
  listener->start(io, [&] {
    ++activations;
    io.stop();
  });
  // The loop runs on its own thread because the second start, made on this one, needs the first
  // instance to take its connection. The callback stops the loop, so after the join the counter
  // can be read without a lock.
  std::thread loop([&] { io.run(); });
  auto second = acquire_single_instance(socket);
  loop.join();
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::holds_alternative<AlreadyRunning>(*second));
  EXPECT_EQ(activations, 1);

  // Once the first is gone, the next start is the instance again (the stale socket is replaced).
  listener.reset();
  auto third = acquire_single_instance(socket);
  ASSERT_TRUE(third);
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<InstanceListener>>(*third));
}

TEST(BrowserProfile, TranslationAndPasswordSavingAreTurnedOffKeepingOtherPreferences) {
  test::TempDir dir;
  const auto prefs = dir.path() / "Default" / "Preferences";
  const auto read = [&] {
    std::ifstream in(prefs);
    // Parsing without exceptions gives a discarded value for a missing or broken file, which then
    // fails the comparison instead of ending the test.
    return nlohmann::json::parse(in, nullptr, false);
  };
  const auto off = nlohmann::json::parse(R"({"translate":{"enabled":false},"credentials_enable_service":false,
      "profile":{"password_manager_enabled":false},"autofill":{"profile_enabled":false,"credit_card_enabled":false}})");
  ASSERT_TRUE(turn_browser_offers_off(dir.path()));  // a fresh profile
  EXPECT_EQ(read(), off);
  // Mixes what must survive (intl, translate.x, profile.name) with settings to be overwritten. The
  // autofill value has the wrong type, an array, and has to be replaced by an object before its
  // keys can be set.
  dir.write("Default/Preferences", R"({"intl":{"accept_languages":"ko"},"translate":{"enabled":true,"x":1},
      "credentials_enable_service":true,"profile":{"name":"p","password_manager_enabled":true},"autofill":[]})");
  ASSERT_TRUE(turn_browser_offers_off(dir.path()));
  auto merged = off;
  merged["intl"] = {{"accept_languages", "ko"}};
  merged["translate"]["x"] = 1;
  merged["profile"]["name"] = "p";
  EXPECT_EQ(read(), merged);
  // A file that cannot be parsed has nothing to merge with, so it is replaced by the bare settings
  // and the call still succeeds.
  dir.write("Default/Preferences", "{not json");
  ASSERT_TRUE(turn_browser_offers_off(dir.path()));
  EXPECT_EQ(read(), off);
}

TEST(ReceivedFileName, KeepsOnlyASafeLastPart) {
  // This is 70 + 49 * 3 = 217 bytes in UTF-8. The limit of 200 falls inside the 44th syllable, so
  // a right cut keeps at most 43 of them, 70 + 129 = 199 bytes.
  const std::string long_korean = std::string(70, 'a') + "가나다라마바사아자차카타파하가나다라마바사아자차카타파하가나다라마바사아자차카타파하가나다라마바사";
  struct Case {
    std::string sent, safe;
  };
  // Both slash and backslash separate folders, and if nothing is left the name becomes file.
  // Leading dots go, so no hidden file is made, as do control characters, colons, and dots and
  // spaces at the end. Windows device names get an underscore, judged by the part before the first
  // dot in any case: nul.tar.gz is caught, com10.txt and console.txt are not.
  const std::vector<Case> cases = {
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\me\\a.txt", "a.txt"},
      {"/abs/", "file"},
      {".bashrc", "bashrc"},
      {"..", "file"},
      {"", "file"},
      {"a\nb\tc\x7f.txt", "abc.txt"},
      {"name. . ", "name"},
      {"CON", "_CON"},
      {"nul.tar.gz", "_nul.tar.gz"},
      {"com7.txt", "_com7.txt"},
      {"com10.txt", "com10.txt"},
      {"console.txt", "console.txt"},
      {"a:b.txt", "ab.txt"},
      {"사진 1.png", "사진 1.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_file_name(c.sent), c.safe) << c.sent;
  const std::string cut = safe_file_name(long_korean);
  EXPECT_LE(cut.size(), 200u);
  EXPECT_TRUE(long_korean.starts_with(cut));
  // Fails if the cut went through the middle of a character.
  EXPECT_TRUE(g_utf8_validate(cut.data(), static_cast<gssize>(cut.size()), nullptr));
}

TEST(ReceivedFileName, IsNumberedBeforeTheExtension) {
  // Number 0 stands for the first try and leaves the name alone. Later numbers go before the last
  // dot only, so a.tar.gz becomes a.tar (1).gz, and at the end when there is no dot.
  EXPECT_EQ(numbered_name("a.txt", 0), "a.txt");
  EXPECT_EQ(numbered_name("a.txt", 2), "a (2).txt");
  EXPECT_EQ(numbered_name("README", 1), "README (1)");
  EXPECT_EQ(numbered_name("a.tar.gz", 1), "a.tar (1).gz");
}

TEST(ClipboardFileList, ReadsLocalPathsOfBothFormats) {
  struct Case {
    std::string list;
    std::vector<std::string> paths;
  };
  // Covers CRLF lists and the form whose first line is an action such as copy. Comments, other
  // schemes and foreign hosts are skipped, while localhost counts as local. An encoded zero byte
  // drops its line, since a path cannot hold one, and a percent sign without two hex digits stays
  // as written.
  const std::vector<Case> cases = {
      {"file:///home/u/a%20b.txt\r\nfile:///tmp/c\r\n", {"/home/u/a b.txt", "/tmp/c"}},
      {"copy\nfile:///home/u/%EC%82%AC.png", {"/home/u/사.png"}},
      {"# comment\r\nhttp://x/y\r\nfile://otherhost/z\r\nfile://localhost/ok", {"/ok"}},
      {"file:///bad%00nul\nfile:///50%", {"/50%"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(file_paths_of(c.list), c.paths) << c.list;
}

TEST(XdgDirs, DownloadFolderFollowsTheUserDirsFile) {
  test::TempDir dir;
  // Copied into a string because the pointer from getenv may no longer be valid once setenv has
  // changed HOME.
  const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "/";
  setenv("HOME", dir.path().c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir.path() / "cfg").c_str(), 1);
  // With no user-dirs.dirs file yet, the folder falls back to Downloads under HOME.
  EXPECT_EQ(xdg_download_dir(), dir.path() / "Downloads");
  dir.write("cfg/user-dirs.dirs", "# made by hand\nXDG_DOWNLOAD_DIR=\"$HOME/받은 파일\"\n");
  EXPECT_EQ(xdg_download_dir(), dir.path() / "받은 파일");
  dir.write("cfg/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/srv/dl\"\n");
  EXPECT_EQ(xdg_download_dir(), std::filesystem::path("/srv/dl"));
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", old_home.c_str(), 1);
}

// Events wait per window until its page has loaded: only windows with a bridge get them, a label
// picks one window, and a page that never loads keeps only the newest.
TEST(WindowTable, QueuesEventsForWindowsWithABridgeKeepingTheNewest) {
  WindowTable table;
  const auto add = [&](std::string label, std::string target, std::string session, BridgeAccess access) {
    PageWindow window;
    window.label = std::move(label);
    window.target_id = std::move(target);
    window.session_id = std::move(session);
    window.access = access;
    table.add(std::move(window));
  };
  add("main", "T1", "S1", BridgeAccess::invoke);
  add("session-overlay", "T2", "S2", BridgeAccess::listen_only);
  add("", "T3", "S3", BridgeAccess::none);
  // The result holds the windows that took the event. Without a label these are main and the
  // overlay; the third window has no bridge and is passed over.
  EXPECT_EQ(table.queue_event(std::nullopt, "to-all", 1).size(), 2U);
  EXPECT_EQ(table.queue_event("session-overlay", "to-overlay", 2).size(), 1U);
  for (int i = 0; i < 70; ++i) table.queue_event("main", "to-main", i);

  // A reference into the table, so it must not be used after the window is erased below.
  const auto& main = table.by_label("main")->queued;
  ASSERT_EQ(main.size(), WindowTable::kMaxQueuedEvents);
  // Main got 1 + 70 = 71 events. Payloads 6 to 69 are the newest 64, so the event for all windows
  // and payloads 0 to 5 were dropped from the front.
  EXPECT_EQ(main.front().payload, 6);
  EXPECT_EQ(main.back().payload, 69);
  ASSERT_EQ(table.by_session("S2")->queued.size(), 2U);
  EXPECT_EQ(table.by_session("S2")->queued.back().name, "to-overlay");
  EXPECT_TRUE(table.by_target("T3")->queued.empty());
  table.erase("T1");
  EXPECT_EQ(table.by_label("main"), nullptr);
}

}  // namespace
}  // namespace veltrun::shell

// A message of several megabytes arrives in many reads, with the next message in the same read
// as its end: both are delivered whole, in order.
namespace veltrun {

TEST(DevToolsPipeTest, LargeMessagesSplitAcrossReadsArriveWhole) {
  int to[2];
  int from[2];
  ASSERT_EQ(pipe2(to, O_CLOEXEC), 0);
  // Nonblocking at both ends: the event loop must not stall on a read, and the writer gets short
  // writes once the pipe is full.
  ASSERT_EQ(pipe2(from, O_CLOEXEC | O_NONBLOCK), 0);
  boost::asio::io_context io;
  shell::DevToolsPipe pipe(shell::make_pipe_stream(io, shell::UniqueFd(to[1])),
                           shell::make_pipe_stream(io, shell::UniqueFd(from[0])));
  // Holds the far end of the command pipe open for the whole test, so that the pipe object does
  // not see its peer as gone.
  shell::UniqueFd browser_reads(to[0]);
  shell::UniqueFd browser_writes(from[1]);
  std::vector<std::string> got;
  pipe.start([&](std::string_view method, const Json& params, const std::string&) {
    // Records the length instead of the text, which keeps a failure message readable for a body of
    // 3 MiB.
    got.push_back(std::string(method) + ":" + std::to_string(params.value("text", std::string()).size()));
    if (got.size() == 2) io.stop();
  }, [&](const std::string&) { io.stop(); });
  const std::string big(3 << 20, 'x');
  // A zero byte ends each message. It cannot occur inside one, because JSON writes control
  // characters as escapes.
  const std::string stream = Json{{"method", "Big.event"}, {"params", {{"text", big}}}}.dump() + '\0' +
                             Json{{"method", "Small.event"}, {"params", {{"text", "y"}}}}.dump() + '\0';
  std::thread writer([&] {
    // Uneven pieces, so message ends fall inside reads.
    for (std::size_t at = 0; at < stream.size();) {
      // Asks for 40,000 to 46,000 bytes depending on the position, and never for more than is
      // left.
      const std::size_t n = std::min<std::size_t>(stream.size() - at, 40'000 + (at % 7) * 1'000);
      pollfd p{browser_writes.get(), POLLOUT, 0};
      poll(&p, 1, 1000);
      const ssize_t w = write(browser_writes.get(), stream.data() + at, n);
      // A failed write, as on a full pipe, leaves the position alone and the same bytes are tried
      // again; a short one moves on by what was really taken.
      if (w > 0) at += static_cast<std::size_t>(w);
    }
  });
  // The deadline ends the loop if the second message never arrives.
  io.run_for(std::chrono::seconds(60));
  writer.join();
  EXPECT_EQ(got, (std::vector<std::string>{"Big.event:" + std::to_string(big.size()), "Small.event:1"}));
}

}  // namespace veltrun
