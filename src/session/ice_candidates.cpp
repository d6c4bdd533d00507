#include "session/ice_candidates.hpp"

#include <cstddef>

namespace veltrun {

std::optional<std::string> normalize_candidate_line(std::string_view line) {
  if (line.starts_with("a=")) line.remove_prefix(2);
  if (line.empty()) return std::nullopt;
  std::string out(line);
  if (!out.starts_with("candidate:")) out.insert(0, "candidate:");
  return out;
}

bool candidate_line_plausible(std::string_view line) {
  std::size_t fields = 0;
  bool in_field = false;
  for (char ch : line) {
    if (ch == ' ') {
      in_field = false;
    } else if (!in_field) {
      in_field = true;
      ++fields;
    }
  }
  return fields >= 8 && line.find(" typ ") != std::string_view::npos;
}

}  // namespace veltrun
