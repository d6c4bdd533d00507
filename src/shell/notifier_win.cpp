// Notifications on Windows through the notification area: an icon of ours (added on the first
// notification, removed when the notifier goes) whose balloon shows the title and body. The
// icon's window lives on a message thread of the notifier's own.
#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include "platform/win_text.hpp"
#include "shell/message_thread_win.hpp"
#include "shell/notifier.hpp"

namespace veltrun::shell {
namespace {

constexpr UINT kIconId = 1;
constexpr UINT kIconMessage = WM_APP + 10;

// Copies `text` into a fixed field, cut to fit without splitting a surrogate pair.
template <std::size_t N>
void copy_field(wchar_t (&field)[N], std::wstring text) {  // NOLINT: the shell's fixed arrays
  if (text.size() >= N) {
    text.resize(N - 1);
    if (!text.empty() && text.back() >= 0xD800 && text.back() <= 0xDBFF) text.pop_back();
  }
  std::wmemcpy(field, text.c_str(), text.size() + 1);
}

class TrayNotifier final : public Notifier {
 public:
  TrayNotifier() : thread_({}, true) {}
  ~TrayNotifier() override {
    thread_.run([this] {
      if (!added_) return;
      NOTIFYICONDATAW data = base();
      Shell_NotifyIconW(NIM_DELETE, &data);
    });
  }
  TrayNotifier(const TrayNotifier&) = delete;
  TrayNotifier& operator=(const TrayNotifier&) = delete;

  Result<void> notify(std::string_view title, std::string_view body) override {
    if (!thread_.started()) return fail("notification area unavailable: no window for the icon");
    Result<void> r = fail("notification area unavailable");
    thread_.run([&] { r = show(title, body); });
    return r;
  }

 private:
  NOTIFYICONDATAW base() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = thread_.window();
    data.uID = kIconId;
    return data;
  }

  Result<void> show(std::string_view title, std::string_view body) {
    if (!added_) {
      NOTIFYICONDATAW data = base();
      data.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;
      data.uCallbackMessage = kIconMessage;
      // The program's own icon when it has one, else the system's application icon.
      data.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
      if (!data.hIcon) data.hIcon = LoadIconW(nullptr, IDI_APPLICATION);  // NOLINT: system resource id
      copy_field(data.szTip, L"Veltrun");
      if (!Shell_NotifyIconW(NIM_ADD, &data))
        return fail("notification area refused the icon: " + win::error_text(GetLastError()));
      data.uVersion = NOTIFYICON_VERSION_4;
      Shell_NotifyIconW(NIM_SETVERSION, &data);
      added_ = true;
    }
    NOTIFYICONDATAW data = base();
    data.uFlags = NIF_INFO;
    data.dwInfoFlags = NIIF_INFO;
    copy_field(data.szInfoTitle, win::to_wide(title));
    copy_field(data.szInfo, win::to_wide(body));
    if (!Shell_NotifyIconW(NIM_MODIFY, &data)) return fail("notification failed: " + win::error_text(GetLastError()));
    return {};
  }

  bool added_ = false;  // touched on the message thread only
  MessageThread thread_;
};

}  // namespace

std::unique_ptr<Notifier> make_notifier() { return std::make_unique<TrayNotifier>(); }

}  // namespace veltrun::shell
