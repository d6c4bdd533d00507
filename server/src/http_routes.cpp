/*
 * Turns one parsed HTTP request into one finished response and does no network I/O itself: the
 * caller writes the result. handle() answers for the public port and handle_metrics_port() for the
 * metrics listener; both cut the query off the target, refuse methods they do not serve and then
 * compare exact paths. On the public port an unmatched path falls through to the embedded assets.
 * Answers other than assets go through text_response(), which marks them uncacheable, while
 * asset() sets its own caching and page policy. Nothing is remembered between requests, but the
 * config, assets, origin policy and tokens are held by reference and must outlive the routes.
 */
#include "http_routes.hpp"

#include <sodium.h>

#include <chrono>

#include "core/content_security_policy.hpp"
#include "turn_credentials.hpp"

namespace veltrun::server {

namespace http = boost::beast::http;

namespace {
constexpr std::string_view kServerName = "veltrun-server";

void common_headers(HttpResponse& res) {
  res.set(http::field::server, kServerName);
  res.set("X-Content-Type-Options", "nosniff");
  // The UI holds the "accept connection" dialog: never let another site frame it.
  res.set("X-Frame-Options", "DENY");
  res.set("Content-Security-Policy", "frame-ancestors 'none'");
}

// The view points into the request, so it must not outlive it. "Bearer abc" gives "abc"; a missing
// header or another scheme gives an empty view, which callers treat as no token.
std::string_view bearer_of(const HttpRequest& request) {
  constexpr std::string_view kBearer = "Bearer ";
  const std::string_view authorization = request[http::field::authorization];
  return authorization.starts_with(kBearer) ? authorization.substr(kBearer.size()) : std::string_view();
}

std::string_view path_of(const HttpRequest& request) {
  std::string_view target = request.target();
  // "/healthz?x=1" becomes "/healthz"; without this, a query would make the exact path comparisons
  // fail.
  if (auto q = target.find_first_of("?#"); q != std::string_view::npos) target = target.substr(0, q);
  return target;
}
}  // namespace

HttpResponse text_response(const HttpRequest& request, http::status status, std::string body,
                           std::string_view content_type) {
  HttpResponse res{status, request.version()};
  common_headers(res);
  res.set(http::field::content_type, content_type);
  res.set(http::field::cache_control, "no-store");
  // HttpSession reads this flag back from the response to choose between reading the next request
  // and shutting down.
  res.keep_alive(request.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  // Must follow prepare_payload(): a HEAD answer keeps the Content-Length of the body that GET
  // would send, but carries no bytes.
  if (request.method() == http::verb::head) res.body().clear();
  return res;
}

HttpRoutes::HttpRoutes(const Config& config, const AssetBundle& assets, const OriginPolicy& origins,
                       const TurnTokens& tokens, std::function<bool(const TurnGrant&)> turn_allowed,
                       std::function<std::string()> metrics_text)
    : config_(config),
      assets_(assets),
      origins_(origins),
      tokens_(tokens),
      turn_allowed_(std::move(turn_allowed)),
      metrics_text_(std::move(metrics_text)),
      // The desktop app's policy with no endpoints of its own: the hosted page reaches only this
      // server (its WebSocket and the credential API) and STUN/TURN.
      page_policy_(content_security_policy(PolicyEndpoints{}) + "; frame-ancestors 'none'") {}

HttpResponse HttpRoutes::handle(const HttpRequest& request) const {
  const std::string_view path = path_of(request);
  const auto method = request.method();
  // The CORS preflight has to be answered before the method check below, which would refuse
  // OPTIONS with 405.
  if (path == "/api/turn-credential" && method == http::verb::options) {
    HttpResponse res = text_response(request, http::status::no_content, "");
    const std::string_view origin = request[http::field::origin];
    // A refused origin still gets the 204, only without these headers; the browser then blocks the
    // real request itself.
    if (origins_.allows_cors(origin, request[http::field::host])) {
      // The caller's own origin is echoed, so the answer differs by origin and Vary has to say so
      // to caches.
      res.set(http::field::access_control_allow_origin, origin);
      res.set(http::field::access_control_allow_methods, "GET, OPTIONS");
      res.set(http::field::access_control_allow_headers, "Authorization");
      res.set(http::field::access_control_max_age, "600");
      res.set(http::field::vary, "Origin");
    }
    return res;
  }
  if (method != http::verb::get && method != http::verb::head) {
    HttpResponse res = text_response(request, http::status::method_not_allowed, "method not allowed\n");
    res.set(http::field::allow, "GET, HEAD");
    return res;
  }
  if (path == "/api/turn-credential") return turn_credential(request);
  if (path == "/healthz") return text_response(request, http::status::ok, "ok\n");
  if (path == "/metrics") {
    // Device, session and refusal counts are for the operator: the metrics listener has them,
    // the public port only for the metrics token.
    if (!config_.metrics_token.empty() && has_metrics_token(request)) return metrics(request);
    // Without a configured token the path looks like any unknown one; the 401 below is left for a
    // missing or wrong token.
    if (config_.metrics_token.empty()) return text_response(request, http::status::not_found, "not found\n");
    HttpResponse res = text_response(request, http::status::unauthorized, "metrics token required\n");
    res.set(http::field::www_authenticate, "Bearer");
    return res;
  }
  // HttpSession takes real upgrade requests away before handle() is called, so only a plain GET or
  // HEAD for this path ends here.
  if (path == "/ws") return text_response(request, http::status::upgrade_required, "WebSocket upgrade required\n");
  return asset(request);
}

// No token is asked for here, unlike /metrics in handle(): whoever can connect to the metrics
// listener can read the numbers.
HttpResponse HttpRoutes::handle_metrics_port(const HttpRequest& request) const {
  const std::string_view path = path_of(request);
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    HttpResponse res = text_response(request, http::status::method_not_allowed, "method not allowed\n");
    res.set(http::field::allow, "GET, HEAD");
    return res;
  }
  if (path == "/metrics") return metrics(request);
  if (path == "/healthz") return text_response(request, http::status::ok, "ok\n");
  return text_response(request, http::status::not_found, "not found\n");
}

HttpResponse HttpRoutes::metrics(const HttpRequest& request) const {
  return text_response(request, http::status::ok, metrics_text_(), "text/plain; version=0.0.4; charset=utf-8");
}

// An empty configured token would equal the empty result of a request without one, so handle()
// tests for that before it calls this.
bool HttpRoutes::has_metrics_token(const HttpRequest& request) const {
  const std::string_view given = bearer_of(request);
  const std::string& token = config_.metrics_token;
  // The sizes must match first, because sodium_memcmp reads token.size() bytes from both sides.
  // Its running time does not depend on where the bytes differ, so timing does not show how much
  // of a guess was right.
  return given.size() == token.size() && sodium_memcmp(given.data(), token.data(), token.size()) == 0;
}

// A valid token is not enough: the callback must also still accept its grant. Both failures give
// the same 401, so the client cannot tell them apart.
HttpResponse HttpRoutes::turn_credential(const HttpRequest& request) const {
  // One reading of the clock serves both the token check and the answer, so the two cannot
  // disagree about the time.
  const auto now = std::chrono::system_clock::now();
  auto grant = tokens_.verify(bearer_of(request), now);
  if (grant && !turn_allowed_(*grant)) grant.reset();  // the session has ended (or runs elsewhere)
  HttpResponse res = grant ? text_response(request, http::status::ok, ice_servers_answer(config_, *grant, now).dump(),
                                           "application/json")
                           : text_response(request, http::status::unauthorized,
                                           R"({"error":"a running session's token is required"})", "application/json");
  if (!grant) res.set(http::field::www_authenticate, "Bearer");
  res.set(http::field::vary, "Origin");
  const std::string_view origin = request[http::field::origin];
  // Set on the 401 as well, since a page on an allowed origin could not read the error body
  // otherwise.
  if (origins_.allows_cors(origin, request[http::field::host])) {
    res.set(http::field::access_control_allow_origin, origin);
  }
  return res;
}

HttpResponse HttpRoutes::asset(const HttpRequest& request) const {
  const std::string_view path = path_of(request);
  const EmbeddedAsset* a = assets_.find(path);
  // A path containing ".." is refused even if the bundle has an entry for it.
  if (a == nullptr || path.find("..") != std::string_view::npos) {
    return text_response(request, http::status::not_found, "not found\n");
  }
  HttpResponse res{http::status::ok, request.version()};
  common_headers(res);
  // Replaces the short policy from common_headers(), so it must come after that call. The page
  // policy repeats frame-ancestors for this reason.
  res.set("Content-Security-Policy", page_policy_);
  res.set(http::field::content_type, a->content_type);
  // Built asset names carry a content hash; the entry pages must be re-read every time.
  res.set(http::field::cache_control,
          a->path.starts_with("/assets/") ? "public, max-age=31536000, immutable" : "no-cache");
  res.keep_alive(request.keep_alive());
  if (request.method() == http::verb::head) {
    // Gives HEAD the asset's length without copying its body into the response.
    res.content_length(a->body.size());
  } else {
    res.body().assign(a->body);
    res.prepare_payload();
  }
  return res;
}

}  // namespace veltrun::server
