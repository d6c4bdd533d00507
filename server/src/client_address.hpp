#pragma once
// The address a client connects from. Behind a reverse proxy or load balancer every connection
// comes from the proxy; when the proxy is listed as trusted, its X-Forwarded-For header names the
// client instead. Headers from any other address are ignored: a client cannot pick its own.
// Stateless after construction; thread-safe.
//
// Limits per address use address_key(): an IPv6 client usually holds a whole network (a /64 at
// least) and picks any address in it, so there the network is what counts.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace veltrun::server {

// The key under which per-address limits count a client: an IPv4 address itself (also when
// IPv4-mapped), an IPv6 address's network of `ipv6_prefix` bits ("2001:db8:1:2::/64"). Text
// that is no address is returned as it is.
[[nodiscard]] std::string address_key(const boost::asio::ip::address& address, unsigned ipv6_prefix);
[[nodiscard]] std::string address_key(const std::string& address, unsigned ipv6_prefix);

class TrustedProxies {
 public:
  // Addresses or networks ("10.0.0.5", "10.0.0.0/24", "fd00::/8"); the error names a bad one.
  static Result<TrustedProxies> parse(const std::vector<std::string>& entries);
  TrustedProxies() = default;

  [[nodiscard]] bool empty() const { return networks_.empty(); }
  [[nodiscard]] bool trusts(const boost::asio::ip::address& address) const;

  // The client's address: `peer` itself unless it is trusted and `forwarded_for` (the header's
  // value, possibly empty) names one. The list is read from the right, skipping trusted proxies,
  // so a client's own entries on the left are never believed.
  [[nodiscard]] std::string client_of(const std::string& peer, std::string_view forwarded_for) const;

 private:
  std::vector<std::variant<boost::asio::ip::network_v4, boost::asio::ip::network_v6>> networks_;
};

}  // namespace veltrun::server
