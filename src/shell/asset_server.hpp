#pragma once
// Serves the embedded UI to the webview by request interception (Fetch domain) at one fixed
// https origin that never resolves, so nothing else can answer for it. Every response carries
// the content security policy. Navigations to other web origins are refused: the app's windows
// only ever show the app.
//
// Thread: UI thread. Lifetime: borrows the bundle, which lives for the whole process.

#include <string>
#include <string_view>

#include "commands/command_dispatcher.hpp"
#include "core/base64.hpp"
#include "core/embedded_assets.hpp"

namespace veltrun::shell {

struct AssetDecision {
  enum class Kind { fulfill, pass };
  Kind kind = Kind::pass;
  int status = 0;
  Json headers = Json::array();  // [{name, value}]
  std::string body_base64;
};

class AssetServer {
 public:
  AssetServer(const AssetBundle& bundle, std::string origin, std::string policy);

  // The Fetch.enable patterns: the app origin, and documents anywhere (to refuse foreign ones).
  [[nodiscard]] Json fetch_patterns() const;
  // What to do with one paused request.
  [[nodiscard]] AssetDecision decide(std::string_view url, std::string_view method,
                                     std::string_view resource_type) const;

  [[nodiscard]] const std::string& origin() const { return origin_; }
  [[nodiscard]] std::string url_of(std::string_view path) const { return origin_ + std::string(path); }

 private:
  [[nodiscard]] AssetDecision respond(int status, std::string_view content_type, std::string_view body) const;

  const AssetBundle& bundle_;
  std::string origin_;
  std::string policy_;
};

}  // namespace veltrun::shell
