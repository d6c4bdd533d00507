#include "origin_policy.hpp"

#include <algorithm>
#include <cctype>

namespace veltrun::server {

namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}
}  // namespace

OriginPolicy::OriginPolicy(std::vector<std::string> allowed, bool tls) : own_scheme_(tls ? "https://" : "http://") {
  for (auto& a : allowed) {
    if (a == "*") any_ = true;
    allowed_.push_back(lower(a));
  }
}

bool OriginPolicy::allows(std::string_view origin, std::string_view host) const {
  if (origin.empty() || any_) return true;
  const std::string o = lower(origin);
  if (!host.empty() && o == own_scheme_ + lower(host)) return true;
  return std::find(allowed_.begin(), allowed_.end(), o) != allowed_.end();
}

}  // namespace veltrun::server
