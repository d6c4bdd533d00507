#pragma once
// Process-wide logging: lines on stderr with time stamp, level and target, filtered per target
// by the VELTRUN_LOG directives (see log_filter.hpp); colour from VELTRUN_LOG_STYLE
// ("always", "never", else only on a terminal). Thread-safe; usable before init (errors only).

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/log_filter.hpp"
#include "core/result.hpp"

namespace veltrun::log {

inline constexpr std::string_view kLib = "veltrun_lib";
inline constexpr std::string_view kCapture = "veltrun_lib::capture";
inline constexpr std::string_view kEncoder = "veltrun_lib::encoder";
inline constexpr std::string_view kInput = "veltrun_lib::input";
inline constexpr std::string_view kWebrtc = "veltrun_lib::webrtc_session";
inline constexpr std::string_view kAdaptive = "veltrun_lib::adaptive";

inline constexpr const char* kFilterVariable = "VELTRUN_LOG";
inline constexpr const char* kStyleVariable = "VELTRUN_LOG_STYLE";

// Installs the logger from the two environment variables. Invalid directives are reported on
// stderr and skipped. Fails when a logger was installed before (at most once per process).
Result<void> init_from_env();
Result<void> init(std::string_view filter_spec, std::string_view style);

[[nodiscard]] bool enabled(std::string_view target, Level level);
void write(std::string_view target, Level level, std::string_view message);

// Tests: replaces the filter and mirrors every written line to `observer` (nullptr stops it).
using Observer = std::function<void(Level, std::string_view target, std::string_view message)>;
void configure_for_tests(std::string_view filter_spec, Observer observer);

template <class... A>
void emit(std::string_view target, Level level, fmt::format_string<A...> f, A&&... args) {
  if (enabled(target, level)) write(target, level, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  emit(target, Level::error, f, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  emit(target, Level::warning, f, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  emit(target, Level::info, f, std::forward<A>(args)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  emit(target, Level::debug, f, std::forward<A>(args)...);
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  emit(target, Level::trace, f, std::forward<A>(args)...);
}

}  // namespace veltrun::log
