#pragma once
// Shared steps of the signaling tests: registered devices and accepted sessions.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server_process.hpp"
#include "ws_client.hpp"

namespace veltrun::test {

struct TestDevice {
  std::string id;
  std::string key;
  std::unique_ptr<WsClient> ws;
  std::string turn_token;  // from the last session's start: the member's proof for the TURN credential API
};

inline TestDevice connect_device(const ServerProcess& server, const std::string& id, const std::string& password = "",
                                 const ConnectOptions& options = {}) {
  TestDevice d{id, new_device_key(), WsClient::connect(server.port(), options), {}};
  EXPECT_TRUE(d.ws) << "cannot connect";
  if (d.ws) d.ws->register_device(id, d.key, password, "PC-" + id, "Linux x86_64");
  return d;
}

// The next message, which must be of `type`.
inline json expect_type(WsClient& ws, const std::string& type) {
  auto msg = ws.recv();
  EXPECT_TRUE(msg.has_value()) << "expected " << type << ", got nothing";
  if (!msg) return json();
  EXPECT_EQ((*msg)["type"], type) << msg->dump();
  return *msg;
}

// Viewer asks, host accepts by hand; returns the session id. Both keep the TURN token they got.
inline std::string open_session(TestDevice& viewer, TestDevice& host) {
  viewer.ws->send({{"type", "connect_request"}, {"fromId", viewer.id}, {"toId", host.id}, {"password", ""}});
  expect_type(*viewer.ws, "connect_pending");
  const json incoming = expect_type(*host.ws, "incoming_connection");
  std::string session = incoming.value("sessionId", "");
  host.ws->send({{"type", "connect_response"}, {"sessionId", session}, {"accepted", true}});
  viewer.turn_token = expect_type(*viewer.ws, "connect_accepted").value("turnToken", "");
  host.turn_token = expect_type(*host.ws, "connect_established").value("turnToken", "");
  return session;
}

}  // namespace veltrun::test
