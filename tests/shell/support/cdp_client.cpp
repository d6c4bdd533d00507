#include "support/cdp_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <stdexcept>

namespace veltrun::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

std::vector<CdpTarget> list_targets(std::uint16_t port) {
  std::vector<CdpTarget> out;
  try {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    beast::http::request<beast::http::empty_body> req(beast::http::verb::get, "/json/list", 11);
    req.set(beast::http::field::host, "127.0.0.1");
    beast::http::write(socket, req);
    beast::flat_buffer buffer;
    beast::http::response<beast::http::string_body> res;
    beast::http::read(socket, buffer, res);
    for (const auto& t : nlohmann::json::parse(res.body())) {
      std::string ws = t.value("webSocketDebuggerUrl", "");
      if (auto at = ws.find("/devtools/"); at != std::string::npos) ws = ws.substr(at);
      out.push_back({t.value("id", ""), t.value("type", ""), t.value("url", ""), t.value("title", ""), ws});
    }
  } catch (const std::exception&) {
    out.clear();
  }
  return out;
}

struct CdpPage::Impl {
  asio::io_context io;
  beast::websocket::stream<tcp::socket> ws{io};
};

CdpPage::CdpPage(std::uint16_t port, const CdpTarget& target) : impl_(std::make_unique<Impl>()) {
  impl_->ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  impl_->ws.handshake("127.0.0.1:" + std::to_string(port), target.ws_path);
}

CdpPage::~CdpPage() {
  beast::error_code ignored;
  impl_->ws.close(beast::websocket::close_code::normal, ignored);
}

nlohmann::json CdpPage::call(const std::string& method, const nlohmann::json& params) {
  const int id = next_id_++;
  impl_->ws.write(asio::buffer(nlohmann::json{{"id", id}, {"method", method}, {"params", params}}.dump()));
  for (;;) {
    beast::flat_buffer buffer;
    impl_->ws.read(buffer);
    auto message = nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
    if (message.value("id", -1) == id) return message;
  }
}

nlohmann::json CdpPage::eval(const std::string& expression) {
  auto answer = call("Runtime.evaluate", {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}});
  if (answer.contains("error")) throw std::runtime_error("evaluate failed: " + answer["error"].dump());
  const auto& result = answer["result"];
  if (result.contains("exceptionDetails"))
    throw std::runtime_error("page exception: " + result["exceptionDetails"].dump());
  return result["result"].value("value", nlohmann::json());
}

nlohmann::json CdpPage::settle(const std::string& expression) {
  return eval("(async () => { try { return { ok: await (" + expression +
              ") ?? null }; } catch (e) { return { error: String(e) }; } })()");
}

}  // namespace veltrun::test
