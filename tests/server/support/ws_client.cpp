/*
 * Gives tests a blocking WebSocket client, plus one-shot HTTP and raw TCP exchanges, against a
 * server on loopback. Connecting, handshakes and writes are synchronous; WebSocket reads are
 * started asynchronously and driven by run_until, which puts a time limit on them. with_ws hides
 * whether the stream is plain or TLS, so most methods are written once for both. Write errors are
 * dropped, and a broken connection shows up in the next read instead.
 */
#include "ws_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

#include <random>
#include <stdexcept>

namespace veltrun::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {
constexpr auto kIoLimit = std::chrono::seconds(20);

}  // namespace

tcp::socket connect_socket(asio::io_context& io, std::uint16_t port, const std::string& local_address) {
  const auto local = asio::ip::make_address(local_address);
  tcp::socket socket(io);
  socket.open(local.is_v6() ? tcp::v6() : tcp::v4());
  socket.bind(tcp::endpoint(local, 0));
  socket.connect(tcp::endpoint(asio::ip::make_address(local.is_v6() ? "::1" : "127.0.0.1"), port));
  return socket;
}

WsClient::WsClient(asio::ssl::context* tls) {
  if (tls != nullptr) {
    ws_ = std::make_unique<Secure>(io_, *tls);
  } else {
    ws_ = std::make_unique<Plain>(io_);
  }
}

// io_ is declared before ws_, so the stream is destroyed before the context it runs on.
WsClient::~WsClient() = default;

// The callable is compiled for both stream types and must return the same type for each.
template <class F>
auto WsClient::with_ws(F&& f) {
  return std::visit([&](auto& ws) { return f(*ws); }, ws_);
}

// `done` refers to a local of the caller that the read's completion handler sets. The restart is
// needed because a context that ran out of work stays stopped, and would run nothing for the next
// read.
bool WsClient::run_until(const bool& done, std::chrono::milliseconds limit) {
  io_.restart();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    io_.run_one_until(deadline);
  }
  // On timeout the read is cancelled, then run until its handler has fired. Returning sooner would
  // leave a pending handler with references to the caller's dead locals. The result is still
  // false, although `done` is now true.
  if (!done) {
    with_ws([](auto& ws) {
      beast::error_code ignored;
      beast::get_lowest_layer(ws).socket().cancel(ignored);
    });
    io_.restart();
    while (!done) io_.run_one();
    return false;
  }
  return true;
}

// Only a failed WebSocket upgrade gives nullptr; a failed TCP connect or TLS handshake throws.
std::unique_ptr<WsClient> WsClient::connect(std::uint16_t port, const ConnectOptions& options, int* status) {
  std::unique_ptr<WsClient> client(new WsClient(options.tls));
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const bool ok = client->with_ws([&](auto& ws) {
    beast::get_lowest_layer(ws).socket() = connect_socket(client->io_, port, options.local_address);
    if constexpr (std::is_same_v<std::decay_t<decltype(ws)>, Secure>) {
      ws.next_layer().handshake(asio::ssl::stream_base::client);
    }
    // Beast calls the decorator while building the upgrade request, so it must be set before the
    // handshake.
    ws.set_option(websocket::stream_base::decorator(
        [origin = options.origin, forwarded = options.forwarded_for](websocket::request_type& req) {
          if (!origin.empty()) req.set(http::field::origin, origin);
          // One header line per '\n'-separated part.
          for (std::size_t at = 0; at < forwarded.size();) {
            const auto end = std::min(forwarded.find('\n', at), forwarded.size());
            req.insert("X-Forwarded-For", forwarded.substr(at, end - at));
            at = end + 1;
          }
        }));
    // Raises Beast's 16 MiB default to 64 MiB; a longer message makes the read fail.
    ws.read_message_max(64 << 20);
    websocket::response_type res;
    beast::error_code ec;
    ws.handshake(res, host, "/ws", ec);
    // Written on success too, when it is 101.
    if (status != nullptr) *status = static_cast<int>(res.result_int());
    return !ec;
  });
  if (!ok) return nullptr;
  return client;
}

