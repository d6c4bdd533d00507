/*
 * Builds the policy as one line: each directive is joined from its sources, then the directives
 * are joined with "; " and no trailing separator. Endpoints are pasted in unchanged, so none may
 * contain a semicolon, which would end its directive early.
 */
#include "core/content_security_policy.hpp"

#include <initializer_list>
#include <string_view>

namespace veltrun {
namespace {

// Skips empty sources, so an unset endpoint leaves no stray space: script-src without an app
// origin is "script-src 'self' 'wasm-unsafe-eval'".
std::string directive(std::string_view name, std::initializer_list<std::string_view> sources) {
  std::string out(name);
  for (auto s : sources) {
    if (s.empty()) continue;
    out += ' ';
    out += s;
  }
  return out;
}

}  // namespace

std::string content_security_policy(const PolicyEndpoints& e) {
  const std::string wss_sub = e.maker_domain.empty() ? "" : "wss://*." + e.maker_domain;
  const std::string https_sub = e.maker_domain.empty() ? "" : "https://*." + e.maker_domain;
  // Four sources in one string: directive() only joins with spaces, so they pass as one.
  const std::string_view loop =
      e.allow_loopback ? "ws://127.0.0.1:* http://127.0.0.1:* ws://localhost:* http://localhost:*" : "";
  // base-uri and form-action do not fall back to default-src, so they are spelled out.
  const std::string parts[] = {
      directive("default-src", {"'self'", e.app_origin}),
      // No page of ours has an inline script: an injected one does not run. WebAssembly (the
      // password proof's libsodium) may be compiled; script text is never evaluated.
      directive("script-src", {"'self'", e.app_origin, "'wasm-unsafe-eval'"}),
      directive("style-src", {"'self'", "'unsafe-inline'", e.package_cdn, e.font_css_origin}),
      directive("font-src", {"'self'", e.package_cdn, e.font_file_origin, "data:"}),
      directive("img-src", {"'self'", "data:", "blob:", "https:"}),
      directive("media-src", {"'self'", "blob:", "mediastream:", "data:"}),
      directive("connect-src", {"'self'", e.app_origin, e.web_origin, e.release_api_origin, e.signaling_origin, wss_sub,
                                https_sub, loop, "stun:", "turn:", "turns:"}),
      directive("frame-src", {"'self'"}),
      directive("worker-src", {"'self'", "blob:"}),
      "base-uri 'none'",
      "object-src 'none'",
      "form-action 'none'",
  };
  std::string policy;
  for (const auto& p : parts) {
    if (!policy.empty()) policy += "; ";
    policy += p;
  }
  return policy;
}

}  // namespace veltrun
