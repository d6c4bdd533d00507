// Devices with a signing key against a real server process: the id is bound to the public key,
// registration proves the private key over the connection's challenge, an id bound to an older
// secret moves to the key pair once, and the keys reach the other side of a request.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "key_pair_device.hpp"
#include "server_process.hpp"
#include "signaling_helpers.hpp"
#include "ws_client.hpp"

namespace veltrun::test {
namespace {

std::string code_of(const json& msg) { return msg.value("code", msg.value("type", "")); }

TEST(Identity, RegistrationProvesThePrivateKeyOverThisConnectionsChallenge) {
  ServerProcess server;
  const std::string id = "616161616";
  const KeyPair key;
  const KeyPair other;
  auto elsewhere = WsClient::connect(server.port());
  const std::string foreign_challenge = ask_challenge(*elsewhere, id, key);

  struct Case {
    const char* what;
    std::function<json(const std::string& challenge)> msg;
    const char* code;
  };
  const Case cases[] = {
      {"signed by another key",
       [&](const std::string& c) { return key_pair_register(id, key, other.sign(proof_text(c, id))); },
       "bad_signature"},
      {"signed for another id",
       [&](const std::string& c) { return key_pair_register(id, key, key.sign(proof_text(c, "626262626"))); },
       "bad_signature"},
      {"another connection's challenge",
       [&](const std::string&) { return key_pair_register(id, key, key.sign(proof_text(foreign_challenge, id))); },
       "bad_signature"},
      {"not a signature", [&](const std::string&) { return key_pair_register(id, key, "AAAA"); }, "bad_signature"},
      {"not a public key",
       [&](const std::string& c) {
         json m = key_pair_register(id, key, key.sign(proof_text(c, id)));
         m["publicKey"] = std::string(43, 'A') + "=";  // the all-zero point: small order, no one's key
         return m;
       },
       "bad_device_key"},
      {"a weak older secret",
       [&](const std::string& c) { return key_pair_register(id, key, key.sign(proof_text(c, id)), "short"); },
       "bad_device_key"},
  };
  auto ws = WsClient::connect(server.port());
  const std::string challenge = ask_challenge(*ws, id, key);
  ASSERT_EQ(challenge.size(), 44u);
  EXPECT_NE(challenge, foreign_challenge);
  for (const auto& c : cases) {
    ws->send(c.msg(challenge));
    EXPECT_EQ(code_of(ws->recv().value_or(json())), c.code) << c.what;
  }
  EXPECT_EQ(code_of(register_key_pair(*ws, id, key)), "register_ok");

  // The id is the key's now: neither another key pair nor a secret key can take it.
  auto thief = WsClient::connect(server.port());
  EXPECT_EQ(code_of(register_key_pair(*thief, id, other)), "id_taken");
  thief->send({{"type", "register"}, {"id", id}, {"password", ""}, {"deviceKey", new_device_key()}});
  EXPECT_EQ(code_of(thief->recv().value_or(json())), "id_taken");
}

TEST(Identity, PublicKeysReachTheOtherSideOfARequest) {
  ServerProcess server;
  const KeyPair host_key;
  const KeyPair viewer_key;
  TestDevice host{"717171717", "", WsClient::connect(server.port()), {}};
  TestDevice viewer{"727272727", "", WsClient::connect(server.port()), {}};
  ASSERT_EQ(code_of(register_key_pair(*host.ws, host.id, host_key)), "register_ok");
  ASSERT_EQ(code_of(register_key_pair(*viewer.ws, viewer.id, viewer_key)), "register_ok");

  viewer.ws->send({{"type", "connect_request"}, {"fromId", viewer.id}, {"toId", host.id}, {"password", ""}});
  EXPECT_EQ(expect_type(*viewer.ws, "connect_pending")["hostKey"], host_key.public_key());
  const json incoming = expect_type(*host.ws, "incoming_connection");
  EXPECT_EQ(incoming["fromInfo"]["publicKey"], viewer_key.public_key());
  host.ws->send({{"type", "connect_response"}, {"sessionId", incoming["sessionId"]}, {"accepted", true}});
  EXPECT_EQ(expect_type(*viewer.ws, "connect_accepted")["peerInfo"]["publicKey"], host_key.public_key());
  EXPECT_EQ(expect_type(*host.ws, "connect_established")["peerInfo"]["publicKey"], viewer_key.public_key());

  // An older device has no key to show: none is made up for it.
  auto older = connect_device(server, "737373737");
  older.ws->send({{"type", "connect_request"}, {"fromId", older.id}, {"toId", host.id}, {"password", ""}});
  expect_type(*older.ws, "connect_pending");
  EXPECT_FALSE(expect_type(*host.ws, "incoming_connection")["fromInfo"].contains("publicKey"));
}

TEST(Identity, AnIdBoundToASecretMovesToAKeyPairOnceAndStaysThereAcrossARestart) {
  const auto dir = std::filesystem::temp_directory_path() / ("veltrun-identity-" + new_device_key().substr(0, 12));
  std::filesystem::create_directories(dir);
  const std::string id = "818181818";
  const std::string secret = new_device_key();
  const KeyPair key;
  {
    ServerProcess server({"--state-dir", dir.string()});
    WsClient::connect(server.port())->register_device(id, secret);
  }
  {
    ServerProcess server({"--state-dir", dir.string()});
    // Another key pair that knows no secret cannot move the id; the owner proving both can.
    const KeyPair other;
    EXPECT_EQ(code_of(register_key_pair(*WsClient::connect(server.port()), id, other)), "id_taken");
    EXPECT_EQ(code_of(register_key_pair(*WsClient::connect(server.port()), id, key, secret)), "register_ok");
  }
  ServerProcess server({"--state-dir", dir.string()});
  // The secret alone (a copy of an old profile) no longer holds the id, nor with another key pair.
  auto copy = WsClient::connect(server.port());
  copy->send({{"type", "register"}, {"id", id}, {"password", ""}, {"deviceKey", secret}});
  EXPECT_EQ(code_of(copy->recv().value_or(json())), "id_taken");
  const KeyPair thief;
  EXPECT_EQ(code_of(register_key_pair(*WsClient::connect(server.port()), id, thief, secret)), "id_taken");
  EXPECT_EQ(code_of(register_key_pair(*WsClient::connect(server.port()), id, key)), "register_ok");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace veltrun::test
