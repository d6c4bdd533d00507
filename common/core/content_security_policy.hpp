#pragma once
// The content security policy of every page of the UI: the desktop app's shell sends it with
// each embedded asset, and the signaling server with the copy of the UI it hosts. Pure.

#include <string>

namespace veltrun {

struct PolicyEndpoints {
  std::string app_origin;          // where the shell serves the embedded UI; empty: the page's own
  std::string web_origin;          // the makers' web origin (TURN-credential API), https
  std::string release_api_origin;  // the release feed's API origin, https
  std::string signaling_origin;    // the signaling server, wss
  std::string maker_domain;        // every subdomain is allowed over wss and https
  std::string package_cdn;         // style sheets and fonts
  std::string font_css_origin;     // web-font style sheets
  std::string font_file_origin;    // web-font files
  bool allow_loopback = false;     // development builds: signaling and API on 127.0.0.1/localhost
};

// Empty endpoints are left out: with none at all, a page may reach only its own origin (its
// WebSocket included) and STUN/TURN.
std::string content_security_policy(const PolicyEndpoints& endpoints);

}  // namespace veltrun
