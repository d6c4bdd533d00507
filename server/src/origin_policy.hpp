#pragma once
// Which browser origins may open the signaling socket and read the credential API.
// Requests without an Origin header (native clients, tools) carry no browser context and pass.
// Thread-safe (immutable after construction).

#include <string>
#include <string_view>
#include <vector>

namespace veltrun::server {

class OriginPolicy {
 public:
  OriginPolicy(std::vector<std::string> allowed, bool tls);

  // `origin` is the request's Origin header (empty when absent), `host` its Host header.
  // The server's own origin, scheme + "://" + host, is always allowed: the UI it serves uses it.
  [[nodiscard]] bool allows(std::string_view origin, std::string_view host) const;
  // Whether the request carried an origin that the credential answer may be shared with.
  [[nodiscard]] bool allows_cors(std::string_view origin, std::string_view host) const {
    return !origin.empty() && allows(origin, host);
  }

 private:
  std::vector<std::string> allowed_;
  bool any_ = false;
  std::string own_scheme_;
};

}  // namespace veltrun::server
