// Glass-to-glass latency of the native host path against the web host path and an off-the-shelf
// GStreamer sender, side by side in one run: a private X display shows a time stamp barcode
// repainted every 16 ms (busy) or every 250 ms (sparse) on flat grey, or every 16 ms on a still
// page of text-like strokes (document); a viewer page in headless Chromium reads
// it back from the decoded video frames and counts the first frame showing each new stamp, timed
// when the frame reaches the page (the stamp is copied out of the frame's luma plane afterwards;
// presentation by the viewer's compositor, up to one refresh interval, is not included). Prints
// p50/p95/p99, the viewer's decoded frames a second and the host's CPU (% of one core over the
// measured seconds) for 1280x720 and 1920x1080, with the load average at the start of each row.
//
// Rows:
//   native mutter   the native path on GNOME's Wayland compositor: capture and input through
//                   Mutter's ScreenCast and RemoteDesktop interfaces, the barcode drawn by a
//                   Wayland client (wayland_pattern_client --barcode) on the headless Mutter's
//                   virtual monitor of the row's size. Only inside tests/wayland/wayland_session.sh
//                   with a virtual monitor of each size; the other native rows then use X11
//                   explicitly (VELTRUN_DISPLAY_BACKEND), so that the two backends compare in one run;
//   native before   the native path as it was before the frame rate followed the content (a fixed
//                   30 and the overlay with its endless pulse);
//   native          as it ships (frame rate up to 60, the overlay as it is now);
//   web host        the in-page host path in a headful Chromium (getDisplayMedia);
//   gstreamer       ximagesrc → videoconvert → openh264enc → h264parse (GStreamer's elements with
//                   their defaults, 60 fps, 5 Mbit/s) into the same webrtcbin session as the native
//                   path.
// During a native session the app also shows its overlay window: a headful Chromium with the real
// overlay page (ui/overlay.html and ui/public/overlay.js, fed statistics once a second) runs
// beside it. "host CPU" is the whole app: the host's threads of this process (everything but the
// barcode painter and the viewer's server) plus the overlay's web view (native), the host
// browser's process tree (web host), or the sender's threads (gstreamer). The threads that cost
// most are listed by name after it. "display server" is what the picture costs outside the host:
// Xvfb for the X11 rows, Mutter and PipeWire for the Mutter row (% of one core).
//
// Usage (inside a private network namespace, like the tests):
//   unshare -n sh -c 'ip link set lo up; session_latency_bench [seconds] [only]'
// With the Mutter row:
//   unshare -n sh -c 'ip link set lo up; tests/wayland/wayland_session.sh --virtual-monitor 1280x720
//     --virtual-monitor 1920x1080 -- session_latency_bench 15 native'   (one line)
// `only`: run just the rows whose size, path and content contain each of its words ("1920x1080",
// "busy", "1920x1080 native busy", "gstreamer"), or "overlay" for the overlay's web view alone (its pulse
// as it was against its beat now).
#include <sys/resource.h>
#include <unistd.h>

#include <dirent.h>
#include <pthread.h>
#include <algorithm>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "core/log.hpp"
#include "gst_sender_media.hpp"
#include "media/openh264_path.hpp"
#include "media/video_timings.hpp"
#include "platform/display_backend.hpp"
#include "platform/monitors.hpp"
#include "session/host_media.hpp"
#include "session_test_support.hpp"
#include "support/stamp_barcode.hpp"
#include "support/xvfb.hpp"
#include "viewer_harness.hpp"
#include "web_host_page.hpp"
// X11 last: its macros (None, Bool, Status) clash with the headers above.
#include <X11/Xlib.h>

