/*
 * Finds an asset by binary search, which needs the bundle sorted by path; "/index.html?v=2#top" is
 * cut to "/index.html" first.
 */
#include "core/embedded_assets.hpp"

#include <algorithm>

namespace veltrun {

const EmbeddedAsset* AssetBundle::find(std::string_view url_path) const {
  if (auto cut = url_path.find_first_of("?#"); cut != std::string_view::npos) url_path = url_path.substr(0, cut);
  if (url_path.empty() || url_path == "/") url_path = "/index.html";
  auto it = std::lower_bound(assets_.begin(), assets_.end(), url_path,
                             [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  // lower_bound may stop at the next greater path, so equality is checked.
  return (it != assets_.end() && it->path == url_path) ? &*it : nullptr;
}

}  // namespace veltrun
