#pragma once
// ICE candidate lines as they travel between the two ends: "candidate:" foundation component
// transport priority address port "typ" type ..., with or without an "a=" attribute prefix.

#include <optional>
#include <string>
#include <string_view>

namespace veltrun {

// The line in the form both ends take ("candidate:..."); nullopt for an empty line (the end of
// the candidates, which is neither sent nor added).
std::optional<std::string> normalize_candidate_line(std::string_view line);

// At least the eight fields up to the type, and the "typ" keyword.
bool candidate_line_plausible(std::string_view line);

}  // namespace veltrun
