// Several server nodes sharing one Redis: a real redis-server on a free loopback port (no
// persistence, its own directory), two or three real server processes, WebSocket clients.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <hiredis/hiredis.h>
#include <sodium.h>

#include "config.hpp"
#include "key_pair_device.hpp"
#include "messages.hpp"
#include "server_process.hpp"
#include "signaling_helpers.hpp"
#include "turn_credentials.hpp"
#include "ws_client.hpp"

namespace veltrun::test {
namespace {

using namespace std::chrono_literals;
namespace text = veltrun::server::text;

std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// redis-server for one test; restartable on the same port with an empty data set.
class RedisProcess {
 public:
  RedisProcess() : port_(free_port()), dir_(std::filesystem::temp_directory_path() / ("veltrun-redis-" + std::to_string(port_))) {
    std::filesystem::create_directories(dir_);
    start();
  }
  ~RedisProcess() {
    process_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void start() {
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        VELTRUN_REDIS_SERVER, "--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "", "--appendonly",
        "no", "--dir", dir_.string(), "--daemonize", "no", "--loglevel", "notice"});
    ASSERT_TRUE(process_->wait_for_output("Ready to accept connections", 10s)) << process_->output();
  }
  void stop() { process_.reset(); }
  void signal(int sig) { ASSERT_EQ(::kill(process_->pid(), sig), 0); }
  [[nodiscard]] std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] int port() const { return port_; }

 private:
  std::uint16_t port_;
  std::filesystem::path dir_;
  std::unique_ptr<ChildProcess> process_;
};

std::string metrics(const ServerProcess& node) { return http_request(node.metrics_port(), "/metrics").body(); }

