// What clients that do not read, or only hold sockets, may make the server keep, against a real
// server process: the send budget, the drain and liveness rules, the address slots taken at
// accept, and IPv6 clients counted by their network.

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "server_process.hpp"
#include "signaling_helpers.hpp"
#include "ws_client.hpp"

namespace veltrun::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;  // freed memory is held back: the resident size says nothing
#else
constexpr bool kSanitized = false;
#endif

// Enough rate for a flood: the budget, not the rate limits, must be what stops it.
const std::vector<std::string> kFloodRates = {"--byte-rate",    "1000000000", "--byte-burst",    "1000000000",
                                              "--message-rate", "1000000",    "--message-burst", "1000000"};

std::vector<std::string> flags(std::vector<std::string> extra) {
  extra.insert(extra.end(), kFloodRates.begin(), kFloodRates.end());
  return extra;
}

// The server's resident memory in KiB.
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

json chat(const std::string& to, std::size_t bytes) {
  return {{"type", "chat_message"}, {"targetId", to}, {"text", std::string(bytes, 'x')}};
}

// Reads what `ws` got until the answer to a message sent last (the server answers a client's
// messages in order, so everything before it has been handled); counts the "busy" errors.
int busy_answers(WsClient& ws) {
  ws.send({{"type", "nonsense"}});
  int busy = 0;
  for (;;) {
    const auto msg = ws.recv();
    if (!msg) {
      ADD_FAILURE() << "no answer";
      return busy;
    }
    if ((*msg)["type"] == "error" && (*msg)["code"] == "unknown_type") return busy;
    if ((*msg)["type"] == "error" && (*msg)["code"] == "busy") ++busy;
  }
}

