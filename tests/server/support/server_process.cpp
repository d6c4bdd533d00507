/*
 * Runs the server binary as a child process on ports the kernel picks, and learns those ports from
 * the first lines it prints to stdout. Startup problems are reported with EXPECT and an early
 * return, so the object still exists and port_ stays 0. The destructor stops the child, prints its
 * log if the test failed and then removes the log file.
 */
#include "server_process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace veltrun::test {

namespace {

// A new, empty file for one server's log.
std::string new_log_file() {
  std::string path = (std::filesystem::temp_directory_path() / "veltrun-server-XXXXXX.log").string();
  // mkstemps fills in the X's in place and needs the suffix length: 4 for ".log".
  const int fd = mkstemps(path.data(), 4);
  if (fd < 0) throw std::runtime_error("cannot create a log file in " + path);
  close(fd);
  return path;
}

}  // namespace

ServerProcess::ServerProcess(const std::vector<std::string>& flags, const std::vector<std::string>& env)
    : log_path_(new_log_file()) {
  std::vector<std::string> argv = {VELTRUN_SERVER_BINARY, "--port",      "0",   "--metrics-listen",
                                   "127.0.0.1:0",         "--log-level", "warn"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  if (const char* level = std::getenv("VELTRUN_TEST_SERVER_LOG")) argv.insert(argv.end(), {"--log-level", level});
  process_ = std::make_unique<ChildProcess>(argv, env, log_path_);
  const auto line = process_->read_line();
  EXPECT_TRUE(line.has_value()) << "the server did not start:\n" << log();
  if (!line) return;
  const auto colon = line->rfind(':');
  EXPECT_NE(colon, std::string::npos) << *line;
  if (colon == std::string::npos) return;
  port_ = static_cast<std::uint16_t>(std::stoi(line->substr(colon + 1)));
  // Recognised only as two separate entries, "--metrics-listen" then "off"; otherwise read_line
  // waits for a second line.
  const auto off = std::find(flags.begin(), flags.end(), "--metrics-listen");
  if (off != flags.end() && off + 1 != flags.end() && off[1] == "off") return;
  // The second line: "veltrun-server metrics on http://127.0.0.1:<port>/metrics".
  const auto metrics = process_->read_line();
  EXPECT_TRUE(metrics.has_value()) << "no metrics listener:\n" << log();
  if (!metrics) return;
  const auto at = metrics->rfind(':');
  const auto slash = metrics->rfind('/');
  EXPECT_TRUE(at != std::string::npos && slash > at) << *metrics;
  if (at == std::string::npos || slash <= at) return;
  metrics_port_ = static_cast<std::uint16_t>(std::stoi(metrics->substr(at + 1, slash - at - 1)));
}

ServerProcess::~ServerProcess() {
  // Taken before the reset, which terminates the child itself and would hide that it had ended
  // earlier.
  const std::optional<int> ended = process_->exited();
  process_.reset();  // stops it, so its last lines are in the log too
  if (::testing::Test::HasFailure()) {
    std::cerr << "---- log of the server on port " << port_;
    if (ended) std::cerr << " (it had already ended, status " << *ended << ")";
    std::cerr << " ----\n" << log() << "---- end of the server's log ----\n";
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove(log_path_, ignored);
}

std::string ServerProcess::log() const {
  std::ifstream in(log_path_, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace veltrun::test
