#include "core/log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace veltrun::log {
namespace {

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::error: return spdlog::level::err;
    case Level::warning: return spdlog::level::warn;
    case Level::info: return spdlog::level::info;
    case Level::debug: return spdlog::level::debug;
    case Level::trace: return spdlog::level::trace;
    case Level::off: break;
  }
  return spdlog::level::off;
}

spdlog::color_mode color_mode(std::string_view style) {
  if (style == "always") return spdlog::color_mode::always;
  if (style == "never") return spdlog::color_mode::never;
  return spdlog::color_mode::automatic;
}

// The logging facility's state: one logger serves the whole process.
class Backend {
 public:
  static Backend& get() {
    static Backend backend;
    return backend;
  }

  Result<void> install(std::string_view filter_spec, std::string_view style) {
    std::unique_lock lock(mutex_);
    if (installed_) return fail("a logger has already been installed for this process");
    installed_ = true;
    std::vector<std::string> problems;
    filter_ = Filter::parse(filter_spec, &problems);
    for (const auto& p : problems) std::cerr << "warning: " << p << '\n';
    logger_ = make_logger(style);
    return {};
  }

  void configure_for_tests(std::string_view filter_spec, Observer observer) {
    std::unique_lock lock(mutex_);
    filter_ = Filter::parse(filter_spec);
    observer_ = std::move(observer);
  }

  bool enabled(std::string_view target, Level level) {
    std::shared_lock lock(mutex_);
    return filter_.enabled(target, level);
  }

  void write(std::string_view target, Level level, std::string_view message) {
    std::shared_lock lock(mutex_);
    logger_->log(to_spdlog(level), "{}: {}", target, message);
    if (observer_) observer_(level, target, message);
  }

 private:
  Backend() : filter_(Filter::parse("")), logger_(make_logger("")) {}

  static std::shared_ptr<spdlog::logger> make_logger(std::string_view style) {
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(color_mode(style));
    auto logger = std::make_shared<spdlog::logger>("veltrun", std::move(sink));
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%-7l%$ %v", spdlog::pattern_time_type::utc);
    logger->set_level(spdlog::level::trace);  // filtering happens per target, above
    logger->flush_on(spdlog::level::trace);
    return logger;
  }

  std::shared_mutex mutex_;
  bool installed_ = false;
  Filter filter_;
  std::shared_ptr<spdlog::logger> logger_;
  Observer observer_;
};

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read once at start-up
  return v ? v : "";
}

}  // namespace

Result<void> init(std::string_view filter_spec, std::string_view style) {
  return Backend::get().install(filter_spec, style);
}

Result<void> init_from_env() { return init(env_or_empty(kFilterVariable), env_or_empty(kStyleVariable)); }

bool enabled(std::string_view target, Level level) { return Backend::get().enabled(target, level); }

void write(std::string_view target, Level level, std::string_view message) {
  Backend::get().write(target, level, message);
}

void configure_for_tests(std::string_view filter_spec, Observer observer) {
  Backend::get().configure_for_tests(filter_spec, std::move(observer));
}

}  // namespace veltrun::log