// Whether the server ends `socket` (end of stream or reset) within `limit`; what it sends before
// is ignored.
bool ended_within(asio::io_context& io, tcp::socket& socket, std::chrono::milliseconds limit) {
  std::array<char, 4096> chunk{};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool done = false;
    beast::error_code result;
    socket.async_read_some(asio::buffer(chunk), [&](beast::error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
    io.restart();
    while (!done && std::chrono::steady_clock::now() < deadline) io.run_one_until(deadline);
    if (!done) {
      socket.cancel();
      io.restart();
      io.run();
      return false;
    }
    if (result) return true;
  }
}

TEST(SendBudget, ReceiversThatDoNotReadHoldNoMoreThanTheirAddresssShare) {
  ServerProcess server(flags({"--max-send-queue-bytes", "131072", "--max-queued-bytes-per-address", "524288",
                              "--max-queued-bytes", "2097152"}));
  auto sender = connect_device(server, "510000000", "", from_address("127.0.0.42"));
  auto reader = connect_device(server, "510000099", "", from_address("127.0.0.41"));
  open_session(sender, reader);
  std::vector<TestDevice> stuck;
  for (int i = 0; i < 8; ++i) {
    stuck.push_back(connect_device(server, std::to_string(510000001 + i), "", from_address("127.0.0.40")));
    open_session(sender, stuck.back());
  }
  const long before = resident_kib(server.process().pid());

  // 7 MiB for each receiver that has stopped reading, in 32 KiB messages (the kernel's socket
  // buffers take some 3 MiB of it).
  for (int round = 0; round < 224; ++round) {
    for (const auto& device : stuck) sender.ws->send(chat(device.id, 32 * 1024));
  }
  EXPECT_GT(busy_answers(*sender.ws), 0);
  if (!kSanitized) {
    const long grown = resident_kib(server.process().pid()) - before;
    EXPECT_LT(grown, 8 * 1024) << "KiB";  // here: 0.6 MiB, and over 20 MiB without a budget
  }
  // A receiver elsewhere still gets what is sent to it.
  sender.ws->send(chat(reader.id, 32 * 1024));
  EXPECT_EQ(expect_type(*reader.ws, "chat_message")["fromId"], sender.id);
}

TEST(SendBudget, AClientThatDoesNotReadIsClosedWhateverItSends) {
  struct Case {
    const char* what;
    std::vector<std::string> flags;
    bool flood;  // its peer sends it more than the connection and the kernel hold
    bool pongs;  // what it keeps sending: pongs nobody asked for, or messages
  };
  const Case cases[] = {
      // Pongs that answer no ping of the server's are no sign of life.
      {"unsolicited pongs", {"--idle-timeout", "1s"}, false, true},
      // Messages are, but a queue that never empties is closed. The flood must outlast what the
      // kernel buffers for a socket that is not read (its send buffer grows to 4 MiB here), so
      // the byte rate does not cap it.
      {"messages", {"--idle-timeout", "4s", "--drain-timeout", "1s", "--byte-rate", "0"}, true, false},
  };
  for (const auto& c : cases) {
    ServerProcess server(flags(c.flags));
    auto peer = connect_device(server, "520000001");
    auto deaf = connect_device(server, "520000002");
    open_session(peer, deaf);
    if (c.flood) {
      for (int i = 0; i < 512; ++i) peer.ws->send(chat(deaf.id, 32 * 1024));
    }
    // `deaf` reads nothing from here on but keeps sending; its peer hears when the server drops it.
    std::jthread keep_alive([&](const std::stop_token& stop) {
      while (!stop.stop_requested()) {
        if (c.pongs) {
          deaf.ws->send_raw(masked_frame(0x8A, "alive"));
        } else {
          deaf.ws->send({{"type", "nonsense"}});
        }
        std::this_thread::sleep_for(100ms);  // the client's pace, not a wait for the server
      }
    });
    auto msg = peer.ws->recv();
    while (msg && (*msg)["type"] == "error") msg = peer.ws->recv();  // "busy" for the flood
    EXPECT_TRUE(msg && (*msg)["type"] == "peer_disconnected") << c.what;
  }
}

// One GET /healthz on a kept-alive stream; the answer.
http::response<http::string_body> healthz_on(beast::tcp_stream& stream) {
  http::request<http::empty_body> healthz{http::verb::get, "/healthz", 11};
  healthz.set(http::field::host, "127.0.0.1");
  http::write(stream, healthz);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  return res;
}

TEST(AddressSlots, SocketsNotUpgradedAreCappedPerAddressAtAccept) {
  ServerProcess server({"--max-http-per-address", "3", "--max-connections-per-address", "3"});
  // WebSockets hold WebSocket slots, not the few for sockets still speaking HTTP.
  std::vector<std::unique_ptr<WsClient>> websockets;
  for (int i = 0; i < 3; ++i) {
    websockets.push_back(WsClient::connect(server.port(), from_address("127.0.0.50")));
    ASSERT_TRUE(websockets.back()) << i;
  }
  asio::io_context io;
  std::vector<tcp::socket> idle;
  idle.reserve(3);
  for (int i = 0; i < 3; ++i) idle.push_back(connect_socket(io, server.port(), "127.0.0.50"));
  // The fourth idle socket is closed at once; the first three are served.
  auto fourth = connect_socket(io, server.port(), "127.0.0.50");
  EXPECT_TRUE(ended_within(io, fourth, 20s));
  beast::tcp_stream first(std::move(idle.front()));
  EXPECT_EQ(healthz_on(first).result_int(), 200);
  // Another address is not affected.
  EXPECT_TRUE(WsClient::connect(server.port(), from_address("127.0.0.51")));
  EXPECT_EQ(http_request(server.port(), "/healthz").result_int(), 200);
}

// A browser keeps a few answered sockets open per page: idle ones give their address's slots
// back soon, so pages loaded one after another from one address are not locked out by the cap.
TEST(AddressSlots, IdleKeptAliveSocketsGiveTheirSlotsBack) {
  ServerProcess server({"--max-http-per-address", "2"});
  asio::io_context io;
  std::vector<beast::tcp_stream> kept;
  for (int i = 0; i < 2; ++i) {
    kept.emplace_back(connect_socket(io, server.port(), "127.0.0.52"));
    const auto res = healthz_on(kept.back());
    ASSERT_EQ(res.result_int(), 200);
    ASSERT_TRUE(res.keep_alive());
  }
  // Both sit idle: the server closes them by itself, well before the 30 s HTTP phase ends.
  for (auto& stream : kept) EXPECT_TRUE(ended_within(io, stream.socket(), 20s));
  // Their slots are free again: the same address is served.
  beast::tcp_stream again(connect_socket(io, server.port(), "127.0.0.52"));
  EXPECT_EQ(healthz_on(again).result_int(), 200);
}

TEST(AddressSlots, RequestsDoNotRenewTheHttpDeadline) {
  ServerProcess server({"--http-timeout", "1s"});
  asio::io_context io;
  beast::tcp_stream stream(connect_socket(io, server.port(), "127.0.0.1"));
  http::request<http::empty_body> healthz{http::verb::get, "/healthz", 11};
  healthz.set(http::field::host, "127.0.0.1");
  // Polled again and again on one kept-alive connection, as a health check would.
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    beast::error_code ec;
    http::write(stream, healthz, ec);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    if (!ec) http::read(stream, buffer, res, ec);
    ended = ec.failed();
    std::this_thread::sleep_for(100ms);  // the pace of the polls, not a wait for the server
  }
  EXPECT_TRUE(ended);
}