// Waits until /metrics has `line` as a whole line.
bool wait_for_metric(const ServerProcess& node, const std::string& line, std::chrono::milliseconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (metrics(node).find('\n' + line + '\n') != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

const std::string kClusterSecret = "cluster-test-secret-0123456789";

// A node of the cluster, started and connected to Redis. Presence lasts 2 s so failures show fast.
std::unique_ptr<ServerProcess> start_node(const RedisProcess& redis, const std::string& name,
                                          std::vector<std::string> flags = {}) {
  std::vector<std::string> all = {"--redis", redis.url(), "--node-id", name, "--presence-ttl", "2s"};
  all.insert(all.end(), flags.begin(), flags.end());
  auto node = std::make_unique<ServerProcess>(all, std::vector<std::string>{"VELTRUN_SERVER_CLUSTER_SECRET=" + kClusterSecret});
  EXPECT_TRUE(node->started());
  EXPECT_TRUE(wait_for_metric(*node, "veltrun_cluster_redis_up 1")) << metrics(*node);
  return node;
}

void ask(TestDevice& viewer, const std::string& host_id, const std::string& password = "") {
  viewer.ws->send({{"type", "connect_request"}, {"fromId", viewer.id}, {"toId", host_id}, {"password", password}});
  expect_type(*viewer.ws, "connect_pending");
}

// A request answered by the server or an unattended host: the viewer's next message after "connect_pending".
json request(TestDevice& viewer, const std::string& host_id, const std::string& password = "") {
  ask(viewer, host_id, password);
  return viewer.ws->recv().value_or(json());
}

void expect_relayed(TestDevice& from, TestDevice& to, json msg) {
  msg["targetId"] = to.id;
  from.ws->send(msg);
  auto got = to.ws->recv();
  ASSERT_TRUE(got.has_value()) << msg.dump();
  msg["fromId"] = from.id;
  EXPECT_EQ(*got, msg);
}

TEST(ClusterConfig, RedisAddressesAndTheirPasswords) {
  using server::parse_redis_url;
  struct Case {
    std::string url;
    bool ok;
    std::string host;
    std::uint16_t port;
    std::string password;
  };
  const Case cases[] = {
      {"tcp://127.0.0.1:6380", true, "127.0.0.1", 6380, ""},
      {"redis://:s3cret@redis.internal:6379/0", true, "redis.internal", 6379, "s3cret"},
      {"redis://default:pw@10.0.0.5", true, "10.0.0.5", 6379, "pw"},
      {"localhost", true, "localhost", 6379, ""},
      {"http://x:1", false, "", 0, ""},
      {"tcp://:0", false, "", 0, ""},
      {"tcp://host:99999", false, "", 0, ""},
      {"redis://host/3", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    auto r = parse_redis_url(c.url);
    ASSERT_EQ(r.has_value(), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(r->host, c.host) << c.url;
    EXPECT_EQ(r->port, c.port) << c.url;
    EXPECT_EQ(r->password, c.password) << c.url;
  }

  // A password never comes from the command line; the environment may carry it either way.
  EXPECT_FALSE(server::parse_config({"--redis", "redis://:pw@127.0.0.1:6379"}, {}).has_value());
  auto from_env = server::parse_config({"--redis", "tcp://127.0.0.1:7000", "--node-id", "node-a"},
                                       {{"VELTRUN_SERVER_REDIS_PASSWORD", "pw2"},
                                        {"VELTRUN_SERVER_CLUSTER_SECRET", kClusterSecret}});
  ASSERT_TRUE(from_env.has_value()) << from_env.error();
  const auto& config = std::get<server::Config>(*from_env);
  EXPECT_EQ(config.redis_port, 7000);
  EXPECT_EQ(config.redis_password, "pw2");
  EXPECT_EQ(config.node_id, "node-a");
  EXPECT_EQ(config.presence_ttl, std::chrono::seconds(15));
  EXPECT_FALSE(server::parse_config({"--node-id", "a b"}, {}).has_value());
  EXPECT_FALSE(server::parse_config({"--presence-ttl", "200ms"}, {}).has_value());
  // A cluster needs a shared secret; Redis over TLS is refused with a clear reason.
  const auto no_secret = server::parse_config({"--redis", "tcp://127.0.0.1:7000"}, {});
  ASSERT_FALSE(no_secret.has_value());
  EXPECT_NE(no_secret.error().find("secret"), std::string::npos) << no_secret.error();
  EXPECT_FALSE(server::parse_config({"--redis", "tcp://127.0.0.1:7000"}, {{"VELTRUN_SERVER_CLUSTER_SECRET", "short"}}));
  const auto tls = parse_redis_url("rediss://10.0.0.5:6380");
  ASSERT_FALSE(tls.has_value());
  EXPECT_NE(tls.error().find("TLS"), std::string::npos) << tls.error();
  // Without a Redis address the server stays a single node.
  auto plain = server::parse_config({}, {});
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(std::get<server::Config>(*plain).redis_host.empty());
}

TEST(Cluster, DevicesOnDifferentNodesRequestAcceptRelayAndDisconnect) {
  RedisProcess redis;
  // A lock-out long enough to outlast the steps that check it on a busy machine.
  const std::vector<std::string> lockout{"--throttle-base", "60s"};
  auto n1 = start_node(redis, "node-1", lockout);
  auto n2 = start_node(redis, "node-2", lockout);
  auto host = connect_device(*n1, "111111111", "host-pw");
  auto viewer = connect_device(*n2, "222222222");

  // No session yet: nothing is relayed across nodes either.
  viewer.ws->send({{"type", "offer"}, {"targetId", host.id}, {"sdp", "x"}});
  EXPECT_EQ(expect_type(*viewer.ws, "error")["code"], "not_in_session");

  // Asked by hand: the host on node 1 hears of the viewer on node 2 and accepts.
  ask(viewer, host.id);
  const json incoming = expect_type(*host.ws, "incoming_connection");
  EXPECT_EQ(incoming["fromId"], viewer.id);
  EXPECT_EQ(incoming["fromInfo"], (json{{"hostname", "PC-222222222"}, {"platform", "Linux x86_64"}, {"ip", "127.0.0.1"}}));
  host.ws->send({{"type", "connect_response"}, {"sessionId", incoming["sessionId"]}, {"accepted", true}});
  const json accepted = expect_type(*viewer.ws, "connect_accepted");
  EXPECT_EQ(accepted["peerId"], host.id);
  EXPECT_EQ(accepted["peerInfo"], (json{{"hostname", "PC-111111111"}, {"platform", "Linux x86_64"}}));
  const json established = expect_type(*host.ws, "connect_established");
  EXPECT_EQ(established["sessionId"], incoming["sessionId"]);
  EXPECT_EQ(established["sessionId"], accepted["sessionId"]);
  EXPECT_EQ(established["unattended"], false);
  EXPECT_EQ(established["peerInfo"]["hostname"], "PC-222222222");

  // Relays both ways carry the sender's id; a forged one is replaced.
  expect_relayed(host, viewer, {{"type", "offer"}, {"sdp", "v=0\r\n"}});
  expect_relayed(viewer, host, {{"type", "answer"}, {"sdp", "v=0\r\n"}});
  expect_relayed(viewer, host, {{"type", "chat_message"}, {"text", "안녕하세요"}, {"fromId", "999999999"}});
  expect_relayed(host, viewer, {{"type", "ice_candidate"}, {"candidate", {{"candidate", "c"}, {"sdpMid", "0"}}}});

  // Each member's TURN token works on the nodes of the session, until it ends.
  const auto turn = [](const ServerProcess& node, const json& started) {
    return turn_credential(node.port(), started.value("turnToken", "")).result();
  };
  for (const auto* node : {n1.get(), n2.get()}) {
    EXPECT_EQ(turn(*node, accepted), boost::beast::http::status::ok);
    EXPECT_EQ(turn(*node, established), boost::beast::http::status::ok);
  }

  viewer.ws->send({{"type", "disconnect"}, {"sessionId", accepted["sessionId"]}});
  const json gone = expect_type(*host.ws, "peer_disconnected");
  EXPECT_EQ(gone["sessionId"], accepted["sessionId"]);
  for (const auto* node : {n1.get(), n2.get()}) {
    EXPECT_EQ(turn(*node, accepted), boost::beast::http::status::unauthorized);
    EXPECT_EQ(turn(*node, established), boost::beast::http::status::unauthorized);
  }
  host.ws->send({{"type", "offer"}, {"targetId", viewer.id}, {"sdp", "x"}});
  EXPECT_EQ(expect_type(*host.ws, "error")["code"], "not_in_session");

  // The unattended password registered on node 1 is checked on node 2.
  const json unattended = request(viewer, host.id, "host-pw");
  EXPECT_EQ(unattended["type"], "connect_accepted") << unattended.dump();
  const json told = expect_type(*host.ws, "connect_established");
  EXPECT_EQ(told["unattended"], true);
  EXPECT_EQ(told["sessionId"], unattended["sessionId"]);
  expect_relayed(viewer, host, {{"type", "input_event"}, {"eventType", "mousemove"}, {"x", 0.5}});

  // A dropped socket on node 2 ends the session on node 1.
  viewer.ws->drop();
  EXPECT_EQ(expect_type(*host.ws, "peer_disconnected")["peerId"], viewer.id);
  // ... and the device is offline for everyone.
  auto third = connect_device(*n2, "333333333");
  EXPECT_EQ(request(third, viewer.id)["type"], "connect_error");

  // A wrong password tried on node 2 locks the host out on node 1 as well.
  auto neighbour = connect_device(*n1, "123123123");
  EXPECT_EQ(request(third, host.id, "wrong")["error"], text::kWrongPassword);
  EXPECT_EQ(request(neighbour, host.id, "host-pw")["error"], text::kTooManyAttempts);

  EXPECT_TRUE(wait_for_metric(*n1, "veltrun_cluster_nodes_alive 2", 5s)) << metrics(*n1);
  const std::string m = metrics(*n1);
  EXPECT_NE(m.find("veltrun_cluster_node{node=\"node-1\"} 1"), std::string::npos) << m;
  EXPECT_EQ(m.find("veltrun_cluster_messages_in_total 0"), std::string::npos) << m;
}

TEST(Cluster, IdTakeOverAcrossNodesIsRefusedAndTheOwnerMayMove) {
  RedisProcess redis;
  auto n1 = start_node(redis, "node-1");
  auto n2 = start_node(redis, "node-2");
  auto owner = connect_device(*n1, "444444444");

  auto thief = WsClient::connect(n2->port());
  ASSERT_TRUE(thief);
  thief->send({{"type", "register"}, {"id", owner.id}, {"password", ""}, {"deviceKey", new_device_key()}});
  const json refused = expect_type(*thief, "error");
  EXPECT_EQ(refused["code"], "id_taken");
  EXPECT_EQ(refused["message"], text::kIdTaken);

  // The owner's key registers on node 2: its older connection on node 1 is closed.
  auto moved = WsClient::connect(n2->port());
  ASSERT_TRUE(moved);
  moved->register_device(owner.id, owner.key);
  EXPECT_TRUE(owner.ws->wait_closed(10s).has_value());
  // Still refused for the other key, on either node, while the owner is away too.
  moved.reset();
  for (const auto* node : {n1.get(), n2.get()}) {
    auto again = WsClient::connect(node->port());
    again->send({{"type", "register"}, {"id", owner.id}, {"password", ""}, {"deviceKey", new_device_key()}});
    EXPECT_EQ(expect_type(*again, "error")["code"], "id_taken");
  }
}

TEST(Cluster, AnIdMovesToAKeyPairOnceAndTheKeysCrossNodes) {
  RedisProcess redis;
  auto n1 = start_node(redis, "node-1");
  auto n2 = start_node(redis, "node-2");
  auto old = connect_device(*n1, "454545454");
  const KeyPair key;
  const KeyPair thief;
  TestDevice host{old.id, "", WsClient::connect(n2->port()), {}};
  EXPECT_EQ(register_key_pair(*WsClient::connect(n1->port()), old.id, thief)["code"], "id_taken");
  EXPECT_EQ(register_key_pair(*host.ws, host.id, key, old.key)["type"], "register_ok");
  EXPECT_TRUE(old.ws->wait_closed(10s).has_value());
  for (const auto* node : {n1.get(), n2.get()}) {
    auto copy = WsClient::connect(node->port());
    copy->send({{"type", "register"}, {"id", old.id}, {"password", ""}, {"deviceKey", old.key}});
    EXPECT_EQ(expect_type(*copy, "error")["code"], "id_taken");
    EXPECT_EQ(register_key_pair(*WsClient::connect(node->port()), old.id, thief, old.key)["code"], "id_taken");
  }

  const KeyPair viewer_key;
  TestDevice viewer{"464646464", "", WsClient::connect(n1->port()), {}};
  ASSERT_EQ(register_key_pair(*viewer.ws, viewer.id, viewer_key)["type"], "register_ok");
  ask(viewer, host.id);
  const json named = expect_type(*viewer.ws, "host_key");
  EXPECT_EQ(named["hostId"], host.id);
  EXPECT_EQ(named["hostKey"], key.public_key());
  const json incoming = expect_type(*host.ws, "incoming_connection");
  EXPECT_EQ(incoming["fromInfo"]["publicKey"], viewer_key.public_key());
  host.ws->send({{"type", "connect_response"}, {"sessionId", incoming["sessionId"]}, {"accepted", true}});
  EXPECT_EQ(expect_type(*viewer.ws, "connect_accepted")["peerInfo"]["publicKey"], key.public_key());
}

// Publishes on a node's channel as anyone with access to Redis could.
void publish(const RedisProcess& redis, const std::string& node, const std::string& payload) {
  redisContext* c = redisConnect("127.0.0.1", redis.port());
  ASSERT_TRUE(c != nullptr && c->err == 0);
  auto* reply = static_cast<redisReply*>(
      redisCommand(c, "PUBLISH %b %b", ("veltrun:node:" + node).data(), ("veltrun:node:" + node).size(), payload.data(),
                   payload.size()));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->integer, 1) << "the node is not listening";
  freeReplyObject(reply);
  redisFree(c);
}

TEST(Cluster, MessagesWithoutTheClusterSecretsMacAreIgnoredAndCounted) {
  RedisProcess redis;
  auto n1 = start_node(redis, "node-1");
  auto n2 = start_node(redis, "node-2");
  auto host = connect_device(*n1, "246246246");
  auto viewer = connect_device(*n2, "357357357");
  open_session(viewer, host);

  const json evict = {{"k", "evict"}, {"id", host.id}, {"node", "node-2"}};
  const json relay = {{"k", "relay"}, {"to", host.id}, {"from", viewer.id}, {"t", R"({"type":"offer","sdp":"forged"})"}};
  const std::string wrong_mac = std::string(64, '0') + " ";
  const std::string forged[] = {evict.dump(), relay.dump(), wrong_mac + evict.dump(), wrong_mac + relay.dump(), ""};
  for (const auto& payload : forged) publish(redis, "node-1", payload);
  EXPECT_TRUE(wait_for_metric(*n1, "veltrun_cluster_messages_rejected_total 5", 5s)) << metrics(*n1);
  // The host was neither evicted nor sent the forged offer: its next message is the real one.
  expect_relayed(viewer, host, {{"type", "offer"}, {"sdp", "real"}});
  // A token handed out by one node is good on the other (the nodes share the secret).
  EXPECT_EQ(turn_credential(n1->port(), viewer.turn_token).result(), boost::beast::http::status::ok);
}

// A command to Redis as anyone with access to it could send (arguments as given, binary-safe).
void redis_command(const RedisProcess& redis, const std::vector<std::string>& args) {
  redisContext* c = redisConnect("127.0.0.1", redis.port());
  ASSERT_TRUE(c != nullptr && c->err == 0);
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  auto* reply =
      static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lengths.data()));
  ASSERT_NE(reply, nullptr);
  EXPECT_NE(reply->type, REDIS_REPLY_ERROR) << reply->str;
  freeReplyObject(reply);
  redisFree(c);
}

TEST(Cluster, RecordsWithoutTheClusterSecretsMacAreIgnoredAndCounted) {
  ASSERT_GE(sodium_init(), 0);
  RedisProcess redis;
  auto n1 = start_node(redis, "node-1");
  auto n2 = start_node(redis, "node-2");
  auto host = connect_device(*n1, "271271271");  // no unattended password
  auto viewer = connect_device(*n2, "372372372");

  // A password hash added to the host's record: a viewer knowing that password is still asked
  // about by hand, not let in.
  std::array<char, crypto_pwhash_STRBYTES> hash{};
  ASSERT_EQ(crypto_pwhash_str(hash.data(), "forged-pw", 9, crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN), 0);
  redis_command(redis, {"HSET", "veltrun:dev:" + host.id, "pw", hash.data()});
  ask(viewer, host.id, "forged-pw");
  const json asked = expect_type(*host.ws, "incoming_connection");
  host.ws->send({{"type", "connect_response"}, {"sessionId", asked["sessionId"]}, {"accepted", false}});
  expect_type(*viewer.ws, "connect_rejected");

  // An id bound to another key by hand (as an older node wrote bindings, without a MAC): the
  // owner's key still registers, on either node, and the record is written again.
  const std::string squatter = std::string(64, 'a');
  redis_command(redis, {"SET", "veltrun:key:" + viewer.id, squatter});
  auto again = WsClient::connect(n2->port());
  ASSERT_TRUE(again);
  again->register_device(viewer.id, viewer.key);
  auto thief = WsClient::connect(n1->port());
  thief->send({{"type", "register"}, {"id", viewer.id}, {"password", ""}, {"deviceKey", new_device_key()}});
  EXPECT_EQ(expect_type(*thief, "error")["code"], "id_taken");

  EXPECT_TRUE(wait_for_metric(*n2, "veltrun_cluster_records_rejected_total 2", 5s)) << metrics(*n2);

  // A presence record naming another node: the host's node keeps it and publishes it again.
  redis_command(redis, {"HSET", "veltrun:dev:" + host.id, "node", "node-2"});
  EXPECT_TRUE(wait_for_metric(*n1, "veltrun_cluster_records_rejected_total 1", 5s)) << metrics(*n1);
  TestDevice owner{viewer.id, viewer.key, std::move(again), {}};
  ask(host, owner.id);
  EXPECT_EQ(expect_type(*owner.ws, "incoming_connection")["fromId"], host.id);
}

// What a node with the cluster secret publishes: the message with its sender and clock, under
// the secret's MAC.
std::string signed_by_a_node(json msg, const std::string& from_node) {
  if (!msg.contains("node")) msg["node"] = from_node;
  msg["at"] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
  const std::string text = msg.dump();
  const auto key = server::derive_key(kClusterSecret, "veltrun cluster messages");
  std::array<unsigned char, crypto_auth_BYTES> mac{};
  crypto_auth(mac.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size(), key.data());
  std::array<char, crypto_auth_BYTES * 2 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), mac.data(), mac.size());
  return std::string(hex.data()) + " " + text;
}

