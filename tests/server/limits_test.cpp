// What one client (a connection, an address, a device key, a viewer) may cost the server, and
// the attacks that the limits stop, against a real server process.

#include <gtest/gtest.h>

#include <thread>

#include "server_process.hpp"
#include "signaling_helpers.hpp"
#include "ws_client.hpp"

namespace veltrun::test {
namespace {

using namespace std::chrono_literals;

TEST(ClientLimits, DeeplyNestedMessagesAreRefusedAndTheServerSurvives) {
  ServerProcess server;
  auto a = connect_device(server, "757575757");
  auto b = connect_device(server, "767676767");
  open_session(a, b);
  // `levels` containers around a value, inside the message object (level 1).
  const auto nested = [](int levels) { return std::string(levels, '[') + "1" + std::string(levels, ']'); };
  const std::string chat = R"({"type":"chat_message","targetId":"767676767",)";
  struct Case {
    std::string text;
    bool relayed;
  };
  const Case cases[] = {
      {chat + R"("text":)" + nested(31) + "}", true},   // 32 levels: the limit
      {chat + R"("text":)" + nested(32) + "}", false},
      {chat + R"("fromId":"1","text":)" + nested(300000) + "}", false},  // 600 KB, under the frame limit
      {chat + R"("text":)" + nested(300000) + "}", false},
      {R"({"type":"connect_request","toId":"767676767","x":)" + nested(300000) + "}", false},
  };
  for (const auto& c : cases) {
    a.ws->send_text(c.text);
    if (c.relayed) {
      const json got = expect_type(*b.ws, "chat_message");
      EXPECT_EQ(got["fromId"], a.id);
      continue;
    }
    const json error = expect_type(*a.ws, "error");
    EXPECT_EQ(error["code"], "too_deep") << c.text.substr(0, 80);
    EXPECT_EQ(error["message"], "메시지의 중첩이 너무 깊습니다");
  }
  // Both ends are still connected and the session still relays.
  a.ws->send({{"type", "chat_message"}, {"targetId", b.id}, {"text", "still here"}});
  EXPECT_EQ(expect_type(*b.ws, "chat_message")["text"], "still here");
}

TEST(ClientLimits, ConnectionsPerAddressAreCappedAndSlotsComeBack) {
  ServerProcess server({"--max-connections-per-address", "3"});
  std::vector<std::unique_ptr<WsClient>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(WsClient::connect(server.port(), from_address("127.0.0.7")));
    ASSERT_TRUE(open.back()) << i;
  }
  int status = 0;
  EXPECT_FALSE(WsClient::connect(server.port(), from_address("127.0.0.7"), &status));
  EXPECT_EQ(status, 429);
  EXPECT_TRUE(WsClient::connect(server.port(), from_address("127.0.0.8")));  // another address

