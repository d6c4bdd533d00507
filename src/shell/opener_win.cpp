// Addresses open in the user's default handler through the shell (ShellExecuteW "open").
#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include "core/log.hpp"
#include "platform/win_text.hpp"
#include "shell/opener.hpp"

namespace veltrun::shell {

Result<void> open_url(std::string_view url) {
  if (auto ok = check_openable(url); !ok) return ok;
  const std::wstring wide = win::to_wide(url);
  const auto code = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));  // NOLINT
  // Values above 32 mean success; the others are error codes.
  if (code <= 32)
    return fail("cannot open the address: " + win::error_text(static_cast<std::uint32_t>(GetLastError())));
  log::info(log::kLib, "[shell] opened an address in the default handler");
  return {};
}

}  // namespace veltrun::shell
