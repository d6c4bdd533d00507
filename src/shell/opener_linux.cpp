// Addresses open in the desktop's default handler through GIO.
#include <string>

#include "core/log.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/opener.hpp"

namespace veltrun::shell {

Result<void> open_url(std::string_view url) {
  if (auto ok = check_openable(url); !ok) return ok;
  const std::string text(url);
  GError* raw = nullptr;
  const gboolean launched = g_app_info_launch_default_for_uri(text.c_str(), nullptr, &raw);
  GErrorPtr error(raw);
  if (!launched) return fail("cannot open the address: " + error_text(error));
  log::info(log::kLib, "[shell] opened an address in the default handler");
  return {};
}

}  // namespace veltrun::shell
