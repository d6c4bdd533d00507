#pragma once
// The real veltrun-server, started for one test on a free loopback port. Its log (stderr) goes
// to a file of its own: `log()` reads it, and a failing test prints it when the server goes,
// with the exit status if the server had ended on its own. VELTRUN_TEST_SERVER_LOG (a level,
// e.g. "debug") raises the log level of every server a test starts.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace veltrun::test {

class ServerProcess {
 public:
  // Extra flags are appended to "--port 0 --metrics-listen 127.0.0.1:0 --log-level warn"; `env`
  // adds environment entries.
  explicit ServerProcess(const std::vector<std::string>& flags = {}, const std::vector<std::string>& env = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // The metrics listener's port; 0 when it was turned off.
  [[nodiscard]] std::uint16_t metrics_port() const { return metrics_port_; }
  [[nodiscard]] bool started() const { return port_ != 0; }
  ChildProcess& process() { return *process_; }
  // Everything the server has logged so far.
  [[nodiscard]] std::string log() const;
  // The exit status if the server has ended (crashed, or was killed by the test), else nullopt.
  [[nodiscard]] std::optional<int> exited() { return process_->exited(); }

 private:
  std::string log_path_;
  std::unique_ptr<ChildProcess> process_;
  std::uint16_t port_ = 0;
  std::uint16_t metrics_port_ = 0;
};

}  // namespace veltrun::test
