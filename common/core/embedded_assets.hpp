#pragma once
// Files built into an executable at build time (see tools/embed_gen.cpp).

#include <span>
#include <string_view>

namespace veltrun {

struct EmbeddedAsset {
  std::string_view path;          // "/index.html", "/assets/index-abc.js"
  std::string_view content_type;  // e.g. "text/html; charset=utf-8"
  std::string_view body;
};

// A read-only, sorted set of assets; lives for the whole process.
class AssetBundle {
 public:
  explicit AssetBundle(std::span<const EmbeddedAsset> assets) : assets_(assets) {}

  // Looks up a URL path; "/" and "" mean "/index.html". Query and fragment are ignored.
  // Returns nullptr when there is no such asset.
  [[nodiscard]] const EmbeddedAsset* find(std::string_view url_path) const;
  [[nodiscard]] std::span<const EmbeddedAsset> all() const { return assets_; }

 private:
  std::span<const EmbeddedAsset> assets_;
};

// The built web UI (ui/), generated at build time.
const AssetBundle& ui_assets();

}  // namespace veltrun
