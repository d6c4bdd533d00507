#pragma once
// A blocking WebSocket client for tests, on Boost.Beast, over ws:// or wss:// on loopback.
// Every wait has a generous limit so a broken server fails the test instead of hanging it.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace veltrun::test {

using nlohmann::json;

struct ConnectOptions {
  std::string origin;                       // Origin header; none when empty
  std::string local_address = "127.0.0.1";  // source address (any of 127.0.0.0/8; IPv6: connects to ::1)
  boost::asio::ssl::context* tls = nullptr; // wss:// when set
  std::string forwarded_for;                // X-Forwarded-For, as a proxy would add it ('\n': another header line)
};

inline ConnectOptions from_address(std::string address) {
  ConnectOptions o;
  o.local_address = std::move(address);
  return o;
}
inline ConnectOptions with_origin(std::string origin) {
  ConnectOptions o;
  o.origin = std::move(origin);
  return o;
}
inline ConnectOptions over_tls(boost::asio::ssl::context& tls) {
  ConnectOptions o;
  o.tls = &tls;
  return o;
}

class WsClient {
 public:
  // Connects and upgrades to /ws. On a refused upgrade, `status` holds the HTTP status.
  static std::unique_ptr<WsClient> connect(std::uint16_t port, const ConnectOptions& options = {},
                                           int* status = nullptr);
  ~WsClient();

  void send(const json& msg);
  void send_text(const std::string& text);
  void send_binary(const std::string& bytes);
  // One text message split into frames of at most frame_bytes (continuation frames).
  void send_fragmented(const std::string& text, std::size_t frame_bytes);
  // The next message; nullopt when the connection ended or nothing came in time.
  std::optional<json> recv(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Reads until the connection ends; returns the close code received (0 when none).
  std::optional<int> wait_closed(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Reads raw bytes from the socket underneath until it ends, so pings go unanswered.
  bool wait_dropped_without_pong(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Closes the TCP connection without a close handshake.
  void drop();
  // Writes bytes as they are under the WebSocket (hand-made frames, see masked_frame).
  void send_raw(const std::string& bytes);

  // Registers and expects "register_ok".
  json register_device(const std::string& id, const std::string& key, const std::string& password = "",
                       const std::string& hostname = "Linux PC", const std::string& platform = "Linux x86_64");

 private:
  using Plain = boost::beast::websocket::stream<boost::beast::tcp_stream>;
  using Secure = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;
  explicit WsClient(boost::asio::ssl::context* tls);
  template <class F>
  auto with_ws(F&& f);
  bool run_until(const bool& done, std::chrono::milliseconds limit);

  boost::asio::io_context io_;
  std::variant<std::unique_ptr<Plain>, std::unique_ptr<Secure>> ws_;
  boost::beast::flat_buffer buffer_;
};

// One client frame made by hand: `first` is the first byte (FIN, RSV bits, opcode); `declared`
// replaces the payload's length in the header; `masked` false leaves the mask out.
std::string masked_frame(std::uint8_t first, const std::string& payload, bool masked = true,
                         std::optional<std::uint64_t> declared = std::nullopt);

// A TCP connection from `local_address` to the server on loopback (::1 from an IPv6 address).
boost::asio::ip::tcp::socket connect_socket(boost::asio::io_context& io, std::uint16_t port,
                                            const std::string& local_address);

// Sends `request` as it is on a new plain connection and returns everything read until the
// server closes or `until` has been read (empty: read to the end).
std::string raw_exchange(std::uint16_t port, const std::string& request, const std::string& until = "");

// One HTTP/1.1 GET (or other method) on loopback; returns the response.
// `token`: sent as "Authorization: Bearer <token>" when not empty.
boost::beast::http::response<boost::beast::http::string_body> http_request(
    std::uint16_t port, const std::string& target, const std::string& origin = "",
    boost::beast::http::verb method = boost::beast::http::verb::get, boost::asio::ssl::context* tls = nullptr,
    const std::string& token = "");

// GET /api/turn-credential with a token, as registered devices ask for it.
inline boost::beast::http::response<boost::beast::http::string_body> turn_credential(
    std::uint16_t port, const std::string& token, const std::string& origin = "") {
  return http_request(port, "/api/turn-credential", origin, boost::beast::http::verb::get, nullptr, token);
}

// A device key as clients make them: 32 random bytes, hex.
std::string new_device_key();

}  // namespace veltrun::test