TEST(Cluster, AuthenticMessagesWithWrongTypesOrMissingMembersAreDroppedAndLogged) {
  ASSERT_GE(sodium_init(), 0);
  RedisProcess redis;
  auto n1 = start_node(redis, "node-1");
  auto n2 = start_node(redis, "node-2");
  auto host = connect_device(*n1, "135135135");
  auto viewer = connect_device(*n2, "246802468");
  open_session(viewer, host);

  const json info = {{"hostname", "PC-forged"}, {"platform", "Linux"}};
  const json session = {
      {"k", "session"}, {"sid", std::string(32, 'f')}, {"viewer", viewer.id}, {"host", host.id}, {"to", host.id},
      {"info", info},   {"unattended", true}};
  const json request = {{"k", "request"},    {"sid", std::string(32, 'e')},
                        {"from", viewer.id}, {"to", host.id},
                        {"info", info},      {"ip", "127.0.0.1"}};
  const json relay = {{"k", "relay"}, {"to", host.id}, {"from", viewer.id}, {"t", R"({"type":"offer","sdp":"x"})"}};
  const auto with = [](json msg, const char* member, json value) {
    msg[member] = std::move(value);
    return msg;
  };
  const auto without = [](json msg, const char* member) {
    msg.erase(member);
    return msg;
  };
  struct Case {
    json msg;
    std::string logged;  // after "cluster: dropped a message "
  };
  const Case cases[] = {
      {with(session, "unattended", "yes"), "from node node-2: member 'unattended' is missing or not a boolean"},
      {without(session, "viewer"), "from node node-2: member 'viewer' is missing or not a string"},
      {with(request, "info", "PC"), "from node node-2: member 'info' is missing or not an object"},
      {with(request, "info", {{"hostname", 7}, {"platform", "Linux"}}),
       "from node node-2: member 'info.hostname' is missing or not a string"},
      {without(relay, "t"), "from node node-2: member 't' is missing or not a string"},
      {with(relay, "t", {{"type", "offer"}}), "from node node-2: member 't' is missing or not a string"},
      {json{{"k", "end"}, {"sid", 42}, {"to", host.id}, {"by", viewer.id}},
       "from node node-2: member 'sid' is missing or not a string"},
      {json{{"k", "evict"}, {"id", json::array({host.id})}},
       "from node node-2: member 'id' is missing or not a string"},
      {json{{"k", "reboot"}}, "from node node-2: unknown kind 'reboot'"},
      {json{{"k", 5}}, "from node node-2: member 'k' is missing or not a string"},
      {with(relay, "node", 12), "without its sender's node id"},
  };
  for (const auto& c : cases) publish(redis, "node-1", signed_by_a_node(c.msg, "node-2"));
  // Well formed and signed the same way: the node still reads its channel, and nothing above
  // reached the host before it (no session, eviction, request or empty frame).
  publish(redis, "node-1", signed_by_a_node(relay, "node-2"));
  const auto got = host.ws->recv();
  ASSERT_TRUE(got.has_value()) << n1->log();
  EXPECT_EQ(*got, json::parse(relay["t"].get<std::string>()));

  EXPECT_FALSE(n1->exited().has_value()) << n1->log();
  EXPECT_TRUE(wait_for_metric(*n1, "veltrun_cluster_messages_rejected_total " + std::to_string(std::size(cases)), 5s))
      << metrics(*n1);
  const std::string log = n1->log();
  for (const auto& c : cases) {
    EXPECT_NE(log.find("cluster: dropped a message " + c.logged), std::string::npos) << c.msg.dump() << "\n" << log;
  }
  // The session goes on both ways.
  expect_relayed(viewer, host, {{"type", "answer"}, {"sdp", "real"}});
  expect_relayed(host, viewer, {{"type", "ice_candidate"}, {"candidate", {{"candidate", "c"}}}});
}

