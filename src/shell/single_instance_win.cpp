// The single instance on Windows: a named mutex in the session's namespace decides who runs; the
// running instance listens on a named pipe that only it can create (first instance, local
// clients only), and a later start writes "activate" there, lets the running instance take the
// foreground, and ends. Both names carry the user's SID.
#include <windows.h>
// After windows.h:
#include <sddl.h>

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/windows/overlapped_ptr.hpp>
#include <boost/asio/windows/stream_handle.hpp>
#include <boost/asio/write.hpp>
#include <chrono>

#include "core/log.hpp"
#include "platform/win_text.hpp"
#include "shell/single_instance.hpp"

namespace veltrun::shell {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view kActivate = "activate\n";
constexpr std::string_view kAnswer = "ok\n";
constexpr DWORD kHandOverTimeoutMs = 5000;
// A caller that connects and says nothing loses the pipe after this.
constexpr auto kReadTimeout = 5s;

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using UniqueHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

std::wstring user_sid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return L"unknown";
  UniqueHandle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<char> buffer(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return L"unknown";
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
    return L"unknown";  // NOLINT
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

std::wstring mutex_name(const std::filesystem::path& pipe) { return L"Local\\" + pipe.filename().wstring() + L".lock"; }

// Overlapped I/O on `h` with a deadline; false on failure or timeout (the I/O is then cancelled).
bool io_with_timeout(HANDLE h, bool write, void* data, DWORD size, DWORD& done, DWORD timeout_ms) {
  OVERLAPPED ov{};
  UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ov.hEvent = event.get();
  const BOOL ok = write ? WriteFile(h, data, size, nullptr, &ov) : ReadFile(h, data, size, nullptr, &ov);
  if (!ok && GetLastError() != ERROR_IO_PENDING) return false;
  if (WaitForSingleObject(event.get(), timeout_ms) != WAIT_OBJECT_0) {
    CancelIoEx(h, &ov);
    GetOverlappedResult(h, &ov, &done, TRUE);
    return false;
  }
  return GetOverlappedResult(h, &ov, &done, FALSE) != 0;
}

// Connects to the running instance, which may still be creating its pipe.
UniqueHandle connect_to_running(const std::wstring& pipe) {
  const ULONGLONG deadline = GetTickCount64() + kHandOverTimeoutMs;
  while (GetTickCount64() < deadline) {
    UniqueHandle h(CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr));
    if (h.get() != INVALID_HANDLE_VALUE) return h;
    const DWORD error = GetLastError();
    const auto left = static_cast<DWORD>(deadline - std::min(deadline, GetTickCount64()));
    if (error == ERROR_PIPE_BUSY)
      WaitNamedPipeW(pipe.c_str(), left);
    else if (error == ERROR_FILE_NOT_FOUND)
      Sleep(50);  // between its mutex and its pipe: moments
    else
      break;
  }
  return nullptr;
}

void hand_over(const std::wstring& pipe) {
  UniqueHandle h = connect_to_running(pipe);
  if (!h) {
    log::warn(log::kLib, "[shell] Veltrun is running but did not answer");
    return;
  }
  // The running instance may take the foreground: this start is what the user just did.
  if (ULONG server = 0; GetNamedPipeServerProcessId(h.get(), &server)) AllowSetForegroundWindow(server);
  std::string message(kActivate);
  DWORD n = 0;
  if (!io_with_timeout(h.get(), true, message.data(), static_cast<DWORD>(message.size()), n, kHandOverTimeoutMs))
    return;
  std::array<char, 16> answer{};
  io_with_timeout(h.get(), false, answer.data(), static_cast<DWORD>(answer.size()), n, kHandOverTimeoutMs);
}

// The listening side, shared with its pending operations so that none outlives what it uses.
class PipeServer : public std::enable_shared_from_this<PipeServer> {
 public:
  PipeServer(asio::io_context& io, HANDLE pipe, std::function<void()> on_activate)
      : pipe_(io, pipe), timer_(io), on_activate_(std::move(on_activate)) {}

