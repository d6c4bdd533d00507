// The TURN-credential answer, the fallback, the conversion to webrtcbin's URLs, and the request
// itself against a local HTTP server.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "session/ice_servers.hpp"
#include "session_test_support.hpp"

namespace veltrun::test {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;

TEST(IceServers, ParsesTheServiceAnswer) {
  struct Case {
    std::string body;
    std::optional<std::vector<IceServer>> expected;  // nullopt: fallback
  };
  const std::vector<Case> cases = {
      {R"({"iceServers":[]})", std::nullopt},
      {R"({"ttl":600})", std::nullopt},
      {R"({"iceServers":{}})", std::nullopt},
      {R"([1,2])", std::nullopt},
      {R"({"iceServers":[{"urls":[]}]})", std::vector<IceServer>{{{}, "", ""}}},
      {R"({"iceServers":[{"urls":"stun:a:3478"},{"username":"u","credential":"c"}]})",
       std::vector<IceServer>{{{"stun:a:3478"}, "", ""}}},
      {R"({"iceServers":[{"urls":["turn:a:3478",5,"turn:a:3478?transport=tcp",null],"username":"u","credential":7}]})",
       std::vector<IceServer>{{{"turn:a:3478", "turn:a:3478?transport=tcp"}, "u", ""}}},
      {R"({"iceServers":[5,{"urls":1},{"urls":"stun:b"},{"urls":["turn:c"],"username":"1:x","credential":"p+/="}]})",
       std::vector<IceServer>{{{"stun:b"}, "", ""}, {{"turn:c"}, "1:x", "p+/="}}},
  };
  for (const Case& c : cases) {
    auto parsed = parse_ice_servers(c.body);
    ASSERT_TRUE(parsed) << c.body;
    EXPECT_EQ(*parsed, c.expected) << c.body;
  }
  EXPECT_FALSE(parse_ice_servers("<html>502</html>"));
  EXPECT_FALSE(parse_ice_servers(""));
}

TEST(IceServers, FallbackIsOneStunServerOnPort19302) {
  const auto fallback = fallback_ice_servers();
  ASSERT_EQ(fallback.size(), 1U);
  ASSERT_EQ(fallback[0].urls.size(), 1U);
  EXPECT_TRUE(fallback[0].urls[0].starts_with("stun:"));
  EXPECT_TRUE(fallback[0].urls[0].ends_with(":19302"));
  EXPECT_TRUE(fallback[0].username.empty() && fallback[0].credential.empty());
  EXPECT_TRUE(to_stack_ice_servers(fallback));
}

TEST(IceServers, ConvertsToStackUrlsWithEscapedCredentials) {
  auto stack = to_stack_ice_servers({
      {{"stun:stun.example.test:3478", "stun:second:1"}, "", ""},
      {{"turn:127.0.0.1:3478?transport=udp", "turns:[::1]:5349"}, "1700000000:123456789", "a+b/c=d@e%f"},
  });
  ASSERT_TRUE(stack) << stack.error();
  EXPECT_EQ(stack->stun, "stun://stun.example.test:3478");
  ASSERT_EQ(stack->turn.size(), 2U);
  EXPECT_EQ(stack->turn[0], "turn://1700000000%3A123456789:a%2Bb%2Fc%3Dd%40e%25f@127.0.0.1:3478?transport=udp");
  EXPECT_EQ(stack->turn[1], "turns://1700000000%3A123456789:a%2Bb%2Fc%3Dd%40e%25f@[::1]:5349");

  EXPECT_TRUE(to_stack_ice_servers({{{}, "", ""}}));  // an entry without URLs adds nothing
  for (const IceServer& bad : std::vector<IceServer>{
           {{"http://a"}, "", ""},
           {{"stun:"}, "", ""},
           {{"stun:a:99999"}, "", ""},
           {{"stun:a b"}, "", ""},
           {{"stun:a?transport=udp"}, "", ""},
           {{"turn:a:3478"}, "", ""},
           {{"turn:a:3478"}, "user", ""},
           {{"turn:a:3478?transport=sctp"}, "u", "p"},
       }) {
    auto converted = to_stack_ice_servers({bad});
    EXPECT_FALSE(converted) << bad.urls[0];
  }
}

// A one-shot HTTP server on loopback: answers every request with a fixed response, or never.
class HttpStub {
 public:
  explicit HttpStub(std::string response, bool stall = false)
      : response_(std::move(response)), stall_(stall), acceptor_(io_, tcp::endpoint(tcp::v4(), 0)) {
    thread_ = std::jthread([this] { serve(); });
  }
  ~HttpStub() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    io_.stop();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/api/turn-credential";
  }
  std::string request() const {
    std::lock_guard lock(mutex_);
    return request_;
  }

