// The shell's Windows backends under Wine: clipboard text and files, the Run key, the single
// instance (in process, and the real veltrun.exe as a second start), and the DevTools pipe launch
// against a fake browser.
#include <windows.h>
// After windows.h:
#include <shellapi.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "core/path_text.hpp"
#include "platform/win_text.hpp"
#include "shell/autostart.hpp"
#include "shell/browser_process.hpp"
#include "shell/clipboard.hpp"
#include "shell/single_instance.hpp"

namespace veltrun::shell {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A path of the build tree (a Unix path under Wine) as Windows sees it.
std::wstring windows_path(std::string unix_path) {
  for (auto& c : unix_path) c = c == '/' ? '\\' : c;
  return win::to_wide(unix_path.starts_with('\\') ? "Z:" + unix_path : unix_path);
}

// Runs an io_context on its own thread for the test's lifetime.
class IoThread {
 public:
  IoThread() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~IoThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// --- clipboard -------------------------------------------------------------------------------

template <typename T>
T wait_for(std::future<T>& f) {
  EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
  return f.get();
}

Result<std::string> read_text(Clipboard& clipboard) {
  std::promise<Result<std::string>> p;
  auto f = p.get_future();
  clipboard.read_text([&p](Result<std::string> r) { p.set_value(std::move(r)); });
  return wait_for(f);
}

Result<std::vector<std::string>> read_files(Clipboard& clipboard) {
  std::promise<Result<std::vector<std::string>>> p;
  auto f = p.get_future();
  clipboard.read_files([&p](Result<std::vector<std::string>> r) { p.set_value(std::move(r)); });
  return wait_for(f);
}

// What another program does: puts `format` data on the clipboard with no owner window of ours.
void put_foreign(UINT format, const void* data, std::size_t size) {
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, size);
  std::memcpy(GlobalLock(memory), data, size);
  GlobalUnlock(memory);
  SetClipboardData(format, memory);
  CloseClipboard();
}

std::vector<std::wstring> foreign_files() {
  std::vector<std::wstring> out;
  if (!OpenClipboard(nullptr)) return out;
  if (auto* drop = static_cast<HDROP>(GetClipboardData(CF_HDROP))) {
    const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
    for (UINT i = 0; i < count; ++i) {
      std::wstring p(DragQueryFileW(drop, i, nullptr, 0) + 1, L'\0');
      p.resize(DragQueryFileW(drop, i, p.data(), static_cast<UINT>(p.size())));
      out.push_back(p);
    }
  }
  CloseClipboard();
  return out;
}

TEST(ClipboardWin, TextRoundTripAndForeignText) {
  IoThread io;
  auto clipboard = Clipboard::open(io.io());
  ASSERT_TRUE(clipboard) << clipboard.error();
  const std::string text = "안녕하세요 — Veltrun\r\nline 2";
  ASSERT_TRUE((*clipboard)->write_text(text));
  auto read = read_text(**clipboard);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, text);

  const std::wstring foreign = L"복사한 글";
  put_foreign(CF_UNICODETEXT, foreign.c_str(), (foreign.size() + 1) * sizeof(wchar_t));
  read = read_text(**clipboard);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, "복사한 글");
}

TEST(ClipboardWin, FilesFromOthersAreReadOursAreNotSentBack) {
  IoThread io;
  auto clipboard = Clipboard::open(io.io());
  ASSERT_TRUE(clipboard) << clipboard.error();

  const std::wstring list = std::wstring(L"C:\\users\\보고서.txt") + L'\0' + L"C:\\data\\b c.bin" + L'\0' + L'\0';
  std::vector<char> block(sizeof(DROPFILES) + list.size() * sizeof(wchar_t));
  DROPFILES header{};
  header.pFiles = sizeof(DROPFILES);
  header.fWide = TRUE;
  std::memcpy(block.data(), &header, sizeof header);
  std::memcpy(block.data() + sizeof header, list.data(), list.size() * sizeof(wchar_t));
  put_foreign(CF_HDROP, block.data(), block.size());
  auto files = read_files(**clipboard);
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(*files, (std::vector<std::string>{"C:\\users\\보고서.txt", "C:\\data\\b c.bin"}));

  const std::vector<std::string> ours = {"C:\\Downloads\\받은 파일.zip"};
  ASSERT_TRUE((*clipboard)->write_files(ours));
  EXPECT_EQ(foreign_files(), std::vector<std::wstring>{L"C:\\Downloads\\받은 파일.zip"});  // others can paste it
  files = read_files(**clipboard);
  ASSERT_TRUE(files) << files.error();
  EXPECT_TRUE(files->empty());
}

