#include "server_process.hpp"

#include <gtest/gtest.h>

namespace veltrun::test {

ServerProcess::ServerProcess(const std::vector<std::string>& flags, const std::vector<std::string>& env) {
  std::vector<std::string> argv = {VELTRUN_SERVER_BINARY, "--port", "0", "--log-level", "warn"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  process_ = std::make_unique<ChildProcess>(argv, env);
  const auto line = process_->read_line();
  EXPECT_TRUE(line.has_value()) << "the server did not start";
  if (!line) return;
  const auto colon = line->rfind(':');
  EXPECT_NE(colon, std::string::npos) << *line;
  if (colon == std::string::npos) return;
  port_ = static_cast<std::uint16_t>(std::stoi(line->substr(colon + 1)));
}

}  // namespace veltrun::test
