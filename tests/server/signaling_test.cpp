// The signaling protocol end to end: real server process, real WebSocket clients.

#include <gtest/gtest.h>

#include "server_process.hpp"
#include "signaling_helpers.hpp"
#include "ws_client.hpp"

namespace veltrun::test {
namespace {

TEST(Signaling, UnattendedPasswordConnectsAndEveryTypeIsRelayedWithSender) {
  ServerProcess server;
  auto host = connect_device(server, "111111111", "unattended-pw");
  auto viewer = connect_device(server, "222222222");

  viewer.ws->send({{"type", "connect_request"}, {"fromId", viewer.id}, {"toId", "111 111 111"}, {"password", "unattended-pw"}});
  expect_type(*viewer.ws, "connect_pending");
  const json accepted = expect_type(*viewer.ws, "connect_accepted");
  EXPECT_EQ(accepted["peerId"], host.id);
  EXPECT_EQ(accepted["peerInfo"], (json{{"hostname", "PC-111111111"}, {"platform", "Linux x86_64"}}));
  const json established = expect_type(*host.ws, "connect_established");
  EXPECT_EQ(established["peerId"], viewer.id);
  EXPECT_EQ(established["unattended"], true);
  EXPECT_EQ(established["sessionId"], accepted["sessionId"]);
  EXPECT_EQ(established["peerInfo"]["hostname"], "PC-222222222");

  // Every relayed type, both directions; a fromId the sender forged is replaced.
  const json relayed[] = {
      {{"type", "offer"}, {"sdp", "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"}},
      {{"type", "answer"}, {"sdp", "v=0\r\n"}},
      {{"type", "ice_candidate"},
       {"candidate", {{"candidate", "candidate:1 1 udp 1 127.0.0.1 5000 typ host"}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}}}},
      {{"type", "chat_message"}, {"text", "안녕하세요"}, {"timestamp", "2026-01-01T00:00:00.000Z"}},
      {{"type", "input_event"}, {"eventType", "mousemove"}, {"x", 0.5}, {"y", 0.25}},
      {{"type", "screen_request"}},
      {{"type", "offer"}, {"sdp", "x"}, {"fromId", "999999999"}},
  };
  for (TestDevice* from : {&host, &viewer}) {
    TestDevice& to = from == &host ? viewer : host;
    for (json msg : relayed) {
      msg["targetId"] = to.id;
      from->ws->send(msg);
      auto got = to.ws->recv();
      ASSERT_TRUE(got.has_value()) << msg.dump();
      json want = msg;
      want["fromId"] = from->id;
      EXPECT_EQ(*got, want);
    }
  }