  void accept_next() {
    if (closed_) return;
    asio::windows::overlapped_ptr op(
        pipe_.get_executor(),
        [self = shared_from_this()](boost::system::error_code ec, std::size_t) { self->on_connected(ec); });
    const BOOL ok = ConnectNamedPipe(pipe_.native_handle(), op.get());
    const DWORD error = GetLastError();
    if (!ok && error == ERROR_IO_PENDING)
      op.release();
    else if (!ok && error != ERROR_PIPE_CONNECTED)
      op.complete(boost::system::error_code(static_cast<int>(error), boost::system::system_category()), 0);
    else
      op.complete({}, 0);
  }

  void close() {
    closed_ = true;
    boost::system::error_code ignored;
    timer_.cancel();
    pipe_.close(ignored);
  }

 private:
  void on_connected(boost::system::error_code ec) {
    if (closed_) return;
    if (ec) return restart();
    timer_.expires_after(kReadTimeout);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code tec) {
      if (!tec && !self->closed_) self->pipe_.cancel();
    });
    pipe_.async_read_some(asio::buffer(buffer_),
                          [self = shared_from_this()](boost::system::error_code rec, std::size_t n) {
                            self->timer_.cancel();
                            if (self->closed_) return;
                            if (rec || std::string_view(self->buffer_.data(), n) != kActivate) return self->restart();
                            if (self->on_activate_) self->on_activate_();
                            asio::async_write(self->pipe_, asio::buffer(kAnswer.data(), kAnswer.size()),
                                              [self](boost::system::error_code, std::size_t) { self->restart(); });
                          });
  }

  void restart() {
    if (closed_) return;
    DisconnectNamedPipe(pipe_.native_handle());
    accept_next();
  }

  asio::windows::stream_handle pipe_;
  asio::steady_timer timer_;
  std::function<void()> on_activate_;
  std::array<char, 16> buffer_{};
  bool closed_ = false;
};

class PipeInstanceListener final : public InstanceListener {
 public:
  PipeInstanceListener(UniqueHandle mutex, UniqueHandle pipe) : mutex_(std::move(mutex)), pipe_(std::move(pipe)) {}
  ~PipeInstanceListener() override {
    if (server_) server_->close();
  }
  PipeInstanceListener(const PipeInstanceListener&) = delete;
  PipeInstanceListener& operator=(const PipeInstanceListener&) = delete;

  void start(asio::io_context& io, std::function<void()> on_activate) override {
    server_ = std::make_shared<PipeServer>(io, pipe_.release(), std::move(on_activate));
    server_->accept_next();
  }

 private:
  UniqueHandle mutex_;  // held for the process's lifetime: it marks the running instance
  UniqueHandle pipe_;   // until start() hands it to the server
  std::shared_ptr<PipeServer> server_;
};

}  // namespace

std::filesystem::path instance_socket_path() { return L"\\\\.\\pipe\\veltrun-" + user_sid(); }

Result<InstanceClaim> acquire_single_instance(const std::filesystem::path& socket_path) {
  const std::wstring pipe = socket_path.wstring();
  UniqueHandle mutex(CreateMutexW(nullptr, FALSE, mutex_name(socket_path).c_str()));
  if (!mutex) return fail("cannot create the instance lock: " + win::error_text(GetLastError()));
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    log::info(log::kLib, "[shell] Veltrun is already running; showing its window");
    hand_over(pipe);
    return InstanceClaim(AlreadyRunning{});
  }
  // Only the first instance of the name can be created: nobody can have put a pipe there first.
  HANDLE server = CreateNamedPipeW(
      pipe.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 64, 64, 0, nullptr);
  if (server == INVALID_HANDLE_VALUE)
    return fail("cannot listen for later starts on " + win::path_utf8(socket_path) + ": " +
                win::error_text(GetLastError()));
  return InstanceClaim(std::make_unique<PipeInstanceListener>(std::move(mutex), UniqueHandle(server)));
}

}  // namespace veltrun::shell