  // A closed connection gives its slot back (once the server has seen it go).
  open.front()->drop();
  std::unique_ptr<WsClient> again;
  for (int i = 0; i < 400 && !again; ++i) {
    again = WsClient::connect(server.port(), from_address("127.0.0.7"), &status);
    if (!again) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(again);
}

TEST(ClientLimits, AClientThatNeverRegistersIsClosed) {
  ServerProcess server({"--register-timeout", "300ms"});
  auto device = connect_device(server, "313131313");
  auto silent = WsClient::connect(server.port());
  ASSERT_TRUE(silent);
  EXPECT_EQ(expect_type(*silent, "error")["code"], "register_timeout");
  EXPECT_EQ(silent->wait_closed(), 1008);
  // A registered device keeps its connection.
  device.ws->send({{"type", "nonsense"}});
  EXPECT_EQ(expect_type(*device.ws, "error")["code"], "unknown_type");
}

TEST(ClientLimits, BytesAreRateLimitedBesideMessages) {
  // Almost no refill: the burst is all a connection gets during the test. Four messages each:
  // the viewer's register, request, first chat and last chat (the refused one must not count).
  ServerProcess server({"--max-message-bytes", "4096", "--byte-burst", "6000", "--byte-rate", "0.001",
                        "--message-rate", "0.001", "--message-burst", "4"});
  auto a = connect_device(server, "323232323");
  auto b = connect_device(server, "343434343");
  open_session(a, b);
  const json big = {{"type", "chat_message"}, {"targetId", b.id}, {"text", std::string(3000, 'x')}};
  a.ws->send(big);
  EXPECT_EQ(expect_type(*b.ws, "chat_message")["text"].get<std::string>().size(), 3000U);
  a.ws->send(big);  // about 5.8 KB sent in all: over the burst
  EXPECT_EQ(expect_type(*a.ws, "error")["code"], "rate_limited");
  a.ws->send({{"type", "chat_message"}, {"targetId", b.id}, {"text", "small"}});  // what is left suffices
  EXPECT_EQ(expect_type(*b.ws, "chat_message")["text"], "small");
}

TEST(ClientLimits, NewIdsPerDeviceKeyAndPerAddressAreCapped) {
  ServerProcess server({"--new-ids-per-key", "2", "--new-ids-per-address", "3"});
  const auto register_as = [&](WsClient& ws, const std::string& id, const std::string& key) {
    ws.send({{"type", "register"}, {"id", id}, {"password", ""}, {"deviceKey", key}});
    auto answer = ws.recv();
    return answer ? answer->value("type", "") + ":" + answer->value("code", answer->value("id", "")) : "nothing";
  };
  auto ws = WsClient::connect(server.port(), from_address("127.0.0.5"));
  ASSERT_TRUE(ws);
  const std::string key1 = new_device_key();
  const std::string key2 = new_device_key();
  struct Step {
    std::string id;
    const std::string& key;
    std::string want;
  };
  const Step steps[] = {
      {"100000001", key1, "register_ok:100000001"},
      {"100000002", key1, "register_ok:100000002"},
      {"100000003", key1, "error:id_limit"},         // a third new id for one key
      {"100000001", key1, "register_ok:100000001"},  // an id the key owns is no new binding
      {"100000004", key2, "register_ok:100000004"},  // the address's third
      {"100000005", key2, "error:id_limit"},         // the address's fourth
  };
  for (const auto& step : steps) EXPECT_EQ(register_as(*ws, step.id, step.key), step.want) << step.id;
  auto elsewhere = WsClient::connect(server.port(), from_address("127.0.0.6"));
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(register_as(*elsewhere, "100000006", new_device_key()), "register_ok:100000006");
}

TEST(ClientLimits, OneAddressCannotStarvePasswordHashingForEveryoneElse) {
  // Defaults: 64 hashes queued at most, 4 per address. 70 registrations with a password from
  // two addresses would fill the queue if it were shared first come, first served.
  ServerProcess server;
  std::vector<std::unique_ptr<WsClient>> flood;
  for (int i = 0; i < 70; ++i) {
    flood.push_back(WsClient::connect(server.port(), from_address(i % 2 == 0 ? "127.0.0.9" : "127.0.0.10")));
    ASSERT_TRUE(flood.back()) << i;
  }
  for (std::size_t i = 0; i < flood.size(); ++i) {
    flood[i]->send({{"type", "register"}, {"id", std::to_string(200000000 + i)}, {"password", "pw"},
                    {"deviceKey", new_device_key()}, {"hostname", "x"}, {"platform", "x"}});
  }
  auto user = WsClient::connect(server.port(), from_address("127.0.0.1"));
  ASSERT_TRUE(user);
  const json ok = user->register_device("299999999", new_device_key(), "my-password");
  EXPECT_EQ(ok["type"], "register_ok");

  // The flood was refused with a hint to retry, not queued.
  int busy = 0;
  for (auto& ws : flood) {
    const auto answer = ws->recv();
    ASSERT_TRUE(answer);
    if ((*answer)["type"] == "error") {
      EXPECT_EQ((*answer)["code"], "busy");
      EXPECT_TRUE((*answer)["retryAfterMs"].is_number());
      ++busy;
    }
  }
  EXPECT_GT(busy, 0);
}

TEST(ClientLimits, ConnectRequestsAreLimitedPerViewerPerAddressAndHostAndDialogsPerHost) {
  ServerProcess server({"--viewer-request-rate", "0.001", "--viewer-request-burst", "3", "--host-request-rate", "0.001",
                        "--host-request-burst", "4", "--host-dialog-rate", "0.001", "--host-dialog-burst", "6"});
  auto host = connect_device(server, "414141414");
  auto v1 = connect_device(server, "424242424");
  const std::string too_many = "연결 요청이 너무 많습니다. 잠시 후 다시 시도하세요";
  const auto request = [&](TestDevice& viewer) {
    viewer.ws->send({{"type", "connect_request"}, {"fromId", viewer.id}, {"toId", host.id}, {"password", ""}});
    expect_type(*viewer.ws, "connect_pending");
  };
  // The host has a dialog open; the viewer withdraws and asks again and again to swap it.
  request(v1);
  expect_type(*host.ws, "incoming_connection");
  for (int i = 0; i < 5; ++i) {
    v1.ws->send({{"type", "disconnect"}, {"sessionId", host.id}});
    request(v1);
    if (i < 2) {
      expect_type(*host.ws, "incoming_connection");
    } else {
      EXPECT_EQ(expect_type(*v1.ws, "connect_error")["error"], too_many) << i;
    }
  }
  // Viewers at one address share its budget for the host (4); other addresses have their own.
  // The host's dialogs from everyone (6) bind only addresses that asked it lately.
  struct Step {
    std::string id;
    std::string address;
    bool asked;
  };
  const Step steps[] = {
      {"434343434", "127.0.0.1", true},   // the address's 4th
      {"444444444", "127.0.0.1", false},  // its 5th
      {"454545454", "127.0.0.2", true},   // the host's 5th dialog
      {"464646464", "127.0.0.3", true},   // its 6th
      {"474747474", "127.0.0.2", false},  // the host has had enough from this address
      {"484848480", "127.0.0.4", true},   // an address asking for the first time still gets through
  };
  std::vector<TestDevice> viewers;
  for (const auto& step : steps) {
    viewers.push_back(connect_device(server, step.id, "", from_address(step.address)));
    request(viewers.back());
    if (step.asked) {
      EXPECT_EQ(expect_type(*host.ws, "incoming_connection")["fromId"], step.id);
    } else {
      EXPECT_EQ(expect_type(*viewers.back().ws, "connect_error")["error"], too_many) << step.id;
    }
  }
  // Nothing else reached the host.
  host.ws->send({{"type", "nonsense"}});
  EXPECT_EQ(expect_type(*host.ws, "error")["code"], "unknown_type");
}

TEST(ClientLimits, ThrowAwayIdsFloodingAHostDoNotKeepOutAViewerWithItsPassword) {
  ServerProcess server({"--host-request-rate", "0.001", "--host-request-burst", "3"});
  auto host = connect_device(server, "484848484", "right-pw");
  // Five fresh ids at one address ask the host; the address's budget lets three dialogs through.
  std::vector<TestDevice> flood;
  for (int i = 0; i < 5; ++i) {
    flood.push_back(connect_device(server, "49494949" + std::to_string(i), "", from_address("127.0.0.20")));
    auto& ws = *flood.back().ws;
    ws.send({{"type", "connect_request"}, {"fromId", flood.back().id}, {"toId", host.id}, {"password", ""}});
    expect_type(ws, "connect_pending");
    if (i < 3) {
      EXPECT_EQ(expect_type(*host.ws, "incoming_connection")["fromId"], flood.back().id);
    } else {
      EXPECT_EQ(expect_type(ws, "connect_error")["error"], "연결 요청이 너무 많습니다. 잠시 후 다시 시도하세요");
    }
  }
  auto viewer = connect_device(server, "505050505", "", from_address("127.0.0.1"));
  viewer.ws->send({{"type", "connect_request"}, {"fromId", viewer.id}, {"toId", host.id}, {"password", "right-pw"}});
  expect_type(*viewer.ws, "connect_pending");
  EXPECT_EQ(expect_type(*viewer.ws, "connect_accepted")["peerId"], host.id);
  EXPECT_TRUE(expect_type(*host.ws, "connect_established")["unattended"].get<bool>());
}

TEST(ClientLimits, PasswordHashersKeepRoomForVerificationsAndQuietAddresses) {
  // Defaults: 64 hashes queued at most, 4 per address. 16 addresses registering passwords with
  // 4 connections each would fill the queue if busy addresses could take all of it.
  ServerProcess server;
  auto host = connect_device(server, "515151515", "right-pw", from_address("127.0.0.2"));
  auto viewer = connect_device(server, "525252525", "", from_address("127.0.0.3"));
  auto other_host = connect_device(server, "535353535", "", from_address("127.0.0.4"));
  std::vector<std::unique_ptr<WsClient>> flood;
  for (int i = 0; i < 64; ++i) {
    flood.push_back(WsClient::connect(server.port(), from_address("127.0.1." + std::to_string(1 + i % 16))));
    ASSERT_TRUE(flood.back()) << i;
    flood.back()->send({{"type", "register"},
                        {"id", std::to_string(600000000 + i)},
                        {"password", "pw"},
                        {"deviceKey", new_device_key()},
                        {"hostname", "x"},
                        {"platform", "x"}});
  }
  // A host setting its password and a viewer checking one are not refused as busy.
  other_host.ws->send({{"type", "register"},
                       {"id", other_host.id},
                       {"password", "new-pw"},
                       {"deviceKey", other_host.key},
                       {"hostname", "x"},
                       {"platform", "x"}});
  viewer.ws->send({{"type", "connect_request"}, {"fromId", viewer.id}, {"toId", host.id}, {"password", "right-pw"}});
  EXPECT_EQ(expect_type(*other_host.ws, "register_ok")["id"], other_host.id);
  expect_type(*viewer.ws, "connect_pending");
  EXPECT_EQ(expect_type(*viewer.ws, "connect_accepted")["peerId"], host.id);

  int busy = 0;
  for (auto& ws : flood) {
    const auto answer = ws->recv();
    ASSERT_TRUE(answer);
    busy += (*answer)["type"] == "error" && (*answer)["code"] == "busy" ? 1 : 0;
  }
  EXPECT_GE(busy, 16);  // the busy addresses had at most half the queue, besides one job each
}

TEST(ClientLimits, ADeviceRegisteringItsPasswordInALoopGetsOnlyItsShareOfTheHashers) {
  ServerProcess server({"--device-hash-rate", "0.001", "--device-hash-burst", "2"});
  auto device = connect_device(server, "545454545");
  const auto register_with = [&](TestDevice& d, const std::string& password) {
    d.ws->send({{"type", "register"}, {"id", d.id}, {"password", password}, {"deviceKey", d.key}});
    const json answer = d.ws->recv().value_or(json());
    return answer.value("type", "") + ":" + answer.value("code", "");
  };
  EXPECT_EQ(register_with(device, "pw-1"), "register_ok:");
  EXPECT_EQ(register_with(device, "pw-2"), "register_ok:");
  EXPECT_EQ(register_with(device, "pw-3"), "error:busy");
  EXPECT_EQ(register_with(device, ""), "register_ok:");  // without a password nothing is hashed
  auto other = connect_device(server, "555555555");
  EXPECT_EQ(register_with(other, "pw"), "register_ok:");
}

}  // namespace
}  // namespace veltrun::test
