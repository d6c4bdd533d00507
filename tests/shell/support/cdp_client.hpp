#pragma once
// A small DevTools client for tests: lists the targets of a browser's debugging port and
// evaluates JavaScript in a page over its WebSocket. Synchronous; one page per client.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace veltrun::test {

struct CdpTarget {
  std::string id, type, url, title, ws_path;
};

// GET /json/list on 127.0.0.1:`port`; empty when nothing answers.
std::vector<CdpTarget> list_targets(std::uint16_t port);

class CdpPage {
 public:
  CdpPage(std::uint16_t port, const CdpTarget& target);
  ~CdpPage();
  CdpPage(const CdpPage&) = delete;
  CdpPage& operator=(const CdpPage&) = delete;

  // Sends a command and returns its whole answer ({"result": ...} or {"error": ...}).
  nlohmann::json call(const std::string& method, const nlohmann::json& params = nlohmann::json::object());
  // Evaluates `expression` (awaiting a promise) and returns its value; throws on an exception.
  nlohmann::json eval(const std::string& expression);
  // Evaluates and returns {"ok": value} or {"error": text} for a promise that may reject.
  nlohmann::json settle(const std::string& expression);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int next_id_ = 1;
};

}  // namespace veltrun::test
