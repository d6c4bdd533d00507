#pragma once
// The real veltrun-server, started for one test on a free loopback port.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace veltrun::test {

class ServerProcess {
 public:
  // Extra flags are appended to "--port 0 --log-level warn"; `env` adds environment entries.
  explicit ServerProcess(const std::vector<std::string>& flags = {}, const std::vector<std::string>& env = {});

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] bool started() const { return port_ != 0; }
  ChildProcess& process() { return *process_; }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::uint16_t port_ = 0;
};

}  // namespace veltrun::test
