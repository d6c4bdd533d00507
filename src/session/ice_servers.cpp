#include "session/ice_servers.hpp"

#include <curl/curl.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/json.hpp"
#include "core/log.hpp"

#ifndef VELTRUN_TURN_CREDENTIAL_URL
#error "VELTRUN_TURN_CREDENTIAL_URL is set by src/session/CMakeLists.txt"
#endif
#ifndef VELTRUN_STUN_FALLBACK_URL
#error "VELTRUN_STUN_FALLBACK_URL is set by src/session/CMakeLists.txt"
#endif

namespace veltrun {
namespace {

// A service answer is a few hundred bytes; anything this large is not one.
constexpr std::size_t kMaxBody = 256 * 1024;

struct CurlEasyCleanup {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlPtr = std::unique_ptr<CURL, CurlEasyCleanup>;

struct HttpOutcome {
  bool delivered = false;  // a response arrived (any status)
  std::string error;       // when not delivered: why
  bool body_too_large = false;
  std::string body;
};

struct Transfer {
  std::string body;
  bool too_large = false;
  std::stop_token stop;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->body.size() + n > kMaxBody) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->body.append(data, n);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Blocking GET on the calling thread; aborts early when `stop` is requested.
HttpOutcome http_get(const IceServiceConfig& config, std::stop_token stop) {
  init_curl_once();
  HttpOutcome out;
  CurlPtr curl(curl_easy_init());
  if (!curl) {
    out.error = "could not create the HTTP client";
    return out;
  }
  Transfer transfer;
  transfer.stop = std::move(stop);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, config.endpoint.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // required with threads
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(config.timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  if (!config.token.empty()) {
    headers.reset(curl_slist_append(nullptr, ("Authorization: Bearer " + config.token).c_str()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  }
  const CURLcode rc = curl_easy_perform(c);
  if (transfer.too_large) {
    out.delivered = true;
    out.body_too_large = true;
    return out;
  }
  if (rc != CURLE_OK) {
    out.error = curl_easy_strerror(rc);
    return out;
  }
  out.delivered = true;
  out.body = std::move(transfer.body);
  return out;
}

std::string json_string_or_empty(const Json& object, const char* key) {
  const auto it = object.find(key);
  return (it != object.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

bool unreserved(unsigned char ch) {
  return std::isalnum(ch) != 0 || ch == '-' || ch == '.' || ch == '_' || ch == '~';
}

struct ParsedUrl {
  std::string scheme;  // stun, stuns, turn, turns
  std::string host;    // IPv6 addresses keep their brackets
  std::string port;    // may be empty
  std::string query;   // "transport=udp|tcp" or empty
};

bool valid_port(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char ch : port) {
    if (ch < '0' || ch > '9') return false;
    value = value * 10 + static_cast<unsigned>(ch - '0');
  }
  return value >= 1 && value <= 65535;
}

bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.back() != ']' || host.size() < 3) return false;
    for (char ch : host.substr(1, host.size() - 2))
      if (std::isxdigit(static_cast<unsigned char>(ch)) == 0 && ch != ':' && ch != '.') return false;
    return true;
  }
  for (char ch : host)
    if (std::isalnum(static_cast<unsigned char>(ch)) == 0 && ch != '-' && ch != '.' && ch != '_') return false;
  return true;
}

// RFC 7064/7065 URLs ("turn:host:3478?transport=udp"); a "//" after the scheme is tolerated.
std::optional<ParsedUrl> parse_ice_url(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  ParsedUrl out;
  for (char ch : url.substr(0, colon)) out.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (out.scheme != "stun" && out.scheme != "stuns" && out.scheme != "turn" && out.scheme != "turns")
    return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) rest.remove_prefix(2);
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    out.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
    const bool turn = out.scheme.starts_with("turn");
    if (!turn || (out.query != "transport=udp" && out.query != "transport=tcp")) return std::nullopt;
  }
  std::string_view host = rest;
  std::string_view port;
  if (rest.starts_with("[")) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, close + 1);
    const auto after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      if (!valid_port(port)) return std::nullopt;
    }
  } else if (const auto c = rest.find(':'); c != std::string_view::npos) {
    host = rest.substr(0, c);
    port = rest.substr(c + 1);
    if (!valid_port(port)) return std::nullopt;
  }
  if (!valid_host(host)) return std::nullopt;
  out.host = std::string(host);
  out.port = std::string(port);
  return out;
}

