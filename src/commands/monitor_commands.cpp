#include "commands/monitor_commands.hpp"

#include <charconv>
#include <limits>

#include "commands/command_context.hpp"

namespace veltrun {
namespace {

// An unsigned decimal: optional leading '+', then digits only, no blanks, no overflow.
std::optional<std::size_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::size_t index_from_text(std::string_view text) {
  const auto first = text.find(':');
  if (first == std::string_view::npos) return 0;
  auto piece = text.substr(first + 1);
  if (const auto second = piece.find(':'); second != std::string_view::npos) piece = piece.substr(0, second);
  return parse_unsigned(piece).value_or(0);
}

}  // namespace

std::size_t monitor_index_from_target(const Json& target) {
  if (target.is_string()) return index_from_text(target.get_ref<const std::string&>());
  if (target.is_number_unsigned()) {
    const auto v = target.get<std::uint64_t>();
    return v <= std::numeric_limits<std::size_t>::max() ? static_cast<std::size_t>(v) : 0;
  }
  if (target.is_number_integer()) {
    const auto v = target.get<std::int64_t>();
    return v >= 0 ? static_cast<std::size_t>(v) : 0;
  }
  return 0;  // floats (fraction or exponent), booleans, null, arrays, objects
}

Json monitor_record(const Monitor& m) {
  Json j = Json::object();
  j["id"] = m.index;
  j["index"] = m.index;
  j["sourceId"] = m.source_id;
  j["name"] = m.name;
  j["width"] = m.width;
  j["height"] = m.height;
  j["isPrimary"] = m.primary;
  return j;
}

Json screen_source_record(const Monitor& m) { return {{"id", m.source_id}, {"name", m.name}, {"thumbnail", ""}}; }

void register_monitor_commands(CommandDispatcher& dispatcher, const CommandContext& context) {
  auto monitors = context.monitors;
  auto state = context.state;

  dispatcher.add_ui("get_monitors", {}, [monitors](const Json&) -> CommandResult {
    Json out = Json::array();
    for (const auto& m : list_monitors_or_empty(*monitors)) out.push_back(monitor_record(m));
    return out;
  });

  dispatcher.add_ui("get_screen_sources", {}, [monitors](const Json&) -> CommandResult {
    Json out = Json::array();
    for (const auto& m : list_monitors_or_empty(*monitors)) out.push_back(screen_source_record(m));
    return out;
  });

  dispatcher.add_ui("switch_monitor", {{"target", ArgType::any}}, [monitors, state](const Json& args) -> CommandResult {
    const auto list = list_monitors_or_empty(*monitors);
    const std::size_t i = monitor_index_from_target(args.at("target"));
    if (i >= list.size()) return Json(nullptr);
    state->monitor_index->store(i);
    return Json{{"sourceId", list[i].source_id}, {"name", list[i].name}, {"index", i}};
  });
}

}  // namespace veltrun
