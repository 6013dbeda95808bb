// Reads a server-sent event stream the way the interface does: unnamed events only, each data text parsed as
// JSON. Stops at the first event `stop` accepts, when the server ends the stream, or after `timeout`.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace qmtest {

struct SseResult {
  std::vector<nlohmann::json> events;  // data of the unnamed events, in order
  bool stopped = false;                // `stop` accepted an event (else the stream ended or timed out)
  int status = 0;
};

inline SseResult read_sse(int port, const std::string& path, const std::function<bool(const nlohmann::json&)>& stop,
                          std::chrono::seconds timeout = std::chrono::seconds(30)) {
  SseResult out;
  std::string buffer;
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(static_cast<time_t>(timeout.count()), 0);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto res = c.Get(
      path,
      [&](const httplib::Response& r) {
        out.status = r.status;
        return true;
      },
      [&](const char* data, size_t len) {
        buffer.append(data, len);
        size_t end;
        while ((end = buffer.find("\n\n")) != std::string::npos) {
          std::string block = buffer.substr(0, end);
          buffer.erase(0, end + 2);
          std::string data_text;
          bool named = false;
          size_t pos = 0;
          while (pos <= block.size()) {
            size_t nl = block.find('\n', pos);
            std::string line = block.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            if (line.rfind("data:", 0) == 0) data_text += line.substr(line.size() > 5 && line[5] == ' ' ? 6 : 5);
            if (line.rfind("event:", 0) == 0) named = true;
            if (nl == std::string::npos) break;
            pos = nl + 1;
          }
          if (named || data_text.empty()) continue;
          auto j = nlohmann::json::parse(data_text, nullptr, false);
          if (j.is_discarded()) continue;
          out.events.push_back(j);
          if (stop(j)) {
            out.stopped = true;
            return false;
          }
        }
        return std::chrono::steady_clock::now() < deadline;
      });
  if (res && out.status == 0) out.status = res->status;
  return out;
}

inline bool terminal_progress(const nlohmann::json& e) {
  std::string s = e.value("status", "");
  return s == "complete" || s == "error";
}

}  // namespace qmtest
