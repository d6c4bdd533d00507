#pragma once
// One blocking HTTP(S) GET, for the TURN-credential request. One backend per platform
// (Windows: WinHTTP; the Linux build fetches with libcurl in the session module).

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>

namespace veltrun {

struct HttpGetRequest {
  std::string url;                          // http:// or https://; anything else is refused
  std::string bearer_token;                 // sent as "Authorization: Bearer <token>" when not empty
  std::chrono::milliseconds timeout{5000};  // for each step (resolve, connect, send, receive)
  std::size_t max_body = 256 * 1024;        // a longer body is not read; `body_too_large` says so
};

struct HttpOutcome {
  bool delivered = false;  // a response arrived, whatever its status
  int status = 0;          // its HTTP status
  std::string body;
  bool body_too_large = false;
  std::string error;  // when not delivered: why
};

// Runs on the calling thread; returns early, not delivered, once `stop` is requested.
// Thread: any, concurrently.
HttpOutcome http_get(const HttpGetRequest& request, std::stop_token stop = {});

}  // namespace veltrun
