// The web view process on Windows: the system's Microsoft Edge in app mode. The DevTools pipe is
// two named pipes of ours (overlapped on our side, for the completion port; anonymous pipes
// cannot be): the browser's ends are inheritable handles, handed over in the process's handle
// list (nothing else is inherited) and named by --remote-debugging-io-pipes=<read>,<write>. A
// job object ends the browser with us, even when we are killed.
#include <windows.h>
// After windows.h:
#include <knownfolders.h>
#include <shlobj.h>

#include <atomic>
#include <boost/asio/windows/object_handle.hpp>
#include <random>

#include "core/log.hpp"
#include "core/path_text.hpp"
#include "platform/win_text.hpp"
#include "shell/browser_process.hpp"
#include "shell/pipe_stream_win.hpp"

namespace veltrun::shell {
namespace {

namespace asio = boost::asio;

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using UniqueHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

constexpr const wchar_t* kEdgeAppPath = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";

bool is_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

std::optional<std::filesystem::path> search_path(const std::wstring& name) {
  std::wstring found(MAX_PATH, L'\0');
  const DWORD n = SearchPathW(nullptr, name.c_str(), L".exe", static_cast<DWORD>(found.size()), found.data(), nullptr);
  if (n == 0 || n >= found.size()) return std::nullopt;
  found.resize(n);
  return std::filesystem::path(found);
}

std::optional<std::filesystem::path> registered_edge() {
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    for (DWORD view : {0UL, static_cast<DWORD>(RRF_SUBKEY_WOW6432KEY)}) {
      std::wstring value(MAX_PATH * 2, L'\0');
      auto size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
      if (RegGetValueW(root, kEdgeAppPath, nullptr, RRF_RT_REG_SZ | view, nullptr, value.data(), &size) !=
          ERROR_SUCCESS)
        continue;
      value.resize(wcsnlen(value.c_str(), value.size()));
      if (value.size() >= 2 && value.front() == L'"' && value.back() == L'"') value = value.substr(1, value.size() - 2);
      if (is_file(value)) return std::filesystem::path(value);
    }
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> installed_edge() {
  for (const KNOWNFOLDERID* folder : {&FOLDERID_ProgramFilesX86, &FOLDERID_ProgramFilesX64, &FOLDERID_LocalAppData}) {
    wchar_t* raw = nullptr;
    if (FAILED(SHGetKnownFolderPath(*folder, KF_FLAG_DEFAULT, nullptr, &raw))) {
      CoTaskMemFree(raw);
      continue;
    }
    const std::filesystem::path candidate =
        std::filesystem::path(raw) / L"Microsoft" / L"Edge" / L"Application" / L"msedge.exe";
    CoTaskMemFree(raw);
    if (is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// One argument as CommandLineToArgvW reads it back: quoted when needed, backslashes before a
// quote doubled.
void append_argument(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

struct PipeEnds {
  UniqueHandle ours;    // overlapped, for the io_context
  UniqueHandle theirs;  // inheritable, synchronous, for the browser
};

// A pipe that only we can have connected: one instance, created new, our end connected at once.
Result<PipeEnds> make_pipe(bool browser_reads) {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  const std::wstring name = L"\\\\.\\pipe\\veltrun-devtools-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(counter++) + L"-" + std::to_wstring(random());
  PipeEnds ends;
  ends.ours.reset(CreateNamedPipeW(name.c_str(),
                                   (browser_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) | FILE_FLAG_OVERLAPPED |
                                       FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                   1U << 16U, 1U << 16U, 0, nullptr));
  if (ends.ours.get() == INVALID_HANDLE_VALUE)
    return fail("cannot create the DevTools pipe: " + win::error_text(GetLastError()));
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  ends.theirs.reset(CreateFileW(name.c_str(), browser_reads ? GENERIC_READ : GENERIC_WRITE, 0, &inherit, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (ends.theirs.get() == INVALID_HANDLE_VALUE)
    return fail("cannot open the DevTools pipe: " + win::error_text(GetLastError()));
  return ends;
}

// The job that ends the browser's processes when we end; children may still leave it on request.
UniqueHandle make_kill_job() {
  UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) return nullptr;
  return job;
}

class AttributeList {
 public:
  explicit AttributeList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());  // NOLINT: the API's opaque block
    ready_ = InitializeProcThreadAttributeList(list_, 1, 0, &size) &&
             UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                       handles_.size() * sizeof(HANDLE), nullptr, nullptr);
  }
  ~AttributeList() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;  // must outlive the list
  std::vector<char> buffer_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  bool ready_ = false;
};

class ChildBrowser final : public BrowserProcess {
 public:
  ChildBrowser(UniqueHandle process, DWORD pid, UniqueHandle job, UniqueHandle to, UniqueHandle from)
      : process_(std::move(process)),
        pid_(pid),
        job_(std::move(job)),
        to_browser_(std::move(to)),
        from_browser_(std::move(from)) {}
  ~ChildBrowser() override {
    exit_watch_.reset();
    if (running()) kill_now();
  }
  ChildBrowser(const ChildBrowser&) = delete;
  ChildBrowser& operator=(const ChildBrowser&) = delete;

  [[nodiscard]] ProcessId pid() const override { return pid_; }

  std::unique_ptr<DevToolsPipe> take_pipe(asio::io_context& io) override {
    if (!to_browser_ || !from_browser_) return nullptr;
    return std::make_unique<DevToolsPipe>(make_pipe_stream(io, to_browser_.release()),
                                          make_pipe_stream(io, from_browser_.release()));
  }

  bool watch_exit(asio::io_context& io, std::function<void()> ended) override {
    HANDLE copy = nullptr;
    if (!process_ ||
        !DuplicateHandle(GetCurrentProcess(), process_.get(), GetCurrentProcess(), &copy, SYNCHRONIZE, FALSE, 0))
      return false;
    exit_watch_ = std::make_unique<asio::windows::object_handle>(io, copy);
    exit_watch_->async_wait([ended = std::move(ended)](boost::system::error_code ec) {
      if (!ec) ended();
    });
    return true;
  }

  std::string wait() override {
    if (!running()) return "not running";
    WaitForSingleObject(process_.get(), INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process_.get(), &code);
    process_.reset();
    return "exit code " + std::to_string(code);
  }

  void kill_now() override {
    if (!running()) return;
    if (job_) TerminateJobObject(job_.get(), 1);
    TerminateProcess(process_.get(), 1);
    wait();
  }

  [[nodiscard]] bool running() const override { return process_ != nullptr; }

 private:
  UniqueHandle process_;
  DWORD pid_;
  UniqueHandle job_;  // closing it ends whatever the browser left running
  UniqueHandle to_browser_, from_browser_;
  std::unique_ptr<asio::windows::object_handle> exit_watch_;
};

}  // namespace

bool sandbox_unavailable() { return false; }

bool browser_capture_uses_portal() { return false; }

Result<std::filesystem::path> find_chromium() {
  if (const wchar_t* forced = _wgetenv(L"VELTRUN_CHROMIUM"); forced && *forced) {  // NOLINT(concurrency-mt-unsafe)
    const std::filesystem::path p(forced);
    if (is_file(p)) return p;
    if (p.is_relative() && !p.has_parent_path()) {
      if (auto found = search_path(p.wstring())) return *found;
    }
    return fail("VELTRUN_CHROMIUM names no executable program: " + path_text(p));
  }
  if (auto edge = registered_edge()) return *edge;
  if (auto edge = installed_edge()) return *edge;
  if (auto edge = search_path(L"msedge.exe")) return *edge;
  return fail("Microsoft Edge (msedge.exe) was not found; install it or set VELTRUN_CHROMIUM");
}

std::vector<std::string> chromium_arguments(const BrowserLaunch& launch) {
  std::vector<std::string> args = {
      "--remote-debugging-pipe",
      "--user-data-dir=" + path_text(launch.profile_dir),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-extensions",
      "--disable-default-apps",
      // The user consents in our own incoming-request dialog: capture requests are granted
      // without the browser's prompt.
      "--use-fake-ui-for-media-stream",
      "--autoplay-policy=no-user-gesture-required",
      "--enable-features=AutoplayIgnoreWebAudio",
      "--use-angle=d3d11",
      "--enable-zero-copy",
      "--ignore-gpu-blocklist",
      // The UI is Korean by design: no offer to translate it.
      "--lang=ko",
      "--disable-features=Translate",
  };
  append_endpoint_and_page(args, launch);
  return args;
}

Result<std::unique_ptr<BrowserProcess>> start_browser(const BrowserLaunch& launch) {
  auto to_browser = make_pipe(true);
  if (!to_browser) return fail(to_browser.error());
  auto from_browser = make_pipe(false);
  if (!from_browser) return fail(from_browser.error());

  std::wstring line;
  append_argument(line, launch.executable.wstring());
  for (const auto& arg : chromium_arguments(launch)) append_argument(line, win::to_wide(arg));
  // The browser reads commands from the first handle and writes replies to the second.
  append_argument(line, L"--remote-debugging-io-pipes=" +
                            std::to_wstring(reinterpret_cast<std::uintptr_t>(to_browser->theirs.get())) +
                            L"," +                                                                           // NOLINT
                            std::to_wstring(reinterpret_cast<std::uintptr_t>(from_browser->theirs.get())));  // NOLINT

  std::vector<HANDLE> inherited = {to_browser->theirs.get(), from_browser->theirs.get()};
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  UniqueHandle null_device;
  if (launch.quiet) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    null_device.reset(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                  OPEN_EXISTING, 0, nullptr));
    if (null_device.get() != INVALID_HANDLE_VALUE) {
      startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
      startup.StartupInfo.hStdInput = null_device.get();
      startup.StartupInfo.hStdOutput = null_device.get();
      startup.StartupInfo.hStdError = null_device.get();
      inherited.push_back(null_device.get());
    }
  }
  AttributeList attributes(inherited);
  if (!attributes.ready()) return fail("cannot prepare the web view's handles: " + win::error_text(GetLastError()));
  startup.lpAttributeList = attributes.get();

  UniqueHandle job = make_kill_job();
  PROCESS_INFORMATION info{};
  const std::wstring exe = launch.executable.wstring();
  if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE,
                      EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED, nullptr, nullptr,
                      &startup.StartupInfo, &info))
    return fail(win::error_text(GetLastError()));
  UniqueHandle process(info.hProcess);
  UniqueHandle thread(info.hThread);
  if (!job || !AssignProcessToJobObject(job.get(), process.get())) {
    log::warn(log::kLib, "[shell] the web view may outlive us: no job object ({})", win::error_text(GetLastError()));
    job.reset();
  }
  ResumeThread(thread.get());
  log::info(log::kLib, "[shell] webview started: {} (pid {})", path_text(launch.executable), info.dwProcessId);
  // Our copies of the browser's ends close here: the pipe then ends when the browser does.
  return std::unique_ptr<BrowserProcess>(std::make_unique<ChildBrowser>(std::move(process), info.dwProcessId,
                                                                        std::move(job), std::move(to_browser->ours),
                                                                        std::move(from_browser->ours)));
}

}  // namespace veltrun::shell