namespace veltrun::bench {
namespace {

using namespace std::chrono_literals;
using test::Recorder;

constexpr int kBlock = 16;  // barcode block size in pixels
// The benchmark's own threads in this process, not counted as the host's.
constexpr const char* kPainterThread = "barcode-paint";
constexpr const char* kViewerServerThread = "viewer-server";

// Paints the time stamp barcode (tests/support/stamp_barcode.hpp) every `period` on a window kept on
// top of everything, flat grey or (`page`) a still page of text-like strokes; owns its thread.
class BarcodePainter {
 public:
  BarcodePainter(std::chrono::milliseconds period, bool page) : display_(XOpenDisplay(nullptr)), period_(period) {
    const int screen = DefaultScreen(display_);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = 0x404040;
    window_ = XCreateWindow(display_, RootWindow(display_, screen), 0, 0, static_cast<unsigned>(DisplayWidth(display_, screen)),
                            static_cast<unsigned>(DisplayHeight(display_, screen)), 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(display_, window_);
    gc_ = XCreateGC(display_, window_, 0, nullptr);
    bar_ = XCreatePixmap(display_, window_, test::kStampCodeBits * kBlock, kBlock,
                         static_cast<unsigned>(DefaultDepth(display_, screen)));
    if (page) draw_page(DisplayWidth(display_, screen), DisplayHeight(display_, screen));
    XSync(display_, False);
    thread_ = std::jthread([this] {
      pthread_setname_np(pthread_self(), kPainterThread);
      tick();
      io_.run();
    });
  }
  ~BarcodePainter() {
    io_.stop();
    thread_.join();
    XFreePixmap(display_, bar_);
    XFreeGC(display_, gc_);
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }

 private:
  void tick() {
    paint();
    timer_.expires_after(period_);
    timer_.async_wait([this](boost::system::error_code ec) {
      if (!ec) tick();
    });
  }
  // Lines of dark "words" of varying widths on a light page, drawn once.
  void draw_page(int width, int height) {
    XSetForeground(display_, gc_, 0xF0F0F0);
    XFillRectangle(display_, window_, gc_, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
    std::minstd_rand widths(1);
    std::vector<XRectangle> words;
    for (int y = 40; y + 12 < height; y += 20) {
      for (int x = 20; x < width - 80;) {
        const int w = 10 + static_cast<int>(widths() % 60);
        words.push_back({static_cast<short>(x), static_cast<short>(y), static_cast<unsigned short>(w), 10});
        x += w + 8;
      }
    }
    XSetForeground(display_, gc_, 0x202020);
    XFillRectangles(display_, window_, gc_, words.data(), static_cast<int>(words.size()));
  }
  // Drawn off screen, then shown with one request: a capture between the blocks' requests would
  // otherwise see half of one stamp and half of the next.
  void paint() {
    const std::uint32_t code = test::stamp_code(test::stamp_now());
    for (int i = 0; i < test::kStampCodeBits; ++i) {
      XSetForeground(display_, gc_, test::stamp_code_bit(code, i) ? 0xFFFFFF : 0x000000);
      XFillRectangle(display_, bar_, gc_, i * kBlock, 0, kBlock, kBlock);
    }
    XRaiseWindow(display_, window_);
    XCopyArea(display_, bar_, window_, gc_, 0, 0, test::kStampCodeBits * kBlock, kBlock, 0, 0);
    XFlush(display_);
  }

  Display* display_;
  std::chrono::milliseconds period_;
  Window window_ = 0;
  GC gc_ = nullptr;
  Pixmap bar_ = 0;  // the barcode, drawn before it is shown
  boost::asio::io_context io_;
  boost::asio::steady_timer timer_{io_};
  std::jthread thread_;
};

// The display backend a row's host uses: the host reads it from the environment whenever it
// starts a capture or an injector, and rows run one after another on the main thread.
class BackendOverride {
 public:
  explicit BackendOverride(const char* backend) { setenv(kDisplayBackendVariable, backend, 1); }
  ~BackendOverride() { unsetenv(kDisplayBackendVariable); }
  BackendOverride(const BackendOverride&) = delete;
  BackendOverride& operator=(const BackendOverride&) = delete;
};

// The barcode drawn by a Wayland client of the session's Mutter, full screen on `monitor`.
class WaylandBarcodePainter {
 public:
  WaylandBarcodePainter(std::chrono::milliseconds period, const Monitor& monitor)
      : client_({VELTRUN_PATTERN_CLIENT, "--barcode", std::to_string(period.count()), monitor.output_name},
                {"GDK_BACKEND=wayland", "NO_AT_BRIDGE=1", "GTK_A11Y=none",
                 // Software drawing into shared memory, like the X painter's: no GL emulated on the CPU.
                 "GSK_RENDERER=cairo"}) {}
  // Whether the client has drawn at the monitor's size.
  bool ready() { return client_.wait_for_output("ready ", 20s); }

 private:
  test::ChildProcess client_;
};

struct Figures {
  double p50 = 0, p95 = 0, p99 = 0;
  std::size_t frames = 0;
  double cpu_ms_per_frame = 0;
  double session_cpu_pct = 0;  // the host's process (native) or the host browser (web), % of a core
  double webview_cpu_pct = 0;  // the overlay's web view beside a native session
  double display_cpu_pct = -1;  // the display server's processes (Xvfb; Mutter and PipeWire); < 0: not measured
  std::string threads{};       // the host threads that cost most, "name pct, ..."
  double viewer_fps = 0;       // frames the viewer decoded a second
  std::string note;
  double decode_ms = 0, jitter_buffer_ms = 0;  // viewer side, per frame, over the measured window
  double processing_ms = 0;                    // viewer side, per frame: its first packet received to decoded
  std::string stages{};                        // the native host's stages per picture, p50/p95
  double key_frame_requests = 0;               // the viewer asked for a key frame (a picture it could not decode)
  double readback_ms = 0;                      // viewer page, per counted frame: reading the stamp back (not counted)
  std::size_t torn = 0;  // pictures whose barcode failed its check (parts of two stamps, a misread block)
};

// The viewer's latest cumulative decoder and jitter-buffer figures.
struct ViewerCounters {
  double decode_s = 0, decoded = 0, jitter_s = 0, emitted = 0, processing_s = 0, key_frame_requests = 0;
};

ViewerCounters viewer_counters(const std::vector<Json>& items) {
  ViewerCounters c;
  for (const Json& m : items) {
    if (m.value("what", "") != "stats" || !m["framesDecoded"].is_number()) continue;
    c = {m.value("totalDecodeTime", 0.0),      m.value("framesDecoded", 0.0),
         m.value("jitterBufferDelay", 0.0),    m.value("jitterBufferEmittedCount", 0.0),
         m.value("totalProcessingDelay", 0.0), m.value("pliCount", 0.0) + m.value("firCount", 0.0)};
  }
  return c;
}

void add_viewer_breakdown(Figures& f, const ViewerCounters& a, const ViewerCounters& b, int seconds) {
  f.viewer_fps = (b.decoded - a.decoded) / seconds;
  f.key_frame_requests = b.key_frame_requests - a.key_frame_requests;
  if (b.decoded > a.decoded) {
    f.decode_ms = (b.decode_s - a.decode_s) * 1000 / (b.decoded - a.decoded);
    f.processing_ms = (b.processing_s - a.processing_s) * 1000 / (b.decoded - a.decoded);
  }
  if (b.emitted > a.emitted) f.jitter_buffer_ms = (b.jitter_s - a.jitter_s) * 1000 / (b.emitted - a.emitted);
}

// "capture to encode 0.1/0.2, encode 7.4/8.0, encoded to track 0.1/0.4 ms (p50/p95)".
std::string stages_text(const VideoTimings& timings) {
  std::string out;
  for (const auto& [stage, name] :
       {std::pair{VideoTimings::Stage::kWaited, "capture to encode"}, std::pair{VideoTimings::Stage::kEncode, "encode"},
        std::pair{VideoTimings::Stage::kHanded, "encoded to track"}}) {
    const auto s = timings.summary(stage);
    char part[96];
    std::snprintf(part, sizeof part, "%s%s %.1f/%.1f", out.empty() ? "" : ", ", name, s.p50_ms, s.p95_ms);
    out += part;
  }
  return out + " ms (p50/p95)";
}

double cpu_seconds_self() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of this process's live threads by name (threads of one name summed).
std::map<std::string, double> thread_cpu_seconds() {
  std::map<std::string, double> out;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return out;
  while (dirent* e = readdir(tasks)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string f[13];
    for (auto& x : f) fields >> x;
    out[text.substr(open + 1, close - open - 1)] +=
        static_cast<double>(std::stoll(f[11]) + std::stoll(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  closedir(tasks);
  return out;
}

// The host's share of this process between two samples: the process's CPU less the benchmark's
// own threads; `top` lists the host threads that cost most (% of a core).
struct HostThreads {
  double cpu_s = 0;
  std::string top;
};

HostThreads host_threads(double process_s, const std::map<std::string, double>& before,
                         const std::map<std::string, double>& after, int seconds) {
  HostThreads h{process_s, {}};
  std::vector<std::pair<double, std::string>> costs;
  for (const auto& [name, s] : after) {
    const auto was = before.find(name);
    const double used = s - (was == before.end() ? 0.0 : was->second);
    if (name == kPainterThread || name == kViewerServerThread) {
      h.cpu_s -= used;
    } else {
      costs.emplace_back(used, name);
    }
  }
  std::sort(costs.rbegin(), costs.rend());
  for (std::size_t i = 0; i < costs.size() && i < 4; ++i) {
    char part[64];
    std::snprintf(part, sizeof part, "%s%s %.1f", i ? ", " : "", costs[i].second.c_str(),
                  costs[i].first * 100 / seconds);
    h.top += part;
  }
  return h;
}

// CPU time of process `pid`; 0 when it is gone.
double cpu_seconds_pid(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f[13];
  for (auto& x : f) fields >> x;  // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
  return static_cast<double>(std::stoll(f[11]) + std::stoll(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double cpu_seconds_pids(const std::vector<pid_t>& pids) {
  double total = 0;
  for (pid_t pid : pids) total += cpu_seconds_pid(pid);
  return total;
}

// CPU time of every process in process group `pgid` (a browser and its helpers).
double cpu_seconds_group(pid_t pgid) {
  double total = 0;
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string f[13];
    for (auto& x : f) fields >> x;  // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
    if (std::stol(f[2]) != pgid) continue;
    total += static_cast<double>(std::stoll(f[11]) + std::stoll(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  closedir(proc);
  return total;
}

// The values the viewer page reported under `key` of its "lat" reports, in order.
std::vector<double> lat_values(const Recorder& reports, const char* key) {
  std::vector<double> out;
  for (const Json& m : reports.items())
    if (m.value("what", "") == "lat" && m.contains(key))
      for (const Json& v : m[key]) out.push_back(v.get<double>());
  return out;
}

// Pictures whose barcode failed its check, in the reports after the first `warmup` latencies.
std::size_t torn_after(const Recorder& reports, std::size_t warmup) {
  std::size_t seen = 0, torn = 0;
  for (const Json& m : reports.items()) {
    if (m.value("what", "") != "lat") continue;
    if (seen >= warmup) torn += m.value("torn", std::size_t{0});
    seen += m["values"].size();
  }
  return torn;
}

// The latencies after the first `warmup` and their percentiles, and the mean time the viewer page
// took to read a stamp back once the frame had reached it (not part of the latency; shows what
// the measurement itself costs the viewer).
Figures summarise(const Recorder& reports, std::size_t warmup, double cpu_seconds) {
  Figures f;
  std::vector<double> values = lat_values(reports, "values");
  if (values.size() <= warmup) return f;
  values.erase(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(warmup));
  if (const auto readbacks = lat_values(reports, "readbacks"); readbacks.size() > warmup) {
    const double sum = std::accumulate(readbacks.begin() + static_cast<std::ptrdiff_t>(warmup), readbacks.end(), 0.0);
    f.readback_ms = sum / static_cast<double>(readbacks.size() - warmup);
  }
  f.frames = values.size();
  f.torn = torn_after(reports, warmup);
  std::sort(values.begin(), values.end());
  f.p50 = values[values.size() / 2];
  f.p95 = values[std::min(values.size() - 1, values.size() * 95 / 100)];
  f.p99 = values[std::min(values.size() - 1, values.size() * 99 / 100)];
  f.cpu_ms_per_frame = cpu_seconds * 1000.0 / static_cast<double>(f.frames);
  return f;
}

bool wait_type(const Recorder& r, const std::string& type, std::chrono::seconds timeout) {
  return r.wait_for(test::has_type(type), timeout);
}

std::size_t count_latencies(const std::vector<Json>& items) {
  std::size_t n = 0;
  for (const Json& m : items)
    if (m.value("what", "") == "lat") n += m["values"].size();
  return n;
}

std::string host_error(const std::vector<Json>& items) {
  for (const Json& m : items)
    if (m.value("type", "") == "host-error") return m.value("message", "");
  return {};
}
bool has_host_error(const std::vector<Json>& items) { return !host_error(items).empty(); }

constexpr auto kWarmup = 3s;  // after the first measured frame

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string base64(const std::string& in) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  int bits = -6;
  for (unsigned char c : in) {
    value = (value << 8) + c;
    bits += 8;
    while (bits >= 0) {
      out.push_back(kDigits[(value >> bits) & 0x3F]);
      bits -= 6;
    }
  }
  if (bits > -6) out.push_back(kDigits[((value << 8) >> (bits + 8)) & 0x3F]);
  while (out.size() % 4) out.push_back('=');
  return out;
}

// The overlay as it was: its dot pulsed without end.
constexpr const char* kEndlessPulse =
    "<style>.dot::before{opacity:.7;transform:none;animation:pulse 1.6s ease-in-out infinite}"
    "@keyframes pulse{from{transform:scale(1);opacity:.6}to{transform:scale(2.2);opacity:0}}</style>";

// The session overlay's page with its script inline, fed the shell's events (statistics once a
// second), as a data URL; `before`: with the endless pulse it had.
std::string overlay_page_url(bool before) {
  const std::string ui = VELTRUN_UI_DIR;
  std::string html = read_text(ui + "/overlay.html");
  const std::string script = read_text(ui + "/public/overlay.js");
  const std::string feed =
      "<script>(function(){var l={};window.__VELTRUN__={listen:function(n,f){l[n]=f},invoke:function(){"
      "return Promise.resolve()}};var t=0;setTimeout(function(){l['session-init']({role:'host',peerName:'viewer'});"
      "setInterval(function(){l['session-stats']({durationSecs:++t,latencyMs:20})},1000)},100)})();</script>";
  const auto tag = html.find("<script src=\"/overlay.js\"></script>");
  if (tag == std::string::npos || script.empty()) return {};
  html.replace(tag, std::strlen("<script src=\"/overlay.js\"></script>"), feed + "<script>" + script + "</script>");
  if (before) html.replace(html.find("</head>"), 0, kEndlessPulse);
  return "data:text/html;base64," + base64(html);
}

// A sender in this process: the native path as it ships or as it was, or the GStreamer one.
struct SenderVariant {
  HostMediaStarter media;
  bool overlay = true;  // the app's overlay window beside the session
  bool endless_overlay = false;
  std::shared_ptr<VideoTimings> timings{};  // the native pipeline's stages; null for the others
};

SenderVariant native_variant(std::uint32_t fps_setting, bool endless_overlay) {
  auto timings = std::make_shared<VideoTimings>();
  return {[fps_setting, timings](HostMediaContext context) {
            context.config.fps = fps_setting;
            context.timings = timings;
            return default_host_media()(std::move(context));
          },
          true, endless_overlay, timings};
}

// Waits for the first measured frame and the warm-up; false when no frame came.
bool warm_up(const Recorder& reports) {
  if (!reports.wait_for([](const std::vector<Json>& v) { return count_latencies(v) > 0 || has_host_error(v); }, 40s))
    return false;
  reports.wait_for([](const std::vector<Json>&) { return false; }, kWarmup);
  return !has_host_error(reports.items());
}

// `display_pids`: the display server's processes, whose CPU is measured over the same seconds.
Figures run_in_process(int seconds, const SenderVariant& variant, const std::string& screen, std::size_t monitor,
                       const std::vector<pid_t>& display_pids) {
  Recorder reports;
  boost::asio::thread_pool pool(2);
  SessionEnvironment env;
  env.slot = std::make_shared<SessionSlot>();
  env.monitor_index = std::make_shared<std::atomic<std::size_t>>(monitor);
  std::unique_ptr<test::ViewerServer> server;
  env.make_emitter = [&server] { return SignalEmit([&server](const Json& m) { server->send(m); }); };
  env.fetch_ice = []() -> boost::asio::awaitable<std::vector<IceServer>> { co_return std::vector<IceServer>{}; };
  env.media = variant.media;
  env.input = [](const Json&) {};
  server = std::make_unique<test::ViewerServer>([&](const Json& m) {
    if (m.value("type", "") == "hello" || m.value("type", "") == "report") {
      reports.add(m);
      return;
    }
    Json msg = m;
    msg["fromId"] = "1";
    boost::asio::co_spawn(pool, signaling_in(env, msg), boost::asio::detached);
  });
  server->set_page_config(Json{{"iceServers", Json::array()}, {"latencyBlock", kBlock}, {"quiet", true}});
  Figures f;
  {
    test::HeadlessChromium viewer(server->page_url());
    if (!wait_type(reports, "hello", 30s)) return Figures{.note = "viewer page did not load"};
    const std::string overlay_url = overlay_page_url(variant.endless_overlay);
    if (overlay_url.empty()) return Figures{.note = std::string("overlay page not found under ") + VELTRUN_UI_DIR};
    // Bottom right, where the shell places it.
    const auto x = screen.find('x');
    const int width = std::stoi(screen.substr(0, x)), height = std::stoi(screen.substr(x + 1));
    std::optional<test::HeadlessChromium> overlay;
    if (variant.overlay) {
      overlay.emplace(
          overlay_url, /*headful=*/true,
          std::vector<std::string>{"--window-size=340,140", "--window-position=" + std::to_string(width - 360) + "," +
                                                                std::to_string(height - 160)});
    }
    auto started = test::run_on(pool, start_host_session(env, "1"));
    if (!started) return Figures{.note = started.error()};
    if (auto granted = test::run_on(pool, set_session_rights(env, "1", SessionRights{true, true, true, true}));
        !granted)
      return Figures{.note = granted.error()};
    if (!warm_up(reports)) return Figures{.note = "no video from the host"};
    const double cpu0 = cpu_seconds_self();
    const auto threads0 = thread_cpu_seconds();
    const double web0 = overlay ? cpu_seconds_group(overlay->pid()) : 0;
    const double display0 = cpu_seconds_pids(display_pids);
    const std::size_t n0 = count_latencies(reports.items());
    const ViewerCounters v0 = viewer_counters(reports.items());
    if (variant.timings) variant.timings->clear();
    reports.wait_for([](const std::vector<Json>&) { return false; }, std::chrono::seconds(seconds));
    const HostThreads host = host_threads(cpu_seconds_self() - cpu0, threads0, thread_cpu_seconds(), seconds);
    const double web = overlay ? cpu_seconds_group(overlay->pid()) - web0 : 0;
    const double display = cpu_seconds_pids(display_pids) - display0;
    f = summarise(reports, n0, host.cpu_s + web);
    f.session_cpu_pct = host.cpu_s * 100 / seconds;
    f.webview_cpu_pct = web * 100 / seconds;
    f.display_cpu_pct = display * 100 / seconds;
    f.threads = host.top;
    if (variant.timings) f.stages = stages_text(*variant.timings);
    add_viewer_breakdown(f, v0, viewer_counters(reports.items()), seconds);
    server->mute();
  }
  env.slot.reset();  // closes the session: its classifier task ends, so the pool can drain
  pool.join();
  return f;
}

// The session's compositor processes, when this runs inside tests/wayland/wayland_session.sh.
std::vector<pid_t> mutter_session_pids() {
  std::vector<pid_t> pids;
  for (const char* name : {"VELTRUN_MUTTER_PID", "VELTRUN_PIPEWIRE_PID"})
    if (const char* value = std::getenv(name)) pids.push_back(static_cast<pid_t>(std::atoi(value)));
  return pids;
}

// The native path through Mutter, on the session's virtual monitor of `dims` ("1280x720").
Figures run_mutter(int seconds, std::chrono::milliseconds period, const std::string& dims) {
  const auto pids = mutter_session_pids();
  if (pids.size() != 2)
    return Figures{.note = "not in a Wayland session (run inside tests/wayland/wayland_session.sh)"};
  if (std::string_view(VELTRUN_PATTERN_CLIENT).empty())
    return Figures{.note = "built without the Wayland tests (wayland_pattern_client)"};
  BackendOverride backend("mutter");
  auto listed = enumerate_monitors(*make_monitor_backend());
  if (!listed) return Figures{.note = "no monitors from Mutter: " + listed.error()};
  const auto monitor = std::find_if(listed->begin(), listed->end(), [&](const Monitor& m) {
    return std::to_string(m.width) + "x" + std::to_string(m.height) == dims;
  });
  if (monitor == listed->end())
    return Figures{.note = "the session has no monitor of " + dims + " (--virtual-monitor)"};
  WaylandBarcodePainter painter(period, *monitor);
  if (!painter.ready()) return Figures{.note = "the Wayland barcode client did not draw"};
  return run_in_process(seconds, native_variant(60, false), dims, monitor->index, pids);
}

Figures run_web(int seconds) {
  Recorder reports;
  std::unique_ptr<test::ViewerServer> server;
  server = std::make_unique<test::ViewerServer>(
      [&](const Json& m) {
        const std::string type = m.value("type", "");
        if (type == "hello" || type == "report" || type == "host-hello" || type == "host-error") {
          reports.add(m);
          return;
        }
        Json msg = m;
        if (msg.contains("_from")) {
          msg.erase("_from");
          server->send(msg);
        } else {
          server->send_to_host(msg);
        }
      },
      kWebHostPage);
  server->set_page_config(Json{{"iceServers", Json::array()}, {"latencyBlock", kBlock}, {"quiet", true}});
  Figures f;
  {
    // Chromium gathers loopback candidates only with media permission; the host page can't get it
    // from this switch (its screen capture would break), so the viewer gathers for both.
    test::HeadlessChromium viewer(server->page_url(), false, {"--use-fake-ui-for-media-stream"});
    std::string host_url = server->page_url() + "host";
    test::HeadlessChromium host(host_url, /*headful=*/true, {"--auto-select-screen-capture-source", "--window-position=0,200"});
    if (!wait_type(reports, "hello", 30s) || !wait_type(reports, "host-hello", 30s))
      return Figures{.note = "pages did not load: " + host.log().substr(0, 400)};
    server->send_to_host(Json{{"type", "start"}});
    if (!warm_up(reports))
      return Figures{.note = "no video from the web host: " + host_error(reports.items())};
    const double cpu0 = cpu_seconds_group(host.pid());
    const std::size_t n0 = count_latencies(reports.items());
    const ViewerCounters v0 = viewer_counters(reports.items());
    reports.wait_for([](const std::vector<Json>&) { return false; }, std::chrono::seconds(seconds));
    const double cpu = cpu_seconds_group(host.pid()) - cpu0;
    f = summarise(reports, n0, cpu);
    f.session_cpu_pct = cpu * 100 / seconds;
    add_viewer_breakdown(f, v0, viewer_counters(reports.items()), seconds);
    server->mute();
  }
  return f;
}

// CPU of the overlay's web view alone, visible on the screen (where the shell keeps it, above
// everything), after it has settled: % of a core over `seconds`.
double overlay_cpu_pct(bool before, int seconds) {
  test::HeadlessChromium overlay(overlay_page_url(before), /*headful=*/true,
                                 {"--window-size=340,140", "--window-position=100,100"});
  std::this_thread::sleep_for(10s);  // start-up and first paint are not part of the figure
  const double cpu0 = cpu_seconds_group(overlay.pid());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return (cpu_seconds_group(overlay.pid()) - cpu0) * 100 / seconds;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

void print(const char* size, const std::string& path, const Figures& f) {
  if (!f.note.empty()) {
    std::printf("%-10s %-24s failed: %s\n", size, path.c_str(), f.note.c_str());
    return;
  }
  char display_server[48] = "";
  if (f.display_cpu_pct >= 0)
    std::snprintf(display_server, sizeof display_server, "  display server %5.1f %%", f.display_cpu_pct);
  std::printf(
      "%-10s %-24s p50 %5.1f  p95 %5.1f  p99 %5.1f ms  changes %5zu  torn %zu  viewer %4.1f fps  host CPU %5.1f %% "
      "(session %5.1f + web view %5.1f)%s  decode %4.1f ms  jitter buffer %4.1f ms  received to decoded %4.1f ms  "
      "stamp readback %4.1f ms  key frame requests %.0f  load %s%s%s%s%s\n",
      size, path.c_str(), f.p50, f.p95, f.p99, f.frames, f.torn, f.viewer_fps, f.session_cpu_pct + f.webview_cpu_pct,
      f.session_cpu_pct, f.webview_cpu_pct, display_server, f.decode_ms, f.jitter_buffer_ms, f.processing_ms,
      f.readback_ms, f.key_frame_requests, load_average().c_str(),
      f.threads.empty() ? "" : "\n           threads: ", f.threads.c_str(),
      f.stages.empty() ? "" : "\n           host stages: ", f.stages.c_str());
}

}  // namespace
}  // namespace veltrun::bench

int main(int argc, char** argv) {
  using namespace veltrun;
  using namespace std::chrono_literals;
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 15;
  const std::string only = argc > 2 ? argv[2] : "";
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  (void)log::init_from_env();  // VELTRUN_LOG=debug shows why a row got no video
  set_openh264_dll_path(kOpenH264LibraryName);
  if (only.empty() || only == "overlay") {
    test::Xvfb xvfb("1280x720x24");
    for (int round = 0; round < 2; ++round) {
      const double before = bench::overlay_cpu_pct(true, seconds);
      const double now = bench::overlay_cpu_pct(false, seconds);
      std::printf("overlay web view alone: endless pulse %5.1f %%, beat with the statistics %5.1f %% of a core  load %s\n",
                  before, now, bench::load_average().c_str());
    }
    if (only == "overlay") return 0;
  }
  std::printf("gstreamer: %s\n", bench::kGstSenderPipeline);
  for (const auto& sizes : {std::pair{"1280x720", "1280x720x24"}, std::pair{"1920x1080", "1920x1080x24"}}) {
    const char* size = sizes.first;
    const char* screen = sizes.second;
    // Busy: a change every 16 ms (scrolling, video). Sparse: one every 250 ms (typing, clicks),
    // where a change meets a capture that has been idle. Document: busy, but the rest of the
    // screen is a still page of text instead of flat grey, which the encoder analyses differently.
    struct Content {
      std::chrono::milliseconds period;
      const char* label;
      bool page;
    };
    const Content contents[] = {{16ms, "busy", false}, {250ms, "sparse", false}, {16ms, "document", true}};
    // Every word of `only` must occur in "size path content".
    auto wanted = [&](const std::string& path, const char* label) {
      const std::string row = std::string(size) + " " + path + " " + label;
      std::istringstream words(only);
      std::string word;
      while (words >> word)
        if (row.find(word) == std::string::npos) return false;
      return true;
    };
    const char* paths[] = {"native before", "native", "native mutter", "web host", "gstreamer"};
    bool any = false;
    for (const auto& c : contents)
      for (const char* path : paths) any = any || wanted(path, c.label);
    if (!any) continue;
    test::Xvfb xvfb(screen);
    std::fprintf(stderr, "bench: %s on %s\n", size, xvfb.display().c_str());
    const std::string dims = std::string(screen).substr(0, std::string(screen).rfind('x'));
    const std::vector<pid_t> xvfb_pids{xvfb.pid()};
    for (const auto& [period, label, page] : contents) {
      for (const char* path : paths) {
        if (!wanted(path, label)) continue;
        const std::string row = std::string(path) + " " + label;
        const std::string p = path;
        if (p == "native mutter") {
          bench::print(size, row,
                       page ? bench::Figures{.note = "the Wayland barcode client draws no page"}
                            : bench::run_mutter(seconds, period, dims));
          continue;
        }
        const bench::BackendOverride backend("x11");
        const bench::BarcodePainter painter(period, page);
        if (p == "web host") {
          bench::print(size, row, bench::run_web(seconds));
        } else if (p == "gstreamer") {
          bench::print(
              size, row,
              bench::run_in_process(seconds, {bench::gstreamer_sender_media(), false, false}, dims, 0, xvfb_pids));
        } else {
          const bool before = p == "native before";
          bench::print(
              size, row,
              bench::run_in_process(seconds, bench::native_variant(before ? 30 : 60, before), dims, 0, xvfb_pids));
        }
      }
    }
  }
  return 0;
}