// --- start at log-in -------------------------------------------------------------------------

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::optional<std::wstring> run_value(const wchar_t* name) {
  std::wstring value(1024, L'\0');
  auto size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, name, RRF_RT_REG_SZ, nullptr, value.data(), &size) != ERROR_SUCCESS)
    return std::nullopt;
  value.resize(wcsnlen(value.c_str(), value.size()));
  return value;
}

void expect_enabled(const Autostart& autostart, bool expected) {
  const auto enabled = autostart.is_enabled();
  ASSERT_TRUE(enabled) << enabled.error();
  EXPECT_EQ(*enabled, expected);
}

TEST(AutostartWin, RunValueSetQueriedAndClearedOthersKept) {
  const std::wstring other = L"\"C:\\Other\\other.exe\" --tray";
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, L"OtherApp", REG_SZ, other.c_str(),
                            static_cast<DWORD>((other.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  auto autostart =
      make_autostart(std::filesystem::path(L"C:\\Users\\사용자\\AppData\\Local\\Programs\\Veltrun\\veltrun.exe"));
  ASSERT_TRUE(autostart->disable());
  expect_enabled(*autostart, false);

  ASSERT_TRUE(autostart->enable());
  EXPECT_EQ(run_value(L"Veltrun"), L"\"C:\\Users\\사용자\\AppData\\Local\\Programs\\Veltrun\\veltrun.exe\"");
  expect_enabled(*autostart, true);
  ASSERT_TRUE(autostart->enable());  // again: still one value

  ASSERT_TRUE(autostart->disable());
  EXPECT_EQ(run_value(L"Veltrun"), std::nullopt);
  expect_enabled(*autostart, false);
  EXPECT_TRUE(autostart->disable());  // nothing to remove is no failure
  EXPECT_EQ(run_value(L"OtherApp"), other);
  RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, L"OtherApp");
}

TEST(AutostartWin, CurrentExecutableIsThisProgram) {
  const auto exe = current_executable();
  EXPECT_TRUE(exe.is_absolute());
  EXPECT_EQ(exe.filename(), std::filesystem::path(L"win_shell_test.exe"));
}

// --- single instance -------------------------------------------------------------------------

std::filesystem::path test_pipe() { return L"\\\\.\\pipe\\veltrun-test-" + std::to_wstring(GetCurrentProcessId()); }

TEST(SingleInstanceWin, SecondClaimHandsOverAndTheFirstIsAskedForward) {
  IoThread io;
  std::atomic<int> activations{0};
  auto first = acquire_single_instance(test_pipe());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<InstanceListener>>(*first));
  auto& listener = std::get<std::unique_ptr<InstanceListener>>(*first);
  listener->start(io.io(), [&activations] { ++activations; });

  for (int start = 1; start <= 2; ++start) {
    auto second = acquire_single_instance(test_pipe());
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(std::holds_alternative<AlreadyRunning>(*second));
    EXPECT_EQ(activations.load(), start);  // answered only after the running one was told
  }

  // A caller that says nothing does not block later starts.
  // (The running one may still be finishing with the last start: the pipe is busy until then.)
  HANDLE silent = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 3 && silent == INVALID_HANDLE_VALUE; ++attempt) {
    silent = CreateFileW(test_pipe().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (silent == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PIPE_BUSY) WaitNamedPipeW(test_pipe().c_str(), 5000);
  }
  ASSERT_NE(silent, INVALID_HANDLE_VALUE);
  CloseHandle(silent);
  auto third = acquire_single_instance(test_pipe());
  ASSERT_TRUE(third) << third.error();
  EXPECT_TRUE(std::holds_alternative<AlreadyRunning>(*third));
  EXPECT_EQ(activations.load(), 3);

  listener.reset();  // the running instance ends: the next start runs
  auto after = acquire_single_instance(test_pipe());
  ASSERT_TRUE(after) << after.error();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<InstanceListener>>(*after));
}

