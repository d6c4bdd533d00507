#pragma once
// The whole server: one event loop thread that runs every connection and the hub, plus the
// password hasher's workers. run() returns after SIGINT/SIGTERM or stop().
//
// Thread: construct and run() on one thread; stop() may be called from any thread.

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <optional>

#include "config.hpp"
#include "core/embedded_assets.hpp"
#include "core/result.hpp"
#include "http_routes.hpp"
#include "listener.hpp"
#include "metrics.hpp"
#include "origin_policy.hpp"
#include "password_hasher.hpp"
#include "server_context.hpp"
#include "signaling_hub.hpp"
#include "turn_credentials.hpp"

namespace veltrun::server {

class Server {
 public:
  // Binds the listening socket and loads the TLS files; the error text says what failed.
  static Result<std::unique_ptr<Server>> create(const Config& config, const AssetBundle& assets);

  Server(const Config& config, const AssetBundle& assets);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  [[nodiscard]] boost::asio::ip::tcp::endpoint local_endpoint() const { return listener_->local_endpoint(); }
  // The metrics listener's address, or nullopt without one.
  [[nodiscard]] std::optional<boost::asio::ip::tcp::endpoint> metrics_endpoint() const {
    if (!metrics_listener_) return std::nullopt;
    return metrics_listener_->local_endpoint();
  }
  [[nodiscard]] bool tls() const { return tls_.has_value(); }
  void run();
  void stop();

 private:
  Result<void> load_tls();
  Result<void> listen();

  const Config& config_;
  Metrics metrics_;
  AddressSlots addresses_;  // before the loop: connections its handlers still hold give slots back
  // Connections keep it and use it until they go, which may be after the hub (that holds the
  // registered ones) and the loop (whose pending handlers hold the others) are destroyed: it
  // outlives both. It only refers to the members below; a connection's destructor touches no
  // more than the metrics and the address slots above.
  ServerContext ctx_;
  ServerContext metrics_ctx_;  // the metrics listener's: the same parts, plain requests only
  boost::asio::io_context loop_{1};
  std::optional<boost::asio::ssl::context> tls_;
  OriginPolicy origins_;
  TrustedProxies proxies_;
  SecretKey cluster_key_;  // authenticates messages between nodes
  TurnTokens turn_tokens_;
  SignalingHub hub_;
  HttpRoutes routes_;
  PasswordHasher hasher_;  // after the hub: destroyed first, so no hash result reaches a dead hub
  std::shared_ptr<Listener> listener_;
  std::shared_ptr<Listener> metrics_listener_;  // null: --metrics-listen off
  boost::asio::signal_set signals_;
};

}  // namespace veltrun::server