TEST(Cluster, AnIdStaysBoundWhileItsDeviceIsOnlineLongerThanTheReservation) {
  RedisProcess redis;
  auto n1 = start_node(redis, "node-1", {"--id-reservation", "2s"});
  auto n2 = start_node(redis, "node-2", {"--id-reservation", "2s"});
  auto owner = connect_device(*n1, "456456456");
  std::this_thread::sleep_for(5s);  // more than twice the reservation, online all along
  auto thief = WsClient::connect(n2->port());
  ASSERT_TRUE(thief);
  thief->send({{"type", "register"}, {"id", owner.id}, {"password", ""}, {"deviceKey", new_device_key()}});
  EXPECT_EQ(expect_type(*thief, "error")["code"], "id_taken");
  // Offline, it stays reserved for the reservation period counted from when it left.
  owner.ws.reset();
  std::this_thread::sleep_for(1s);
  thief->send({{"type", "register"}, {"id", owner.id}, {"password", ""}, {"deviceKey", new_device_key()}});
  EXPECT_EQ(expect_type(*thief, "error")["code"], "id_taken");
}

TEST(Cluster, RequestsRunOutAreRefusedOrEndWithTheHostAcrossNodes) {
  RedisProcess redis;
  auto n1 = start_node(redis, "node-1", {"--connect-timeout", "500ms"});
  auto n2 = start_node(redis, "node-2", {"--connect-timeout", "500ms"});
  auto host = connect_device(*n1, "555555555");
  auto viewer = connect_device(*n2, "666666666");

  // Unanswered: the viewer hears "connect_timeout"; a late acceptance is refused.
  EXPECT_EQ(request(viewer, host.id)["type"], "connect_timeout");
  json incoming = expect_type(*host.ws, "incoming_connection");
  host.ws->send({{"type", "connect_response"}, {"sessionId", incoming["sessionId"]}, {"accepted", true}});
  EXPECT_EQ(expect_type(*host.ws, "error")["code"], "request_expired");

  // Refused by the host.
  ask(viewer, host.id);
  incoming = expect_type(*host.ws, "incoming_connection");
  host.ws->send({{"type", "connect_response"}, {"sessionId", incoming["sessionId"]}, {"accepted", false}});
  expect_type(*viewer.ws, "connect_rejected");

  // The host leaves while asked: the viewer gets the empty "offline" error.
  ask(viewer, host.id);
  expect_type(*host.ws, "incoming_connection");
  host.ws->drop();
  const json offline = expect_type(*viewer.ws, "connect_error");
  EXPECT_EQ(offline["error"], "");
}

