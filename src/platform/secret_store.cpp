#include "platform/secret_store.hpp"

#include <algorithm>

namespace veltrun {

bool valid_secret_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.find_first_not_of('.') == std::string_view::npos) return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

}  // namespace veltrun
