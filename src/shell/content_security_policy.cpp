#include "shell/content_security_policy.hpp"

#include "core/build_flags.hpp"

#include <utility>
#include <string_view>

namespace veltrun::shell {

PolicyEndpoints build_endpoints() {
  PolicyEndpoints e;
  e.app_origin = VELTRUN_APP_ORIGIN;
  e.web_origin = VELTRUN_WEB_ORIGIN;
  e.release_api_origin = VELTRUN_RELEASE_API_ORIGIN;
  e.signaling_origin = VELTRUN_SIGNALING_ORIGIN;
  e.maker_domain = VELTRUN_MAKER_DOMAIN;
  e.package_cdn = VELTRUN_PACKAGE_CDN;
  e.font_css_origin = VELTRUN_FONT_CSS_ORIGIN;
  e.font_file_origin = VELTRUN_FONT_FILE_ORIGIN;
  e.allow_loopback = kDevelopmentBuild;
  return e;
}

std::vector<std::string> placeholder_endpoints(const PolicyEndpoints& e) {
  const auto is_placeholder = [](const std::string& value) {
    return value.empty() || value.ends_with(".invalid") || value.find(".invalid/") != std::string::npos ||
           value.find(".invalid:") != std::string::npos;
  };
  std::vector<std::string> out;
  for (const auto& [name, value] : {std::pair<const char*, const std::string&>{"VELTRUN_SIGNALING_ORIGIN", e.signaling_origin},
                                    {"VELTRUN_WEB_ORIGIN", e.web_origin},
                                    {"VELTRUN_RELEASE_API_ORIGIN", e.release_api_origin},
                                    {"VELTRUN_MAKER_DOMAIN", e.maker_domain}})
    if (is_placeholder(value)) out.emplace_back(name);
  return out;
}

}  // namespace veltrun::shell