TEST(Cluster, KilledNodesDevicesGoOfflineAndReturnThroughAnotherNode) {
  RedisProcess redis;
  auto n1 = start_node(redis, "node-1");
  auto n2 = start_node(redis, "node-2");
  auto n3 = start_node(redis, "node-3");
  auto host = connect_device(*n1, "777777777");
  auto viewer = connect_device(*n2, "888888888");
  open_session(viewer, host);

  ASSERT_EQ(::kill(n2->process().pid(), SIGKILL), 0);
  const auto killed_at = std::chrono::steady_clock::now();
  // Presence lasts 2 s and is checked every 2/3 s: the bound is about 2.7 s here.
  auto gone = host.ws->recv(10s);
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ((*gone)["type"], "peer_disconnected") << gone->dump();
  EXPECT_EQ((*gone)["peerId"], viewer.id);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed_at);
  EXPECT_LT(waited, 6s);
  std::printf("peer_disconnected %lld ms after the node was killed\n", static_cast<long long>(waited.count()));

  // The viewer's client reconnects through the load balancer to a surviving node.
  viewer.ws = WsClient::connect(n3->port());
  ASSERT_TRUE(viewer.ws);
  viewer.ws->register_device(viewer.id, viewer.key, "", "PC-" + viewer.id, "Linux x86_64");
  open_session(viewer, host);
  expect_relayed(viewer, host, {{"type", "screen_request"}});
  EXPECT_TRUE(wait_for_metric(*n1, "veltrun_cluster_nodes_alive 2", 10s)) << metrics(*n1);
}