TEST(SingleInstanceWin, AStartOfTheRealProgramBringsTheRunningOneForwardAndExitsZero) {
  IoThread io;
  std::atomic<int> activations{0};
  auto running = acquire_single_instance(instance_socket_path());
  ASSERT_TRUE(running) << running.error();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<InstanceListener>>(*running)) << "another Veltrun runs here";
  std::get<std::unique_ptr<InstanceListener>>(*running)->start(io.io(), [&activations] { ++activations; });

  std::wstring line = L"\"" + windows_path(VELTRUN_EXE) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
      << win::error_text(GetLastError());
  CloseHandle(info.hThread);
  ASSERT_EQ(WaitForSingleObject(info.hProcess, 60000), WAIT_OBJECT_0);
  DWORD code = 99;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hProcess);
  EXPECT_EQ(code, 0U);
  EXPECT_EQ(activations.load(), 1);
}

// --- the DevTools pipe launch ----------------------------------------------------------------

TEST(BrowserLaunchWin, PipeCommandRoundTripWithTheFakeBrowser) {
  asio::io_context io;
  BrowserLaunch launch;
  launch.executable = windows_path(VELTRUN_FAKE_BROWSER);
  launch.profile_dir = std::filesystem::temp_directory_path() / L"veltrun-프로필";
  launch.first_url = std::string(kSplashUrl);
  auto browser = start_browser(launch);
  ASSERT_TRUE(browser) << browser.error();
  EXPECT_TRUE((*browser)->running());
  auto pipe = (*browser)->take_pipe(io);
  ASSERT_NE(pipe, nullptr);
  EXPECT_EQ((*browser)->take_pipe(io), nullptr);  // once

  std::optional<std::string> closed;
  pipe->start([](std::string_view, const Json&, const std::string&) {},
              [&closed](std::string reason) { closed = std::move(reason); });
  bool ended = false;
  ASSERT_TRUE((*browser)->watch_exit(io, [&ended, &io] {
    ended = true;
    io.stop();
  }));

  Result<Json> version = fail("no answer");
  Result<Json> unknown = Json();
  pipe->call("Browser.getVersion", Json::object(), {}, [&version](Result<Json> r) { version = std::move(r); });
  pipe->call("Veltrun.noSuchThing", Json::object(), {}, [&unknown](Result<Json> r) { unknown = std::move(r); });
  pipe->call("Browser.close");
  io.run_for(20s);

  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(version->value("product", ""), "FakeBrowser/1.0");
  const auto args = version->value("arguments", Json::array());
  auto has = [&args](const std::string& arg) { return std::find(args.begin(), args.end(), arg) != args.end(); };
  EXPECT_TRUE(has("--remote-debugging-pipe"));
  EXPECT_TRUE(has("--user-data-dir=" + path_text(launch.profile_dir)));
  EXPECT_TRUE(has("--app=" + launch.first_url));
  EXPECT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("wasn't found"), std::string::npos);
  EXPECT_TRUE(ended);
  EXPECT_EQ((*browser)->wait(), "exit code 0");
}

TEST(BrowserLaunchWin, AKilledBrowserEndsThePipe) {
  asio::io_context io;
  BrowserLaunch launch;
  launch.executable = windows_path(VELTRUN_FAKE_BROWSER);
  launch.profile_dir = std::filesystem::temp_directory_path() / L"veltrun-profile-2";
  launch.first_url = std::string(kSplashUrl);
  auto browser = start_browser(launch);
  ASSERT_TRUE(browser) << browser.error();
  auto pipe = (*browser)->take_pipe(io);
  std::optional<std::string> closed;
  pipe->start([](std::string_view, const Json&, const std::string&) {},
              [&closed, &io](std::string reason) {
                closed = std::move(reason);
                io.stop();
              });
  Result<Json> answer = Json();
  pipe->call("Browser.getVersion", Json::object(), {}, [&answer, &browser](Result<Json> r) {
    answer = std::move(r);
    (*browser)->kill_now();
  });
  io.run_for(20s);
  EXPECT_TRUE(answer);
  EXPECT_TRUE(closed.has_value());
  EXPECT_FALSE((*browser)->running());
}

TEST(BrowserLaunchWin, OverrideNamesTheBrowser) {
  const std::wstring fake = windows_path(VELTRUN_FAKE_BROWSER);
  SetEnvironmentVariableW(L"VELTRUN_CHROMIUM", fake.c_str());
  _wputenv_s(L"VELTRUN_CHROMIUM", fake.c_str());
  auto found = find_chromium();
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, std::filesystem::path(fake));
  _wputenv_s(L"VELTRUN_CHROMIUM", L"C:\\nowhere\\msedge.exe");
  auto missing = find_chromium();
  EXPECT_FALSE(missing);
  _wputenv_s(L"VELTRUN_CHROMIUM", L"");
}

}  // namespace
}  // namespace veltrun::shell
