// TURN credentials from the server checked by a real coturn (use-auth-secret), with coturn's own
// test client: an allocation with issued credentials succeeds, forged or stretched ones fail.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <filesystem>

#include "child_process.hpp"
#include "server_process.hpp"
#include "signaling_helpers.hpp"
#include "ws_client.hpp"

namespace veltrun::test {
namespace {

std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

int allocate(std::uint16_t port, const std::string& user, const std::string& password) {
  // -t: TCP to the server; -y: two clients relaying to each other, so no peer program is needed.
  ChildProcess client({VELTRUN_TURN_UCLIENT, "-t", "-y", "-n", "1", "-u", user, "-w", password, "-p",
                       std::to_string(port), "127.0.0.1"});
  return client.wait();
}

TEST(TurnCredential, CoturnAcceptsIssuedCredentialsAndRejectsForgedOnes) {
  const std::string secret = "coturn-shared-secret";
  const auto dir = std::filesystem::temp_directory_path() / ("veltrun-coturn-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::uint16_t turn_port = free_port();
  ChildProcess coturn({VELTRUN_TURNSERVER, "-n", "--use-auth-secret", "--static-auth-secret=" + secret,
                       "--realm=veltrun.test", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                       "--listening-port=" + std::to_string(turn_port), "--min-port=49152", "--max-port=49250",
                       "--no-tls", "--no-dtls", "--no-cli", "--allow-loopback-peers", "--log-file=stdout",
                       "--simple-log", "--pidfile=" + (dir / "turnserver.pid").string(),
                       "--db=" + (dir / "turndb").string()});
  ASSERT_TRUE(coturn.wait_for_output("Total General servers")) << coturn.output();

  const std::string turn_url = "turn:127.0.0.1:" + std::to_string(turn_port) + "?transport=tcp";
  ServerProcess server({"--turn-urls", turn_url}, {"VELTRUN_SERVER_TURN_SECRET=" + secret});
  auto device = connect_device(server, "191919191");
  auto peer = connect_device(server, "192929292");
  open_session(device, peer);
  const json answer = json::parse(turn_credential(server.port(), device.turn_token).body());
  ASSERT_EQ(answer["iceServers"].size(), 1U) << answer.dump();
  const std::string user = answer["iceServers"][0]["username"];
  const std::string credential = answer["iceServers"][0]["credential"];

  EXPECT_EQ(allocate(turn_port, user, credential), 0);
  std::string forged = credential;
  forged[0] = forged[0] == 'A' ? 'B' : 'A';
  EXPECT_NE(allocate(turn_port, user, forged), 0);
  // A later expiry with the old credential: the signature no longer matches.
  const std::string stretched = std::to_string(std::stoll(user.substr(0, user.find(':'))) + 86400) + user.substr(user.find(':'));
  EXPECT_NE(allocate(turn_port, stretched, credential), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace veltrun::test
