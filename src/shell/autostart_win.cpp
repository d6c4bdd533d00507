// Start at log-in on Windows: the value "Veltrun" under the user's Run key, holding the quoted
// path of the executable (no arguments). The installer's uninstaller removes the same value.
#include <windows.h>

#include "platform/win_text.hpp"
#include "shell/autostart.hpp"

namespace veltrun::shell {
namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kValueName = L"Veltrun";

class RunKeyAutostart final : public Autostart {
 public:
  explicit RunKeyAutostart(std::filesystem::path executable) : executable_(std::move(executable)) {}

  [[nodiscard]] Result<bool> is_enabled() const override {
    DWORD type = 0;
    DWORD size = 0;
    const LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, kRunKey, kValueName, RRF_RT_REG_SZ, &type, nullptr, &size);
    if (status == ERROR_FILE_NOT_FOUND) return false;
    if (status != ERROR_SUCCESS) return fail("cannot read the start-at-log-in setting: " + win::error_text(status));
    return true;
  }

  [[nodiscard]] Result<void> enable() const override {
    const std::wstring command = L"\"" + executable_.wstring() + L"\"";
    const LSTATUS status = RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, kValueName, REG_SZ, command.c_str(),
                                           static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS) return fail("cannot register start at log-in: " + win::error_text(status));
    return {};
  }

  [[nodiscard]] Result<void> disable() const override {
    const LSTATUS status = RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, kValueName);
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
      return fail("cannot remove start at log-in: " + win::error_text(status));
    return {};
  }

 private:
  std::filesystem::path executable_;
};

}  // namespace

std::unique_ptr<Autostart> make_autostart(std::filesystem::path executable) {
  return std::make_unique<RunKeyAutostart>(std::move(executable));
}

std::filesystem::path current_executable() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return L"veltrun.exe";
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace veltrun::shell
