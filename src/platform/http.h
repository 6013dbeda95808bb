#pragma once
// A small blocking HTTP client (libcurl) for the shell's own requests to the backend: health probe, shutdown,
// watchdog switch-off. Streams (server-sent events) are read by their own code.
#include <chrono>
#include <string>

#include "app/result.h"

namespace quillmar::http {

struct Response {
  long status = 0;
  std::string reason;  // the status's standard reason phrase, e.g. "OK" (from the status line, else a table)
  std::string body;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::string body;          // sent as is; empty means no body
  std::string content_type;  // empty means no Content-Type header
  std::chrono::milliseconds timeout{3000};          // whole request
  std::chrono::milliseconds connect_timeout{0};     // 0: same as timeout
};

// Any reply (of any status) is a Response; no reply (refused, time-out, ...) is an Error with the client's text.
Result<Response> send(const Request& request);

}  // namespace quillmar::http
