// The web view process on Linux: Debian's Chromium, forked with the DevTools pipe on its fds 3
// (commands) and 4 (replies), a pidfd to see it end, and SIGTERM when we die.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>

#include "core/log.hpp"
#include "shell/browser_process.hpp"
#include "shell/pipe_stream_linux.hpp"
#include "shell/unique_fd.hpp"

namespace veltrun::shell {
namespace {

bool is_executable(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec) && access(p.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> search_path(std::string_view name) {
  const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe)
  std::stringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    auto candidate = std::filesystem::path(dir) / name;
    if (is_executable(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

struct Pipe {
  UniqueFd read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void exec_child(const std::vector<char*>& argv, int cmd_read, int reply_write, int null_fd) {
  // Moving both ends above 4 first keeps the dup2 calls from clobbering each other.
  const int cmd = fcntl(cmd_read, F_DUPFD_CLOEXEC, 10);
  const int reply = fcntl(reply_write, F_DUPFD_CLOEXEC, 10);
  if (cmd < 0 || reply < 0 || dup2(cmd, 3) < 0 || dup2(reply, 4) < 0) _exit(126);
  if (null_fd >= 0) {
    dup2(null_fd, 1);
    dup2(null_fd, 2);
  }
  // The browser must not outlive us even when we are killed.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  execv(argv[0], argv.data());
  _exit(127);
}

class ChildBrowser final : public BrowserProcess {
 public:
  ChildBrowser(pid_t pid, UniqueFd to, UniqueFd from, UniqueFd exit_fd)
      : pid_(pid), to_browser_(std::move(to)), from_browser_(std::move(from)), exit_fd_(std::move(exit_fd)) {}
  ~ChildBrowser() override;
  ChildBrowser(const ChildBrowser&) = delete;
  ChildBrowser& operator=(const ChildBrowser&) = delete;

  [[nodiscard]] ProcessId pid() const override { return pid_; }
  std::unique_ptr<DevToolsPipe> take_pipe(boost::asio::io_context& io) override;
  bool watch_exit(boost::asio::io_context& io, std::function<void()> ended) override;
  std::string wait() override;
  void kill_now() override;
  [[nodiscard]] bool running() const override { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  UniqueFd to_browser_, from_browser_, exit_fd_;
  std::unique_ptr<boost::asio::posix::stream_descriptor> exit_watch_;
};

}  // namespace

bool sandbox_unavailable() { return geteuid() == 0; }

// Chromium's own rule: a Wayland session type and a Wayland display, whatever its ozone platform.
bool browser_capture_uses_portal() {
  const char* type = std::getenv("XDG_SESSION_TYPE");    // NOLINT(concurrency-mt-unsafe)
  const char* display = std::getenv("WAYLAND_DISPLAY");  // NOLINT(concurrency-mt-unsafe)
  return type && std::string_view(type).starts_with("wayland") && display;
}

Result<std::filesystem::path> find_chromium() {
  if (const char* forced = std::getenv("VELTRUN_CHROMIUM"); forced && *forced) {  // NOLINT
    std::filesystem::path p(forced);
    if (p.is_relative() && p.string().find('/') == std::string::npos) {
      if (auto found = search_path(p.string())) return *found;
    }
    if (is_executable(p)) return p;
    return fail("VELTRUN_CHROMIUM names no executable program: " + std::string(forced));
  }
  for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
    if (auto found = search_path(name)) return *found;
  }
  return fail(
      "no Chromium found on PATH (chromium, chromium-browser or google-chrome); install it or set "
      "VELTRUN_CHROMIUM");
}

std::vector<std::string> chromium_arguments(const BrowserLaunch& launch) {
  std::vector<std::string> args = {
      "--remote-debugging-pipe",
      "--user-data-dir=" + launch.profile_dir.string(),
      "--class=Veltrun",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-extensions",
      "--disable-default-apps",
      // No keyring prompt at start: the profile holds no secrets that the keyring would guard.
      "--password-store=basic",
      // Media may play without a gesture, Web Audio included.
      "--autoplay-policy=no-user-gesture-required",
      "--enable-features=AutoplayIgnoreWebAudio,VaapiVideoDecoder,VaapiVideoDecodeLinuxGL",
      // The UI is Korean by design: the browser speaks Korean too, so it never offers to translate
      // the pages (its bubble would cover the whole overlay).
      "--lang=ko",
      "--disable-features=Translate",
      "--enable-zero-copy",
      "--ignore-gpu-blocklist",
      // X11 even on a Wayland session (through XWayland): the shell places, stacks and shapes
      // the app's windows and grabs its shortcut through X11, which cannot see a Wayland-native
      // Chromium's windows; Chromium picks Wayland by itself there otherwise.
      "--ozone-platform=x11",
  };
  // The user consents in our own incoming-request dialog. On X11 the screen is picked without a
  // picker (the fake media UI switch would hand X11 capture an unusable source). Through the
  // portal the desktop's picker is the only one: Chromium's own, even auto-selected, never asks
  // the portal, so the capture request would wait forever.
  args.emplace_back(launch.portal_capture ? "--use-fake-ui-for-media-stream" : "--auto-select-screen-capture-source");
  if (launch.no_sandbox) {
    args.emplace_back("--no-sandbox");
    args.emplace_back("--test-type");  // hides the warning bar about --no-sandbox
  }
  append_endpoint_and_page(args, launch);
  return args;
}

Result<std::unique_ptr<BrowserProcess>> start_browser(const BrowserLaunch& launch) {
  auto to_browser = make_pipe();
  if (!to_browser) return fail(to_browser.error());
  auto from_browser = make_pipe();
  if (!from_browser) return fail(from_browser.error());

  std::vector<std::string> args = chromium_arguments(launch);
  args.insert(args.begin(), launch.executable.string());
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  UniqueFd null_fd(launch.quiet ? open("/dev/null", O_WRONLY | O_CLOEXEC) : -1);
  const pid_t pid = fork();
  if (pid < 0) return fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) exec_child(argv, to_browser->read.get(), from_browser->write.get(), null_fd.get());

  UniqueFd exit_fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  log::info(log::kLib, "[shell] webview started: {} (pid {})", launch.executable.string(), pid);
  return std::unique_ptr<BrowserProcess>(std::make_unique<ChildBrowser>(
      pid, std::move(to_browser->write), std::move(from_browser->read), std::move(exit_fd)));
}

ChildBrowser::~ChildBrowser() {
  exit_watch_.reset();
  if (running()) kill_now();
}

std::unique_ptr<DevToolsPipe> ChildBrowser::take_pipe(boost::asio::io_context& io) {
  if (!to_browser_.valid() || !from_browser_.valid()) return nullptr;
  return std::make_unique<DevToolsPipe>(make_pipe_stream(io, std::move(to_browser_)),
                                        make_pipe_stream(io, std::move(from_browser_)));
}

bool ChildBrowser::watch_exit(boost::asio::io_context& io, std::function<void()> ended) {
  if (!exit_fd_.valid()) return false;  // a kernel without pidfds
  exit_watch_ = std::make_unique<boost::asio::posix::stream_descriptor>(io, exit_fd_.release());
  exit_watch_->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                          [ended = std::move(ended)](boost::system::error_code ec) {
                            if (!ec) ended();
                          });
  return true;
}

std::string ChildBrowser::wait() {
  if (!running()) return "not running";
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
  pid_ = -1;
  return describe_status(status);
}

void ChildBrowser::kill_now() {
  if (!running()) return;
  kill(pid_, SIGKILL);
  wait();
}

}  // namespace veltrun::shell
