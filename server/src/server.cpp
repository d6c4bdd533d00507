#include "server.hpp"

#include <boost/asio/ip/address.hpp>

#include <spdlog/spdlog.h>

#include <csignal>

namespace veltrun::server {

namespace asio = boost::asio;

Server::Server(const Config& config, const AssetBundle& assets)
    : config_(config),
      addresses_({config.max_connections_per_address, config.max_http_per_address, config.max_queued_bytes_per_address,
                  config.max_queued_bytes},
                 metrics_),
      ctx_{config, metrics_, hub_, routes_, origins_, proxies_, addresses_},  // binds to members made below
      metrics_ctx_{config, metrics_, hub_, routes_, origins_, proxies_, addresses_, /*metrics_port=*/true},
      origins_(config.allowed_origins, !config.tls_cert_file.empty()),
      proxies_(TrustedProxies::parse(config.trusted_proxies).value()),  // checked by parse_config
      cluster_key_(derive_key(config.cluster_secret, "veltrun cluster messages")),
      // Nodes of a cluster accept each other's tokens; a single node's last only as long as it runs.
      turn_tokens_(
          config.cluster_secret.empty() ? random_key() : derive_key(config.cluster_secret, "veltrun turn tokens"),
          config.turn_token_ttl),
      hub_(config, loop_.get_executor(), hasher_, metrics_, turn_tokens_, cluster_key_),
      routes_(
          config, assets, origins_, turn_tokens_, [this](const TurnGrant& grant) { return hub_.turn_allowed(grant); },
          [this] { return render_metrics(metrics_, hub_.gauges(), hub_.cluster_gauges()); }),
      hasher_(loop_.get_executor(), {config.hash_workers, config.max_pending_hashes, config.hash_jobs_per_address}),
      signals_(loop_, SIGINT, SIGTERM) {}

Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::create(const Config& config, const AssetBundle& assets) {
  auto server = std::make_unique<Server>(config, assets);
  if (auto r = server->load_tls(); !r) return fail(r.error());
  if (auto r = server->hub_.open_state(); !r) return fail(r.error());
  if (auto r = server->listen(); !r) return fail(r.error());
  return server;
}

Result<void> Server::load_tls() {
  if (config_.tls_cert_file.empty()) return {};
  tls_.emplace(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  tls_->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1,
                    ec);
  if (tls_->use_certificate_chain_file(config_.tls_cert_file, ec); ec)
    return fail("cannot load the TLS certificate " + config_.tls_cert_file + ": " + ec.message());
  if (tls_->use_private_key_file(config_.tls_key_file, asio::ssl::context::pem, ec); ec)
    return fail("cannot load the TLS key " + config_.tls_key_file + ": " + ec.message());
  return {};
}

Result<void> Server::listen() {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(config_.host, ec);
  if (ec) return fail("not an IP address: " + config_.host);
  auto listener = Listener::open(loop_, {address, config_.port}, ctx_, tls_ ? &*tls_ : nullptr);
  if (!listener) return fail(listener.error());
  listener_ = std::move(*listener);
  if (config_.metrics_host.empty()) return {};
  const auto metrics_address = asio::ip::make_address(config_.metrics_host, ec);
  if (ec) return fail("--metrics-listen: not an IP address: " + config_.metrics_host);
  auto metrics = Listener::open(loop_, {metrics_address, config_.metrics_port}, metrics_ctx_, nullptr);
  if (!metrics) return fail(metrics.error() + " (the metrics listener, --metrics-listen)");
  metrics_listener_ = std::move(*metrics);
  return {};
}

void Server::run() {
  signals_.async_wait([this](boost::system::error_code ec, int) {
    if (!ec) stop();
  });
  listener_->start();
  if (metrics_listener_) metrics_listener_->start();
  loop_.run();
}

void Server::stop() {
  asio::post(loop_, [this] {
    spdlog::info("shutting down");
    listener_->stop();
    if (metrics_listener_) metrics_listener_->stop();
    loop_.stop();
  });
}

}  // namespace veltrun::server
