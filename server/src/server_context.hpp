#pragma once
// What every connection needs from the server; owned by Server, outlives every connection.

#include <boost/asio/ssl/context.hpp>

#include "client_address.hpp"
#include "address_slots.hpp"
#include "config.hpp"
#include "http_routes.hpp"
#include "metrics.hpp"
#include "origin_policy.hpp"
#include "signaling_hub.hpp"

namespace veltrun::server {

struct ServerContext {
  const Config& config;
  Metrics& metrics;
  SignalingHub& hub;
  const HttpRoutes& routes;
  const OriginPolicy& origins;
  const TrustedProxies& proxies;
  AddressSlots& addresses;    // connections and queued bytes per source address
  bool metrics_port = false;  // the metrics listener's: plain requests to handle_metrics_port() only
};

}  // namespace veltrun::server
