#include "core/log_filter.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace veltrun::log {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Targets are Rust-style paths: identifiers joined by "::".
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

bool target_matches(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

}  // namespace

std::string_view level_name(Level level) {
  static constexpr std::array<std::string_view, 6> kNames = {"off", "error", "warning", "info", "debug", "trace"};
  return kNames[static_cast<std::size_t>(level)];
}

std::optional<Level> parse_level(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, Level>, 7> kLevels = {{{"off", Level::off},
                                                                                 {"error", Level::error},
                                                                                 {"warn", Level::warning},
                                                                                 {"warning", Level::warning},
                                                                                 {"info", Level::info},
                                                                                 {"debug", Level::debug},
                                                                                 {"trace", Level::trace}}};
  for (const auto& [name, level] : kLevels)
    if (iequals(name, text)) return level;
  return std::nullopt;
}

Filter Filter::parse(std::string_view spec, std::vector<std::string>* problems) {
  Filter f;
  std::optional<Level> bare;
  while (!spec.empty()) {
    const auto comma = spec.find(',');
    const std::string_view raw = trim(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (raw.empty()) continue;

    const auto eq = raw.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(raw)) {
        bare = level;
        continue;
      }
    } else {
      const auto target = trim(raw.substr(0, eq));
      const auto level = parse_level(trim(raw.substr(eq + 1)));
      if (valid_target(target) && level) {
        // A later directive for the same target replaces the earlier one.
        std::erase_if(f.directives_, [&](const Directive& d) { return d.target == target; });
        f.directives_.push_back({std::string(target), *level});
        continue;
      }
    }
    if (problems) problems->push_back("ignoring invalid log directive '" + std::string(raw) + "'");
  }
  if (bare) f.default_level_ = *bare;
  return f;
}

Level Filter::max_level(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_)
    if (target_matches(d.target, target) && (!best || d.target.size() > best->target.size())) best = &d;
  return best ? best->level : default_level_;
}

}  // namespace veltrun::log
