#include "shell/uri_list.hpp"

#include <cctype>
#include <cstring>

namespace veltrun::shell {

std::vector<std::string> file_paths_of(std::string_view list) {
  std::vector<std::string> paths;
  while (!list.empty()) {
    const auto end = list.find('\n');
    std::string_view line = list.substr(0, end);
    list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with("file://")) continue;  // comments, "copy"/"cut", other schemes
    line.remove_prefix(7);
    if (const auto slash = line.find('/'); slash != 0) {  // "file://host/path": this machine only
      if (slash == std::string_view::npos || line.substr(0, slash) != "localhost") continue;
      line.remove_prefix(slash);
    }
    std::string path;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '%' && i + 2 < line.size() && std::isxdigit(static_cast<unsigned char>(line[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(line[i + 2]))) {
        path.push_back(static_cast<char>(std::stoi(std::string(line.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
      } else {
        path.push_back(line[i]);
      }
    }
    if (path.find('\0') == std::string::npos) paths.push_back(std::move(path));
  }
  return paths;
}

std::string file_uri(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || std::strchr("/-._~", c)) {
      uri.push_back(c);
    } else {
      uri.push_back('%');
      uri.push_back(kHex[u >> 4U]);
      uri.push_back(kHex[u & 15U]);
    }
  }
  return uri;
}

}  // namespace veltrun::shell
