#pragma once
// Server configuration: command-line flags, each with an environment variable as fallback.
// Built once in main() and then read-only for the life of the process.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "throttle.hpp"

namespace veltrun::server {

using Seconds = std::chrono::seconds;
using Millis = std::chrono::milliseconds;

struct Config {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8080;  // 0 picks a free port; the bound address is printed on stdout

  // GET /metrics is answered on its own listener (empty host: none) and, on the public port,
  // only to "Authorization: Bearer <metrics_token>" (empty: never).
  std::string metrics_host = "127.0.0.1";
  std::uint16_t metrics_port = 9464;  // 0 picks a free port; the bound address is printed on stdout
  std::string metrics_token;          // never logged

  std::string tls_cert_file;  // both set: https/wss only
  std::string tls_key_file;

  std::vector<std::string> turn_urls;
  std::string turn_secret;    // shared with coturn's static-auth-secret; never logged
  std::string turn_label = "veltrun";
  std::vector<std::string> stun_urls;
  Seconds credential_ttl{600};
  Seconds turn_token_ttl{3600};  // a session member's proof for the credential API; ends with the session

  // Browser origins allowed to open the WebSocket and read the credential API. The server's own
  // origin (pages it served itself) is always allowed; "*" allows every origin.
  std::vector<std::string> allowed_origins{"https://app.veltrun.invalid"};

  // Reverse proxies and load balancers whose X-Forwarded-For header names the client (addresses
  // or networks). Empty: every client is known by the address it connects from.
  std::vector<std::string> trusted_proxies;

  Millis connect_timeout{30000};       // unanswered connection request -> "connect_timeout"
  Millis idle_timeout{60000};          // no traffic and no pong -> socket closed
  std::size_t max_message_bytes = 1024 * 1024;
  // What clients that do not read may make the server hold. Relayed messages to a connection are
  // refused (the sender hears "busy") once its queue, its address's or all queues together
  // reach these; the server's own messages always queue, but a connection holding twice its
  // share is dropped. A queue that has not emptied within drain_timeout gets its connection closed.
  std::size_t max_send_queue_bytes = 1024 * 1024;
  std::size_t max_queued_bytes_per_address = 16 * 1024 * 1024;
  std::size_t max_queued_bytes = 256 * 1024 * 1024;
  Millis drain_timeout{30000};
  double message_rate = 200;           // per connection, messages per second (0: unlimited)
  double message_burst = 400;
  std::size_t max_connections = 100000;
  Millis throttle_base{1000};          // first delay after a wrong password, doubled per failure
  Millis throttle_max{300000};
  Seconds id_reservation{30L * 24 * 3600};  // an offline id stays bound to its key this long
  std::size_t hash_workers = 1;
  std::size_t max_pending_hashes = 64;     // queued and running, all clients together
  std::size_t hash_jobs_per_address = 4;   // queued and running for one source address
  double device_hash_rate = 2;             // password hashes per minute for one device id (0: unlimited)
  double device_hash_burst = 5;

  // Per client (source address, device key or device id).
  std::size_t max_connections_per_address = 64;  // many devices can share one address behind NAT
  std::size_t max_http_per_address = 32;         // sockets not upgraded to WebSocket (yet), taken at accept
  Millis http_timeout{30000};                    // a socket's whole HTTP phase, from accept; no request renews it
  unsigned ipv6_prefix = 64;                     // IPv6 clients count by their network of this many bits
  Millis register_timeout{10000};      // a WebSocket that has not registered by then is closed
  double byte_rate = 512 * 1024;       // per connection, bytes per second (0: unlimited)
  double byte_burst = 4 * 1024 * 1024; // at least max_message_bytes
  [[nodiscard]] RateLimit message_limit() const { return {message_rate, message_burst}; }
  [[nodiscard]] RateLimit byte_limit() const { return {byte_rate, byte_burst}; }
  std::size_t new_ids_per_key = 5;     // ids one device key may newly bind per id_binding_period
  std::size_t new_ids_per_address = 100;
  Millis id_binding_period{3600000};
  std::size_t taken_ids_per_address = 30;  // "id_taken" answers per id_binding_period, then "id_limit"
  std::size_t taken_ids_per_connection = 3;
  Millis id_confirm_time{600000};      // a new binding is kept for id_reservation once online this long
  Millis provisional_id_hold{60000};   // an unconfirmed binding is forgotten this long after it goes offline
  double viewer_request_rate = 10;     // connection requests per minute one viewer may send
  double viewer_request_burst = 10;
  double host_request_rate = 20;  // connection requests per minute one host may receive from one address
  double host_request_burst = 10;
  double host_dialog_rate = 30;  // requests per minute one host is asked to answer, from addresses that asked lately
  double host_dialog_burst = 10;
  std::string log_level = "info";
  // Where a single node keeps its id bindings across restarts; empty: in memory only. Defaults
  // to the directory systemd gives the service (STATE_DIRECTORY).
  std::string state_dir;

  // Cluster mode: several nodes share state through one Redis. Empty host: a single node with
  // everything in memory.
  std::string redis_host;
  std::uint16_t redis_port = 6379;
  std::string redis_password;  // from the environment only; never logged
  std::string cluster_secret;  // shared by every node: authenticates their messages; never logged
  std::string node_id;         // empty: a random id chosen at start
  Millis presence_ttl{15000};  // a node that stops refreshing is gone after this long
};

struct RedisAddress {
  std::string host;
  std::uint16_t port = 6379;
  std::string password;  // empty when the URL carries none
};

// "tcp://host[:port]", "redis://[[user]:password@]host[:port][/db 0]" or "host[:port]".
Result<RedisAddress> parse_redis_url(const std::string& url);

struct ShowText {  // --help / --version: print and exit 0
  std::string text;
};

using ParseOutcome = std::variant<Config, ShowText>;

// `env` maps variable names (VELTRUN_SERVER_*) to values; flags win over the environment.
Result<ParseOutcome> parse_config(const std::vector<std::string>& args,
                                  const std::map<std::string, std::string>& env);

// The environment variables parse_config looks at, read from the process environment.
std::map<std::string, std::string> read_config_env();

}  // namespace veltrun::server
