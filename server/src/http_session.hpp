#pragma once
// One accepted TCP connection while it speaks HTTP: serves plain requests (keep-alive) and hands
// the stream to a WebSocketSession on an allowed upgrade to "/ws".
//
// Thread: the event loop only. Lifetime: shared; kept alive by its pending operation. Requests
// are small (headers 8 KiB, bodies 4 KiB). The whole HTTP phase has one deadline
// (Config::http_timeout, from accept): a client that keeps sending requests does not renew it.
// The connection holds its address's HTTP slot (none from a trusted proxy) from accept on.

#include <algorithm>
#include <chrono>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/range/iterator_range.hpp>

#include <spdlog/spdlog.h>

#include <memory>
#include <optional>
#include <string>

#include "server_context.hpp"
#include "websocket_session.hpp"
#include "ws_handshake.hpp"

namespace veltrun::server {

template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Stream&& stream, std::string ip, ServerContext& ctx, ConnectionToken token,
              std::optional<AddressSlot> slot)
      : stream_(std::move(stream)), ip_(std::move(ip)), ctx_(ctx), token_(std::move(token)), slot_(std::move(slot)) {}

  void run() {
    deadline_ = std::chrono::steady_clock::now() + ctx_.config.http_timeout;
    boost::beast::get_lowest_layer(stream_).expires_at(deadline_);
    if constexpr (kTls) {
      stream_.async_handshake(boost::asio::ssl::stream_base::server,
                              boost::beast::bind_front_handler(&HttpSession::on_handshake, this->shared_from_this()));
    } else {
      do_read();
    }
  }

 private:
  static constexpr bool kTls = !std::is_same_v<Stream, boost::beast::tcp_stream>;
  // How long a kept-alive socket may wait for (and read) its next request.
  static constexpr std::chrono::seconds kKeepAliveIdle{5};

  void on_handshake(boost::beast::error_code ec) {
    if (ec) return log_failure(ec, "TLS handshake");  // not TLS, or a scanner: dropped
    do_read();
  }

  void do_read() {
    parser_.emplace();
    parser_->header_limit(8 * 1024);
    parser_->body_limit(4 * 1024);
    boost::beast::http::async_read(stream_, buffer_, *parser_,
                                   boost::beast::bind_front_handler(&HttpSession::on_read, this->shared_from_this()));
  }

  void on_read(boost::beast::error_code ec, std::size_t) {
    namespace http = boost::beast::http;
    if (ec == http::error::end_of_stream) return shutdown();
    if (ec) return log_failure(ec, "read");  // timeout, reset or a request over the limits: dropped
    auto& request = parser_->get();
    if (ctx_.metrics_port) return write(ctx_.routes.handle_metrics_port(request));
    if (boost::beast::websocket::is_upgrade(request)) return upgrade(parser_->release());
    write(ctx_.routes.handle(request));
  }

  void upgrade(const HttpRequest& request) {
    namespace http = boost::beast::http;
    std::string_view target = request.target();
    if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
    if (target != "/ws") return write(text_response(request, http::status::not_found, "not found\n"));
    if (!ctx_.origins.allows(request[http::field::origin], request[http::field::host])) {
      spdlog::warn("WebSocket from origin {} refused ({})", std::string(request[http::field::origin]), ip_);
      ctx_.metrics.refuse("origin");
      auto res = text_response(request, http::status::forbidden, "origin not allowed\n");
      res.keep_alive(false);
      return write(std::move(res));
    }
    switch (ws::check_upgrade(request[http::field::sec_websocket_version], request[http::field::sec_websocket_key])) {
      case ws::UpgradeCheck::kOk:
        break;
      case ws::UpgradeCheck::kBadRequest: {
        auto res = text_response(request, http::status::bad_request, "bad WebSocket key\n");
        res.keep_alive(false);
        return write(std::move(res));
      }
      case ws::UpgradeCheck::kUnsupportedVersion: {
        auto res = text_response(request, http::status::upgrade_required, "WebSocket version 13 required\n");
        res.set(http::field::sec_websocket_version, "13");
        res.keep_alive(false);
        return write(std::move(res));
      }
    }
    // Behind a trusted proxy the client is the one its X-Forwarded-For names. Several header
    // lines read as one list in their order: the proxy's own entry is the last either way.
    std::string forwarded;
    for (const auto& field : boost::make_iterator_range(request.equal_range("X-Forwarded-For"))) {
      if (!forwarded.empty()) forwarded += ',';
      forwarded.append(field.value());
    }
    ip_ = ctx_.proxies.client_of(ip_, forwarded);
    // A direct client's HTTP slot becomes a WebSocket slot; a proxied one takes its slot now.
    bool taken = false;
    if (slot_) {
      taken = slot_->upgrade();
    } else {
      slot_ = ctx_.addresses.take(address_key(ip_, ctx_.config.ipv6_prefix));
      taken = slot_.has_value();
    }
    if (!taken) {
      spdlog::warn("WebSocket from {} refused: too many connections from this address", ip_);
      ctx_.metrics.refuse("address_limit");
      auto res = text_response(request, http::status::too_many_requests, "too many connections from this address\n");
      res.keep_alive(false);
      return write(std::move(res));
    }
    const auto accept = ws::accept_key(request[http::field::sec_websocket_key]).value_or(std::string());
    // What the client sent after its request already belongs to the WebSocket.
    std::string early = boost::beast::buffers_to_string(buffer_.data());
    // A plain connection drops the HTTP stream's timers: a WebSocket times itself, and every idle
    // connection would otherwise carry them.
    if constexpr (kTls) {
      std::make_shared<WebSocketSession<Stream>>(std::move(stream_), std::move(ip_), ctx_, std::move(token_),
                                                 std::move(*slot_))
          ->run(request.version(), accept, std::move(early));
    } else {
      std::make_shared<WebSocketSession<boost::asio::ip::tcp::socket>>(stream_.release_socket(), std::move(ip_), ctx_,
                                                                       std::move(token_), std::move(*slot_))
          ->run(request.version(), accept, std::move(early));
    }
  }

  // The connection is dropped after a failed operation; noted at debug level only (clients and
  // scanners go away all the time).
  void log_failure(boost::beast::error_code ec, const char* what) const {
    spdlog::debug("http {}: {} failed: {} ({}:{})", ip_, what, ec.message(), ec.category().name(), ec.value());
  }

  void write(HttpResponse response) {
    auto res = std::make_shared<HttpResponse>(std::move(response));
    boost::beast::http::async_write(stream_, *res,
                                    [self = this->shared_from_this(), res](boost::beast::error_code ec, std::size_t) {
                                      self->on_write(ec, res->keep_alive());
                                    });
  }

  void on_write(boost::beast::error_code ec, bool keep_alive) {
    if (ec) return log_failure(ec, "write");
    if (!keep_alive) return shutdown();
    // A kept-alive socket that asks nothing more soon gives its address's slot back: browsers keep
    // a few idle ones open per page, and an address's sockets that have not upgraded are capped.
    const auto idle_until = std::chrono::steady_clock::now() + kKeepAliveIdle;
    boost::beast::get_lowest_layer(stream_).expires_at(std::min(deadline_, idle_until));
    do_read();
  }

  void shutdown() {
    if constexpr (kTls) {
      boost::beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
      stream_.async_shutdown([self = this->shared_from_this()](boost::beast::error_code) {});
    } else {
      boost::beast::error_code ignored;
      stream_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    }
  }

  Stream stream_;
  std::string ip_;
  ServerContext& ctx_;
  ConnectionToken token_;
  std::optional<AddressSlot> slot_;
  std::chrono::steady_clock::time_point deadline_{};  // the end of the HTTP phase (Config::http_timeout)
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
};

}  // namespace veltrun::server