  // The viewer ends the session with its id; the host hears of it; relays stop.
  viewer.ws->send({{"type", "disconnect"}, {"sessionId", accepted["sessionId"]}});
  const json gone = expect_type(*host.ws, "peer_disconnected");
  EXPECT_EQ(gone["sessionId"], accepted["sessionId"]);
  // The host's own "disconnect" for a session already over is not an error.
  host.ws->send({{"type", "disconnect"}, {"sessionId", viewer.id}});
  host.ws->send({{"type", "offer"}, {"targetId", viewer.id}, {"sdp", "x"}});
  EXPECT_EQ(expect_type(*host.ws, "error")["code"], "not_in_session");
}

TEST(Signaling, HostAcceptsRefusesOrLetsRequestsRunOut) {
  ServerProcess server({"--connect-timeout", "300ms"});
  auto host = connect_device(server, "333333333", "host-pw");
  auto viewer = connect_device(server, "444444444");

  // Without a password (or with one while the host keeps none) the host is asked.
  viewer.ws->send({{"type", "connect_request"}, {"fromId", viewer.id}, {"toId", host.id}, {"password", ""}});
  expect_type(*viewer.ws, "connect_pending");
  json incoming = expect_type(*host.ws, "incoming_connection");
  EXPECT_EQ(incoming["fromId"], viewer.id);
  EXPECT_EQ(incoming["fromInfo"], (json{{"hostname", "PC-444444444"}, {"platform", "Linux x86_64"}, {"ip", "127.0.0.1"}}));
  host.ws->send({{"type", "connect_response"}, {"sessionId", incoming["sessionId"]}, {"accepted", false}});
  expect_type(*viewer.ws, "connect_rejected");

  viewer.ws->send({{"type", "connect_request"}, {"fromId", viewer.id}, {"toId", host.id}, {"password", ""}});
  expect_type(*viewer.ws, "connect_pending");
  incoming = expect_type(*host.ws, "incoming_connection");
  host.ws->send({{"type", "connect_response"}, {"sessionId", incoming["sessionId"]}, {"accepted", true}});
  const json accepted = expect_type(*viewer.ws, "connect_accepted");
  EXPECT_EQ(accepted["sessionId"], incoming["sessionId"]);
  EXPECT_EQ(accepted["peerId"], host.id);
  const json established = expect_type(*host.ws, "connect_established");
  EXPECT_EQ(established["unattended"], false);
  EXPECT_EQ(established["peerId"], viewer.id);

  // A second viewer gets no answer in time.
  auto late = connect_device(server, "555555555");
  late.ws->send({{"type", "connect_request"}, {"fromId", late.id}, {"toId", host.id}, {"password", ""}});
  expect_type(*late.ws, "connect_pending");
  incoming = expect_type(*host.ws, "incoming_connection");
  expect_type(*late.ws, "connect_timeout");
  // Accepting afterwards must not look like success; refusing afterwards needs no answer.
  host.ws->send({{"type", "connect_response"}, {"sessionId", incoming["sessionId"]}, {"accepted", false}});
  host.ws->send({{"type", "connect_response"}, {"sessionId", incoming["sessionId"]}, {"accepted", true}});
  EXPECT_EQ(expect_type(*host.ws, "error")["code"], "request_expired");
}

TEST(Signaling, UnknownOfflineAndInvalidTargetsGetConnectError) {
  ServerProcess server;
  auto viewer = connect_device(server, "666666666");
  auto host = connect_device(server, "777777777");
  auto witness = connect_device(server, "888888888");
  open_session(witness, host);
  host.ws->drop();
  expect_type(*witness.ws, "peer_disconnected");  // the server has seen the host go

  struct Case {
    std::string to;
    std::string error;
  };
  const Case cases[] = {
      {"123456789", ""},                                   // never registered
      {"777777777", ""},                                   // registered, now offline
      {"666666666", "자기 자신에게는 연결할 수 없습니다"},  // itself
      {"12345", "장치 ID는 숫자 9자리여야 합니다"},
  };
  for (const auto& c : cases) {
    viewer.ws->send({{"type", "connect_request"}, {"fromId", viewer.id}, {"toId", c.to}, {"password", "pw"}});
    expect_type(*viewer.ws, "connect_pending");
    EXPECT_EQ(expect_type(*viewer.ws, "connect_error")["error"], c.error) << c.to;
  }
}

TEST(Signaling, DisconnectByDeviceIdAndDroppedSocketsEndSessions) {
  ServerProcess server;
  auto host = connect_device(server, "101010101");
  auto viewer = connect_device(server, "202020202");

  // "disconnect" naming the peer's device id, as the viewer's tear-down sends it.
  const std::string first = open_session(viewer, host);
  viewer.ws->send({{"type", "disconnect"}, {"sessionId", host.id}});
  EXPECT_EQ(expect_type(*host.ws, "peer_disconnected")["sessionId"], first);

  // A socket that drops ends its sessions the same way.
  const std::string second = open_session(viewer, host);
  EXPECT_NE(first, second);
  host.ws->drop();
  const json gone = expect_type(*viewer.ws, "peer_disconnected");
  EXPECT_EQ(gone["sessionId"], second);
  EXPECT_EQ(gone["peerId"], host.id);
  viewer.ws->send({{"type", "ice_candidate"}, {"targetId", host.id}, {"candidate", json::object()}});
  EXPECT_EQ(expect_type(*viewer.ws, "error")["code"], "not_in_session");

  // A host that drops while a request waits answers the viewer at once.
  auto host2 = connect_device(server, "303030303");
  viewer.ws->send({{"type", "connect_request"}, {"fromId", viewer.id}, {"toId", host2.id}, {"password", ""}});
  expect_type(*viewer.ws, "connect_pending");
  expect_type(*host2.ws, "incoming_connection");
  host2.ws->drop();
  EXPECT_EQ(expect_type(*viewer.ws, "connect_error")["error"], "");
}

}  // namespace
}  // namespace veltrun::test