TEST(Cluster, RedisOutageKeepsLocalServiceAndRecovers) {
  RedisProcess redis;
  auto n1 = start_node(redis, "node-1");
  auto n2 = start_node(redis, "node-2");
  auto a = connect_device(*n1, "100000001");
  auto b = connect_device(*n1, "100000002");
  auto c = connect_device(*n2, "100000003");
  auto d = connect_device(*n2, "100000004");
  open_session(a, b);  // both on node 1
  open_session(d, a);  // across the nodes
  ask(c, b.id);         // still unanswered when Redis goes
  const json asked = expect_type(*b.ws, "incoming_connection");

  redis.stop();
  ASSERT_TRUE(wait_for_metric(*n1, "veltrun_cluster_redis_up 0")) << metrics(*n1);
  ASSERT_TRUE(wait_for_metric(*n2, "veltrun_cluster_redis_up 0")) << metrics(*n2);

  // Local sessions carry on; what needs the other node is refused with a clear error.
  expect_relayed(a, b, {{"type", "offer"}, {"sdp", "local"}});
  d.ws->send({{"type", "chat_message"}, {"targetId", a.id}, {"text", "hi"}});
  const json refused = expect_type(*d.ws, "error");
  EXPECT_EQ(refused["code"], "cluster_unavailable");
  EXPECT_EQ(refused["message"], text::kClusterUnavailable);
  EXPECT_EQ(request(a, c.id)["error"], text::kClusterUnavailable);
  // Accepting a request from another node cannot reach the viewer: no half-open session.
  b.ws->send({{"type", "connect_response"}, {"sessionId", asked["sessionId"]}, {"accepted", true}});
  EXPECT_EQ(expect_type(*b.ws, "error")["code"], "cluster_unavailable");
  auto newcomer = WsClient::connect(n1->port());
  newcomer->send({{"type", "register"}, {"id", "100000009"}, {"password", ""}, {"deviceKey", new_device_key()}});
  EXPECT_EQ(expect_type(*newcomer, "error")["code"], "cluster_unavailable");
  EXPECT_EQ(newcomer->wait_closed(), 1013) << "told to come back later";
  // A device this node knows by its key may come back while Redis is away.
  b.ws = WsClient::connect(n1->port());
  b.ws->register_device(b.id, b.key, "", "PC-" + b.id, "Linux x86_64");
  expect_type(*a.ws, "peer_disconnected");

  redis.start();
  ASSERT_TRUE(wait_for_metric(*n1, "veltrun_cluster_redis_up 1")) << metrics(*n1);
  ASSERT_TRUE(wait_for_metric(*n2, "veltrun_cluster_redis_up 1")) << metrics(*n2);
  // Both nodes publish their devices again (node 1 counts node 2's once node 2 has done so):
  // cross-node requests and the session from before the outage work.
  EXPECT_TRUE(wait_for_metric(*n1, "veltrun_cluster_devices_online 4", 10s)) << metrics(*n1);
  ask(a, c.id);
  const json incoming = expect_type(*c.ws, "incoming_connection");
  c.ws->send({{"type", "connect_response"}, {"sessionId", incoming["sessionId"]}, {"accepted", true}});
  expect_type(*a.ws, "connect_accepted");
  expect_type(*c.ws, "connect_established");
  expect_relayed(c, a, {{"type", "answer"}, {"sdp", "after"}});
  expect_relayed(d, a, {{"type", "chat_message"}, {"text", "back"}});
}

