// HTTP GET through WinHTTP against a one-shot server on 127.0.0.1 in this process.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/http_get.hpp"

namespace veltrun {
namespace {

// Accepts one connection, keeps the request text, answers with `response` (or holds the
// connection open without answering when `response` is empty, until stopped).
class OneShotServer {
 public:
  explicit OneShotServer(std::string response) : response_(std::move(response)) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    int length = sizeof(address);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    listen(listener_, 1);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneShotServer() {
    stopped_ = true;
    closesocket(listener_);
    if (thread_.joinable()) thread_.join();
    WSACleanup();
  }
  OneShotServer(const OneShotServer&) = delete;
  OneShotServer& operator=(const OneShotServer&) = delete;

  [[nodiscard]] std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  [[nodiscard]] const std::string& request() const { return request_; }

 private:
  void serve() {
    SOCKET client = accept(listener_, nullptr, nullptr);
    if (client == INVALID_SOCKET) return;
    char buffer[4096];
    while (request_.find("\r\n\r\n") == std::string::npos) {
      const int got = recv(client, buffer, sizeof(buffer), 0);
      if (got <= 0) break;
      request_.append(buffer, static_cast<std::size_t>(got));
    }
    if (!response_.empty()) {
      send(client, response_.data(), static_cast<int>(response_.size()), 0);
    } else {
      while (!stopped_) Sleep(10);
    }
    shutdown(client, SD_BOTH);
    closesocket(client);
  }

  std::string response_;
  SOCKET listener_ = INVALID_SOCKET;
  unsigned short port_ = 0;
  std::string request_;  // written by the server thread before it answers
  std::atomic<bool> stopped_{false};
  std::thread thread_;
};

std::string response(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TEST(WindowsHttpGet, DeliversTheBodyAndSendsTheBearerToken) {
  OneShotServer server(response("200 OK", R"({"iceServers":[],"ttl":600})"));
  const auto out = http_get({server.url("/api/turn-credential?x=1"), "secret-token"});
  ASSERT_TRUE(out.delivered) << out.error;
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, R"({"iceServers":[],"ttl":600})");
  EXPECT_EQ(server.request().rfind("GET /api/turn-credential?x=1 HTTP/1.1\r\n", 0), 0u) << server.request();
  EXPECT_NE(server.request().find("Authorization: Bearer secret-token\r\n"), std::string::npos);
}

TEST(WindowsHttpGet, AnErrorStatusIsStillADeliveredResponse) {
  OneShotServer server(response("503 Service Unavailable", "busy"));
  const auto out = http_get({server.url("/"), ""});
  ASSERT_TRUE(out.delivered) << out.error;
  EXPECT_EQ(out.status, 503);
  EXPECT_EQ(server.request().find("Authorization"), std::string::npos);
}

TEST(WindowsHttpGet, ABodyOverTheLimitIsNotKept) {
  OneShotServer server(response("200 OK", std::string(5000, 'x')));
  HttpGetRequest request{server.url("/"), ""};
  request.max_body = 1000;
  const auto out = http_get(request);
  EXPECT_TRUE(out.body_too_large);
  EXPECT_TRUE(out.body.empty());
}

TEST(WindowsHttpGet, RefusedConnectionsAndOtherSchemesAreErrors) {
  for (const char* url : {"http://127.0.0.1:1/", "ftp://127.0.0.1/x", "not a url"}) {
    SCOPED_TRACE(url);
    const auto out = http_get({url, ""});
    EXPECT_FALSE(out.delivered);
    EXPECT_FALSE(out.error.empty());
  }
}

TEST(WindowsHttpGet, AStopRequestedBeforehandSendsNothing) {
  std::stop_source stop;
  stop.request_stop();
  const auto out = http_get({"http://127.0.0.1:1/", ""}, stop.get_token());
  EXPECT_FALSE(out.delivered);
  EXPECT_EQ(out.error, "stopped");
}

}  // namespace
}  // namespace veltrun
