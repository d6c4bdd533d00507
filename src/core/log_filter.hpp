#pragma once
// The log filter: a comma-separated list of directives, each a level ("info") or
// target=level ("veltrun_lib::capture=debug"). A target matches itself and its sub-targets
// ("a" matches "a::b", not "ab"); the longest matching target wins; a bare level applies to
// everything no target directive matches. Pure logic, no I/O.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrun::log {

// Ordered so that a larger value lets more through; `off` lets nothing through.
enum class Level { off = 0, error, warning, info, debug, trace };

std::string_view level_name(Level level);
std::optional<Level> parse_level(std::string_view text);  // case-insensitive; "warn" == "warning"

class Filter {
 public:
  // Parses a filter text. Directives that cannot be parsed are skipped; a description of each
  // is appended to `problems`. No valid directive at all means errors only.
  static Filter parse(std::string_view spec, std::vector<std::string>* problems = nullptr);

  // The most verbose level enabled for `target`.
  [[nodiscard]] Level max_level(std::string_view target) const;
  [[nodiscard]] bool enabled(std::string_view target, Level level) const {
    return level != Level::off && level <= max_level(target);
  }

 private:
  struct Directive {
    std::string target;  // empty for a bare level
    Level level;
  };
  std::vector<Directive> directives_;
  Level default_level_ = Level::error;
};

}  // namespace veltrun::log
