// The server's security rules against a real server process: relays only inside sessions, ids
// bound to device keys, password throttling, frame limits, rate limits, idle sockets.

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "server_process.hpp"
#include "signaling_helpers.hpp"
#include "ws_client.hpp"

namespace veltrun::test {
namespace {

using namespace std::chrono_literals;

// A fresh state directory for one test, removed afterwards.
class StateDir {
 public:
  StateDir() : path_(std::filesystem::temp_directory_path() / ("veltrun-state-" + new_device_key().substr(0, 12))) {
    std::filesystem::create_directories(path_);
  }
  ~StateDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  [[nodiscard]] std::string str() const { return path_.string(); }
  [[nodiscard]] std::string bindings() const { return (path_ / "id-bindings").string(); }
  [[nodiscard]] std::string read_bindings() const {
    std::ifstream in(bindings());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::filesystem::path path_;
};

void expect_taken(const ServerProcess& server, const std::string& id) {
  auto thief = WsClient::connect(server.port());
  ASSERT_TRUE(thief);
  thief->send({{"type", "register"}, {"id", id}, {"password", ""}, {"deviceKey", new_device_key()}});
  EXPECT_EQ(expect_type(*thief, "error")["code"], "id_taken") << id;
}

TEST(Security, RelayOnlyBetweenTheTwoDevicesOfAnAcceptedSession) {
  ServerProcess server;
  auto stranger = WsClient::connect(server.port());
  ASSERT_TRUE(stranger);
  stranger->send({{"type", "offer"}, {"targetId", "121212121"}, {"sdp", "x"}});
  EXPECT_EQ(expect_type(*stranger, "error")["code"], "not_registered");

  auto a = connect_device(server, "121212121");
  auto b = connect_device(server, "131313131");
  auto c = connect_device(server, "141414141");
  a.ws->send({{"type", "input_event"}, {"targetId", b.id}, {"eventType", "keydown"}});
  EXPECT_EQ(expect_type(*a.ws, "error")["code"], "not_in_session");

  open_session(a, b);
  // c is in no session with b: refused, and b never sees it (b's next message is a's).
  c.ws->send({{"type", "offer"}, {"targetId", b.id}, {"sdp", "evil"}});
  EXPECT_EQ(expect_type(*c.ws, "error")["code"], "not_in_session");
  c.ws->send({{"type", "chat_message"}, {"targetId", a.id}, {"text", "hi"}});
  EXPECT_EQ(expect_type(*c.ws, "error")["code"], "not_in_session");
  a.ws->send({{"type", "chat_message"}, {"targetId", b.id}, {"text", "from a"}});
  const json got = expect_type(*b.ws, "chat_message");
  EXPECT_EQ(got["fromId"], a.id);
  EXPECT_EQ(got["text"], "from a");

  // Requests in another device's name are refused.
  c.ws->send({{"type", "connect_request"}, {"fromId", a.id}, {"toId", b.id}, {"password", ""}});
  EXPECT_EQ(expect_type(*c.ws, "error")["code"], "sender_mismatch");
  // Only the asked host may answer a request.
  c.ws->send({{"type", "connect_request"}, {"fromId", c.id}, {"toId", b.id}, {"password", ""}});
  expect_type(*c.ws, "connect_pending");
  const json incoming = expect_type(*b.ws, "incoming_connection");
  a.ws->send({{"type", "connect_response"}, {"sessionId", incoming["sessionId"]}, {"accepted", true}});
  EXPECT_EQ(expect_type(*a.ws, "error")["code"], "request_expired");
  b.ws->send({{"type", "connect_response"}, {"sessionId", incoming["sessionId"]}, {"accepted", false}});
  expect_type(*c.ws, "connect_rejected");
}

TEST(Security, AnIdBelongsToTheKeyThatRegisteredItFirst) {
  ServerProcess server;
  auto owner = connect_device(server, "515151515");
  auto peer = connect_device(server, "525252525");
  open_session(peer, owner);

  // Another key cannot take the id, not even while the owner is offline.
  auto thief = WsClient::connect(server.port());
  ASSERT_TRUE(thief);
  thief->send({{"type", "register"}, {"id", owner.id}, {"password", ""}, {"deviceKey", new_device_key()}});
  EXPECT_EQ(expect_type(*thief, "error")["code"], "id_taken");

  // Keys that are missing or too short to be secret are refused.
  const std::string weak_keys[] = {"", "0123456789abcdef0123456789abcde" /* 124 bits of hex */, "short-key",
                                   "has spaces in it and is long enough"};
  for (const auto& key : weak_keys) {
    thief->send({{"type", "register"}, {"id", "535353535"}, {"password", ""}, {"deviceKey", key}});
    EXPECT_EQ(expect_type(*thief, "error")["code"], "bad_device_key") << key;
  }
  thief->send({{"type", "register"}, {"id", "53535353"}, {"deviceKey", new_device_key()}});
  EXPECT_EQ(expect_type(*thief, "error")["code"], "bad_device_id");

  // The owner's key on a new socket replaces the old one, which is closed; its session ends.
  auto again = WsClient::connect(server.port());
  ASSERT_TRUE(again);
  again->register_device(owner.id, owner.key);
  EXPECT_EQ(owner.ws->wait_closed(), 1008);
  expect_type(*peer.ws, "peer_disconnected");
}

// Registers `id` with `key` on `ws`; "type:code" of the answer ("register_ok:" on success).
std::string register_answer(WsClient& ws, const std::string& id, const std::string& key) {
  ws.send({{"type", "register"}, {"id", id}, {"password", ""}, {"deviceKey", key}});
  const json answer = ws.recv().value_or(json());
  return answer.value("type", "") + ":" + answer.value("code", "");
}

// Waits until the server has seen connections go: `online` devices registered.
void wait_registered(const ServerProcess& server, int online) {
  const std::string want = "veltrun_registered_devices " + std::to_string(online) + "\n";
  for (int i = 0; i < 400 && http_request(server.metrics_port(), "/metrics").body().find(want) == std::string::npos;
       ++i)
    std::this_thread::sleep_for(25ms);
}

TEST(Security, AnIdScanGetsAFewAnswersPerConnectionAndAddress) {
  ServerProcess server({"--taken-ids-per-address", "5"});
  std::vector<TestDevice> owners;
  owners.reserve(6);
  for (int i = 0; i < 6; ++i) owners.push_back(connect_device(server, "81000000" + std::to_string(i)));
  auto scan = WsClient::connect(server.port(), from_address("127.0.0.9"));
  ASSERT_TRUE(scan);
  // Three answers on one connection; then bound and unbound ids alike get "id_limit".
  for (int i = 0; i < 3; ++i) EXPECT_EQ(register_answer(*scan, owners[i].id, new_device_key()), "error:id_taken");
  EXPECT_EQ(register_answer(*scan, owners[3].id, new_device_key()), "error:id_limit");
  EXPECT_EQ(register_answer(*scan, "819999999", new_device_key()), "error:id_limit");
  // Five for the address on all its connections.
  auto again = WsClient::connect(server.port(), from_address("127.0.0.9"));
  ASSERT_TRUE(again);
  for (int i = 3; i < 5; ++i) EXPECT_EQ(register_answer(*again, owners[i].id, new_device_key()), "error:id_taken");
  EXPECT_EQ(register_answer(*again, owners[5].id, new_device_key()), "error:id_limit");
  // A device registering its own id from there is not held up.
  auto own = WsClient::connect(server.port(), from_address("127.0.0.9"));
  ASSERT_TRUE(own);
  EXPECT_EQ(register_answer(*own, owners[0].id, owners[0].key), "register_ok:");
}

TEST(Security, AProbedIdIsNotBoundOnceTheProberLeaves) {
  ServerProcess server({"--provisional-id-hold", "0"});
  const std::string prober_key = new_device_key();
  const std::string thief_key = new_device_key();
  auto prober = WsClient::connect(server.port());
  auto thief = WsClient::connect(server.port());
  ASSERT_TRUE(prober && thief);
  EXPECT_EQ(register_answer(*prober, "820000001", prober_key), "register_ok:");
  EXPECT_EQ(register_answer(*thief, "820000001", thief_key), "error:id_taken");  // not while it is online
  prober->drop();
  wait_registered(server, 0);
  EXPECT_EQ(register_answer(*thief, "820000001", thief_key), "register_ok:");

  // A device that comes back on another connection keeps its id.
  const std::string key = new_device_key();
  auto first = WsClient::connect(server.port());
  ASSERT_TRUE(first);
  EXPECT_EQ(register_answer(*first, "830000001", key), "register_ok:");
  auto second = WsClient::connect(server.port());
  ASSERT_TRUE(second);
  EXPECT_EQ(register_answer(*second, "830000001", key), "register_ok:");
  EXPECT_EQ(first->wait_closed(), 1008);
  second->drop();
  wait_registered(server, 1);
  expect_taken(server, "830000001");
}

TEST(Security, IdsStayBoundAcrossARestartAndACrash) {
  StateDir state;
  const std::string owner_key = new_device_key();
  {
    ServerProcess server({"--state-dir", state.str()});
    auto owner = WsClient::connect(server.port());
    owner->register_device("313131313", owner_key);
  }  // stopped with SIGTERM while the owner is online
  const std::string crash_key = new_device_key();
  {
    ServerProcess server({"--state-dir", state.str()});
    expect_taken(server, "313131313");
    auto owner = WsClient::connect(server.port());
    owner->register_device("313131313", owner_key);  // its own key still works
    auto other = WsClient::connect(server.port());
    other->register_device("323232323", crash_key);
    // Written behind the registration; killed once it is on disk.
    for (int i = 0; i < 100 && state.read_bindings().find("323232323") == std::string::npos; ++i)
      std::this_thread::sleep_for(50ms);
    ASSERT_EQ(::kill(server.process().pid(), SIGKILL), 0);
    server.process().wait();
  }
  ServerProcess server({"--state-dir", state.str()});
  expect_taken(server, "313131313");
  expect_taken(server, "323232323");
  auto back = WsClient::connect(server.port());
  back->register_device("323232323", crash_key);
}

TEST(Security, ADamagedBindingFileStopsTheStartWithItsName) {
  StateDir state;
  const std::string cases[] = {"not a bindings file\n",
                               "veltrun-id-bindings 1\n313131313 zz 5\nend 1\n",
                               "veltrun-id-bindings 1\n313131313 " + std::string(64, 'a') + " 5\n"};  // cut off
  for (const auto& text : cases) {
    std::ofstream(state.bindings(), std::ios::trunc) << text;
    ChildProcess server({"/bin/sh", "-c", std::string("exec ") + VELTRUN_SERVER_BINARY + " --port 0 --state-dir " +
                                              state.str() + " 2>&1"});
    EXPECT_EQ(server.wait(), 1) << text;
    EXPECT_NE(server.output().find(state.bindings()), std::string::npos) << server.output();
    EXPECT_EQ(server.output().find("listening on"), std::string::npos) << server.output();
  }
}

TEST(Security, TheStateFileIsWrittenOnlyInADirectoryOfTheServersOwnAndNeverThroughALink) {
  StateDir state;
  // A file of the server's user that a link planted under the temporary name points at.
  const auto victim = std::filesystem::path(state.str() + "-victim");
  std::ofstream(victim) << "precious\n";
  std::filesystem::create_symlink(victim, state.bindings() + ".tmp");
  {
    ServerProcess server({"--state-dir", state.str()});
    auto owner = WsClient::connect(server.port());
    owner->register_device("343434343", new_device_key());
    for (int i = 0; i < 100 && state.read_bindings().find("343434343") == std::string::npos; ++i)
      std::this_thread::sleep_for(50ms);
    EXPECT_NE(state.read_bindings().find("343434343"), std::string::npos);
  }
  std::ifstream in(victim);
  std::stringstream kept;
  kept << in.rdbuf();
  EXPECT_EQ(kept.str(), "precious\n");
  EXPECT_FALSE(std::filesystem::is_symlink(std::filesystem::symlink_status(state.bindings())));
  std::filesystem::remove(victim);

  // A directory others may write (or that belongs to someone else) stops the start with its name.
  const auto start = [&] {
    ChildProcess server({"/bin/sh", "-c",
                         std::string("exec ") + VELTRUN_SERVER_BINARY + " --port 0 --metrics-listen off --state-dir " +
                             state.str() + " 2>&1"});
    EXPECT_EQ(server.wait(), 1);
    EXPECT_EQ(server.output().find("listening on"), std::string::npos) << server.output();
    return server.output();
  };
  std::filesystem::permissions(state.str(), std::filesystem::perms::others_write, std::filesystem::perm_options::add);
  EXPECT_NE(start().find("state directory " + state.str() + " is writable by its group or others"), std::string::npos);
  std::filesystem::permissions(state.str(), std::filesystem::perms::others_write,
                               std::filesystem::perm_options::remove);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(state.str().c_str(), 65534, 65534), 0);
    EXPECT_NE(start().find("belongs to user id 65534, not to the server's user (0)"), std::string::npos);
  }
}

const std::string kWrong = "비밀번호가 올바르지 않습니다";
const std::string kLocked = "비밀번호 시도가 너무 많습니다. 잠시 후 다시 시도하세요";

// A connection request with a password; the answer after "connect_pending".
json attempt(TestDevice& viewer, const TestDevice& target, const std::string& password) {
  viewer.ws->send({{"type", "connect_request"}, {"fromId", viewer.id}, {"toId", target.id}, {"password", password}});
  expect_type(*viewer.ws, "connect_pending");
  return viewer.ws->recv().value_or(json());
}

TEST(Security, WrongPasswordsLockTheirAddressOutAndNeverTheRightPasswordFromElsewhere) {
  ServerProcess server({"--throttle-base", "1h"});
  auto host = connect_device(server, "616161616", "right-pw");
  auto other_host = connect_device(server, "626262626", "other-pw");
  auto v1 = connect_device(server, "636363636", "", from_address("127.0.0.1"));
  auto v2 = connect_device(server, "646464646", "", from_address("127.0.0.2"));

  // Guessers at several addresses: each gets its guess, and the target's lock-out they earn
  // binds only them.
  std::vector<TestDevice> guessers;
  for (int i = 0; i < 3; ++i) {
    guessers.push_back(
        connect_device(server, "60606060" + std::to_string(i), "", from_address("127.0.3." + std::to_string(i + 1))));
    EXPECT_EQ(attempt(guessers.back(), host, "guess-" + std::to_string(i))["error"], kWrong) << i;
  }
  json r = attempt(v1, host, "guess");
  EXPECT_EQ(r["type"], "connect_error");
  EXPECT_EQ(r["error"], kWrong);
  struct Step {
    TestDevice* viewer;
    const TestDevice* target;
    const char* password;
    bool accepted;  // else refused as locked
  };
  const Step steps[] = {
      {&v1, &host, "right-pw", false},           // its own (address, target), and the target
      {&guessers[0], &host, "right-pw", false},  // a guesser, even with the right password
      {&v2, &host, "right-pw", true},            // an address that never guessed wrong
      {&v1, &other_host, "other-pw", true},      // another target from the same address
      {&v1, &host, "right-pw", false},           // that success cleared nothing of the first target
  };
  for (const auto& step : steps) {
    r = attempt(*step.viewer, *step.target, step.password);
    if (step.accepted) {
      EXPECT_EQ(r["type"], "connect_accepted") << r.dump();
      expect_type(*step.target->ws, "connect_established");
    } else {
      EXPECT_EQ(r["error"], kLocked) << r.dump();
    }
  }
  // Guessing from a new connection under another id at the same address changes nothing.
  auto v3 = connect_device(server, "656565656", "", from_address("127.0.0.1"));
  EXPECT_EQ(attempt(v3, host, "right-pw")["error"], kLocked);
  // Asking the host without a password still works while the lock lasts.
  v3.ws->send({{"type", "connect_request"}, {"fromId", v3.id}, {"toId", host.id}, {"password", ""}});
  expect_type(*v3.ws, "connect_pending");
  EXPECT_EQ(expect_type(*host.ws, "incoming_connection")["fromId"], v3.id);

  const auto metrics = http_request(server.metrics_port(), "/metrics").body();
  EXPECT_NE(metrics.find("veltrun_refusals_total{reason=\"wrong_password\"} 4\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("veltrun_refusals_total{reason=\"password_throttled\"} 4\n"), std::string::npos) << metrics;
}

TEST(Security, ParallelGuessesFromOneAddressGetOneCheck) {
  ServerProcess server({"--throttle-base", "1h", "--hash-workers", "4"});
  auto host = connect_device(server, "676767676", "right-pw");
  std::vector<TestDevice> viewers;
  viewers.reserve(6);
  for (int i = 0; i < 6; ++i) {
    viewers.push_back(connect_device(server, "68686868" + std::to_string(i), "",
                                     from_address("127.0.1." + std::to_string(1 + i % 2))));
  }
  // All sent before any answer: three connections at each of two addresses.
  for (auto& v : viewers)
    v.ws->send({{"type", "connect_request"}, {"fromId", v.id}, {"toId", host.id}, {"password", "guess-" + v.id}});
  int wrong = 0;
  int locked = 0;
  for (auto& v : viewers) {
    expect_type(*v.ws, "connect_pending");
    const json r = expect_type(*v.ws, "connect_error");
    wrong += r["error"] == kWrong ? 1 : 0;
    locked += r["error"] == kLocked ? 1 : 0;
  }
  EXPECT_EQ(wrong, 2);
  EXPECT_EQ(locked, 4);
}

TEST(Security, ClientsBehindATrustedProxyAreTheAddressesItNames) {
  ServerProcess server({"--throttle-base", "1h", "--trusted-proxies", "127.0.0.1,127.0.2.0/24"});
  auto host = connect_device(server, "696969696", "right-pw");
  auto other_host = connect_device(server, "707070707", "other-pw");
  const auto behind = [](std::string proxy, std::string forwarded) {
    ConnectOptions o = from_address(std::move(proxy));
    o.forwarded_for = std::move(forwarded);
    return o;
  };
  struct Case {
    ConnectOptions via;
    std::string seen_as;
  };
  const Case cases[] = {
      {behind("127.0.0.1", "203.0.113.5"), "203.0.113.5"},
      {behind("127.0.0.1", "10.9.9.9, 198.51.100.7"), "198.51.100.7"},      // only the rightmost is the proxy's word
      {behind("127.0.0.1", "198.51.100.8, 127.0.2.9"), "198.51.100.8"},     // through two trusted proxies
      {behind("127.0.0.1", "10.9.9.9\n198.51.100.9"), "198.51.100.9"},      // the client's own line comes first
      {behind("127.0.0.3", "203.0.113.5"), "127.0.0.3"},                    // not a trusted proxy: ignored
      {behind("127.0.0.1", "not-an-address"), "127.0.0.1"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto viewer = connect_device(server, "71717171" + std::to_string(n++), "", c.via);
    viewer.ws->send({{"type", "connect_request"}, {"fromId", viewer.id}, {"toId", host.id}, {"password", ""}});
    expect_type(*viewer.ws, "connect_pending");
    const json incoming = expect_type(*host.ws, "incoming_connection");
    EXPECT_EQ(incoming["fromInfo"]["ip"], c.seen_as) << c.via.forwarded_for;
    host.ws->send({{"type", "connect_response"}, {"sessionId", incoming["sessionId"]}, {"accepted", false}});
    expect_type(*viewer.ws, "connect_rejected");
  }
  // One user behind the balancer guesses wrong; another user behind it is not locked out.
  auto guesser = connect_device(server, "727272721", "", behind("127.0.0.1", "203.0.113.5"));
  EXPECT_EQ(attempt(guesser, host, "guess")["error"], kWrong);
  auto neighbour = connect_device(server, "727272722", "", behind("127.0.0.1", "198.51.100.7"));
  EXPECT_EQ(attempt(neighbour, other_host, "other-pw")["type"], "connect_accepted");
}

TEST(Security, MalformedFramesAreAnsweredAndTheConnectionSurvives) {
  ServerProcess server;
  auto ws = WsClient::connect(server.port());
  ASSERT_TRUE(ws);
  const std::string bad[] = {"not json", "[1,2]", R"({"no":"type"})", R"({"type":5})", "{\"type\":\"a\"", "\"register\""};
  for (const auto& text : bad) {
    ws->send_text(text);
    EXPECT_EQ(expect_type(*ws, "error")["code"], "malformed") << text;
  }
  ws->send_binary(std::string("\x00\x01\x02", 3));
  EXPECT_EQ(expect_type(*ws, "error")["code"], "malformed");
  ws->register_device("717171717", new_device_key());
  ws->send({{"type", "file_chunk"}, {"targetId", "727272727"}});
  EXPECT_EQ(expect_type(*ws, "error")["code"], "unknown_type");
  ws->send({{"type", "register"}, {"id", "717171717"}, {"password", 42}, {"deviceKey", new_device_key()}});
  EXPECT_EQ(expect_type(*ws, "error")["code"], "bad_field");
}

TEST(Security, LargeChatAttachmentsPassAndOversizedFramesCloseTheSocket) {
  ServerProcess server;
  auto a = connect_device(server, "737373737");
  auto b = connect_device(server, "747474747");
  open_session(a, b);
  // A 500 KB file as a data URL, as the chat screen sends it.
  const std::string data_url = "data:application/octet-stream;base64," + std::string(500 * 1024 * 4 / 3, 'A');
  const json chat = {{"type", "chat_message"},
                     {"targetId", b.id},
                     {"text", ""},
                     {"attachment", {{"kind", "file"}, {"name", "a.bin"}, {"mime", "application/octet-stream"},
                                     {"size", 500 * 1024}, {"dataUrl", data_url}}},
                     {"timestamp", "2026-01-01T00:00:00.000Z"}};
  a.ws->send(chat);
  const json got = expect_type(*b.ws, "chat_message");
  EXPECT_EQ(got["attachment"]["dataUrl"], data_url);

  a.ws->send_text(R"({"type":"chat_message","text":")" + std::string(2 * 1024 * 1024, 'x') + "\"}");
  // The server closes with 1009 while the client is still sending; the reset that unread data
  // causes can overtake that close frame, so the code is checked only when it arrived.
  const auto code = a.ws->wait_closed();
  ASSERT_TRUE(code.has_value()) << "the oversized frame did not end the connection";
  if (*code != 0) {
    EXPECT_EQ(*code, 1009);
  }
  expect_type(*b.ws, "peer_disconnected");
}

TEST(Security, FramesBreakingTheProtocolCloseOnlyTheirConnection) {
  // Hand-made frames a browser never sends. Each ends the connection that sent it with the
  // matching close code; the other connections go on.
  ServerProcess server;
  auto a = connect_device(server, "787878781");
  auto b = connect_device(server, "787878782");
  open_session(a, b);
  struct Case {
    const char* what;
    std::string bytes;
    int code;
  };
  const std::vector<Case> cases = {
      {"unmasked frame", masked_frame(0x81, R"({"type":"ping"})", false), 1002},
      {"reserved opcode", masked_frame(0x83, "x"), 1002},
      {"reserved bit", masked_frame(0xC1, R"({"type":"ping"})"), 1002},
      {"control frame over 125 bytes", masked_frame(0x89, std::string(200, 'p')), 1002},
      // Only the header: the server must refuse the length, not wait for (or allocate) it.
      {"64-bit length of 4 EiB", masked_frame(0x82, "", true, 1ULL << 62), 1009},
      {"continuation of nothing", masked_frame(0x80, "x"), 1002},
  };
  const std::string key = new_device_key();
  for (const auto& c : cases) {
    auto attacker = WsClient::connect(server.port());
    ASSERT_TRUE(attacker) << c.what;
    attacker->register_device("787878783", key);
    attacker->send_raw(c.bytes);
    const auto code = attacker->wait_closed();
    ASSERT_TRUE(code.has_value()) << c.what << ": the connection stayed open";
    EXPECT_EQ(*code, c.code) << c.what;
  }
  a.ws->send({{"type", "chat_message"}, {"targetId", b.id}, {"text", "still here"}});
  EXPECT_EQ(expect_type(*b.ws, "chat_message")["text"], "still here");
  auto newcomer = connect_device(server, "787878784");
  EXPECT_TRUE(newcomer.ws);
}

TEST(Security, InvalidUtf8IsNotRelayed) {
  // The receiving browser would drop its own connection on a text frame that is not UTF-8: the
  // sender's connection ends instead, and nothing reaches the peer.
  ServerProcess server;
  auto attacker = connect_device(server, "797979791");
  auto victim = connect_device(server, "797979792");
  open_session(attacker, victim);
  const std::string chat = R"({"type":"chat_message","targetId":")" + victim.id + "\",\"text\":\"caf\xe9 \xed\xa0\x80\"}";
  attacker.ws->send_raw(masked_frame(0x81, chat));
  EXPECT_EQ(attacker.ws->wait_closed(), 1007);
  expect_type(*victim.ws, "peer_disconnected");
  // Split across fragments the same bytes are refused too; valid text in fragments passes.
  auto again = connect_device(server, "797979793");
  open_session(again, victim);
  const std::string valid = R"({"type":"chat_message","targetId":")" + victim.id + "\",\"text\":\"caf\xc3\xa9\"}";
  const auto cut = valid.find('\xc3') + 1;
  again.ws->send_raw(masked_frame(0x01, valid.substr(0, cut)) + masked_frame(0x89, "between") +
                     masked_frame(0x80, valid.substr(cut)));
  EXPECT_EQ(expect_type(*victim.ws, "chat_message")["text"], "caf\xc3\xa9");
  again.ws->send_raw(masked_frame(0x01, chat.substr(0, 40)) + masked_frame(0x80, chat.substr(40)));
  EXPECT_EQ(again.ws->wait_closed(), 1007);
  expect_type(*victim.ws, "peer_disconnected");
}

