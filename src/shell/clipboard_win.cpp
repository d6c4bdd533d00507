// The clipboard on Windows: CF_UNICODETEXT for text, CF_HDROP for files. Our own file lists carry
// a private marker format so that a poll does not send them back. The clipboard is opened on a
// message thread whose window owns what we put there; answers go to the UI thread's io_context.
#include <windows.h>
// After windows.h:
#include <shellapi.h>
#include <shlobj.h>

#include <boost/asio/post.hpp>
#include <cstring>

#include "core/path_text.hpp"
#include "platform/win_text.hpp"
#include "shell/clipboard.hpp"
#include "shell/message_thread_win.hpp"

namespace veltrun::shell {
namespace {

namespace asio = boost::asio;

// Another program may hold the clipboard open for a moment; it is asked again a few times.
constexpr int kOpenAttempts = 20;
constexpr DWORD kOpenPauseMs = 10;

struct GlobalDeleter {
  void operator()(HGLOBAL memory) const { GlobalFree(memory); }
};
using GlobalPtr = std::unique_ptr<std::remove_pointer_t<HGLOBAL>, GlobalDeleter>;

// Holds the clipboard open for its lifetime.
class OpenClipboardScope {
 public:
  explicit OpenClipboardScope(HWND owner) {
    for (int i = 0; i < kOpenAttempts && !open_; ++i) {
      open_ = OpenClipboard(owner) != 0;
      if (!open_) Sleep(kOpenPauseMs);
    }
  }
  ~OpenClipboardScope() {
    if (open_) CloseClipboard();
  }
  OpenClipboardScope(const OpenClipboardScope&) = delete;
  OpenClipboardScope& operator=(const OpenClipboardScope&) = delete;
  [[nodiscard]] bool open() const { return open_; }

 private:
  bool open_ = false;
};

GlobalPtr global_copy(const void* data, std::size_t size) {
  GlobalPtr memory(GlobalAlloc(GMEM_MOVEABLE, size));
  if (!memory) return nullptr;
  void* target = GlobalLock(memory.get());
  if (!target) return nullptr;
  std::memcpy(target, data, size);
  GlobalUnlock(memory.get());
  return memory;
}

// Puts `memory` on the open clipboard; the clipboard owns it once that succeeded.
bool put(UINT format, GlobalPtr memory) {
  if (!memory || !SetClipboardData(format, memory.get())) return false;
  [[maybe_unused]] HGLOBAL owned_by_clipboard = memory.release();
  return true;
}

std::string clipboard_error(std::string_view what) {
  return std::string(what) + ": " + win::error_text(GetLastError());
}

class Win32Clipboard final : public Clipboard {
 public:
  explicit Win32Clipboard(asio::io_context& io) : io_(io), own_files_(RegisterClipboardFormatW(L"Veltrun.OwnFiles")) {}

  [[nodiscard]] bool started() const { return thread_.started(); }

  void read_text(TextDone done) override {
    Result<std::string> text = std::string();
    thread_.run([&] { text = read_text_now(); });
    asio::post(io_, [done = std::move(done), text = std::move(text)]() mutable { done(std::move(text)); });
  }

  Result<void> write_text(std::string text) override {
    Result<void> r = fail("the clipboard is gone");
    thread_.run([&] { r = write_text_now(text); });
    return r;
  }

  void read_files(FilesDone done) override {
    Result<std::vector<std::string>> files = std::vector<std::string>();
    thread_.run([&] { files = read_files_now(); });
    asio::post(io_, [done = std::move(done), files = std::move(files)]() mutable { done(std::move(files)); });
  }

  Result<void> write_files(const std::vector<std::string>& paths) override {
    Result<void> r = fail("the clipboard is gone");
    thread_.run([&] { r = write_files_now(paths); });
    return r;
  }

