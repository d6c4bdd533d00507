/*
 * Turns the environment and the command line into one checked Config, or into text to print for
 * --help and --version. A single table ties each option's flag and environment variable to a
 * setter that parses the text and stores it, and the help text is printed from the same table.
 * parse_config takes the variables that read_config_env collected, applies them first and the
 * arguments after them, so an argument overrides a variable. Rules that span several settings wait
 * until both sources are in, and the first error met ends the parse with a message. The settings
 * live in a local Config that is handed out only after those rules pass.
 */
#include "config.hpp"

#include "client_address.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string_view>

// POSIX leaves the declaration of this variable to the program. It has to stand outside the
// namespace: declared inside, it would name another variable that nothing defines.
extern char** environ;

namespace veltrun::server {
namespace {

constexpr std::string_view kVersion = "veltrun-server 0.5.2";
// read_config_env passes on variables with this prefix and STATE_DIRECTORY only, so an option
// whose env name lacked the prefix could never be set from the environment.
constexpr std::string_view kEnvPrefix = "VELTRUN_SERVER_";

using Setter = std::function<Result<void>(Config&, const std::string&)>;

// One row of the option table. The views point at string literals, so they stay valid for the
// whole run. `set` parses the text and writes to the Config only once parsing has succeeded; its
// error does not name the option, so parse_config puts the flag or variable name in front.
struct Option {
  std::string_view flag;  // without the leading "--"
  std::string_view env;   // VELTRUN_SERVER_...
  std::string_view help;
  Setter set;
};

// Accepts decimal digits only, with `max` itself still allowed. Empty text, a sign or a leading
// space fails, so a variable set to nothing is an error for a numeric option and does not mean its
// default.
Result<std::uint64_t> parse_uint(const std::string& text, std::uint64_t max) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Three different failures: `ec` reports text without digits or a number beyond 64 bits, the end
  // pointer catches trailing characters ("80x" stops at the x), and the last test applies the
  // option's own limit.
  if (ec != std::errc{} || end != text.data() + text.size() || value > max) return fail("not a number in range: " + text);
  return value;
}

// "250ms", "30s", "5m", "2h", "7d"; a bare number means seconds.
Result<Millis> parse_duration(const std::string& text) {
  // Splits the text into leading digits and a unit. "90" has no unit and becomes 90000 ms; "1.5h"
  // leaves the unit ".5h" and is refused, as fractions are not supported; "-5s" starts with no
  // digit at all.
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) return fail("not a duration: " + text);
  // The cap of a billion keeps the multiplications below within 64 bits: the largest, a billion
  // days, is 8.64e16 ms, while an int64 holds about 9.2e18.
  auto number = parse_uint(text.substr(0, digits), 1'000'000'000);
  if (!number) return fail("not a duration: " + text);
  const std::string_view unit = std::string_view(text).substr(digits);
  const auto n = static_cast<std::int64_t>(*number);
  if (unit == "ms") return Millis{n};
  if (unit.empty() || unit == "s") return Millis{n * 1000};
  if (unit == "m") return Millis{n * 60'000};
  if (unit == "h") return Millis{n * 3'600'000};
  if (unit == "d") return Millis{n * 86'400'000};
  return fail("unknown duration unit in " + text + " (ms, s, m, h, d)");
}

// Zero passes because several rates read it as unlimited. The bursts are parsed here as well, so a
// burst below 1 gets through and is refused by validate, and only when its rate is above zero.
Result<double> parse_rate(const std::string& text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < 0) return fail("not a rate: " + text);
  return value;
}

// Trims spaces and tabs around each item and drops items that are empty after that, so "a, ,b,"
// gives a and b. Empty text gives an empty list, not a list with one empty string.
std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    auto first = item.find_first_not_of(" \t");
    auto last = item.find_last_not_of(" \t");
    // An item of nothing but blanks has no first character to keep; the test also protects the
    // subtraction, which needs both positions to be real.
    if (first != std::string::npos) out.push_back(item.substr(first, last - first + 1));
  }
  return out;
}

