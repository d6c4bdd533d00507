// HTTP(S) GET through WinHTTP (the system's proxy settings and certificate store apply).
// A stop request closes the request handle, which ends a blocked WinHTTP call on Windows (Wine
// lets the call run to its timeout).
#include <windows.h>
#include <winhttp.h>

#include <memory>
#include <mutex>

#include "platform/http_get.hpp"
#include "platform/win_text.hpp"

namespace veltrun {
namespace {

struct InternetClose {
  void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};
using Internet = std::unique_ptr<void, InternetClose>;

std::string last_error(const char* what) {
  return std::string(what) + ": " + win::error_text(static_cast<std::uint32_t>(GetLastError()));
}

// The request handle, closable once from either the fetching thread or a stop request.
class RequestHandle {
 public:
  explicit RequestHandle(HINTERNET h) : handle_(h) {}
  ~RequestHandle() { close(); }
  RequestHandle(const RequestHandle&) = delete;
  RequestHandle& operator=(const RequestHandle&) = delete;
  [[nodiscard]] HINTERNET get() const { return handle_; }
  void close() {
    std::lock_guard lock(mutex_);
    if (handle_) WinHttpCloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  std::mutex mutex_;
  HINTERNET handle_;  // the fetching thread keeps using its copy: WinHTTP fails calls on a closed handle
};

struct Target {
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;
  bool secure = false;
};

bool parse(const std::string& url, Target& target, std::string& error) {
  const std::wstring wide = win::to_wide(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) {
    error = "not a valid URL: " + url;
    return false;
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    error = "only http and https are supported: " + url;
    return false;
  }
  target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  target.port = parts.nPort;
  target.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  target.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.path.empty()) target.path = L"/";
  return true;
}

void read_body(HINTERNET request, const HttpGetRequest& r, HttpOutcome& out) {
  char buffer[8192];
  for (;;) {
    DWORD got = 0;
    if (!WinHttpReadData(request, buffer, sizeof(buffer), &got)) {
      out.error = last_error("WinHttpReadData");
      return;
    }
    if (got == 0) break;
    if (out.body.size() + got > r.max_body) {
      out.body.clear();
      out.body_too_large = true;
      break;
    }
    out.body.append(buffer, got);
  }
  out.delivered = true;
}

}  // namespace

HttpOutcome http_get(const HttpGetRequest& r, std::stop_token stop) {
  HttpOutcome out;
  if (stop.stop_requested()) {
    out.error = "stopped";
    return out;
  }
  Target target;
  if (!parse(r.url, target, out.error)) return out;
  Internet session(
      WinHttpOpen(L"Veltrun", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session)
    session.reset(WinHttpOpen(L"Veltrun", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0));  // before Windows 8.1
  if (!session) {
    out.error = last_error("WinHttpOpen");
    return out;
  }
  const int ms = static_cast<int>(r.timeout.count());
  WinHttpSetTimeouts(session.get(), ms, ms, ms, ms);
  Internet connection(WinHttpConnect(session.get(), target.host.c_str(), target.port, 0));
  if (!connection) {
    out.error = last_error("WinHttpConnect");
    return out;
  }
  RequestHandle request(WinHttpOpenRequest(connection.get(), L"GET", target.path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                           WINHTTP_DEFAULT_ACCEPT_TYPES, target.secure ? WINHTTP_FLAG_SECURE : 0));
  if (!request.get()) {
    out.error = last_error("WinHttpOpenRequest");
    return out;
  }
  const HINTERNET h = request.get();
  std::stop_callback on_stop(stop, [&request] { request.close(); });
  if (!r.bearer_token.empty()) {
    const std::wstring header = L"Authorization: Bearer " + win::to_wide(r.bearer_token);
    WinHttpAddRequestHeaders(h, header.c_str(), static_cast<DWORD>(header.size()), WINHTTP_ADDREQ_FLAG_ADD);
  }
  if (!WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !WinHttpReceiveResponse(h, nullptr)) {
    out.error = stop.stop_requested() ? "stopped" : last_error("request");
    return out;
  }
  DWORD status = 0;
  DWORD size = sizeof(status);
  WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX, &status,
                      &size, WINHTTP_NO_HEADER_INDEX);
  out.status = static_cast<int>(status);
  read_body(h, r, out);
  if (stop.stop_requested()) out = HttpOutcome{false, 0, {}, false, "stopped"};
  return out;
}

}  // namespace veltrun