std::string url_scheme(std::string_view url) {
  return std::string(url.substr(0, url.find(':'))) + ":…";
}

std::string host_port(const ParsedUrl& url) {
  return url.port.empty() ? url.host : url.host + ":" + url.port;
}

}  // namespace

IceServiceConfig default_ice_service() {
  return IceServiceConfig{VELTRUN_TURN_CREDENTIAL_URL, std::chrono::milliseconds(5000), {}};
}

void TurnTokenHolder::set(std::string token) {
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
}

std::string TurnTokenHolder::get() const {
  std::lock_guard lock(mutex_);
  return token_;
}

std::vector<IceServer> fallback_ice_servers() {
  return {IceServer{{VELTRUN_STUN_FALLBACK_URL}, {}, {}}};
}

Result<std::optional<std::vector<IceServer>>> parse_ice_servers(std::string_view body) {
  Json doc;
  try {
    doc = Json::parse(body);
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
  if (!doc.is_object()) return std::optional<std::vector<IceServer>>();
  const auto list = doc.find("iceServers");
  if (list == doc.end() || !list->is_array()) return std::optional<std::vector<IceServer>>();

  std::vector<IceServer> servers;
  for (const Json& element : *list) {
    if (!element.is_object()) continue;
    const auto urls = element.find("urls");
    if (urls == element.end()) continue;
    IceServer server;
    if (urls->is_string()) {
      server.urls.push_back(urls->get<std::string>());
    } else if (urls->is_array()) {
      for (const Json& url : *urls)
        if (url.is_string()) server.urls.push_back(url.get<std::string>());
    } else {
      continue;
    }
    server.username = json_string_or_empty(element, "username");
    server.credential = json_string_or_empty(element, "credential");
    servers.push_back(std::move(server));
  }
  if (servers.empty()) return std::optional<std::vector<IceServer>>();
  return std::optional<std::vector<IceServer>>(std::move(servers));
}

boost::asio::awaitable<std::vector<IceServer>> fetch_ice_servers(IceServiceConfig config) {
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, HttpOutcome)>;
  auto executor = co_await boost::asio::this_coro::executor;
  auto done = std::make_shared<Channel>(executor, 1);
  // The request blocks, so it runs on its own thread; if this coroutine is destroyed first, the
  // jthread asks the transfer to stop and joins it.
  std::jthread worker([done, config](std::stop_token stop) {
    done->try_send(boost::system::error_code{}, http_get(config, std::move(stop)));
  });
  HttpOutcome outcome = co_await done->async_receive(boost::asio::use_awaitable);
  worker.join();

  if (!outcome.delivered) {
    log::warn(log::kWebrtc, "[ice] fetch failed: {}", outcome.error);
    co_return fallback_ice_servers();
  }
  if (outcome.body_too_large) {
    log::warn(log::kWebrtc, "[ice] parse failed: response body larger than {} bytes", kMaxBody);
    co_return fallback_ice_servers();
  }
  auto parsed = parse_ice_servers(outcome.body);
  if (!parsed) {
    log::warn(log::kWebrtc, "[ice] parse failed: {}", parsed.error());
    co_return fallback_ice_servers();
  }
  if (!parsed->has_value()) co_return fallback_ice_servers();
  log::debug(log::kWebrtc, "[ice] {} ICE server entries from the service", (*parsed)->size());
  co_return std::move(**parsed);
}

std::string uri_escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (unreserved(byte)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

Result<StackIceServers> to_stack_ice_servers(const std::vector<IceServer>& servers) {
  StackIceServers out;
  for (const IceServer& server : servers) {
    for (const std::string& text : server.urls) {
      const auto url = parse_ice_url(text);
      // A URL with user info might carry a password: it is not repeated in the error.
      if (!url) return fail("invalid ICE server URL: " + (text.find('@') == std::string::npos ? text : url_scheme(text)));
      if (url->scheme.starts_with("stun")) {
        if (!out.stun) out.stun = url->scheme + "://" + host_port(*url);
        continue;
      }
      if (server.username.empty() || server.credential.empty())
        return fail("ICE server " + text + " needs a username and a credential");
      std::string stack = url->scheme + "://" + uri_escape(server.username) + ":" + uri_escape(server.credential) +
                          "@" + host_port(*url);
      if (!url->query.empty()) stack += "?" + url->query;
      out.turn.push_back(std::move(stack));
    }
  }
  return out;
}

}  // namespace veltrun
