// HTTP side of the server: the web UI, /healthz, /metrics, browser origins, the TURN credential
// answer, TLS, and the command line.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/asio/ssl/context.hpp>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "child_process.hpp"
#include "core/content_security_policy.hpp"
#include "server_process.hpp"
#include "signaling_helpers.hpp"
#include "ws_client.hpp"

namespace veltrun::test {
namespace {

namespace http = boost::beast::http;

// Computes the value the TURN test expects as a credential: the raw MAC in standard padded base64.
// HMAC-SHA1 gives 20 bytes, which encode to 28 characters, so the 64-byte buffer has room for them
// and the terminating NUL that EVP_EncodeBlock writes but leaves out of its returned length.
std::string hmac_sha1_base64(const std::string& key, const std::string& data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac.data(), &len);
  std::array<unsigned char, 64> out{};
  const int n = EVP_EncodeBlock(out.data(), mac.data(), static_cast<int>(len));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
}

// Wall clock in whole seconds since the Unix epoch, rounded down. It has to be the system clock,
// because it is compared with an expiry the server puts in a user name.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Written with raw bytes rather than through WsClient, since a proper client would not send a bad
// key or an old version, nor put a frame behind the request.
TEST(Http, WebSocketUpgradeIsCheckedAndFramesSentWithTheRequestCount) {
  ServerProcess server;
  const auto upgrade = [&](const std::string& version, const std::string& key) {
    return "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: " + version +
           "\r\nSec-WebSocket-Key: " + key + "\r\n\r\n";
  };
  // The Sec-WebSocket-Accept value checked further down is derived from this key, so the two
  // literals must change together.
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  // rfind with position 0 is a starts-with test: it can match only at the beginning, so it returns
  // 0 or npos.
  EXPECT_EQ(raw_exchange(server.port(), upgrade("13", "short")).rfind("HTTP/1.1 400", 0), 0u);
  // Well-formed base64 is not enough. One "=" of padding means a byte count of 3n+2, which can
  // never be the 16 bytes a WebSocket key must decode to.
  EXPECT_EQ(raw_exchange(server.port(), upgrade("13", "AAAAAAAAAAAAAAAAAAAAAAA=")).rfind("HTTP/1.1 400", 0), 0u);
  // The key is good here, so only the version can be the cause. The answer has to name version 13,
  // so that a client knows what to retry with.
  const std::string old = raw_exchange(server.port(), upgrade("8", key));
  EXPECT_EQ(old.rfind("HTTP/1.1 426", 0), 0u) << old;
  EXPECT_NE(old.find("Sec-WebSocket-Version: 13\r\n"), std::string::npos) << old;

  // A client may send its first frame in the same packet as the request.
  const json reg = {{"type", "register"}, {"id", "464646461"}, {"password", ""}, {"hostname", "PC"},
                    {"platform", "Linux x86_64"}, {"deviceKey", new_device_key()}};
  // 0x81 is a final text frame, masked as the protocol demands of clients. Bytes read beyond the
  // blank line of the request must reach the WebSocket side; if they were dropped, the upgrade
  // would still succeed but register_ok would never come.
  const std::string got = raw_exchange(server.port(), upgrade("13", key) + masked_frame(0x81, reg.dump()), "register_ok");
  EXPECT_EQ(got.rfind("HTTP/1.1 101", 0), 0u) << got;
  EXPECT_NE(got.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("Server: veltrun-server\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("register_ok"), std::string::npos) << got;
}

TEST(Http, ServesTheWebUiHealthAndMetrics) {
  ServerProcess server;
  auto page = http_request(server.port(), "/");
  EXPECT_EQ(page.result(), http::status::ok);
  EXPECT_EQ(page[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_NE(page.body().find("Veltrun"), std::string::npos);
  EXPECT_EQ(page["X-Frame-Options"], "DENY");
  // The desktop app's own policy (no endpoints besides this server), not framable: an injected
  // script does not run and the page talks to its own origin only.
  const std::string policy = std::string(page["Content-Security-Policy"]);
  EXPECT_EQ(policy, veltrun::content_security_policy({}) + "; frame-ancestors 'none'");
  // The comparison above follows any change made in the shared policy function. These literals do
  // not, so loosening one of the directives there still fails here.
  for (const char* directive : {"default-src 'self';", "script-src 'self' 'wasm-unsafe-eval';",
                                "connect-src 'self' stun: turn: turns:;", "object-src 'none'", "base-uri 'none'"}) {
    EXPECT_NE(policy.find(directive), std::string::npos) << directive << " in " << policy;
  }
  // "/" and "/index.html" are the same page, and a query string plays no part in finding the file.
  EXPECT_EQ(http_request(server.port(), "/index.html?x=1").body(), page.body());

  EXPECT_EQ(http_request(server.port(), "/healthz").body(), "ok\n");
  EXPECT_EQ(http_request(server.port(), "/no/such/file.js").result(), http::status::not_found);
  // A target that climbs out of the web root is answered just like a file that does not exist.
  EXPECT_EQ(http_request(server.port(), "/../../etc/passwd").result(), http::status::not_found);
  EXPECT_EQ(http_request(server.port(), "/healthz", "", http::verb::post).result(), http::status::method_not_allowed);
  // The path exists but speaks only WebSocket, so a plain GET gets 426 instead of 404.
  EXPECT_EQ(http_request(server.port(), "/ws").result(), http::status::upgrade_required);

  // Sets up the exact numbers read below: two devices on two sockets, one accepted session and one
  // relayed offer. The messages that register the devices and open the session do not count as
  // relayed.
  auto a = connect_device(server, "123123123");
  auto b = connect_device(server, "456456456");
  open_session(a, b);
  a.ws->send({{"type", "offer"}, {"targetId", b.id}, {"sdp", "x"}});
  // Waiting until the offer has arrived keeps the metrics request from overtaking the relay, which
  // would show a count of 0.
  expect_type(*b.ws, "offer");
  const std::string metrics = http_request(server.metrics_port(), "/metrics").body();
  // The newline belongs to the expected text: without it "2" would also match 20 or 21.
  for (const char* line : {"veltrun_registered_devices 2\n", "veltrun_websocket_connections 2\n", "veltrun_sessions 1\n",
                           "veltrun_relayed_messages_total 1\n", "veltrun_pending_requests 0\n"}) {
    EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
  }
}

// Three servers cover the setups: default, metrics token set, and metrics listener off. With a
// token the main port answers /metrics to its bearer; without one it denies having the path, even
// to a request that brings a token.
TEST(Http, MetricsOnlyOnTheirOwnListenerOrWithTheToken) {
  const std::string token = "metrics-token-0123456789";
  ServerProcess plain;
  ServerProcess with_token({}, {"VELTRUN_SERVER_METRICS_TOKEN=" + token});
  ServerProcess without_listener({"--metrics-listen", "off"});
  // Port 0 stands for no metrics listener. The test stops here otherwise, as the last table row
  // would not test what it is meant to.
  ASSERT_EQ(without_listener.metrics_port(), 0);
  struct Case {
    std::uint16_t port;
    std::string target;
    std::string token;
    http::status status;
  };
  // The wrong tokens are near misses, one character too long and one too short, so a comparison of
  // only a prefix or a suffix would be caught.
  const Case cases[] = {
      {plain.port(), "/metrics", "", http::status::not_found},  // device and session counts are not public
      {plain.port(), "/metrics", token, http::status::not_found},
      {plain.metrics_port(), "/metrics", "", http::status::ok},
      {plain.metrics_port(), "/healthz", "", http::status::ok},
      {plain.metrics_port(), "/", "", http::status::not_found},  // no UI, no credentials there
      {plain.metrics_port(), "/api/turn-credential", "", http::status::not_found},
      {with_token.port(), "/metrics", "", http::status::unauthorized},
      {with_token.port(), "/metrics", token + "x", http::status::unauthorized},
      {with_token.port(), "/metrics", token.substr(1), http::status::unauthorized},
      {with_token.port(), "/metrics", token, http::status::ok},
      {without_listener.port(), "/metrics", "", http::status::not_found},
  };
  for (const auto& c : cases) {
    auto res = http_request(c.port, c.target, "", http::verb::get, nullptr, c.token);
    EXPECT_EQ(res.result(), c.status) << c.port << c.target << " " << c.token;
    // Checked in both directions: metric names appear in a granted /metrics answer and nowhere
    // else, neither in a refusal nor in /healthz on the metrics listener.
    EXPECT_EQ(res.body().find("veltrun_") != std::string::npos, c.status == http::status::ok && c.target == "/metrics")
        << res.body();
  }
  // The metrics listener takes no WebSocket either.
  EXPECT_FALSE(WsClient::connect(plain.metrics_port()));
  // The listener's address is checked at start: a taken one stops the server with its name.
  ChildProcess taken({"/bin/sh", "-c",
                      std::string("exec ") + VELTRUN_SERVER_BINARY +
                          " --port 0 --metrics-listen 127.0.0.1:" + std::to_string(plain.metrics_port()) + " 2>&1"});
  // The plain server still holds the port at this point, so the bind must fail. Standard error is
  // merged into standard output by the shell, which is how the message gets into output().
  EXPECT_EQ(taken.wait(), 1);
  EXPECT_NE(taken.output().find("--metrics-listen"), std::string::npos) << taken.output();
}

// The second origin in the flag follows a comma and a space, so its row passes only if the server
// trims the entries of the list.
TEST(Http, WebSocketsFromForeignBrowserOriginsAreRefused) {
  ServerProcess server({"--allowed-origins", "https://app.veltrun.invalid, https://viewer.example"});
  // An origin includes the port. The row with port 1 has the same host as this one and is still
  // refused.
  const std::string own = "http://127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string origin;
    bool allowed;
  };
  // "null" is what browsers send for pages with an opaque origin, such as sandboxed frames. It
  // must not be taken for the missing origin of a native client.
  const Case cases[] = {
      {"", true},  // native clients send none
      {"https://app.veltrun.invalid", true},
      {"https://viewer.example", true},
      {own, true},  // the UI this server serves
      {"https://evil.example", false},
      {"http://127.0.0.1:1", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    int status = 0;
    auto ws = WsClient::connect(server.port(), with_origin(c.origin), &status);
    EXPECT_EQ(ws != nullptr, c.allowed) << c.origin;
    // A failed connect also gives no socket, so the 403 is what shows that the server answered and
    // refused.
    if (!c.allowed) {
      EXPECT_EQ(status, 403) << c.origin;
    }
  }
}

TEST(TurnCredential, IssuesCoturnRestCredentialsToSessionMembersAndCorsForAllowedOrigins) {
  const std::string secret = "shared-turn-secret";
  ServerProcess server({"--turn-urls", "turn:127.0.0.1:3478?transport=udp,turn:127.0.0.1:3478?transport=tcp",
                        "--stun-urls", "stun:127.0.0.1:3478", "--credential-ttl", "5m"},
                       {"VELTRUN_SERVER_TURN_SECRET=" + secret});
  auto device = connect_device(server, "141414141");
  auto peer = connect_device(server, "142424242");
  const std::string session = open_session(device, peer);
  const std::string token = device.turn_token;
  ASSERT_FALSE(token.empty());
  // Taken before the request, to bound the expiry from below. If this is 1000 and the clock reads
  // 1001 after the answer, the expiry must lie between 1300 and 1301.
  const std::int64_t before = unix_now();
  auto res = turn_credential(server.port(), token, "https://app.veltrun.invalid");
  ASSERT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(res[http::field::content_type], "application/json");
  EXPECT_EQ(res[http::field::cache_control], "no-store");
  EXPECT_EQ(res[http::field::access_control_allow_origin], "https://app.veltrun.invalid");
  const json body = json::parse(res.body());
  // The "5m" of --credential-ttl, in seconds.
  EXPECT_EQ(body["ttl"], 300);
  ASSERT_EQ(body["iceServers"].size(), 2U);
  // The whole entry is compared, so the STUN server must come first and carry neither user name
  // nor credential.
  EXPECT_EQ(body["iceServers"][0], (json{{"urls", {"stun:127.0.0.1:3478"}}}));
  const json& turn = body["iceServers"][1];
  EXPECT_EQ(turn["urls"], (json{"turn:127.0.0.1:3478?transport=udp", "turn:127.0.0.1:3478?transport=tcp"}));
  // The user name has the form expiry:veltrun-device-session. The part before the colon is the
  // time at which coturn stops accepting it.
  const std::string username = turn["username"];
  const auto colon = username.find(':');
  ASSERT_NE(colon, std::string::npos);
  // One user name per device and session: coturn's quota per user is a quota per session.
  EXPECT_EQ(username.substr(colon + 1), "veltrun-141414141-" + session);
  const std::int64_t expiry = std::stoll(username.substr(0, colon));
  EXPECT_GE(expiry, before + 300);
  EXPECT_LE(expiry, unix_now() + 300);
  // The MAC covers the whole user name, expiry included, so a client cannot extend its credential.
  // The TURN server needs only the shared secret to recompute it.
  EXPECT_EQ(turn["credential"], hmac_sha1_base64(secret, username));

  // Other sites get the answer only without the CORS grant, so their pages cannot read it.
  auto foreign = turn_credential(server.port(), token, "https://evil.example");
  // Beast returns an empty string for a header that is absent, so this checks that no grant was
  // sent.
  EXPECT_EQ(foreign[http::field::access_control_allow_origin], "");
  // The desktop app's origin may send the token header.
  auto preflight = http_request(server.port(), "/api/turn-credential", "https://app.veltrun.invalid", http::verb::options);
  EXPECT_EQ(preflight[http::field::access_control_allow_headers], "Authorization");

  // Without a token from this server, nothing.
  std::string forged = token;
  // Whatever the first character was, the result differs from it.
  forged[0] = forged[0] == '1' ? '2' : '1';  // another device id under the same MAC
  std::string stretched = token;
  // Flipping the lowest bit turns a digit into its neighbour, 4 into 5 or 9 into 8. The token
  // keeps its shape, and the refusal has to come from checking its content.
  stretched[stretched.rfind('.') - 1] ^= 1;  // another expiry
  // Its token is genuine and belongs to a running session, but on another server process.
  ServerProcess other_server;
  auto elsewhere = connect_device(other_server, "151515151");
  auto elsewhere_peer = connect_device(other_server, "152525252");
  open_session(elsewhere, elsewhere_peer);
  const std::string& foreign_token = elsewhere.turn_token;
  // The session on the first server is still running, so the untouched token would be accepted.
  // Each refusal is therefore due to the token itself, down to the one extra character at the end.
  for (const std::string& bad : {std::string(), std::string("x"), forged, stretched, foreign_token, token + "0"}) {
    auto refused = turn_credential(server.port(), bad);
    EXPECT_EQ(refused.result(), http::status::unauthorized) << bad;
    // The closing quote makes this look for the JSON key, so an error text may still use the word.
    EXPECT_EQ(refused.body().find("credential\""), std::string::npos) << refused.body();
  }
}

TEST(TurnCredential, OffersStunOnlyWhenNoTurnIsConfigured) {
  ServerProcess server({"--stun-urls", "stun:127.0.0.1:3478,stun:127.0.0.1:19302"});
  auto device = connect_device(server, "161616161");
  auto peer = connect_device(server, "162626262");
  open_session(device, peer);
  const json body = json::parse(turn_credential(server.port(), device.turn_token).body());
  // Both addresses share a single entry, and there is no second entry for TURN.
  EXPECT_EQ(body["iceServers"], (json::array({{{"urls", {"stun:127.0.0.1:3478", "stun:127.0.0.1:19302"}}}})));
  EXPECT_EQ(body["ttl"], 600);  // ten minutes unless configured
}

TEST(TurnCredential, OnlyTheMembersOfARunningSessionGetCredentials) {
  ServerProcess server({"--turn-urls", "turn:127.0.0.1:3478"}, {"VELTRUN_SERVER_TURN_SECRET=turn-secret"});
  // Asks over a new HTTP request each time, so the answer depends on the state of the session at
  // that moment and not on the expiry in the token.
  const auto status = [&](const std::string& token) { return turn_credential(server.port(), token).result(); };
  // Registering (which needs only a self-made key) gives no token.
  auto loner = WsClient::connect(server.port());
  const json registered = loner->register_device("170000001", new_device_key());
  EXPECT_FALSE(registered.contains("turnToken")) << registered.dump();

  // Both members of an accepted session get one, until the session ends.
  auto viewer = connect_device(server, "171717171");
  auto host = connect_device(server, "181818181");
  const std::string session = open_session(viewer, host);
  EXPECT_EQ(status(viewer.turn_token), http::status::ok);
  EXPECT_EQ(status(host.turn_token), http::status::ok);
  // An orderly end: both sockets stay open, so the refusals that follow come from the end of the
  // session alone. Waiting for the notice at the host makes sure the server has processed the
  // message before the tokens are tried.
  viewer.ws->send({{"type", "disconnect"}, {"sessionId", session}});
  expect_type(*host.ws, "peer_disconnected");
  EXPECT_EQ(status(viewer.turn_token), http::status::unauthorized);
  EXPECT_EQ(status(host.turn_token), http::status::unauthorized);

  // A member whose socket has closed: its session, and with it both tokens, ended.
  open_session(viewer, host);
  // open_session has stored new tokens in both devices; the ones from the first session were
  // refused just above.
  EXPECT_EQ(status(host.turn_token), http::status::ok);
  // No disconnect message this time: the server has to end the session because the socket is gone.
  // The viewer's token is still tried over HTTP, which needs no WebSocket.
  viewer.ws->drop();
  expect_type(*host.ws, "peer_disconnected");
  EXPECT_EQ(status(viewer.turn_token), http::status::unauthorized);
  EXPECT_EQ(status(host.turn_token), http::status::unauthorized);
}

TEST(Tls, ServesWssAndHttpsWithTheConfiguredCertificate) {
  // The process id keeps test runs at the same time from overwriting each other's key and
  // certificate.
  const auto dir = std::filesystem::temp_directory_path() / ("veltrun-tls-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string cert = (dir / "cert.pem").string();
  const std::string key = (dir / "key.pem").string();
  ChildProcess openssl({VELTRUN_OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key, "-out", cert});
  ASSERT_EQ(openssl.wait(), 0);

  ServerProcess server({"--tls-cert", cert, "--tls-key", key});
  ASSERT_TRUE(server.started());
  // The self-signed certificate is loaded as its own trust anchor. With verify_peer the handshake
  // fails if the server presents a different one, so the requests below also prove that the
  // configured files are in use.
  boost::asio::ssl::context tls(boost::asio::ssl::context::tls_client);
  tls.load_verify_file(cert);
  tls.set_verify_mode(boost::asio::ssl::verify_peer);
  EXPECT_EQ(http_request(server.port(), "/healthz", "", http::verb::get, &tls).body(), "ok\n");
  auto ws = WsClient::connect(server.port(), over_tls(tls));
  ASSERT_TRUE(ws);
  // Goes one step past the handshake, to show that messages pass over the encrypted socket too.
  ws->register_device("987987987", new_device_key());
  std::filesystem::remove_all(dir);
}

TEST(Cli, VersionHelpAndRefusedSettings) {
  ChildProcess version({VELTRUN_SERVER_BINARY, "--version"});
  // The version is spelled out, so this line has to change with each release number.
  EXPECT_EQ(version.read_line(), "veltrun-server 0.5.2");
  EXPECT_EQ(version.wait(), 0);
  ChildProcess help({VELTRUN_SERVER_BINARY, "--help"});
  EXPECT_TRUE(help.wait_for_output("--connect-timeout"));
  EXPECT_EQ(help.wait(), 0);
  // Every entry must be turned down while the settings are read: an unknown flag, a port above
  // 65535, a missing file, a missing companion setting, a duration and a log level that do not
  // parse.
  const std::vector<std::vector<std::string>> refused = {
      {"--no-such-flag"}, {"--port", "70000"}, {"--tls-cert", "/nonexistent"},
      {"--turn-urls", "turn:127.0.0.1:3478"},  // no secret
      {"--connect-timeout", "soon"},           {"--log-level", "loud"},
  };
  for (const auto& flags : refused) {
    std::vector<std::string> argv = {VELTRUN_SERVER_BINARY};
    argv.insert(argv.end(), flags.begin(), flags.end());
    ChildProcess p(argv);
    // Exit code 2 means refused settings. Code 1, as in the case below, means the settings were
    // fine but the server could not start.
    EXPECT_EQ(p.wait(), 2) << flags[0];
  }
  // The port is taken: a clear error, exit 1.
  ServerProcess first;
  // The first server must outlive this one, since it is what keeps the port occupied.
  ChildProcess second({VELTRUN_SERVER_BINARY, "--port", std::to_string(first.port())});
  EXPECT_EQ(second.wait(), 1);
}

}  // namespace
}  // namespace veltrun::test
