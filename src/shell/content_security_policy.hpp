#pragma once
// The content security policy of every app page, built from the build's endpoint settings.
// Pure; the shell sends it as a response header with every served asset.

#include <string>
#include <vector>

namespace veltrun::shell {

struct PolicyEndpoints {
  std::string app_origin;          // where the shell serves the embedded UI
  std::string web_origin;          // the makers' web origin (TURN-credential API), https
  std::string release_api_origin;  // the release feed's API origin, https
  std::string signaling_origin;    // the signaling server, wss
  std::string maker_domain;        // every subdomain is allowed over wss and https
  std::string package_cdn;         // style sheets and fonts
  std::string font_css_origin;     // web-font style sheets
  std::string font_file_origin;    // web-font files
  bool allow_loopback = false;     // development builds: signaling and API on 127.0.0.1/localhost
};

// The endpoints this build was configured with (CMake cache values, see src/shell/CMakeLists.txt).
PolicyEndpoints build_endpoints();

std::string content_security_policy(const PolicyEndpoints& endpoints);

// The service endpoints that still are the ".invalid" placeholders of an unconfigured build, by
// setting name ("VELTRUN_SIGNALING_ORIGIN", ...). The app origin is left out: it must never
// resolve. A release build with any of them cannot reach its services.
std::vector<std::string> placeholder_endpoints(const PolicyEndpoints& endpoints);

}  // namespace veltrun::shell
