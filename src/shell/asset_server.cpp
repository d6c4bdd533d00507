#include "shell/asset_server.hpp"

#include <array>

#include "core/log.hpp"

namespace veltrun::shell {
namespace {

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const auto a = static_cast<unsigned char>(text[i]);
    const auto b = static_cast<unsigned char>(prefix[i]);
    if (std::tolower(a) != std::tolower(b)) return false;
  }
  return true;
}

}  // namespace

AssetServer::AssetServer(const AssetBundle& bundle, std::string origin, std::string policy)
    : bundle_(bundle), origin_(std::move(origin)), policy_(std::move(policy)) {}

Json AssetServer::fetch_patterns() const {
  return Json::array({{{"urlPattern", origin_ + "/*"}, {"requestStage", "Request"}},
                      {{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Request"}}});
}

AssetDecision AssetServer::respond(int status, std::string_view content_type, std::string_view body) const {
  AssetDecision d;
  d.kind = AssetDecision::Kind::fulfill;
  d.status = status;
  d.headers = Json::array({{{"name", "Content-Type"}, {"value", content_type}},
                           {{"name", "Content-Security-Policy"}, {"value", policy_}},
                           {{"name", "X-Content-Type-Options"}, {"value", "nosniff"}},
                           {{"name", "Cache-Control"}, {"value", "no-cache"}}});
  d.body_base64 = base64_encode(body);
  return d;
}

AssetDecision AssetServer::decide(std::string_view url, std::string_view method, std::string_view resource_type) const {
  const std::string base = origin_ + "/";
  if (url == origin_ || url.starts_with(base)) {
    if (method != "GET" && method != "HEAD") return respond(405, "text/plain; charset=utf-8", "method not allowed");
    const std::string_view path = url == origin_ ? std::string_view("/") : url.substr(origin_.size());
    if (const EmbeddedAsset* asset = bundle_.find(path))
      return respond(200, asset->content_type, method == "HEAD" ? std::string_view() : asset->body);
    log::warn(log::kLib, "[shell] no embedded asset for {}", path);
    return respond(404, "text/plain; charset=utf-8", "not found");
  }
  // The app's windows show only the app. "204 No Content" cancels the navigation and leaves the
  // current page in place (a failed request would replace it with an error page).
  if (resource_type == "Document" && (starts_with_ci(url, "http:") || starts_with_ci(url, "https:"))) {
    log::warn(log::kLib, "[shell] refused to load {} in an app window", url.substr(0, 200));
    AssetDecision d = respond(204, "text/plain; charset=utf-8", "");
    return d;
  }
  return {};
}

}  // namespace veltrun::shell