 private:
  void serve() {
    boost::system::error_code ec;
    tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    if (ec) return;
    boost::asio::streambuf buffer;
    boost::asio::read_until(socket, buffer, "\r\n\r\n", ec);
    {
      std::lock_guard lock(mutex_);
      request_.assign(boost::asio::buffers_begin(buffer.data()), boost::asio::buffers_end(buffer.data()));
    }
    if (stall_) {
      std::array<char, 1> one{};
      socket.read_some(boost::asio::buffer(one), ec);  // until the client gives up
      return;
    }
    boost::asio::write(socket, boost::asio::buffer(response_), ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }

  std::string response_;
  bool stall_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  mutable std::mutex mutex_;
  std::string request_;
  std::jthread thread_;
};

std::string http_response(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

class IceFetch : public testing::Test {
 protected:
  std::vector<IceServer> fetch(const std::string& url, std::chrono::milliseconds timeout = 3000ms) {
    return run_on(pool_, fetch_ice_servers(IceServiceConfig{url, timeout, {}}));
  }
  LogCapture logs_;
  boost::asio::thread_pool pool_{1};
};

TEST_F(IceFetch, UsesTheAnswerWhateverTheStatus) {
  const std::string body =
      R"({"iceServers":[{"urls":["turn:127.0.0.1:3478"],"username":"1:abc","credential":"s3cr3t+x"}],"ttl":600})";
  HttpStub server(http_response(500, body));
  const auto servers = fetch(server.url());
  ASSERT_EQ(servers.size(), 1U);
  EXPECT_EQ(servers[0].credential, "s3cr3t+x");
  EXPECT_TRUE(server.request().starts_with("GET /api/turn-credential HTTP/1.1\r\n")) << server.request();
  for (const std::string& line : logs_.lines()) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
}

TEST_F(IceFetch, SendsTheSignalingServersTokenAndNeverLogsIt) {
  HttpStub server(http_response(200, R"({"iceServers":[{"urls":"stun:127.0.0.1:3478"}]})"));
  const auto servers = run_on(pool_, fetch_ice_servers(IceServiceConfig{server.url(), 3000ms, "123456789.99.tok3n"}));
  ASSERT_EQ(servers.size(), 1U);
  EXPECT_NE(server.request().find("\r\nAuthorization: Bearer 123456789.99.tok3n\r\n"), std::string::npos)
      << server.request();
  for (const std::string& line : logs_.lines()) EXPECT_EQ(line.find("tok3n"), std::string::npos) << line;
}

TEST_F(IceFetch, FallsBackWhenTheBodyIsNotJson) {
  HttpStub server(http_response(502, "<html>Bad Gateway</html>"));
  EXPECT_EQ(fetch(server.url()), fallback_ice_servers());
  EXPECT_TRUE(logs_.contains("[ice] parse failed: "));
}

TEST_F(IceFetch, FallsBackSilentlyWithoutUsableEntries) {
  HttpStub server(http_response(200, R"({"error":"nope"})"));
  EXPECT_EQ(fetch(server.url()), fallback_ice_servers());
  EXPECT_FALSE(logs_.contains("[ice]"));
}

TEST_F(IceFetch, FallsBackWhenNothingAnswers) {
  std::uint16_t port = 0;
  {
    boost::asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(tcp::v4(), 0));
    port = probe.local_endpoint().port();
  }  // closed again: nothing listens there now
  EXPECT_EQ(fetch("http://127.0.0.1:" + std::to_string(port) + "/api/turn-credential"), fallback_ice_servers());
  EXPECT_TRUE(logs_.contains("[ice] fetch failed: "));
}

TEST_F(IceFetch, GivesUpAfterTheTimeLimit) {
  HttpStub server("", /*stall=*/true);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch(server.url(), 300ms), fallback_ice_servers());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(logs_.contains("[ice] fetch failed: "));
}

}  // namespace
}  // namespace veltrun::test
