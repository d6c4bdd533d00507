// What every platform's browser launch shares: the debug-port setting, the command line's
// closing switches and the profile's preferences.
#include <array>
#include <cstdlib>
#include <fstream>
#include <utility>

#include "core/build_flags.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/path_text.hpp"
#include "shell/browser_process.hpp"

namespace veltrun::shell {

std::optional<std::uint16_t> debug_port_from_env() {
  const char* text = std::getenv("VELTRUN_WEBVIEW_DEBUG_PORT");  // NOLINT(concurrency-mt-unsafe)
  if (!text || !*text) return std::nullopt;
  if constexpr (!kDevelopmentBuild) {
    // Anyone on the machine could drive the app through it: release builds never open it.
    log::error(log::kLib, "[shell] VELTRUN_WEBVIEW_DEBUG_PORT is refused: release builds have no DevTools endpoint");
    return std::nullopt;
  }
  char* end = nullptr;
  const long port = std::strtol(text, &end, 10);
  if (*end != '\0' || port < 1 || port > 65535) {
    log::warn(log::kLib, "[shell] ignoring VELTRUN_WEBVIEW_DEBUG_PORT={}: not a port number", text);
    return std::nullopt;
  }
  log::warn(log::kLib,
            "[shell] the web view's DevTools endpoint is open on 127.0.0.1:{}: any local process can "
            "control the app through it",
            port);
  return static_cast<std::uint16_t>(port);
}

void append_endpoint_and_page(std::vector<std::string>& args, const BrowserLaunch& launch) {
  // Release builds never open the DevTools endpoint, whatever they are asked.
  if (kDevelopmentBuild && launch.debug_port) {
    args.push_back("--remote-debugging-port=" + std::to_string(*launch.debug_port));
    args.emplace_back("--remote-debugging-address=127.0.0.1");
  }
  args.push_back("--app=" + launch.first_url);
}

Result<void> turn_browser_offers_off(const std::filesystem::path& profile_dir) {
  const auto file = profile_dir / "Default" / "Preferences";
  Json prefs = Json::object();
  if (std::ifstream in(file); in) {
    prefs = Json::parse(in, nullptr, false);
    if (!prefs.is_object()) prefs = Json::object();  // unreadable: the browser would start afresh too
  }
  static constexpr std::array<std::pair<const char*, const char*>, 5> kOff = {{
      {"translate", "enabled"},
      {nullptr, "credentials_enable_service"},
      {"profile", "password_manager_enabled"},
      {"autofill", "profile_enabled"},
      {"autofill", "credit_card_enabled"},
  }};
  bool changed = false;
  for (const auto& [group, name] : kOff) {
    Json* holder = &prefs;
    if (group) {
      if (!prefs[group].is_object()) prefs[group] = Json::object();
      holder = &prefs[group];
    }
    if (holder->contains(name) && (*holder)[name] == false) continue;
    (*holder)[name] = false;
    changed = true;
  }
  if (!changed) return {};
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  // Appended as a path, not through narrow text: a profile under a Hangul user name stays whole.
  std::filesystem::path temp = file;
  temp += ".veltrun";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << prefs.dump();
    if (!out) return fail("cannot write " + path_text(temp));
  }
  std::filesystem::rename(temp, file, ec);
  if (ec) return fail("cannot replace " + path_text(file) + ": " + ec.message());
  return {};
}

}  // namespace veltrun::shell