TEST(Security, MessagesOfEverySizeAndFramingArriveWhole) {
  // The server reads a message in steps (a short first one while idle); sizes around that step
  // and messages split into continuation frames must arrive unchanged.
  ServerProcess server;
  auto a = connect_device(server, "757575757");
  auto b = connect_device(server, "767676767");
  open_session(a, b);
  for (std::size_t size : {100u, 511u, 512u, 513u, 4096u, 70000u}) {
    for (std::size_t frame : {std::size_t{0}, std::size_t{100}, std::size_t{511}}) {
      const std::string head = R"({"type":"chat_message","targetId":")" + b.id + R"(","text":")";
      const std::string text(size - head.size() - 2, static_cast<char>('a' + size % 26));
      const std::string message = head + text + "\"}";
      ASSERT_EQ(message.size(), size);
      if (frame == 0) {
        a.ws->send_text(message);
      } else {
        a.ws->send_fragmented(message, frame);
      }
      EXPECT_EQ(expect_type(*b.ws, "chat_message").value("text", ""), text) << size << " bytes, frames " << frame;
    }
  }
}

TEST(Security, MessageRateIsLimitedPerConnection) {
  // One token per 1000 s after a burst of 3: deterministic however slow the machine is.
  ServerProcess server({"--message-rate", "0.001", "--message-burst", "3"});
  auto ws = WsClient::connect(server.port());
  ASSERT_TRUE(ws);
  ws->register_device("818181818", new_device_key());  // token 1
  for (int i = 0; i < 5; ++i) ws->send({{"type", "nonsense"}});
  EXPECT_EQ(expect_type(*ws, "error")["code"], "unknown_type");  // token 2
  EXPECT_EQ(expect_type(*ws, "error")["code"], "unknown_type");  // token 3
  EXPECT_EQ(expect_type(*ws, "error")["code"], "rate_limited");  // one notice for the rest
}

TEST(Security, IdleSocketsThatAnswerNoPingAreClosed) {
  ServerProcess server({"--idle-timeout", "400ms"});
  auto ws = WsClient::connect(server.port());
  ASSERT_TRUE(ws);
  ws->register_device("919191919", new_device_key());
  EXPECT_TRUE(ws->wait_dropped_without_pong());
}

}  // namespace
}  // namespace veltrun::test