// Strips line ends from the end of the file only, since editors and echo usually add one that is
// not part of the secret. Spaces and inner line breaks stay. A file with nothing else in it is an
// error, so an empty secret is never taken from a file.
Result<std::string> read_secret_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path);
  std::string secret((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
  if (secret.empty()) return fail(path + " is empty");
  return secret;
}

// The duration type is deduced from the member pointer, so one function serves fields counted in
// milliseconds and fields counted in seconds.
template <class Field>
Setter duration_into(Field Config::*field) {
  return [field](Config& c, const std::string& v) -> Result<void> {
    auto d = parse_duration(v);
    if (!d) return fail(d.error());
    // The cast truncates toward zero when the field is coarser than a millisecond: "1500ms" stored
    // in a field of seconds becomes 1 s.
    c.*field = std::chrono::duration_cast<Field>(*d);
    return {};
  };
}

// `max` is the largest value accepted and is compared before the cast to size_t. Lower bounds are
// not checked here: validate holds them, where an option has one.
Setter size_into(std::size_t Config::*field, std::uint64_t max) {
  return [field, max](Config& c, const std::string& v) -> Result<void> {
    auto n = parse_uint(v, max);
    if (!n) return fail(n.error());
    c.*field = static_cast<std::size_t>(*n);
    return {};
  };
}

// Also used for the burst sizes, which are doubles like the rates and may have a fraction.
Setter rate_into(double Config::*field) {
  return [field](Config& c, const std::string& v) -> Result<void> {
    auto r = parse_rate(v);
    if (!r) return fail(r.error());
    c.*field = *r;
    return {};
  };
}

// Takes the text as it is, even when empty. A string with a restricted set of values, such as the
// log level, is checked in validate.
Setter string_into(std::string Config::*field) {
  return [field](Config& c, const std::string& v) -> Result<void> {
    c.*field = v;
    return {};
  };
}

// Replaces the whole list and never appends, so giving an option twice keeps the last list, and an
// empty value clears a default one.
Setter list_into(std::vector<std::string> Config::*field) {
  return [field](Config& c, const std::string& v) -> Result<void> {
    c.*field = split_list(v);
    return {};
  };
}

// Built on the first call and unchanged afterwards, which lets find_flag hand out pointers into
// it. The order of the rows is the order of the help text and the order in which environment
// variables are applied. To add an option, a row here is enough for parsing and help; limits that
// involve other settings go into validate.
const std::vector<Option>& options() {
  static const std::vector<Option> table = {
      {"host", "VELTRUN_SERVER_HOST", "address to listen on (default 127.0.0.1)", string_into(&Config::host)},
      {"port", "VELTRUN_SERVER_PORT", "port to listen on, 0 = any free port (default 8080)",
       [](Config& c, const std::string& v) -> Result<void> {
         auto n = parse_uint(v, 65535);
         if (!n) return fail(n.error());
         c.port = static_cast<std::uint16_t>(*n);
         return {};
       }},
      {"metrics-listen", "VELTRUN_SERVER_METRICS_LISTEN",
       "address:port of the plain-HTTP listener for GET /metrics, \"off\" = none (default 127.0.0.1:9464)",
       [](Config& c, const std::string& v) -> Result<void> {
         // An empty host is what marks the listener as switched off; the port keeps its value.
         if (v == "off") {
           c.metrics_host.clear();
           return {};
         }
         // The last colon is the separator because an IPv6 address has colons of its own:
         // "[::1]:9464" splits into "[::1]" and 9464. A colon in first place means the address is
         // missing, so ":9464" is refused.
         const auto colon = v.rfind(':');
         if (colon == std::string::npos || colon == 0) return fail("not address:port: " + v);
         std::string host = v.substr(0, colon);
         // The brackets only mark where an IPv6 address ends in the text, so the stored host goes
         // without them: "[::1]" becomes "::1".
         if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
         auto n = parse_uint(v.substr(colon + 1), 65535);
         if (!n) return fail(n.error());
         // Both fields are written after the port has parsed, so a bad port leaves the earlier
         // address and port as they were.
         c.metrics_host = std::move(host);
         c.metrics_port = static_cast<std::uint16_t>(*n);
         return {};
       }},
      {"metrics-token-file", "VELTRUN_SERVER_METRICS_TOKEN_FILE",
       "file holding a token that lets GET /metrics be read on the public port too (\"Authorization: Bearer "
       "<token>\"); or set VELTRUN_SERVER_METRICS_TOKEN",
       [](Config& c, const std::string& v) -> Result<void> {
         auto s = read_secret_file(v);
         if (!s) return fail(s.error());
         c.metrics_token = std::move(*s);
         return {};
       }},
      {"tls-cert", "VELTRUN_SERVER_TLS_CERT", "PEM certificate chain; with --tls-key serves https and wss",
       string_into(&Config::tls_cert_file)},
      {"tls-key", "VELTRUN_SERVER_TLS_KEY", "PEM private key", string_into(&Config::tls_key_file)},
      {"turn-urls", "VELTRUN_SERVER_TURN_URLS", "comma-separated turn:/turns: URLs", list_into(&Config::turn_urls)},
      {"turn-secret-file", "VELTRUN_SERVER_TURN_SECRET_FILE",
       "file holding the TURN REST secret (coturn static-auth-secret); or set VELTRUN_SERVER_TURN_SECRET",
       [](Config& c, const std::string& v) -> Result<void> {
         auto s = read_secret_file(v);
         if (!s) return fail(s.error());
         c.turn_secret = std::move(*s);
         return {};
       }},
      {"turn-label", "VELTRUN_SERVER_TURN_LABEL", "label after the expiry in TURN user names (default veltrun)",
       string_into(&Config::turn_label)},
      {"stun-urls", "VELTRUN_SERVER_STUN_URLS", "comma-separated stun: URLs", list_into(&Config::stun_urls)},
      {"credential-ttl", "VELTRUN_SERVER_CREDENTIAL_TTL", "TURN credential lifetime (default 10m)",
       duration_into(&Config::credential_ttl)},
      {"turn-token-ttl", "VELTRUN_SERVER_TURN_TOKEN_TTL",
       "longest lifetime of the token each member of a session gets at its start, which the TURN credential "
       "API requires; it ends with the session in any case (default 1h)",
       duration_into(&Config::turn_token_ttl)},
      {"allowed-origins", "VELTRUN_SERVER_ALLOWED_ORIGINS",
       "comma-separated browser origins allowed besides the server's own, \"*\" = any "
       "(default https://app.veltrun.invalid)",
       list_into(&Config::allowed_origins)},
      {"trusted-proxies", "VELTRUN_SERVER_TRUSTED_PROXIES",
       "comma-separated addresses or networks of reverse proxies whose X-Forwarded-For header names the client "
       "(default: none)",
       [](Config& c, const std::string& v) -> Result<void> {
         auto list = split_list(v);
         // The parsed form is thrown away and the strings are kept. Parsing here makes a mistyped
         // network stop the start with a message that names this option.
         if (auto parsed = TrustedProxies::parse(list); !parsed) return fail(parsed.error());
         c.trusted_proxies = std::move(list);
         return {};
       }},
      {"connect-timeout", "VELTRUN_SERVER_CONNECT_TIMEOUT", "wait for a host's answer (default 30s)",
       duration_into(&Config::connect_timeout)},
      {"idle-timeout", "VELTRUN_SERVER_IDLE_TIMEOUT", "close sockets silent this long, pings at half (default 60s)",
       duration_into(&Config::idle_timeout)},
      {"max-message-bytes", "VELTRUN_SERVER_MAX_MESSAGE_BYTES", "largest accepted message (default 1048576)",
       size_into(&Config::max_message_bytes, 64ULL << 20)},
      {"max-send-queue-bytes", "VELTRUN_SERVER_MAX_SEND_QUEUE_BYTES",
       "unsent bytes one connection may hold: relayed messages beyond are refused with \"busy\", a client "
       "holding twice this is dropped (default 1048576)",
       size_into(&Config::max_send_queue_bytes, 1ULL << 30)},
      {"max-queued-bytes-per-address", "VELTRUN_SERVER_MAX_QUEUED_BYTES_PER_ADDRESS",
       "unsent bytes all connections of one source address may hold before relays to them are refused "
       "(default 16777216)",
       size_into(&Config::max_queued_bytes_per_address, 1ULL << 40)},
      {"max-queued-bytes", "VELTRUN_SERVER_MAX_QUEUED_BYTES",
       "unsent bytes all connections together may hold before relays are refused (default 268435456)",
       size_into(&Config::max_queued_bytes, 1ULL << 40)},
      {"drain-timeout", "VELTRUN_SERVER_DRAIN_TIMEOUT",
       "close a connection whose unsent data has not all gone out for this long (default 30s)",
       duration_into(&Config::drain_timeout)},
      {"message-rate", "VELTRUN_SERVER_MESSAGE_RATE", "messages per second per connection, 0 = unlimited (default 200)",
       rate_into(&Config::message_rate)},
      {"message-burst", "VELTRUN_SERVER_MESSAGE_BURST", "message burst per connection (default 400)",
       rate_into(&Config::message_burst)},
      {"max-connections", "VELTRUN_SERVER_MAX_CONNECTIONS", "open connections at most (default 100000)",
       size_into(&Config::max_connections, 10'000'000)},
      {"throttle-base", "VELTRUN_SERVER_THROTTLE_BASE",
       "lock-out after a wrong password, doubled each time (default 1s)", duration_into(&Config::throttle_base)},
      {"throttle-max", "VELTRUN_SERVER_THROTTLE_MAX", "longest password lock-out (default 5m)",
       duration_into(&Config::throttle_max)},
      {"id-reservation", "VELTRUN_SERVER_ID_RESERVATION", "how long an offline id stays bound to its key (default 30d)",
       duration_into(&Config::id_reservation)},
      {"hash-workers", "VELTRUN_SERVER_HASH_WORKERS", "threads hashing passwords (default 1)",
       size_into(&Config::hash_workers, 64)},
      {"max-pending-hashes", "VELTRUN_SERVER_MAX_PENDING_HASHES",
       "password hashes queued or running at most, all clients together (default 64)",
       size_into(&Config::max_pending_hashes, 100'000)},
      {"hash-jobs-per-address", "VELTRUN_SERVER_HASH_JOBS_PER_ADDRESS",
       "password hashes queued or running at most for one source address (default 4)",
       size_into(&Config::hash_jobs_per_address, 100'000)},
      {"device-hash-rate", "VELTRUN_SERVER_DEVICE_HASH_RATE",
       "passwords per minute one device id may have hashed, 0 = unlimited (default 2)",
       rate_into(&Config::device_hash_rate)},
      {"device-hash-burst", "VELTRUN_SERVER_DEVICE_HASH_BURST", "password hash burst per device id (default 5)",
       rate_into(&Config::device_hash_burst)},
      {"max-connections-per-address", "VELTRUN_SERVER_MAX_CONNECTIONS_PER_ADDRESS",
       "open WebSocket connections at most from one source address (default 64)",
       size_into(&Config::max_connections_per_address, 10'000'000)},
      {"max-http-per-address", "VELTRUN_SERVER_MAX_HTTP_PER_ADDRESS",
       "open connections at most from one source address that have not upgraded to WebSocket (default 16)",
       size_into(&Config::max_http_per_address, 10'000'000)},
      {"http-timeout", "VELTRUN_SERVER_HTTP_TIMEOUT",
       "close a connection still speaking HTTP this long after it was accepted, whatever it sends (default 30s)",
       duration_into(&Config::http_timeout)},
      {"ipv6-prefix", "VELTRUN_SERVER_IPV6_PREFIX",
       "per-address limits count IPv6 clients by their network of this many bits (default 64)",
       [](Config& c, const std::string& v) -> Result<void> {
         auto n = parse_uint(v, 128);
         // Zero needs a test of its own, since parse_uint only has an upper limit. The order
         // matters too: `*n` may be read only once `n` is known to hold a value.
         if (!n || *n == 0) return fail("not a prefix length (1..128): " + v);
         c.ipv6_prefix = static_cast<unsigned>(*n);
         return {};
       }},
      {"register-timeout", "VELTRUN_SERVER_REGISTER_TIMEOUT",
       "close a WebSocket that has not registered a device this long after it opened (default 10s)",
       duration_into(&Config::register_timeout)},
      {"byte-rate", "VELTRUN_SERVER_BYTE_RATE", "bytes per second per connection, 0 = unlimited (default 524288)",
       rate_into(&Config::byte_rate)},
      {"byte-burst", "VELTRUN_SERVER_BYTE_BURST",
       "byte burst per connection, at least --max-message-bytes (default 4194304)", rate_into(&Config::byte_burst)},
      {"new-ids-per-key", "VELTRUN_SERVER_NEW_IDS_PER_KEY",
       "ids one device key may newly bind per --id-binding-period (default 5)",
       size_into(&Config::new_ids_per_key, 10'000'000)},
      {"new-ids-per-address", "VELTRUN_SERVER_NEW_IDS_PER_ADDRESS",
       "ids one source address may newly bind per --id-binding-period (default 100)",
       size_into(&Config::new_ids_per_address, 10'000'000)},
      {"id-binding-period", "VELTRUN_SERVER_ID_BINDING_PERIOD", "period of the new-id limits (default 1h)",
       duration_into(&Config::id_binding_period)},
      {"taken-ids-per-address", "VELTRUN_SERVER_TAKEN_IDS_PER_ADDRESS",
       "registrations of ids another key owns that one address may try per --id-binding-period (default 30)",
       size_into(&Config::taken_ids_per_address, 10'000'000)},
      {"taken-ids-per-connection", "VELTRUN_SERVER_TAKEN_IDS_PER_CONNECTION",
       "registrations of ids another key owns that one connection may try (default 3)",
       size_into(&Config::taken_ids_per_connection, 10'000'000)},
      {"id-confirm-time", "VELTRUN_SERVER_ID_CONFIRM_TIME",
       "a new id binding is kept for --id-reservation once its device stayed registered this long or came back "
       "on another connection (default 10m)",
       duration_into(&Config::id_confirm_time)},
      {"provisional-id-hold", "VELTRUN_SERVER_PROVISIONAL_ID_HOLD",
       "how long a binding not yet confirmed is kept after its device goes offline (default 1m)",
       duration_into(&Config::provisional_id_hold)},
      {"viewer-request-rate", "VELTRUN_SERVER_VIEWER_REQUEST_RATE",
       "connection requests per minute one viewer may send, 0 = unlimited (default 10)",
       rate_into(&Config::viewer_request_rate)},
      {"viewer-request-burst", "VELTRUN_SERVER_VIEWER_REQUEST_BURST",
       "connection request burst per viewer (default 10)", rate_into(&Config::viewer_request_burst)},
      {"host-request-rate", "VELTRUN_SERVER_HOST_REQUEST_RATE",
       "connection requests per minute one host may receive from one address, 0 = unlimited (default 20)",
       rate_into(&Config::host_request_rate)},
      {"host-request-burst", "VELTRUN_SERVER_HOST_REQUEST_BURST",
       "connection request burst per (address, host) (default 10)", rate_into(&Config::host_request_burst)},
      {"host-dialog-rate", "VELTRUN_SERVER_HOST_DIALOG_RATE",
       "requests per minute one host is asked to answer, from all viewers together; binds only addresses that "
       "asked it lately, 0 = unlimited (default 30)",
       rate_into(&Config::host_dialog_rate)},
      {"host-dialog-burst", "VELTRUN_SERVER_HOST_DIALOG_BURST", "burst of such requests per host (default 10)",
       rate_into(&Config::host_dialog_burst)},
      {"redis", "VELTRUN_SERVER_REDIS_URL",
       "Redis shared by the nodes of a cluster, tcp://host:port (default: none, one node on its own); "
       "its password only through VELTRUN_SERVER_REDIS_PASSWORD or a redis://:password@host:port URL in the "
       "environment",
       [](Config& c, const std::string& v) -> Result<void> {
         auto a = parse_redis_url(v);
         if (!a) return fail(a.error());
         c.redis_host = std::move(a->host);
         // The port is overwritten even when the URL names none; the default from RedisAddress
         // then replaces a port set by an earlier URL.
         c.redis_port = a->port;
         // A URL without a password leaves an earlier one in place. That is how --redis on the
         // command line, which may not carry a password, works together with one from the
         // environment.
         if (!a->password.empty()) c.redis_password = std::move(a->password);
         return {};
       }},
      {"cluster-secret-file", "VELTRUN_SERVER_CLUSTER_SECRET_FILE",
       "cluster: file holding the secret every node shares (at least 16 characters); or set "
       "VELTRUN_SERVER_CLUSTER_SECRET",
       [](Config& c, const std::string& v) -> Result<void> {
         auto s = read_secret_file(v);
         if (!s) return fail(s.error());
         c.cluster_secret = std::move(*s);
         return {};
       }},
      {"node-id", "VELTRUN_SERVER_NODE_ID", "this node's name in a cluster (default: random at each start)",
       [](Config& c, const std::string& v) -> Result<void> {
         // Compares against ASCII ranges, so the locale has no say in which letters count. The
         // colon is not in the set; it separates the parts of the Redis names a node id goes into,
         // such as veltrun:node:<node>.
         const bool ok = !v.empty() && v.size() <= 64 && std::all_of(v.begin(), v.end(), [](char ch) {
           return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                  ch == '_' || ch == '.';
         });
         if (!ok) return fail("a node id is 1..64 of A-Z a-z 0-9 . _ -");
         c.node_id = v;
         return {};
       }},
      {"presence-ttl", "VELTRUN_SERVER_PRESENCE_TTL",
       "cluster: devices of a node that stops refreshing are offline after this long (default 15s)",
       duration_into(&Config::presence_ttl)},
      {"state-dir", "VELTRUN_SERVER_STATE_DIR",
       "directory where a single node keeps its id bindings across restarts (default: systemd's "
       "STATE_DIRECTORY; none: in memory only)",
       string_into(&Config::state_dir)},
      {"log-level", "VELTRUN_SERVER_LOG", "trace, debug, info, warn, error, off (default info)",
       string_into(&Config::log_level)},
  };
  return table;
}

std::string help_text() {
  std::ostringstream out;
  out << "Usage: veltrun-server [options]\n"
         "The Veltrun signaling server: device registration, connection requests, message relay,\n"
         "TURN credentials (GET /api/turn-credential), the web UI (/), /healthz; /metrics on its own\n"
         "listener (--metrics-listen).\n\n"
         "Options (each also read from the environment variable shown):\n";
  // Secrets given directly in a variable have no row in the table and therefore no flag, so the
  // text after this loop lists them by hand.
  for (const auto& o : options()) {
    out << "  --" << o.flag << " VALUE\n      " << o.help << "  [" << o.env << "]\n";
  }
  out << "  --help       show this text\n  --version    show the version\n"
         "\nVELTRUN_SERVER_TURN_SECRET holds the TURN secret directly (keep it off the command line).\n"
         "VELTRUN_SERVER_REDIS_PASSWORD holds the Redis password.\n"
         "VELTRUN_SERVER_CLUSTER_SECRET holds the cluster secret directly.\n"
         "VELTRUN_SERVER_METRICS_TOKEN holds the metrics token directly.\n";
  return out.str();
}

// Expects the name without its dashes and matches it exactly; abbreviations are not recognised.
// The pointer stays valid because the table is never rebuilt.
const Option* find_flag(std::string_view flag) {
  for (const auto& o : options())
    if (o.flag == flag) return &o;
  return nullptr;
}

// Checks the finished settings, whatever source each came from. These tests cannot sit in the
// setters: with --tls-cert given before --tls-key, a setter would see only half of the pair. Only
// the first broken rule is reported.
Result<void> validate(const Config& c) {
  // The two sides differ exactly when one file is named and the other is not. Both empty is valid
  // and means no TLS.
  if (c.tls_cert_file.empty() != c.tls_key_file.empty()) return fail("--tls-cert and --tls-key go together");
  if (!c.turn_urls.empty() && c.turn_secret.empty())
    return fail("TURN URLs need a secret (--turn-secret-file or VELTRUN_SERVER_TURN_SECRET)");
  if (!c.metrics_token.empty() && c.metrics_token.size() < 16)
    return fail("the metrics token must have at least 16 characters");
  if (c.credential_ttl < Seconds{60}) return fail("--credential-ttl must be at least 60s");
  if (c.turn_token_ttl < Seconds{60}) return fail("--turn-token-ttl must be at least 60s");
  // A Redis host is what turns on the cluster, so the secret's length matters only then; a single
  // node starts without one.
  if (!c.redis_host.empty() && c.cluster_secret.size() < 16)
    return fail("a cluster needs a secret of at least 16 characters shared by every node "
                "(--cluster-secret-file or VELTRUN_SERVER_CLUSTER_SECRET)");
  if (c.presence_ttl < Millis{1000}) return fail("--presence-ttl must be at least 1s");
  if (c.hash_workers == 0) return fail("--hash-workers must be at least 1");
  if (c.max_message_bytes < 1024) return fail("--max-message-bytes must be at least 1024");
  if (c.message_rate > 0 && c.message_burst < 1) return fail("--message-burst must be at least 1");
  // With a limit on bytes, one message of the largest accepted size has to fit into the burst. At
  // the default burst of 4194304, --max-message-bytes 8388608 is refused until --byte-burst is
  // raised too; with --byte-rate 0 the burst is not looked at.
  if (c.byte_rate > 0 && c.byte_burst < static_cast<double>(c.max_message_bytes))
    return fail("--byte-burst must be at least --max-message-bytes");
  if (c.viewer_request_rate > 0 && c.viewer_request_burst < 1) return fail("--viewer-request-burst must be at least 1");
  if (c.host_request_rate > 0 && c.host_request_burst < 1) return fail("--host-request-burst must be at least 1");
  if (c.host_dialog_rate > 0 && c.host_dialog_burst < 1) return fail("--host-dialog-burst must be at least 1");
  if (c.device_hash_rate > 0 && c.device_hash_burst < 1) return fail("--device-hash-burst must be at least 1");
  if (c.max_pending_hashes == 0 || c.hash_jobs_per_address == 0)
    return fail("--max-pending-hashes and --hash-jobs-per-address must be at least 1");
  if (c.taken_ids_per_address == 0 || c.taken_ids_per_connection == 0)
    return fail("--taken-ids-per-address and --taken-ids-per-connection must be at least 1");
  if (c.max_connections_per_address == 0) return fail("--max-connections-per-address must be at least 1");
  if (c.register_timeout < Millis{100}) return fail("--register-timeout must be at least 100ms");
  if (c.max_http_per_address == 0) return fail("--max-http-per-address must be at least 1");
  if (c.http_timeout < Millis{100}) return fail("--http-timeout must be at least 100ms");
  if (c.drain_timeout < Millis{100}) return fail("--drain-timeout must be at least 100ms");
  if (c.max_send_queue_bytes < 1024) return fail("--max-send-queue-bytes must be at least 1024");
  // The limits nest: one connection, then one address, then the whole server. Raising only
  // --max-send-queue-bytes to 33554432 fails against the default 16777216 per address, so the
  // wider limits have to be raised with it.
  if (c.max_queued_bytes_per_address < c.max_send_queue_bytes || c.max_queued_bytes < c.max_queued_bytes_per_address)
    return fail("--max-send-queue-bytes, --max-queued-bytes-per-address and --max-queued-bytes must not decrease");
  // The comparison is exact, so "INFO" in capitals is refused.
  static const std::vector<std::string_view> levels = {"trace", "debug", "info", "warn", "error", "off"};
  if (std::find(levels.begin(), levels.end(), c.log_level) == levels.end())
    return fail("unknown log level: " + c.log_level);
  return {};
}

}  // namespace

Result<RedisAddress> parse_redis_url(const std::string& url) {
  std::string_view rest(url);
  if (rest.starts_with("tcp://")) {
    rest.remove_prefix(6);
  } else if (rest.starts_with("redis://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("rediss://")) {
    // Debian's hiredis (0.14) has no TLS support to build on.
    return fail("this build cannot reach Redis over TLS (rediss://); keep Redis on a private network or "
                "behind a TLS tunnel (stunnel, spiped) and give its local end as tcp://");
  } else if (rest.find("://") != std::string_view::npos) {
    return fail("unsupported Redis URL scheme (tcp:// or redis://)");
  }
  RedisAddress address;
  // Credentials come off before the slash and the port are looked for, because a password may
  // contain '/' or ':'. The last '@' is the separator, so ":a@b@db" still yields the password
  // "a@b" and the host db.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view credentials = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    auto colon = credentials.find(':');
    // Only the password is kept: "user:pw" gives pw, and credentials without a colon are the
    // password as a whole.
    address.password = std::string(colon == std::string_view::npos ? credentials : credentials.substr(colon + 1));
  }
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    // Keys of one cluster live in database 0; another database number would split the nodes.
    if (rest.substr(slash) != "/" && rest.substr(slash) != "/0") return fail("only Redis database 0 is supported");
    rest = rest.substr(0, slash);
  }
  if (auto colon = rest.rfind(':'); colon != std::string_view::npos && rest.find(']') == std::string_view::npos) {
    auto port = parse_uint(std::string(rest.substr(colon + 1)), 65535);
    // Port 0 is refused here, unlike for the listeners, since it is no port one can connect to. A
    // colon with nothing after it fails as well; without any colon the default port of
    // RedisAddress stays.
    if (!port || *port == 0) return fail("bad Redis port in " + std::string(rest));
    address.port = static_cast<std::uint16_t>(*port);
    rest = rest.substr(0, colon);
  }
  if (rest.empty()) return fail("the Redis URL names no host");
  address.host = std::string(rest);
  return address;
}

// Later sources win: defaults, then the table's variables, then secrets given directly in
// variables, then the arguments from left to right. `args` must not include the program name, as
// its first element is already read as an option. Nothing is read from the process environment
// here, so a caller can pass any map.
Result<ParseOutcome> parse_config(const std::vector<std::string>& args,
                                  const std::map<std::string, std::string>& env) {
  Config config;
  // Walks the table and not the map, so a variable with an unknown name is ignored, while an
  // unknown flag is an error. A variable that is set but empty still goes to its setter.
  for (const auto& o : options()) {
    if (auto it = env.find(std::string(o.env)); it != env.end()) {
      if (auto r = o.set(config, it->second); !r) return fail(std::string(o.env) + ": " + r.error());
    }
  }
  // These four run after the table, so a secret given directly replaces the one read from a file.
  // The file named in the environment has been read by then and must be readable even so. Empty
  // values are skipped and do not erase a secret.
  if (auto it = env.find("VELTRUN_SERVER_TURN_SECRET"); it != env.end() && !it->second.empty())
    config.turn_secret = it->second;
  if (auto it = env.find("VELTRUN_SERVER_REDIS_PASSWORD"); it != env.end() && !it->second.empty())
    config.redis_password = it->second;
  if (auto it = env.find("VELTRUN_SERVER_CLUSTER_SECRET"); it != env.end() && !it->second.empty())
    config.cluster_secret = it->second;
  if (auto it = env.find("VELTRUN_SERVER_METRICS_TOKEN"); it != env.end() && !it->second.empty())
    config.metrics_token = it->second;
  // Only a fallback, used when VELTRUN_SERVER_STATE_DIR gave nothing. "/var/lib/a:/var/lib/b"
  // yields "/var/lib/a"; without a colon, find returns npos and substr keeps the whole path. A
  // later --state-dir still overrides it.
  if (auto it = env.find("STATE_DIRECTORY"); config.state_dir.empty() && it != env.end())
    config.state_dir = it->second.substr(0, it->second.find(':'));  // systemd lists several with ':'

  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Returns at once, without validate, so help is available even when settings do not fit
    // together. Arguments to the left have already been applied and can fail first.
    if (arg == "--help" || arg == "-h") return ParseOutcome{ShowText{help_text()}};
    if (arg == "--version") return ParseOutcome{ShowText{std::string(kVersion) + "\n"}};
    if (!arg.starts_with("--")) return fail("unexpected argument: " + std::string(arg));
    arg.remove_prefix(2);
    std::string value;
    bool has_value = false;
    // Splits at the first '=', so the value may contain more of them. `has_value` is kept apart
    // from the text because "--turn-label=" is a deliberate empty value and must not swallow the
    // next argument.
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      value = std::string(arg.substr(eq + 1));
      arg = arg.substr(0, eq);
      has_value = true;
    }
    const Option* option = find_flag(arg);
    if (option == nullptr) return fail("unknown option --" + std::string(arg) + " (see --help)");
    if (!has_value) {
      if (i + 1 >= args.size()) return fail("--" + std::string(arg) + " needs a value");
      // The next argument is taken whatever it looks like, so "--port --help" tries to read --help
      // as a port. `arg` remains valid after the increment, as it views a string in `args`, which
      // does not change.
      value = args[++i];
    }
    // Command lines are visible to every local user.
    if (arg == "redis" && value.find('@') != std::string::npos)
      return fail("--redis: give the Redis password through VELTRUN_SERVER_REDIS_PASSWORD, not on the command line");
    if (auto r = option->set(config, value); !r) return fail("--" + std::string(arg) + ": " + r.error());
  }
  // Must come after the last argument: a pair or a nested limit may be incomplete until then.
  if (auto r = validate(config); !r) return fail(r.error());
  return ParseOutcome{std::move(config)};
}

// Copies the settings out of the process environment, so the map does not depend on later changes
// to it. Unrelated variables are left behind.
std::map<std::string, std::string> read_config_env() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // The '=' in the second name makes it match that variable alone and not a longer name that
    // begins the same way. The prefix has none, since it stands for a whole group of names.
    if (!entry.starts_with(kEnvPrefix) && !entry.starts_with("STATE_DIRECTORY=")) continue;
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    // Splits at the first '=', so a value such as a URL may contain the sign. If a name occurs
    // twice in the environment, emplace keeps the first.
    env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

}  // namespace veltrun::server