 private:
  Result<std::string> read_text_now() {
    OpenClipboardScope scope(thread_.window());
    if (!scope.open()) return fail(clipboard_error("the clipboard is busy"));
    HANDLE data = GetClipboardData(CF_UNICODETEXT);
    if (!data) return std::string();
    const auto* text = static_cast<const wchar_t*>(GlobalLock(data));
    if (!text) return std::string();
    // Bounded by the block's size: a text without its terminator ends there.
    const std::size_t chars = GlobalSize(data) / sizeof(wchar_t);
    std::string out = win::to_utf8(std::wstring_view(text, wcsnlen(text, chars)));
    GlobalUnlock(data);
    return out;
  }

  Result<void> write_text_now(const std::string& text) {
    const std::wstring wide = win::to_wide(text);
    OpenClipboardScope scope(thread_.window());
    if (!scope.open()) return fail(clipboard_error("the clipboard is busy"));
    if (!EmptyClipboard()) return fail(clipboard_error("cannot take the clipboard"));
    if (!put(CF_UNICODETEXT, global_copy(wide.c_str(), (wide.size() + 1) * sizeof(wchar_t))))
      return fail(clipboard_error("cannot put text on the clipboard"));
    return {};
  }

  Result<std::vector<std::string>> read_files_now() {
    OpenClipboardScope scope(thread_.window());
    if (!scope.open()) return fail(clipboard_error("the clipboard is busy"));
    std::vector<std::string> paths;
    if (own_files_ != 0 && IsClipboardFormatAvailable(own_files_)) return paths;
    auto* drop = static_cast<HDROP>(GetClipboardData(CF_HDROP));
    if (!drop) return paths;
    const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
    for (UINT i = 0; i < count; ++i) {
      std::wstring path(DragQueryFileW(drop, i, nullptr, 0) + 1, L'\0');
      path.resize(DragQueryFileW(drop, i, path.data(), static_cast<UINT>(path.size())));
      if (!path.empty()) paths.push_back(path_text(std::filesystem::path(path)));
    }
    return paths;
  }

  Result<void> write_files_now(const std::vector<std::string>& paths) {
    // DROPFILES, then each path as a wide string with its terminator, then one more terminator.
    std::wstring list;
    for (const auto& p : paths) {
      list += text_path(p).wstring();
      list += L'\0';
    }
    list += L'\0';
    std::vector<char> block(sizeof(DROPFILES) + list.size() * sizeof(wchar_t));
    DROPFILES header{};
    header.pFiles = sizeof(DROPFILES);
    header.fWide = TRUE;
    std::memcpy(block.data(), &header, sizeof header);
    std::memcpy(block.data() + sizeof header, list.data(), list.size() * sizeof(wchar_t));
    const DWORD copy = DROPEFFECT_COPY;
    const UINT effect_format = RegisterClipboardFormatW(CFSTR_PREFERREDDROPEFFECT);

    OpenClipboardScope scope(thread_.window());
    if (!scope.open()) return fail(clipboard_error("the clipboard is busy"));
    if (!EmptyClipboard()) return fail(clipboard_error("cannot take the clipboard"));
    if (!put(CF_HDROP, global_copy(block.data(), block.size())))
      return fail(clipboard_error("cannot put the files on the clipboard"));
    // A paste copies (the files stay where they were received); the marker tells the list is ours.
    if (effect_format != 0) put(effect_format, global_copy(&copy, sizeof copy));
    const char marker = 1;
    if (own_files_ != 0) put(own_files_, global_copy(&marker, sizeof marker));
    return {};
  }

  asio::io_context& io_;
  UINT own_files_;
  MessageThread thread_;  // last: ended before the rest goes
};

}  // namespace

Result<std::unique_ptr<Clipboard>> Clipboard::open(asio::io_context& io) {
  auto clipboard = std::make_unique<Win32Clipboard>(io);
  if (!clipboard->started()) return fail("cannot create the clipboard window: " + win::error_text(GetLastError()));
  return std::unique_ptr<Clipboard>(std::move(clipboard));
}

}  // namespace veltrun::shell