// Adds addresses to `lo` for one test (the tests run in a network namespace of their own) and
// removes them afterwards.
class LoopbackAddresses {
 public:
  explicit LoopbackAddresses(std::vector<std::string> addresses) : addresses_(std::move(addresses)) {
    for (const auto& a : addresses_) ok_ = ok_ && run("ip -6 addr add " + a + "/64 dev lo nodad");
  }
  ~LoopbackAddresses() {
    for (const auto& a : addresses_) run("ip -6 addr del " + a + "/64 dev lo");
  }
  LoopbackAddresses(const LoopbackAddresses&) = delete;
  LoopbackAddresses& operator=(const LoopbackAddresses&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  static bool run(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()) == 0; }
  std::vector<std::string> addresses_;
  bool ok_ = true;
};

TEST(AddressSlots, AnIpv6NetworkCountsAsOneAddress) {
  LoopbackAddresses lo({"fd00:1::2", "fd00:1::3", "fd00:1::4", "fd00:2::2"});
  if (!lo.ok()) GTEST_SKIP() << "cannot add IPv6 addresses to lo (run the tests in a network namespace as root)";
  ServerProcess server({"--host", "::", "--max-connections-per-address", "2", "--new-ids-per-address", "2"});
  const auto register_as = [&](WsClient& ws, const std::string& id) {
    ws.send({{"type", "register"}, {"id", id}, {"password", ""}, {"deviceKey", new_device_key()}});
    auto answer = ws.recv();
    return answer ? answer->value("type", "") + ":" + answer->value("code", answer->value("id", "")) : "nothing";
  };
  auto a = WsClient::connect(server.port(), from_address("fd00:1::2"));
  auto b = WsClient::connect(server.port(), from_address("fd00:1::3"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(register_as(*a, "530000001"), "register_ok:530000001");
  EXPECT_EQ(register_as(*b, "530000002"), "register_ok:530000002");
  EXPECT_EQ(register_as(*b, "530000003"), "error:id_limit");  // the network's third new id
  int status = 0;
  EXPECT_FALSE(WsClient::connect(server.port(), from_address("fd00:1::4"), &status));  // its third connection
  EXPECT_EQ(status, 429);
  // Another network, and IPv4 beside it, have budgets of their own.
  auto other = WsClient::connect(server.port(), from_address("fd00:2::2"));
  ASSERT_TRUE(other);
  EXPECT_EQ(register_as(*other, "530000004"), "register_ok:530000004");
  EXPECT_TRUE(WsClient::connect(server.port(), from_address("127.0.0.1")));
}

}  // namespace
}  // namespace veltrun::test
