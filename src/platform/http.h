#pragma once
// A small blocking HTTP client for the shell's own requests to the backend: health probe, shutdown, watchdog
// switch-off, and the backend's event stream read as it arrives.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

// A GET whose body is read as it arrives.
struct StreamHandlers {
  // Each piece of a 2xx answer's body; false ends the transfer. The body of any other status is not read.
  std::function<bool(std::string_view chunk)> on_body;
  // Called often while the transfer runs (at least about once a second, and whenever data moved) with the status
  // once the head is in, else 0; false ends the transfer.
  std::function<bool(long status)> on_progress;
};

struct StreamEnd {
  long status = 0;                   // 0 when no head arrived
  std::optional<std::string> error;  // the client's text when the transfer did not end normally
};

class Client {
 public:
  virtual ~Client() = default;
  // Any reply (of any status) is a Response; no reply (refused, time-out, ...) is an Error with the client's text.
  virtual Result<Response> send(const Request& request) = 0;
  // GET `url` with the given Accept header and no time-out of its own (the handlers end it).
  virtual StreamEnd stream(const std::string& url, const std::string& accept, const StreamHandlers& handlers) = 0;
};

}  // namespace quillmar::http
