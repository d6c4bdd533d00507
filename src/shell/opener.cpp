#include "shell/opener.hpp"

#include <cctype>
#include <string>

namespace veltrun::shell {

Result<void> check_openable(std::string_view url) {
  constexpr std::size_t kMaxLength = 8192;
  if (url.empty() || url.size() > kMaxLength) return fail("not an address that can be opened");
  for (char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return fail("not an address that can be opened");
  }
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return fail("not an address that can be opened");
  std::string scheme(url.substr(0, colon));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool web = scheme == "http" || scheme == "https";
  if (!web && scheme != "mailto" && scheme != "tel")
    return fail("only http, https, mailto and tel addresses can be opened");
  if (web && !url.substr(colon + 1).starts_with("//")) return fail("not an address that can be opened");
  return {};
}

}  // namespace veltrun::shell
