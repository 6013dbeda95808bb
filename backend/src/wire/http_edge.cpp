#include "http_edge.h"

#include <algorithm>
#include <cctype>
#include <regex>

#include <nlohmann/json.hpp>

#include "ascii_text.h"
#include "json_limits.h"
#include "../../../src/common/http_reasons.h"  // shared with the shell

namespace qm {

namespace {

bool all_digits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Whether a string of decimal digits names a number above `limit`, at any length (no overflow).
bool decimal_above(const std::string& digits, size_t limit) {
  auto first = digits.find_first_not_of('0');
  if (first == std::string::npos) return false;
  std::string value = digits.substr(first), bound = std::to_string(limit);
  return value.size() != bound.size() ? value.size() > bound.size() : value > bound;
}

}  // namespace

bool allowed_origin(const std::string& origin) {
  static const std::regex local(R"(^http://(localhost|127\.0\.0\.1)(:[0-9]{1,5})?$)");
  return origin == "quillmar://localhost" || std::regex_match(origin, local);
}

bool loopback_host(const std::string& host_header) {
  std::string host = lower(trim_blanks(host_header));
  std::string name = host;
  std::string port_text;
  if (host.rfind('[', 0) == 0) {
    auto close = host.find(']');
    if (close == std::string::npos) return false;
    name = host.substr(0, close + 1);
    std::string rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port_text = rest.substr(1);
    }
  } else if (auto colon = host.find(':'); colon != std::string::npos) {
    name = host.substr(0, colon);
    port_text = host.substr(colon + 1);
  }
  if (name != "127.0.0.1" && name != "localhost" && name != "[::1]") return false;
  return host.size() == name.size() || (all_digits(port_text) && port_text.size() <= 5);
}

std::string media_type(const std::string& content_type) {
  return lower(trim_blanks(std::string_view(content_type).substr(0, content_type.find(';'))));
}

bool announces_body(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  const std::string length = req.get_header_value("Content-Length");
  return trim_blanks(length).find_first_not_of('0') != std::string_view::npos;
}

std::optional<Refusal> check_edge(const EdgeRules& rules, const httplib::Request& req) {
  // How the body is framed was decided, and its ambiguities refused, as the head was read (request_head.h).
  const size_t lengths = req.get_header_value_count("Content-Length");
  if (rules.check_host && req.has_header("Host") && !loopback_host(req.get_header_value("Host")))
    return Refusal{421, "Host not allowed: this server answers only 127.0.0.1, localhost and [::1]"};

  // Browsers send Origin with every cross-site request that could change something; clients without one (the
  // app's shell, scripts, agents) are not web pages.
  if (req.has_header("Origin") && !allowed_origin(req.get_header_value("Origin")))
    return Refusal{403, "Origin not allowed"};

  // A page can send text/plain or a form without asking first; only JSON bodies and file uploads are taken.
  if (announces_body(req)) {
    std::string type = media_type(req.get_header_value("Content-Type"));
    if (type != "application/json" && type != "multipart/form-data")
      return Refusal{415, "Content type must be application/json"};
    // A compressed body would be inflated after every limit counted its bytes: a few hundred KiB can inflate to
    // gigabytes. No client of this server compresses what it sends.
    std::string coding = lower(trim_blanks(req.get_header_value("Content-Encoding")));
    if (!coding.empty() && coding != "identity")
      return Refusal{415, "Content-Encoding " + coding + " is not accepted: send the body uncompressed"};
    // No route needs more; refused by its announced length before the library buffers it.
    if (type == "application/json" && lengths == 1 && decimal_above(req.get_header_value("Content-Length"),
                                                                    kMaxJsonBodyBytes))
      return Refusal{413, "Request body too large: " + too_large_text()};
    if (lengths == 1 && decimal_above(req.get_header_value("Content-Length"), kMaxUploadBytes))
      return Refusal{413, "Request body too large: " + upload_too_large_text()};
  }
  return std::nullopt;
}

bool is_upload(const httplib::Request& req, bool route_takes_uploads) {
  return route_takes_uploads && media_type(req.get_header_value("Content-Type")) == "multipart/form-data";
}

std::optional<Refusal> check_route_body(const httplib::Request& req, bool route_takes_uploads) {
  if (is_upload(req, route_takes_uploads)) return std::nullopt;
  if (announces_body(req) && media_type(req.get_header_value("Content-Type")) == "multipart/form-data")
    return Refusal{415, "Content type must be application/json"};
  if (req.get_header_value_count("Content-Length") != 1) return std::nullopt;
  if (decimal_above(req.get_header_value("Content-Length"), kMaxJsonBodyBytes))
    return Refusal{413, "Request body too large: " + too_large_text()};
  return std::nullopt;
}

void refuse_and_close(httplib::Response& res, int status, const std::string& detail) {
  auto body = std::make_shared<std::string>(nlohmann::json{{"detail", detail}}.dump());
  res.status = status;
  res.set_header("Connection", "close");
  // The library keeps a connection open after every answer it writes in full; a provider that reports failure
  // once its bytes are out is the one way to make it close the connection after the answer.
  res.set_content_provider(body->size(), "application/json",
                           [body](size_t offset, size_t length, httplib::DataSink& sink) {
                             sink.write(body->data() + offset, length);
                             return false;
                           });
}

std::string upload_too_large_text() {
  return "upload larger than " + std::to_string(kMaxUploadBytes >> 20) + " MiB";
}

std::string whole_answer(int status, const std::string& detail, const std::string& origin) {
  const std::string body =
      nlohmann::json{{"detail", detail}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + quillmar::http_reason_phrase(status) +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n";
  if (!origin.empty() && allowed_origin(origin)) answer += "Access-Control-Allow-Origin: " + origin + "\r\n";
  return answer + "\r\n" + body;
}

namespace {
// One more of `count`, unless that would pass `limit`.
bool count_one_more(std::atomic<int>& count, int limit) {
  int current = count.load();
  do {
    if (current >= limit) return false;
  } while (!count.compare_exchange_weak(current, current + 1));
  return true;
}

// A place of `open`, or null when it has reached `limit`.
StreamSlot try_acquire_slot(std::atomic<int>& open, int limit) {
  if (!count_one_more(open, limit)) return nullptr;
  return StreamSlot(&open, [](void* counter) { static_cast<std::atomic<int>*>(counter)->fetch_sub(1); });
}
}  // namespace

std::string held_workers_busy_text() {
  return "The server is busy: every place it keeps for requests that wait (transcriptions, speech for agents, event "
         "streams) is in use; try again in a moment";
}

void refuse_busy(httplib::Response& res) {
  res.set_header("Retry-After", kHeldWorkersRetryAfterSeconds);
  refuse_and_close(res, 503, held_workers_busy_text());
}

bool HeldWorkers::try_take() { return count_one_more(held_, limit_); }

void HeldWorkers::give_back() { held_.fetch_sub(1); }

StreamSlot HeldWorkers::try_hold(std::atomic<int>& kind, int kind_limit) {
  StreamSlot of_kind = try_acquire_slot(kind, kind_limit);
  if (!of_kind || !try_take()) return nullptr;
  return StreamSlot(this, [of_kind](void* holds) { static_cast<HeldWorkers*>(holds)->give_back(); });
}

}  // namespace qm