TEST(Cluster, FrozenRedisCountsAsDownUntilItAnswersAgain) {
  RedisProcess redis;
  auto n1 = start_node(redis, "node-1");
  auto a = connect_device(*n1, "200000001");
  auto b = connect_device(*n1, "200000002");
  open_session(a, b);

  // Stopped, not closed: nothing tells the node but the missing answers.
  redis.signal(SIGSTOP);
  EXPECT_TRUE(wait_for_metric(*n1, "veltrun_cluster_redis_up 0", 20s)) << metrics(*n1);
  expect_relayed(a, b, {{"type", "offer"}, {"sdp", "still local"}});
  redis.signal(SIGCONT);
  EXPECT_TRUE(wait_for_metric(*n1, "veltrun_cluster_redis_up 1", 20s)) << metrics(*n1);
  auto c = connect_device(*n1, "200000003");  // a new id needs Redis: registered means it answers again
}

// How long Redis keeps `key` (ms): -2 when it holds none, -1 when it never expires.
long long redis_pttl(const RedisProcess& redis, const std::string& key) {
  redisContext* c = redisConnect("127.0.0.1", redis.port());
  if (c == nullptr || c->err != 0) return -3;
  auto* reply = static_cast<redisReply*>(redisCommand(c, "PTTL %s", key.c_str()));
  const long long ttl = reply != nullptr && reply->type == REDIS_REPLY_INTEGER ? reply->integer : -3;
  freeReplyObject(reply);
  redisFree(c);
  return ttl;
}