void WsClient::send(const json& msg) { send_text(msg.dump()); }

void WsClient::send_text(const std::string& text) {
  with_ws([&](auto& ws) {
    ws.text(true);
    beast::error_code ec;
    ws.write(asio::buffer(text), ec);
  });
}

void WsClient::send_binary(const std::string& bytes) {
  with_ws([&](auto& ws) {
    ws.binary(true);
    beast::error_code ec;
    ws.write(asio::buffer(bytes), ec);
  });
}

void WsClient::send_fragmented(const std::string& text, std::size_t frame_bytes) {
  with_ws([&](auto& ws) {
    ws.text(true);
    beast::error_code ec;
    // Ten bytes in frames of 4 go out as 4, 4 and 2, with FIN only on the last. Empty text sends
    // nothing, and frame_bytes must be at least 1 for `at` to advance.
    for (std::size_t at = 0; at < text.size() && !ec; at += frame_bytes) {
      const std::size_t n = std::min(frame_bytes, text.size() - at);
      ws.write_some(at + n == text.size(), asio::buffer(text.data() + at, n), ec);
    }
  });
}

std::optional<json> WsClient::recv(std::chrono::milliseconds limit) {
  bool done = false;
  beast::error_code result;
  // Beast appends to the buffer, so the previous message has to go first.
  buffer_.consume(buffer_.size());
  with_ws([&](auto& ws) {
    ws.async_read(buffer_, [&](beast::error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
  });
  if (!run_until(done, limit) || result) return std::nullopt;
  // Text that is not JSON yields a discarded json value rather than nullopt or an exception.
  return json::parse(beast::buffers_to_string(buffer_.data()), nullptr, false);
}

// Messages that arrive meanwhile are thrown away, and each one starts the limit afresh.
std::optional<int> WsClient::wait_closed(std::chrono::milliseconds limit) {
  for (;;) {
    bool done = false;
    beast::error_code result;
    buffer_.consume(buffer_.size());
    with_ws([&](auto& ws) {
      ws.async_read(buffer_, [&](beast::error_code ec, std::size_t) {
        result = ec;
        done = true;
      });
    });
    if (!run_until(done, limit)) return std::nullopt;
    if (result) return with_ws([](auto& ws) { return static_cast<int>(ws.reason().code); });
  }
}

bool WsClient::wait_dropped_without_pong(std::chrono::milliseconds limit) {
  return with_ws([&](auto& ws) {
    auto& socket = beast::get_lowest_layer(ws).socket();
    std::array<char, 4096> raw{};
    for (;;) {
      bool done = false;
      beast::error_code result;
      // Reading below Beast means ping frames are never parsed, so no pong is sent. Any bytes
      // received restart the limit.
      socket.async_read_some(asio::buffer(raw), [&](beast::error_code ec, std::size_t) {
        result = ec;
        done = true;
      });
      if (!run_until(done, limit)) return false;
      if (result) return true;
    }
  });
}

void WsClient::drop() {
  with_ws([](auto& ws) {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  });
}

void WsClient::send_raw(const std::string& bytes) {
  with_ws([&](auto& ws) {
    beast::error_code ec;
    // Over TLS the bytes still pass through the encryption layer; only the WebSocket framing is
    // bypassed.
    if constexpr (std::is_same_v<std::decay_t<decltype(ws)>, Secure>) {
      asio::write(ws.next_layer(), asio::buffer(bytes), ec);
    } else {
      asio::write(beast::get_lowest_layer(ws).socket(), asio::buffer(bytes), ec);
    }
  });
}

json WsClient::register_device(const std::string& id, const std::string& key, const std::string& password,
                               const std::string& hostname, const std::string& platform) {
  send({{"type", "register"},
        {"id", id},
        {"password", password},
        {"hostname", hostname},
        {"platform", platform},
        {"deviceKey", key}});
  auto reply = recv();
  EXPECT_TRUE(reply.has_value()) << "no answer to register";
  if (!reply) return json();
  EXPECT_EQ((*reply)["type"], "register_ok") << reply->dump();
  return *reply;
}

http::response<http::string_body> http_request(std::uint16_t port, const std::string& target,
                                               const std::string& origin, http::verb method, asio::ssl::context* tls,
                                               const std::string& token) {
  asio::io_context io;
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  if (!origin.empty()) req.set(http::field::origin, origin);
  if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
  // For a POST with this empty body, Beast adds "Content-Length: 0".
  req.prepare_payload();
  http::response<http::string_body> res;
  beast::flat_buffer buffer;
  if (tls != nullptr) {
    beast::ssl_stream<beast::tcp_stream> stream(io, *tls);
    beast::get_lowest_layer(stream).socket() = connect_socket(io, port, "127.0.0.1");
    stream.handshake(asio::ssl::stream_base::client);
    http::write(stream, req);
    http::read(stream, buffer, res);
  } else {
    beast::tcp_stream stream(connect_socket(io, port, "127.0.0.1"));
    http::write(stream, req);
    http::read(stream, buffer, res);
  }
  return res;
}

std::string masked_frame(std::uint8_t first, const std::string& payload, bool masked,
                         std::optional<std::uint64_t> declared) {
  // `declared` changes only the header; the payload is still written whole. A length of 300 gives
  // 0xFE when masked, then 0x01 0x2C; from 65536 on, the length takes eight bytes.
  const std::uint64_t length = declared.value_or(payload.size());
  std::string out(1, static_cast<char>(first));
  const int mask_bit = masked ? 0x80 : 0;
  if (length < 126) {
    out.push_back(static_cast<char>(mask_bit | static_cast<int>(length)));
  } else if (length <= 0xFFFF) {
    out.push_back(static_cast<char>(mask_bit | 126));
    for (int i = 1; i >= 0; --i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  }
  // A fixed mask keeps frames repeatable: '{' (0x7B) XOR 0x3C goes out as 0x47.
  const std::array<char, 4> mask = {'\x3c', '\x5a', '\x7e', '\x11'};
  if (masked) out.append(mask.data(), mask.size());
  for (std::size_t i = 0; i < payload.size(); ++i) {
    out.push_back(masked ? static_cast<char>(payload[i] ^ mask[i % 4]) : payload[i]);
  }
  return out;
}

std::string raw_exchange(std::uint16_t port, const std::string& request, const std::string& until) {
  asio::io_context io;
  tcp::socket socket = connect_socket(io, port, "127.0.0.1");
  asio::write(socket, asio::buffer(request));
  std::string got;
  std::array<char, 4096> chunk{};
  // One deadline covers the whole exchange, not each read.
  const auto deadline = std::chrono::steady_clock::now() + kIoLimit;
  while (std::chrono::steady_clock::now() < deadline && (until.empty() || got.find(until) == std::string::npos)) {
    bool done = false;
    beast::error_code result;
    std::size_t n = 0;
    socket.async_read_some(asio::buffer(chunk), [&](beast::error_code ec, std::size_t size) {
      result = ec;
      n = size;
      done = true;
    });
    io.restart();
    io.run_one_until(deadline);
    // The abandoned read's handler is destroyed with `io` and never invoked, so its references to
    // this round's locals are not used.
    if (!done) break;
    // Appended before the error check, and searched as a whole, so `until` is found even when
    // split across two reads.
    got.append(chunk.data(), n);
    if (result) break;
  }
  return got;
}

std::string new_device_key() {
  std::random_device rd;
  std::string key;
  static constexpr char kHex[] = "0123456789abcdef";
  // 64 digits of 4 bits each make 256 bits.
  for (int i = 0; i < 64; ++i) key.push_back(kHex[rd() % 16]);
  return key;
}

}  // namespace veltrun::test
