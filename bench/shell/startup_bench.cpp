// Start-up figures under a private Xvfb, printed (nothing asserted): the time from starting the
// app to its first painted window (the splash), beside Chromium alone opening the same splash page
// in app mode with the app's own switches, the two alternating in the same run.
//
//   startup_bench <veltrun executable> [rounds]
//
// A window counts as painted when a sampled screen point shows the splash background. The
// sampling is a poll (every 2 ms): a bench may look, the app under test must not.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <stdexcept>
#include <vector>

#include "shell/browser_process.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr unsigned long kSplashPixel = 0x020617;  // the splash background, #020617
constexpr auto kGiveUp = 60s;

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

// Points spread over the middle of the screen: wherever the window lands, some fall inside it.
class ScreenSampler {
 public:
  explicit ScreenSampler(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
    if (!display_) throw std::runtime_error("cannot open display " + name);
    const int w = DisplayWidth(display_.get(), 0), h = DisplayHeight(display_.get(), 0);
    for (int fy = 3; fy <= 5; ++fy)
      for (int fx = 3; fx <= 5; ++fx) points_.emplace_back(w * fx / 8, h * fy / 8);
  }

  [[nodiscard]] bool shows_splash() const {
    const Window root = DefaultRootWindow(display_.get());
    for (auto [x, y] : points_) {
      XImage* image = XGetImage(display_.get(), root, x, y, 1, 1, AllPlanes, ZPixmap);
      if (!image) continue;
      const unsigned long pixel = XGetPixel(image, 0, 0) & 0xffffffUL;
      XDestroyImage(image);
      if (pixel == kSplashPixel) return true;
    }
    return false;
  }

 private:
  std::unique_ptr<Display, DisplayCloser> display_;
  std::vector<std::pair<int, int>> points_;
};

struct Child {
  pid_t pid = -1;
};

Child spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);  // its own group, so every helper process ends with it
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  Child c;
  if (posix_spawn(&c.pid, argv[0], &files, &attr, argv.data(), envp.data()) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  return c;
}

// Ends the child (SIGTERM, then its whole group) and waits until the screen no longer shows it.
void stop(const Child& c, const ScreenSampler& screen) {
  if (c.pid <= 0) return;
  kill(c.pid, SIGTERM);
  const auto deadline = Clock::now() + 15s;
  int status = 0;
  while (waitpid(c.pid, &status, WNOHANG) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  kill(-c.pid, SIGKILL);
  waitpid(c.pid, &status, WNOHANG);
  const auto gone = Clock::now() + 5s;
  while (screen.shows_splash() && Clock::now() < gone) std::this_thread::sleep_for(10ms);
}

// Milliseconds from the start of `args` to the first painted splash; nothing when it never came.
std::optional<double> time_to_splash(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                     const ScreenSampler& screen) {
  const auto t0 = Clock::now();
  const Child c = spawn(args, env);
  if (c.pid <= 0) return std::nullopt;
  std::optional<double> ms;
  while (Clock::now() - t0 < kGiveUp) {
    if (screen.shows_splash()) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      break;
    }
    int status = 0;
    if (waitpid(c.pid, &status, WNOHANG) == c.pid) break;
    std::this_thread::sleep_for(2ms);
  }
  stop(c, screen);
  return ms;
}

std::vector<std::string> base_env(const std::string& display, const fs::path& home) {
  std::vector<std::string> env = {"DISPLAY=" + display, "HOME=" + home.string(), "LANG=C.UTF-8"};
  for (const char* name : {"PATH", "VELTRUN_CHROMIUM"})
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);  // NOLINT
  return env;
}

double median(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  return xs.empty() ? 0 : xs[xs.size() / 2];
}

std::string list(const std::vector<double>& xs) {
  std::string s;
  for (double x : xs) s += (s.empty() ? "" : " ") + std::to_string(static_cast<int>(x));
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <veltrun executable> [rounds]\n", argv[0]);
    return 2;
  }
  const std::string app = fs::absolute(argv[1]).string();
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  auto chromium = veltrun::shell::find_chromium();
  if (!chromium) {
    std::fprintf(stderr, "%s\n", chromium.error().c_str());
    return 1;
  }
  veltrun::test::Xvfb xvfb("1280x800x24");
  const ScreenSampler screen(xvfb.display());
  veltrun::test::TempDir dir;

  // The reference: the app's own switches and splash, minus the DevTools pipe only the app has.
  veltrun::shell::BrowserLaunch launch;
  launch.executable = *chromium;
  launch.profile_dir = dir.path() / "reference-profile";
  launch.first_url = std::string(veltrun::shell::kSplashUrl);
  launch.no_sandbox = geteuid() == 0;
  std::vector<std::string> reference = veltrun::shell::chromium_arguments(launch);
  std::erase(reference, std::string("--remote-debugging-pipe"));
  reference.insert(reference.begin(), chromium->string());
  const auto reference_env = base_env(xvfb.display(), dir.path() / "reference-home");
  const auto app_env = base_env(xvfb.display(), dir.path() / "app-home");
  fs::create_directories(dir.path() / "reference-home");
  fs::create_directories(dir.path() / "app-home");

  // One unmeasured start of each first: profiles created, files in the page cache.
  (void)time_to_splash(reference, reference_env, screen);
  (void)time_to_splash({app}, app_env, screen);

  std::vector<double> alone, with_app;
  for (int i = 0; i < rounds; ++i) {
    if (auto ms = time_to_splash(reference, reference_env, screen)) alone.push_back(*ms);
    if (auto ms = time_to_splash({app}, app_env, screen)) with_app.push_back(*ms);
  }
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("first painted window (splash), %d rounds, load average %.2f %.2f %.2f\n", rounds, load[0], load[1],
              load[2]);
  std::printf("  chromium alone, same page in app mode: median %.0f ms  [%s]\n", median(alone), list(alone).c_str());
  std::printf("  veltrun:                               median %.0f ms  [%s]\n", median(with_app),
              list(with_app).c_str());
  std::printf("  the app's own share (median difference): %.0f ms\n", median(with_app) - median(alone));
  return alone.size() == static_cast<std::size_t>(rounds) && with_app.size() == static_cast<std::size_t>(rounds) ? 0 : 1;
}
