#include "client_address.hpp"

namespace veltrun::server {

namespace ip = boost::asio::ip;

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// IPv4-mapped IPv6 addresses count as the IPv4 address they carry.
ip::address plain(ip::address a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

}  // namespace

std::string address_key(const ip::address& address, unsigned ipv6_prefix) {
  const auto a = plain(address);
  if (a.is_v4() || ipv6_prefix >= 128) return a.to_string();
  return ip::network_v6(a.to_v6(), static_cast<unsigned short>(ipv6_prefix)).canonical().to_string();
}

std::string address_key(const std::string& address, unsigned ipv6_prefix) {
  boost::system::error_code ec;
  const auto a = ip::make_address(address, ec);
  return ec ? address : address_key(a, ipv6_prefix);
}

Result<TrustedProxies> TrustedProxies::parse(const std::vector<std::string>& entries) {
  TrustedProxies out;
  for (const auto& entry : entries) {
    boost::system::error_code ec;
    const auto slash = entry.find('/');
    const auto address = ip::make_address(entry.substr(0, slash), ec);
    if (ec) return fail("not an address or network: " + entry);
    if (address.is_v4()) {
      const auto net = slash == std::string::npos ? ip::network_v4(address.to_v4(), 32)
                                                  : ip::make_network_v4(entry, ec);
      if (ec) return fail("not an address or network: " + entry);
      out.networks_.emplace_back(net.canonical());
    } else {
      const auto net = slash == std::string::npos ? ip::network_v6(address.to_v6(), 128)
                                                  : ip::make_network_v6(entry, ec);
      if (ec) return fail("not an address or network: " + entry);
      out.networks_.emplace_back(net.canonical());
    }
  }
  return out;
}

bool TrustedProxies::trusts(const ip::address& address) const {
  const auto a = plain(address);
  for (const auto& n : networks_) {
    if (const auto* v4 = std::get_if<ip::network_v4>(&n); v4 && a.is_v4()) {
      if (ip::network_v4(a.to_v4(), 32).is_subnet_of(*v4) || *v4 == ip::network_v4(a.to_v4(), 32)) return true;
    } else if (const auto* v6 = std::get_if<ip::network_v6>(&n); v6 && a.is_v6()) {
      if (ip::network_v6(a.to_v6(), 128).is_subnet_of(*v6) || *v6 == ip::network_v6(a.to_v6(), 128)) return true;
    }
  }
  return false;
}

std::string TrustedProxies::client_of(const std::string& peer, std::string_view forwarded_for) const {
  boost::system::error_code ec;
  const auto peer_address = ip::make_address(peer, ec);
  if (ec || !trusts(peer_address)) return peer;
  // Rightmost first: each trusted proxy appended the address it received the request from.
  while (!forwarded_for.empty()) {
    const auto comma = forwarded_for.rfind(',');
    const auto item = trim(comma == std::string_view::npos ? forwarded_for : forwarded_for.substr(comma + 1));
    forwarded_for = comma == std::string_view::npos ? std::string_view() : forwarded_for.substr(0, comma);
    const auto address = ip::make_address(std::string(item), ec);
    if (ec) return peer;  // unreadable: believe nothing further left
    if (!trusts(address)) return plain(address).to_string();
  }
  return peer;
}

}  // namespace veltrun::server
