#pragma once
// Copied-file lists as desktops exchange them in text: "text/uri-list" and the file managers'
// "x-special/gnome-copied-files". Pure.

#include <string>
#include <string_view>
#include <vector>

namespace veltrun::shell {

// The local paths of such a list, in order.
std::vector<std::string> file_paths_of(std::string_view list);

// "file:///a%20b" for "/a b": every byte outside the unreserved set and "/" is escaped.
std::string file_uri(const std::string& path);

}  // namespace veltrun::shell
