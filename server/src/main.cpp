// veltrun-server: the signaling server. See --help.

#include <sodium.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <sys/resource.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "config.hpp"
#include "core/embedded_assets.hpp"
#include "server.hpp"

namespace {

// Logs go to stderr because stdout carries the address lines that scripts read.
void setup_logging(const std::string& level) {
  auto logger = spdlog::stderr_color_mt("veltrun-server");
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%e %^%l%$ %v");
  logger->set_level(spdlog::level::from_str(level));
  spdlog::set_default_logger(logger);
}

// Every connection is a descriptor: use all the process may have.
void raise_open_file_limit(std::size_t max_connections) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur < limit.rlim_max) {
    // A process may raise its soft limit up to the hard one without extra privileges.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  // Keeps a margin of 64 descriptors: --max-connections 1000 needs 1064, so a limit of 1024 warns.
  // Startup goes on either way.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < max_connections + 64) {
    spdlog::warn("open-file limit {} is below --max-connections {}; connections beyond it are refused",
                 static_cast<unsigned long long>(limit.rlim_cur), max_connections);
  }
}

}  // namespace

// Exits with 2 for a bad configuration, 1 when startup fails, and 0 after showing a text or when
// run() returns.
int main(int argc, char** argv) {
  using namespace veltrun::server;
  auto parsed = parse_config(std::vector<std::string>(argv + 1, argv + argc), read_config_env());
  if (!parsed) {
    std::cerr << "veltrun-server: " << parsed.error() << '\n';
    return 2;
  }
  if (auto* show = std::get_if<ShowText>(&*parsed)) {
    std::cout << show->text;
    return 0;
  }
  // Refers into parsed, which is declared before the server and so is destroyed after it.
  const Config& config = std::get<Config>(*parsed);
  setup_logging(config.log_level);
  raise_open_file_limit(config.max_connections);
  // Must come before other libsodium use. A repeated call returns 1, so only a negative result is
  // a failure.
  if (sodium_init() < 0) {
    spdlog::error("libsodium failed to initialise");
    return 1;
  }
  auto server = Server::create(config, veltrun::ui_assets());
  if (!server) {
    spdlog::error("{}", server.error());
    return 1;
  }
  // Asked of the server rather than taken from the config, so that port 0 shows up as the real
  // port.
  const auto at = (*server)->local_endpoint();
  const char* scheme = (*server)->tls() ? "https" : "http";
  // The first line on stdout names the bound address; tests and scripts read it (--port 0).
  std::printf("veltrun-server listening on %s://%s:%u\n", scheme, at.address().to_string().c_str(),
              static_cast<unsigned>(at.port()));
  if (const auto metrics = (*server)->metrics_endpoint()) {
    // The second line, when there is a metrics listener.
    std::printf("veltrun-server metrics on http://%s:%u/metrics\n", metrics->address().to_string().c_str(),
                static_cast<unsigned>(metrics->port()));
  }
  // Stdout is fully buffered when it is a pipe; without the flush, a waiting script would see
  // nothing while run() blocks.
  std::fflush(stdout);
  spdlog::info("listening on {}://{}:{} (TURN {}, {} STUN URL(s))", scheme, at.address().to_string(), at.port(),
               config.turn_urls.empty() ? "off" : "on", config.stun_urls.size());
  (*server)->run();
  return 0;
}
