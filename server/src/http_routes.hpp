#pragma once
// Plain HTTP requests: the embedded web UI at "/" (under the app's own content security policy),
// GET /api/turn-credential (for the members of a running session: "Authorization: Bearer
// <token>"), /healthz; /metrics only with the metrics token. The metrics listener's requests go
// to handle_metrics_port() instead.
// Thread: the event loop only (reads the hub's gauges, sessions and the metrics).

#include <boost/beast/http.hpp>

#include <functional>

#include "config.hpp"
#include "core/embedded_assets.hpp"
#include "origin_policy.hpp"
#include "turn_credentials.hpp"

namespace veltrun::server {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

class HttpRoutes {
 public:
  HttpRoutes(const Config& config, const AssetBundle& assets, const OriginPolicy& origins, const TurnTokens& tokens,
             std::function<bool(const TurnGrant&)> turn_allowed, std::function<std::string()> metrics_text);

  [[nodiscard]] HttpResponse handle(const HttpRequest& request) const;
  // The metrics listener: GET /metrics and /healthz, nothing else.
  [[nodiscard]] HttpResponse handle_metrics_port(const HttpRequest& request) const;

 private:
  [[nodiscard]] HttpResponse turn_credential(const HttpRequest& request) const;
  [[nodiscard]] HttpResponse metrics(const HttpRequest& request) const;
  [[nodiscard]] bool has_metrics_token(const HttpRequest& request) const;
  [[nodiscard]] HttpResponse asset(const HttpRequest& request) const;

  const Config& config_;
  const AssetBundle& assets_;
  const OriginPolicy& origins_;
  const TurnTokens& tokens_;
  std::function<bool(const TurnGrant&)> turn_allowed_;
  std::function<std::string()> metrics_text_;
  std::string page_policy_;  // the hosted UI's Content-Security-Policy
};

// A small text answer with the common headers.
HttpResponse text_response(const HttpRequest& request, boost::beast::http::status status, std::string body,
                           std::string_view content_type = "text/plain; charset=utf-8");

}  // namespace veltrun::server