// Waits (bounded) until the binding of `id` expires within `at_most` ms: its device has left.
bool binding_expires_within(const RedisProcess& redis, const std::string& id, long long at_most) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    const long long ttl = redis_pttl(redis, "veltrun:key:" + id);
    if (ttl == -2 || (ttl >= 0 && ttl <= at_most)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// Registering a new id and leaving binds it only for the provisional hold, on any node; a device
// that came back on another connection (here: another node) keeps its id for the reservation.
TEST(Cluster, AProbedIdIsForgottenSoonAfterItsProberLeaves) {
  RedisProcess redis;
  const std::vector<std::string> flags = {"--provisional-id-hold", "60s"};
  auto n1 = start_node(redis, "node-1", flags);
  auto n2 = start_node(redis, "node-2", flags);
  {
    auto prober = connect_device(*n1, "840000001");
    prober.ws->drop();
  }
  EXPECT_TRUE(binding_expires_within(redis, "840000001", 60'000)) << redis_pttl(redis, "veltrun:key:840000001");

  auto device = connect_device(*n1, "850000001");
  auto again = WsClient::connect(n2->port());
  ASSERT_TRUE(again);
  again->register_device(device.id, device.key);
  EXPECT_TRUE(device.ws->wait_closed(10s).has_value());
  again->drop();
  // Its node lets go of it (the presence record goes); the binding stays for the reservation.
  EXPECT_TRUE(wait_for_metric(*n2, "veltrun_registered_devices 0")) << metrics(*n2);
  EXPECT_GT(redis_pttl(redis, "veltrun:key:850000001"), 24LL * 3600 * 1000);
}

}  // namespace
}  // namespace veltrun::test
